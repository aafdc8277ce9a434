// Where this program's own module lives, and the directory switch made while
// a sibling component is loaded by path. Any thread may call these.
#pragma once

#include <string>
#include <string_view>

#include "platform/lock.h"

namespace qx::host {

// The path up to and including its last "/" (empty when there is none).
std::u16string FolderOf(std::u16string_view path);

// Full path of this program's own module file: the .so that contains this
// code (the executable when it is linked in statically). When a folder has
// been set with SetOwnModuleFolder, that folder + "QXQuoteAPI64.so".
std::u16string OwnModulePath();
// Folder of OwnModulePath, with a trailing "/".
std::u16string OwnModuleFolder();
// Makes OwnModulePath/OwnModuleFolder answer `folder` (a trailing "/" is
// added when missing) instead of the real module file; empty restores the
// real one. For programs that link the host links statically, such as tests.
void SetOwnModuleFolder(std::u16string_view folder);

// Saves the process's current directory and DLL search directory, sets both
// to `folder` and restores them on destruction, on every path. The
// directories are process-wide: guards of this kind are serialised by one
// process-wide (recursive) lock held for the guard's life. Use on one thread.
class ScopedLoadDirectory {
 public:
  explicit ScopedLoadDirectory(const std::u16string& folder);
  ~ScopedLoadDirectory();
  ScopedLoadDirectory(const ScopedLoadDirectory&) = delete;
  ScopedLoadDirectory& operator=(const ScopedLoadDirectory&) = delete;

 private:
  qx::MutexLock<qx::RecursiveMutex> lock_;
  std::u16string savedCurrent_;
  std::u16string savedDll_;
};

}  // namespace qx::host
