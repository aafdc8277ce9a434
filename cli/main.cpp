// qxquote: the command-line client of the QXQuoteAPI64 module.
// By default it runs the embedded simulated platform and streams live quotes
// (cli/live_session.h). --version prints the version; --self-check verifies
// the installation: the module and its folders are where a client expects
// them, the module loads by path and answers its exports.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/live_session.h"
#include "com/oleauto.h"
#include "com/types.h"
#include "platform/known_folders.h"
#include "platform/module.h"

namespace {

std::u16string ToU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Check {
  int failures = 0;
  void Report(bool ok, const std::string& what, const std::string& detail = {}) {
    std::printf("  [%s] %s%s%s\n", ok ? " ok " : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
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
      "usage: qxquote [options] [SYMBOL...]\n"
      "Runs the embedded simulated platform, subscribes real-time quotes of the\n"
      "symbols (default: QX.S.TWSE.2330, QX.F.TWF.TXF.202406 and an option of the\n"
      "scenario) and shows them live until Ctrl-C or --seconds.\n"
      "  --json          one JSON object per event on standard output\n"
      "  --plain         periodic text lines (the default without a terminal)\n"
      "  --seconds N     stop after N seconds\n"
      "  --rate N        market events per second (0 pauses; default: the scenario's)\n"
      "  --depth SYMBOL  whose nine-level depth the table shows (default: the first)\n"
      "  --scenario FILE a scenario of the simulated platform instead of the default\n"
      "  --root DIR      installation root (the folder holding VantoRelease)\n"
      "  --version       print the version\n"
      "  --self-check    verify the installation and the module's exports\n"
      "  --help          this text\n"
      "Exit code 0 when at least one symbol was subscribed, 1 when none or the\n"
      "set-up failed, 2 for a bad command line.\n");
}

// The registry store lives in the machine folder. When none is configured
// and the system-wide default cannot be written (a user without root), a
// folder of the user's own is used instead.
void ChooseMachineFolder() {
  const char* configured = std::getenv(platform::kMachineDirVariable);
  if (configured && *configured) return;
  std::error_code ec;
  std::filesystem::create_directories(platform::kDefaultMachineDir, ec);
  if (::access(platform::kDefaultMachineDir, W_OK) == 0) return;
  std::vector<std::filesystem::path> candidates;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    candidates.push_back(std::filesystem::path(state) / "qxquote");
  if (const char* home = std::getenv("HOME"); home && *home)
    candidates.push_back(std::filesystem::path(home) / ".local/state/qxquote");
  candidates.push_back(std::filesystem::temp_directory_path(ec) / ("qxquote-" + std::to_string(::getuid())));
  for (const std::filesystem::path& own : candidates) {
    std::filesystem::create_directories(own, ec);
    if (::access(own.c_str(), W_OK) == 0) {
      setenv(platform::kMachineDirVariable, own.c_str(), 1);
      return;
    }
  }
}

// A number in (0, 1e9], or [0, 1e9] with allowZero.
bool ParseNumber(const char* text, bool allowZero, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0 || (allowZero && v == 0)) || v > 1e9) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool version = false, selfCheck = false, json = false, plain = false;
  qxcli::LiveOptions live;
  live.root = DefaultRoot();
  auto needsValue = [&](int i, const std::string& a) {
    if (i + 1 < argc) return true;
    std::fprintf(stderr, "qxquote: %s needs a value\n", a.c_str());
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") {
      version = true;
    } else if (a == "--self-check") {
      selfCheck = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--plain") {
      plain = true;
    } else if (a == "--root" || a == "--depth" || a == "--scenario" || a == "--seconds" || a == "--rate") {
      if (!needsValue(i, a)) return 2;
      const char* value = argv[++i];
      if (a == "--root")
        live.root = value;
      else if (a == "--depth")
        live.depthSymbol = value;
      else if (a == "--scenario")
        live.scenarioFile = value;
      else if (a == "--seconds" ? !ParseNumber(value, false, &live.seconds)
                                : !ParseNumber(value, true, &live.marketRate)) {
        std::fprintf(stderr, "qxquote: %s needs a %s number, not '%s'\n", a.c_str(),
                     a == "--seconds" ? "positive" : "non-negative", value);
        return 2;
      }
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "qxquote: unknown argument '%s'\n", a.c_str());
      Usage();
      return 2;
    } else {
      live.symbols.push_back(a);
    }
  }
  ChooseMachineFolder();
  if (version || selfCheck) {
    if (version) std::printf("qxquote %s\n", QX_VERSION_TEXT);
    return selfCheck ? SelfCheck(live.root) : 0;
  }
  using Output = qxcli::LiveOptions::Output;
  live.output = json ? Output::Json : plain || !::isatty(STDOUT_FILENO) ? Output::Plain : Output::Terminal;
  // Each line reaches a reader at once, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qxcli::InstallStopHandlers();
  return qxcli::RunLive(live);
}
