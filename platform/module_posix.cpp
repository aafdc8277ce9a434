/*
 * Loads shared objects through the dynamic linker and answers questions about module, executable
 * and directory paths. A load joins a relative path to the DLL directory, or else the current one,
 * checks that the file exists and then calls dlopen. Failures are reported through the thread's
 * last error, not through dlerror. The DLL directory is the one piece of state held here, guarded
 * by its own mutex; the current directory belongs to the process.
 */
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"
#include "platform/lock.h"
#include "platform/module.h"
#include "platform/text_internal.h"

namespace platform {

namespace {

qx::Mutex g_dllDirMu;
std::u16string g_dllDir QX_GUARDED_BY(g_dllDirMu);

std::string CurrentDirUtf8() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// With DLL directory "/opt/m" and path "a.so" the result is "/opt/m/a.so"; a path starting with
// "/" is used as it is. The joined base also puts a slash in the name, without which dlopen would
// search the library directories.
std::string ResolvePath(const std::u16string& path) {
  std::string p = detail::ToUtf8(path);
  if (!p.empty() && p.front() == '/') return p;
  std::string base = detail::ToUtf8(GetDllDirectory());
  if (base.empty()) base = CurrentDirUtf8();
  if (!base.empty() && base.back() != '/') base.push_back('/');
  return base + p;
}

std::u16string RealPath(const char* path) {
  char buf[PATH_MAX];
  if (::realpath(path, buf)) return detail::FromUtf8(buf);
  return detail::FromUtf8(path);
}

}  // namespace

ModuleHandle LoadModule(const std::u16string& path) {
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return nullptr;
  }
  const std::string full = ResolvePath(path);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND_CODE);
    return nullptr;
  }
  // RTLD_NOW makes an unresolved symbol fail here and not at the first call; RTLD_LOCAL keeps the
  // module's exports from satisfying references in modules loaded later.
  void* handle = ::dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    // A file that is there but is no loadable module, or one whose own
    // dependencies are missing.
    bool badFormat = why && (std::strstr(why, "invalid ELF header") || std::strstr(why, "file too short") ||
                             std::strstr(why, "wrong ELF class"));
    SetLastError(badFormat ? ERROR_BAD_EXE_FORMAT_CODE : ERROR_MOD_NOT_FOUND_CODE);
    return nullptr;
  }
  return handle;
}

void* GetModuleSymbol(ModuleHandle module, const char* name) {
  if (!module || !name) {
    SetLastError(module ? ERROR_INVALID_PARAMETER_CODE : ERROR_INVALID_HANDLE_CODE);
    return nullptr;
  }
  ::dlerror();
  void* sym = ::dlsym(module, name);
  // An export whose address is null is also reported as not found.
  if (!sym) SetLastError(ERROR_PROC_NOT_FOUND_CODE);
  return sym;
}

void FreeModule(ModuleHandle module) {
  if (module) ::dlclose(module);
}

std::u16string GetModulePathOfAddress(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (!address || ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return {};
  // The main program's link map has an empty name.
  if (!map || !map->l_name || !*map->l_name) return GetExecutablePath();
  return RealPath(map->l_name);
}

std::u16string GetExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the text is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return detail::FromUtf8(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::u16string GetCurrentDirectory() { return detail::FromUtf8(CurrentDirUtf8()); }

bool SetCurrentDirectory(const std::u16string& path) {
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  if (::chdir(detail::ToUtf8(path).c_str()) != 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND_CODE : ErrorFromErrno(errno));
    return false;
  }
  return true;
}

std::u16string GetDllDirectory() {
  qx::MutexLock lock(g_dllDirMu);
  return g_dllDir;
}

bool SetDllDirectory(const std::u16string& path) {
  qx::MutexLock lock(g_dllDirMu);
  g_dllDir = path;
  return true;
}

}  // namespace platform
