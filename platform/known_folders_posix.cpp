/*
 * Works out the machine folder as UTF-8, creates the requested folder through MakeDirectories and
 * returns its path converted to UTF-16.
 */
#include <cstdlib>

#include "platform/file_internal.h"
#include "platform/known_folders.h"
#include "platform/text_internal.h"

namespace platform {

namespace {

std::string MachineFolderUtf8() {
  const char* env = std::getenv(kMachineDirVariable);
  // The trimming below turns "/data//" into "/data" but keeps a lone "/".
  std::string dir = (env && *env) ? env : kDefaultMachineDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::u16string GetMachineFolder() {
  std::string dir = MachineFolderUtf8();
  detail::MakeDirectories(dir);
  return detail::FromUtf8(dir);
}

std::u16string GetCommonDataFolder() {
  std::string dir = MachineFolderUtf8() + "/ProgramData";
  detail::MakeDirectories(dir);
  return detail::FromUtf8(dir);
}

}  // namespace platform
