// The calling thread's last system error code, as the home platform keeps it.
// Every thread has its own value; functions of this layer set it when they fail.
#pragma once

#include <cstdint>

namespace platform {

std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);

// Codes used by this layer (values of the home platform).
constexpr std::uint32_t ERROR_SUCCESS_CODE = 0;
constexpr std::uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND_CODE = 3;
constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE_CODE = 6;
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY_CODE = 8;
constexpr std::uint32_t ERROR_GEN_FAILURE_CODE = 31;
constexpr std::uint32_t ERROR_INVALID_PARAMETER_CODE = 87;
constexpr std::uint32_t ERROR_DISK_FULL_CODE = 112;
constexpr std::uint32_t ERROR_MOD_NOT_FOUND_CODE = 126;
constexpr std::uint32_t ERROR_PROC_NOT_FOUND_CODE = 127;
constexpr std::uint32_t ERROR_ALREADY_EXISTS_CODE = 183;
constexpr std::uint32_t ERROR_BAD_EXE_FORMAT_CODE = 193;
constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE_CODE = 206;
constexpr std::uint32_t ERROR_INVALID_THREAD_ID_CODE = 1444;
constexpr std::uint32_t ERROR_TIMEOUT_CODE = 1460;
constexpr std::uint32_t ERROR_NOT_ENOUGH_QUOTA_CODE = 1816;

// The code that best describes a POSIX errno value (2 for ENOENT, 5 for EACCES, ...).
std::uint32_t ErrorFromErrno(int err);

}  // namespace platform
