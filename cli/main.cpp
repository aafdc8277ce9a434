// qxquote: the command-line client of the QXQuoteAPI64 module.
// --version prints the version; --self-check verifies the installation: the
// module and its folders are where a client expects them, the module loads by
// path and answers its exports.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "com/oleauto.h"
#include "com/types.h"
#include "platform/known_folders.h"
#include "platform/module.h"

namespace {

std::u16string ToU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Check {
  int failures = 0;
  void Report(bool ok, const std::string& what, const std::string& detail = {}) {
    std::printf("  [%s] %s%s%s\n", ok ? " ok " : "FAIL", what.c_str(), detail.empty() ? "" : ": ",
                detail.c_str());
    if (!ok) ++failures;
  }
};

std::filesystem::path DefaultRoot() {
  // The installation sits beside the build's bin folder.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  std::filesystem::path candidate = exe.parent_path().parent_path() / "root";
  if (std::filesystem::exists(candidate)) return candidate;
  return QX_DEFAULT_ROOT;
}

int SelfCheck(const std::filesystem::path& root) {
  Check c;
  const auto release = root / "VantoRelease";
  std::printf("Installation root: %s\n", root.c_str());
  for (const char* dir : {"Components", "Components/x64", "ComShared", "Data/API", "Data/UserDefHotMonth"})
    c.Report(std::filesystem::is_directory(release / dir), std::string("folder VantoRelease/") + dir);

  const auto modulePath = release / "Components" / "QXQuoteAPI64.so";
  c.Report(std::filesystem::is_regular_file(modulePath), "module file", modulePath.string());
  platform::ModuleHandle module = platform::LoadModule(ToU16(modulePath.string()));
  c.Report(module != nullptr, "module loads by path");
  if (module) {
    for (const char* name :
         {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer", "DllInstall"})
      c.Report(platform::GetModuleSymbol(module, name) != nullptr, std::string("export ") + name);
    auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(platform::GetModuleSymbol(module, "DllCanUnloadNow"));
    if (canUnload) c.Report(canUnload() == S_OK, "DllCanUnloadNow answers S_OK with no live objects");
    auto getClass = reinterpret_cast<PFN_DllGetClassObject>(platform::GetModuleSymbol(module, "DllGetClassObject"));
    if (getClass) {
      void* pv = reinterpret_cast<void*>(1);
      HRESULT hr = getClass(GUID_NULL, IID_IClassFactory, &pv);
      c.Report(hr == CLASS_E_CLASSNOTAVAILABLE && pv == nullptr,
               "DllGetClassObject refuses an unknown class with CLASS_E_CLASSNOTAVAILABLE");
      c.Report(getClass(GUID_NULL, IID_IClassFactory, nullptr) == E_POINTER,
               "DllGetClassObject answers E_POINTER for a null out pointer");
    }
    platform::FreeModule(module);
  }
  // The simulated platform's components, found where the module looks for them.
  for (const char* component : {"QXAsyncBridgeAPI64.so", "QX_DataBase64.so", "x64/QXDataBaseAPI64.so"}) {
    const auto path = release / "Components" / component;
    platform::ModuleHandle m = platform::LoadModule(ToU16(path.string()));
    c.Report(m && platform::GetModuleSymbol(m, "DllGetClassObject"),
             std::string("component ") + component + " loads and exports DllGetClassObject");
    if (m) platform::FreeModule(m);
  }
  std::u16string machine = platform::GetMachineFolder();
  c.Report(!machine.empty(), "machine folder", std::string(machine.begin(), machine.end()));
  std::printf("%s: %d failure(s)\n", c.failures ? "Self-check failed" : "Self-check passed", c.failures);
  return c.failures ? 1 : 0;
}

void Usage() {
  std::printf(
      "usage: qxquote [--version] [--self-check] [--root DIR]\n"
      "  --version     print the version\n"
      "  --self-check  verify the installation and the module's exports\n"
      "  --root DIR    installation root (the folder holding VantoRelease)\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool version = false, selfCheck = false;
  std::filesystem::path root = DefaultRoot();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") {
      version = true;
    } else if (a == "--self-check") {
      selfCheck = true;
    } else if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "qxquote: unknown argument '%s'\n", a.c_str());
      Usage();
      return 2;
    }
  }
  if (!version && !selfCheck) {
    Usage();
    return 0;
  }
  if (version) std::printf("qxquote %s\n", QX_VERSION_TEXT);
  return selfCheck ? SelfCheck(root) : 0;
}
