// Private file helpers of platform/ (UTF-8 paths): complete writes to a
// descriptor, whole-file reads, locked
// read-modify-write by temporary file and rename, and creation of folders.
// Thread-safe and safe between processes. Not for use outside this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::detail {

// Writes all `size` bytes at `data` to `fd`, going on after a signal or a
// short write: from file position `offset` on (leaving the descriptor's own
// position alone) when it is not negative, else at the descriptor's position.
// False with last error set on failure.
bool WriteFully(int fd, const void* data, std::size_t size, std::int64_t offset = -1);

// Reads the whole file. False (last error set) when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string* content);

// Locks `path` against other writers (threads and processes), reads it (empty
// when missing), lets `mutate` change the text and, when it answers true,
// replaces the file by a complete new one (temporary file + rename), so readers
// always see either the old or the new content. The file is created when
// missing, but its folder must exist. False with last error set on failure.
bool UpdateFileLocked(const std::string& path, const std::function<bool(std::string&)>& mutate);

// Creates the folder and its missing parents. True when it exists afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace platform::detail
