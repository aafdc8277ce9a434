// Loadable modules: load by path, look up an export, free. Paths follow the
// home platform's shape with "/" as the separator; a relative path is resolved
// against the DLL search directory when one is set, else the current directory.
// Thread-safe.
#pragma once

#include <string>

namespace platform {

using ModuleHandle = void*;

// Loads the module at `path` (loads of the same file share one instance and
// are reference-counted). Returns null on failure and sets the thread's last
// error (see error.h).
ModuleHandle LoadModule(const std::u16string& path);
// Exported symbol by name, or null (last error set).
void* GetModuleSymbol(ModuleHandle module, const char* name);
void FreeModule(ModuleHandle module);

// Full path of the module file that contains `address` (a function or object of
// that module), or empty when it cannot be determined.
std::u16string GetModulePathOfAddress(const void* address);
// Full path of the running executable.
std::u16string GetExecutablePath();

// Process-wide current directory and DLL search directory (empty = none).
std::u16string GetCurrentDirectory();
bool SetCurrentDirectory(const std::u16string& path);
std::u16string GetDllDirectory();
bool SetDllDirectory(const std::u16string& path);

}  // namespace platform
