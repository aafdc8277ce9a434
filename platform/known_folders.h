// Folders this layer knows: the machine folder (home of the registry store and
// of the common application-data folder) and the common data folder. Paths use
// "/" and have no trailing separator. Thread-safe; the environment is read on
// every call, so tests may point the machine folder elsewhere at run time.
#pragma once

#include <string>

namespace platform {

// Environment variable that overrides the machine folder.
constexpr const char* kMachineDirVariable = "QX_MACHINE_DIR";
constexpr const char* kDefaultMachineDir = "/var/lib/qxquote";

// $QX_MACHINE_DIR when set and non-empty, else /var/lib/qxquote; created when
// missing (when that fails the path is still returned and last error is set).
std::u16string GetMachineFolder();

// The common application-data folder: <machine folder>/ProgramData, created
// when missing.
std::u16string GetCommonDataFolder();

}  // namespace platform
