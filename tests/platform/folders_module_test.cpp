/*
 * Tests the machine folder lookup, the mapping from an address to its module, and module loading.
 * Much of this depends on process-wide state, namely an environment variable, the current
 * directory and the DLL directory, so the loading tests use a fixture that puts both directories
 * back. Failing calls are paired with a check of the last error straight afterwards, before
 * another call can change it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/known_folders.h"
#include "platform/module.h"
#include "platform_test_support.h"

namespace platform {
namespace {

using platform_test::U16;

TEST(KnownFolders, MachineFolderFollowsTheVariableAndIsCreated) {
  platform_test::ScopedMachineDir dir;
  // Neither level of this path is created by the test, so the lookup has to create the parent
  // folder as well.
  const std::string sub = dir.path() + "/nested/machine";
  ::setenv(kMachineDirVariable, (sub + "/").c_str(), 1);
  EXPECT_EQ(GetMachineFolder(), U16(sub)) << "no trailing separator";
  EXPECT_TRUE(std::filesystem::is_directory(sub));
  EXPECT_EQ(GetCommonDataFolder(), U16(sub + "/ProgramData"));
  EXPECT_TRUE(std::filesystem::is_directory(sub + "/ProgramData"));

  ::setenv(kMachineDirVariable, "", 1);
  EXPECT_EQ(GetMachineFolder(), U16(kDefaultMachineDir)) << "an empty variable means the default";
}

TEST(Module, PathOfAnAddressNamesItsModuleAndTheExecutable) {
  // GetLastError is defined in the platform library, so its address stands for that library; the
  // static variable below does the same for the test executable.
  const std::u16string lib = GetModulePathOfAddress(reinterpret_cast<const void*>(&GetLastError));
  ASSERT_FALSE(lib.empty());
  EXPECT_TRUE(lib.ends_with(u"/libqx_platform.so")) << std::string(lib.begin(), lib.end());
  EXPECT_EQ(lib.front(), u'/');

  static int inExecutable = 0;
  const std::u16string exe = GetExecutablePath();
  EXPECT_EQ(GetModulePathOfAddress(&inExecutable), exe);
  EXPECT_TRUE(exe.ends_with(u"/platform_tests"));
  EXPECT_EQ(GetModulePathOfAddress(nullptr), u"");
}

// Saves and restores the two process-wide directories, which would otherwise leak into later
// tests. TearDown runs before the members are destroyed, so the process has left dir_ by the time
// that object goes away.
class ModuleLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCwd_ = GetCurrentDirectory();
    savedDllDir_ = GetDllDirectory();
    // Finds the platform library through an address inside it, which gives the tests a real module
    // that is already loaded.
    const std::u16string lib = GetModulePathOfAddress(reinterpret_cast<const void*>(&GetLastError));
    lib_ = std::filesystem::path(std::string(lib.begin(), lib.end()));
  }
  void TearDown() override {
    SetCurrentDirectory(savedCwd_);
    SetDllDirectory(savedDllDir_);
  }
  std::u16string savedCwd_, savedDllDir_;
  std::filesystem::path lib_;
  platform_test::ScopedMachineDir dir_;
};

TEST_F(ModuleLoadTest, LoadsByFullAndRelativePathsAndFindsExports) {
  // The lookup goes by the exported linker name, so a C++ function has to be given in its mangled
  // form.
  const char* symbol = "_ZN8platform12GetLastErrorEv";  // platform::GetLastError()
  ModuleHandle full = LoadModule(U16(lib_.string()));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(GetModuleSymbol(full, symbol), reinterpret_cast<void*>(&GetLastError)) << "the same loaded instance";
  EXPECT_EQ(GetModuleSymbol(full, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND_CODE);

  // Relative: against the DLL directory when set, else the current directory.
  ASSERT_TRUE(SetCurrentDirectory(U16(lib_.parent_path().string())));
  EXPECT_EQ(GetCurrentDirectory(), U16(lib_.parent_path().string()));
  ModuleHandle byCwd = LoadModule(U16(lib_.filename().string()));
  EXPECT_EQ(byCwd, full);
  // The same bare file name must now fail, which shows that the previous load found the library
  // through the current directory.
  ASSERT_TRUE(SetCurrentDirectory(U16(dir_.path())));
  EXPECT_EQ(LoadModule(U16(lib_.filename().string())), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND_CODE);
  // The current directory still lacks the library, so a successful load here can only come from
  // the DLL directory.
  ASSERT_TRUE(SetDllDirectory(U16(lib_.parent_path().string())));
  EXPECT_EQ(GetDllDirectory(), U16(lib_.parent_path().string()));
  ModuleHandle byDllDir = LoadModule(U16(lib_.filename().string()));
  EXPECT_EQ(byDllDir, full);
  // Three loads succeeded, so three handles are given back, although they compare equal. Freeing
  // null must be harmless.
  FreeModule(byDllDir);
  FreeModule(byCwd);
  FreeModule(full);
  FreeModule(nullptr);
}

TEST_F(ModuleLoadTest, FailuresSetTheLastError) {
  EXPECT_EQ(LoadModule(u""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
  EXPECT_EQ(LoadModule(u"/no/such/module.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND_CODE);
  // A file that exists but is no module gives a different error from a missing one.
  const std::string junk = dir_.path() + "/junk.so";
  std::ofstream(junk) << "not a module";
  EXPECT_EQ(LoadModule(U16(junk)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT_CODE);
  EXPECT_EQ(GetModuleSymbol(nullptr, "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE_CODE);
  EXPECT_FALSE(SetCurrentDirectory(u"/no/such/folder"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND_CODE);
}

}  // namespace
}  // namespace platform
