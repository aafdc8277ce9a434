// Helpers for the platform tests: a fresh machine folder per test, names that
// are unique to this process, and running a test body in a child process
// (the test binary re-executed with a filter and an environment variable).
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace platform_test {

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A name no other process and no other test uses.
inline std::string UniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// Points QX_MACHINE_DIR at a new empty folder for the lifetime of the object.
class ScopedMachineDir {
 public:
  ScopedMachineDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qxplat.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    ::setenv("QX_MACHINE_DIR", path_.c_str(), 1);
  }
  ~ScopedMachineDir() {
    ::unsetenv("QX_MACHINE_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr const char* kChildVariable = "QX_PLATFORM_TEST_CHILD";

// True inside a child started by RunChild.
inline bool IsChild() { return std::getenv(kChildVariable) != nullptr; }
inline std::string ChildArg() {
  const char* v = std::getenv("QX_PLATFORM_TEST_ARG");
  return v ? v : "";
}

// Runs the test `suiteAndName` (e.g. "PlatformChild.WaitForEvent") of this
// binary in a new process with `arg` in QX_PLATFORM_TEST_ARG; returns the
// process id (waited for with WaitChild).
inline pid_t StartChild(const std::string& suiteAndName, const std::string& arg) {
  std::string filter = "--gtest_filter=" + suiteAndName;
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv{exe.data(), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.rfind("QX_PLATFORM_TEST_", 0) != 0) env.push_back(s);
  }
  env.push_back(std::string(kChildVariable) + "=1");
  env.push_back("QX_PLATFORM_TEST_ARG=" + arg);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Exit status of the child (0 when its test passed), -1 when it did not exit normally.
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform_test
