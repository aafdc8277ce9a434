/*
 * Keeps the error code in thread-local storage and translates errno values into this layer's
 * codes. ErrorFromErrno stores nothing itself, so a caller passes its result to SetLastError.
 */
#include <cerrno>

#include "platform/error.h"

namespace platform {

namespace {
thread_local std::uint32_t t_lastError = ERROR_SUCCESS_CODE;
}

std::uint32_t GetLastError() { return t_lastError; }

void SetLastError(std::uint32_t code) { t_lastError = code; }

std::uint32_t ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS_CODE;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND_CODE;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND_CODE;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED_CODE;
    case EBADF:
      return ERROR_INVALID_HANDLE_CODE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY_CODE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER_CODE;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL_CODE;
    case EEXIST:
      return ERROR_ALREADY_EXISTS_CODE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE_CODE;
    case ETIMEDOUT:
      return ERROR_TIMEOUT_CODE;
    // Unlisted values such as EIO all end here, so the original errno cannot be recovered from
    // this code.
    default:
      return ERROR_GEN_FAILURE_CODE;
  }
}

}  // namespace platform
