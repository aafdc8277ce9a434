// Shared support of the host link tests: an isolated machine folder (so the
// registry store is empty), the installation layout of the build tree as this
// program's module folder, temporary folders and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/utf.h"
#include "host/module_paths.h"
#include "platform/known_folders.h"

namespace hosttest {

inline std::u16string U16(const std::string& s) { return qx::Utf8ToUtf16(s); }
inline std::string U8(std::u16string_view s) { return qx::Utf16ToUtf8(s); }

inline std::string ComponentsDir() { return std::string(QX_ROOT_DIR) + "/VantoRelease/Components/"; }

// A fresh folder under the temporary directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qx_host_test_XXXXXX").string();
    if (char* dir = mkdtemp(pattern.data())) path_ = dir;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // With a trailing "/".
  std::string Path() const { return path_ + "/"; }

 private:
  std::string path_;
};

// Points the own module folder at another folder for one test.
class OwnFolderScope {
 public:
  explicit OwnFolderScope(const std::string& folder) { qx::host::SetOwnModuleFolder(U16(folder)); }
  ~OwnFolderScope() { qx::host::SetOwnModuleFolder(U16(ComponentsDir())); }
  OwnFolderScope(const OwnFolderScope&) = delete;
  OwnFolderScope& operator=(const OwnFolderScope&) = delete;
};

inline void CopyFile(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

inline std::string NoClassObjectModule() { return std::string(QX_HOST_TEST_MODULE_DIR) + "/no_class_object.so"; }

class HostEnvironment : public ::testing::Environment {
 public:
  HostEnvironment() {
    if (const char* existing = std::getenv(platform::kMachineDirVariable); !existing || !*existing) {
      machine_ = std::make_unique<TempDir>();
      setenv(platform::kMachineDirVariable, machine_->Path().c_str(), 1);
    }
  }
  void SetUp() override { qx::host::SetOwnModuleFolder(U16(ComponentsDir())); }
  void TearDown() override { machine_.reset(); }

 private:
  std::unique_ptr<TempDir> machine_;
};

inline ::testing::Environment* const kHostEnvironment = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

}  // namespace hosttest
