// A private machine folder (registry store, common data folder) for a whole
// test program: a fresh temporary folder, set as the machine folder unless
// the process already chose one. Construct it before the first registry call
// (a global test environment's constructor runs during static
// initialisation); Remove() deletes the folder it made, and so does the end of
// the process (a run that only lists the tests tears nothing down).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/known_folders.h"

namespace qxtest {

class PrivateMachineFolder {
 public:
  // prefix names the temporary folder ("qx_reg_test" -> qx_reg_test_XXXXXX).
  explicit PrivateMachineFolder(const std::string& prefix) {
    if (const char* existing = std::getenv(platform::kMachineDirVariable); existing && *existing) return;
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (char* dir = mkdtemp(pattern.data())) {
      created_ = dir;
      setenv(platform::kMachineDirVariable, dir, 1);
      static const bool registered = std::atexit(RemoveAllAtExit) == 0;
      (void)registered;
      AtExit().push_back(created_);
    }
  }
  PrivateMachineFolder(const PrivateMachineFolder&) = delete;
  PrivateMachineFolder& operator=(const PrivateMachineFolder&) = delete;

  void Remove() {
    std::error_code ec;
    if (!created_.empty()) std::filesystem::remove_all(created_, ec);
    created_.clear();
  }

 private:
  static std::vector<std::string>& AtExit() {
    static auto* folders = new std::vector<std::string>;  // still there when the exit handlers run
    return *folders;
  }
  static void RemoveAllAtExit() {
    std::error_code ec;
    for (const std::string& folder : AtExit()) std::filesystem::remove_all(folder, ec);
  }

  std::string created_;
};

}  // namespace qxtest
