/*
 * Writes a text dump of the running process: a header, the thread list, a backtrace of the calling
 * thread and the memory maps. Text is gathered in one string and written in two parts, because the
 * backtrace goes straight to the descriptor between them. A /proc entry that cannot be read leaves
 * a gap in the text and does not fail the dump.
 */
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/dump.h"
#include "platform/error.h"
#include "platform/file_internal.h"
#include "platform/module.h"
#include "platform/text_internal.h"
#include "platform/thread.h"
#include "platform/thread_internal.h"

namespace platform {

namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ReadProcText(const std::string& path) {
  std::string text;
  if (!detail::ReadWholeFile(path, &text)) return {};
  return text;
}

// Returns the rest of the line after the first "field:", without leading blanks: "State:\tS
// (sleeping)" gives "S (sleeping)". An absent field gives an empty string.
std::string StatusField(const std::string& status, const char* field) {
  std::string key = std::string(field) + ":";
  std::size_t at = status.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  std::size_t end = status.find('\n', at);
  std::string v = status.substr(at, end == std::string::npos ? std::string::npos : end - at);
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

std::string FormatTime(const SYSTEMTIME& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return buf;
}

}  // namespace

bool WriteProcessDump(const std::u16string& path) {
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  int fd = ::open(detail::ToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Since O_CREAT makes a missing file, ENOENT here points to a missing directory in the path.
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND_CODE : ErrorFromErrno(errno));
    return false;
  }

  std::string out;
  SYSTEMTIME utc, local;
  GetSystemTime(&utc);
  GetLocalTime(&local);
  out += "Process dump\n";
  out += "pid: " + std::to_string(::getpid()) + "\n";
  out += "executable: " + detail::ToUtf8(GetExecutablePath()) + "\n";
  out += "time (UTC): " + FormatTime(utc) + "\n";
  out += "time (local): " + FormatTime(local) + "\n";
  out += "dumping thread: " + std::to_string(GetCurrentThreadId()) + " (kernel " + std::to_string(::gettid()) + ")\n\n";

  // Ids this layer gave, by kernel thread id.
  std::vector<detail::LiveThread> live = detail::SnapshotLiveThreads();
  out += "Threads:\n";
  if (DIR* dir = ::opendir("/proc/self/task")) {
    std::vector<long> tids;
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(std::strtol(e->d_name, nullptr, 10));
    ::closedir(dir);
    // readdir promises no order, so sorting keeps the list in ascending kernel id.
    std::sort(tids.begin(), tids.end());
    for (long tid : tids) {
      const std::string base = "/proc/self/task/" + std::to_string(tid);
      std::string status = ReadProcText(base + "/status");
      out += "  tid " + std::to_string(tid) + "  name \"" + Trimmed(ReadProcText(base + "/comm")) + "\"  state " +
             StatusField(status, "State");
      // Only threads in this layer's snapshot get the extra id; others are listed with their
      // kernel data alone.
      for (const auto& t : live) {
        if (t.tid == tid) {
          out += "  thread id " + std::to_string(t.id);
          if (!t.name.empty()) out += " (" + detail::ToUtf8(t.name) + ")";
        }
      }
      out += "\n";
    }
  }

  out += "\nBacktrace of the dumping thread:\n";
  bool ok = detail::WriteFully(fd, out.data(), out.size());
  void* frames[128];
  int n = ::backtrace(frames, 128);
  // This bypasses `out`, so the text gathered so far must already be written or the sections would
  // change places.
  if (ok) ::backtrace_symbols_fd(frames, n, fd);

  out = "\nMemory maps:\n" + ReadProcText("/proc/self/maps");
  ok = ok && detail::WriteFully(fd, out.data(), out.size());
  // close comes first in the condition so that the descriptor is released even after a failed
  // write; its error is recorded only if the writes succeeded.
  if (::close(fd) != 0 && ok) {
    SetLastError(ErrorFromErrno(errno));
    ok = false;
  }
  return ok;
}

}  // namespace platform
