// Process dump writer: a text dump of what this platform can give about the
// running process. Any thread may call it; it runs on the calling thread.
#pragma once

#include <string>

namespace platform {

// Writes, into `path` (created anew), the process id, the time (UTC and
// local), the threads (from /proc/self/task: kernel id, name, state, and the
// ids this layer gave them), the memory maps and a backtrace of the calling
// thread. False with last error set when the file cannot be created or written.
bool WriteProcessDump(const std::u16string& path);

}  // namespace platform
