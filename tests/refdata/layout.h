// A private installation layout for the tests that drive the reference data
// directly: <root>/Components/x64/QXDataBaseAPI64.so (a copy of the built
// component), so that the component's local folder "." is <root>/Data/API,
// and a machine folder of its own. One per process, removed at exit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/known_folders.h"

namespace refdatatest {

struct Layout {
  std::string root;
  std::string ModuleFolder() const { return root + "/Components/"; }
  std::string DataApi() const { return root + "/Data/API"; }
  std::string Data() const { return root + "/Data"; }
  std::string CqyzFile() const { return root + "/machine/ProgramData/Vanto/API/DataBase/CQYZ.db"; }
};

inline const Layout& TheLayout() {
  static const Layout layout = [] {
    namespace fs = std::filesystem;
    Layout l;
    l.root = (fs::temp_directory_path() / ("qx_refdata_" + std::to_string(::getpid()))).string();
    fs::create_directories(l.root + "/Components/x64");
    fs::create_directories(l.DataApi());
    fs::create_directories(l.root + "/machine/ProgramData/Vanto/API/DataBase");
    // A copy: the component finds its folder from the path it was loaded from.
    fs::copy_file(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/x64/QXDataBaseAPI64.so",
                  l.root + "/Components/x64/QXDataBaseAPI64.so");
    setenv(platform::kMachineDirVariable, (l.root + "/machine").c_str(), 1);
    static std::string removeAtExit = l.root;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return l;
  }();
  return layout;
}

}  // namespace refdatatest
