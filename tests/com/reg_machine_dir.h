// Test support for the class registry tests: points the machine folder (and so
// the registry store) at a fresh temporary folder before any registry call,
// removes it after the tests, and names the test modules' paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/known_folders.h"
#include "tests/support/machine_folder.h"

namespace regtest {

class MachineDirEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { folder_.Remove(); }

 private:
  qxtest::PrivateMachineFolder folder_{"qx_reg_test"};
};

// Set up during static initialisation, so before the first registry call.
inline ::testing::Environment* const kMachineDir = ::testing::AddGlobalTestEnvironment(new MachineDirEnvironment);

inline std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline std::u16string ModulePath(const char* fileName) {
  return Widen(std::string(QX_TEST_MODULE_DIR) + "/" + fileName);
}

}  // namespace regtest
