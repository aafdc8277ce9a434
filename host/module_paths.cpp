/*
 * Finds the folder of the running module, or the one set in its place, and switches the process
 * directories for a load. OwnModulePath and OwnModuleFolder depend on the override, which has its
 * own lock, while ScopedLoadDirectory uses a separate lock held across the whole switch.
 */
#include "host/module_paths.h"

#include "platform/module.h"

namespace qx::host {

namespace {

// The folder set by SetOwnModuleFolder (function-local, so it may be set
// during static initialisation of other files).
struct FolderOverride {
  qx::Mutex mu;
  std::u16string folder QX_GUARDED_BY(mu);
};
FolderOverride& Override() {
  static FolderOverride o;
  return o;
}

// Recursive so that a thread already inside a guard can open another one without blocking itself.
qx::RecursiveMutex& LoadDirectoryLock() {
  static qx::RecursiveMutex mu;
  return mu;
}

}  // namespace

std::u16string FolderOf(std::u16string_view path) {
  const std::size_t slash = path.rfind(u'/');
  return slash == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, slash + 1));
}

std::u16string OwnModulePath() {
  {
    FolderOverride& o = Override();
    qx::MutexLock lock(o.mu);
    if (!o.folder.empty()) return o.folder + u"QXQuoteAPI64.so";
  }
  return platform::GetModulePathOfAddress(reinterpret_cast<const void*>(&OwnModulePath));
}

std::u16string OwnModuleFolder() { return FolderOf(OwnModulePath()); }

void SetOwnModuleFolder(std::u16string_view folder) {
  std::u16string f(folder);
  if (!f.empty() && f.back() != u'/') f.push_back(u'/');
  FolderOverride& o = Override();
  qx::MutexLock lock(o.mu);
  o.folder = std::move(f);
}

// lock_ is the first member, so the directories are read after the lock is taken and restored
// before it is released.
ScopedLoadDirectory::ScopedLoadDirectory(const std::u16string& folder)
    : lock_(LoadDirectoryLock()),
      savedCurrent_(platform::GetCurrentDirectory()),
      savedDll_(platform::GetDllDirectory()) {
  if (folder.empty()) return;
  platform::SetCurrentDirectory(folder);
  platform::SetDllDirectory(folder);
}

ScopedLoadDirectory::~ScopedLoadDirectory() {
  if (!savedCurrent_.empty()) platform::SetCurrentDirectory(savedCurrent_);
  platform::SetDllDirectory(savedDll_);
}

}  // namespace qx::host
