// Test support for the class registry tests: points the machine folder (and so
// the registry store) at a fresh temporary folder before any registry call,
// removes it after the tests, and names the test modules' paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/known_folders.h"

namespace regtest {

class MachineDirEnvironment : public ::testing::Environment {
 public:
  MachineDirEnvironment() {
    // Kept when something in this process already chose a machine folder.
    if (const char* existing = std::getenv(platform::kMachineDirVariable); existing && *existing) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "qx_reg_test_XXXXXX").string();
    if (char* dir = mkdtemp(pattern.data())) {
      created_ = dir;
      setenv(platform::kMachineDirVariable, dir, 1);
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!created_.empty()) std::filesystem::remove_all(created_, ec);
  }

 private:
  std::string created_;
};

// Set up during static initialisation, so before the first registry call.
inline ::testing::Environment* const kMachineDir =
    ::testing::AddGlobalTestEnvironment(new MachineDirEnvironment);

inline std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline std::u16string ModulePath(const char* fileName) {
  return Widen(std::string(QX_TEST_MODULE_DIR) + "/" + fileName);
}

}  // namespace regtest
