// qxquote: the command-line client of the QXQuoteAPI64 module.
// By default it runs the embedded simulated platform and streams live quotes
// (cli/live_session.h); `ticks` and `bars` show one series of a symbol
// (cli/series_session.h); `search`, `info`, `name` and `hot` ask the
// reference data (cli/refdata_session.h). --version prints the version;
// --self-check verifies the installation: the module and its folders are
// where a client expects them, the module loads by path and answers its
// exports.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/live_session.h"
#include "cli/module_session.h"
#include "cli/options.h"
#include "cli/refdata_session.h"
#include "cli/series_session.h"
#include "com/oleauto.h"
#include "com/types.h"
#include "platform/known_folders.h"
#include "platform/module.h"

namespace {

std::u16string ToU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Prints a line for each check and counts the failed ones. A failure does not stop the checks
// after it, so one run can list several problems; SelfCheck turns the count into its exit code.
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
  // Two parents up from the executable: /opt/qx/bin/qxquote gives /opt/qx/root. Without that
  // folder the built-in QX_DEFAULT_ROOT is returned without a test, and a wrong path shows only
  // when it is used.
  std::filesystem::path candidate = exe.parent_path().parent_path() / "root";
  if (std::filesystem::exists(candidate)) return candidate;
  return QX_DEFAULT_ROOT;
}

// Goes from the outside in: folders, module file, loading, exports, then calls through two of
// those exports. A module that does not load skips its export and call checks, but the components
// and the machine folder are still checked.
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
    // Has to run before this function asks the module for any class, since S_OK is expected only
    // while nothing in it is alive.
    if (canUnload) c.Report(canUnload() == S_OK, "DllCanUnloadNow answers S_OK with no live objects");
    auto getClass = reinterpret_cast<PFN_DllGetClassObject>(platform::GetModuleSymbol(module, "DllGetClassObject"));
    if (getClass) {
      // Starts as a non-null junk value, so finding nullptr afterwards proves that the module
      // cleared it, as COM asks of a failing call. It must never be dereferenced.
      void* pv = reinterpret_cast<void*>(1);
      HRESULT hr = getClass(GUID_NULL, IID_IClassFactory, &pv);
      c.Report(hr == CLASS_E_CLASSNOTAVAILABLE && pv == nullptr,
               "DllGetClassObject refuses an unknown class with CLASS_E_CLASSNOTAVAILABLE");
      c.Report(getClass(GUID_NULL, IID_IClassFactory, nullptr) == E_POINTER,
               "DllGetClassObject answers E_POINTER for a null out pointer");
    }
    // canUnload and getClass point into the module and must not be called after this.
    platform::FreeModule(module);
  }
  // The simulated platform's components, found where the module looks for them.
  for (const char* component : {"QXAsyncBridgeAPI64.so", "QX_DataBase64.so", "x64/QXDataBaseAPI64.so"}) {
    const auto path = release / "Components" / component;
    platform::ModuleHandle m = platform::LoadModule(ToU16(path.string()));
    // A null handle fails the check at once, without a symbol lookup on it.
    c.Report(m && platform::GetModuleSymbol(m, "DllGetClassObject"),
             std::string("component ") + component + " loads and exports DllGetClassObject");
    if (m) platform::FreeModule(m);
  }
  std::u16string machine = platform::GetMachineFolder();
  c.Report(!machine.empty(), "machine folder", std::string(machine.begin(), machine.end()));
  std::printf("%s: %d failure(s)\n", c.failures ? "Self-check failed" : "Self-check passed", c.failures);
  return c.failures ? 1 : 0;
}

// The registry store lives in the machine folder. When none is configured
// and the system-wide default cannot be written (a user without root), a
// folder of the user's own is used instead.
void ChooseMachineFolder() {
  // A variable that is set but empty counts as unset. main calls this before it loads a module or
  // starts a session, so that they all see the same folder.
  const char* configured = std::getenv(platform::kMachineDirVariable);
  if (configured && *configured) return;
  std::error_code ec;
  // The error code is not looked at; it only keeps a failure from throwing. The write test below
  // decides, which also covers a folder that exists but belongs to root.
  std::filesystem::create_directories(platform::kDefaultMachineDir, ec);
  if (::access(platform::kDefaultMachineDir, W_OK) == 0) return;
  // In order of preference; the first folder that can be created and written wins. The temporary
  // folder comes last, as its content may be cleared, and carries the user id (such as
  // qxquote-1000) to keep users apart.
  std::vector<std::filesystem::path> candidates;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    candidates.push_back(std::filesystem::path(state) / "qxquote");
  if (const char* home = std::getenv("HOME"); home && *home)
    candidates.push_back(std::filesystem::path(home) / ".local/state/qxquote");
  candidates.push_back(std::filesystem::temp_directory_path(ec) / ("qxquote-" + std::to_string(::getuid())));
  for (const std::filesystem::path& own : candidates) {
    std::filesystem::create_directories(own, ec);
    if (::access(own.c_str(), W_OK) == 0) {
      // The 1 allows overwriting, needed when the variable exists but is empty. If no candidate
      // can be written, the loop ends and the environment stays as it was.
      setenv(platform::kMachineDirVariable, own.c_str(), 1);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const qxcli::CommandLine cl = qxcli::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  // Tested before the error, so a request for help goes to stdout with exit code 0 even if an
  // error is set as well. A bad command line gets the same text on stderr and exit code 2.
  if (cl.command == qxcli::CommandLine::Command::Help) {
    std::fputs(qxcli::UsageText().c_str(), stdout);
    return 0;
  }
  if (!cl.error.empty()) {
    std::fprintf(stderr, "qxquote: %s\n", cl.error.c_str());
    std::fputs(qxcli::UsageText().c_str(), stderr);
    return 2;
  }
  const std::filesystem::path root = cl.root.empty() ? DefaultRoot() : std::filesystem::path(cl.root);
  ChooseMachineFolder();
  // Both flags may be given: the version is printed first, then the self-check decides the exit
  // code.
  if (cl.version || cl.selfCheck) {
    if (cl.version) std::printf("qxquote %s\n", QX_VERSION_TEXT);
    return cl.selfCheck ? SelfCheck(root) : 0;
  }
  // Only Auto looks at the terminal. Auto into a pipe leaves both flags false, which selects Plain
  // below, as does an explicit plain choice.
  const bool terminal = cl.output == qxcli::CommandLine::Output::Auto && ::isatty(STDOUT_FILENO);
  const bool json = cl.output == qxcli::CommandLine::Output::Json;
  // Each line reaches a reader at once, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Installed before a session starts, so that Ctrl-C during the set-up already becomes a stop
  // request instead of ending the process without a teardown.
  qxcli::InstallStopHandlers();
  if (cl.command == qxcli::CommandLine::Command::Live) {
    qxcli::LiveOptions live;
    live.root = root;
    live.symbols = cl.symbols;
    live.depthSymbol = cl.depthSymbol;
    live.scenarioFile = cl.scenarioFile;
    live.seconds = cl.seconds;
    live.marketRate = cl.marketRate;
    using Output = qxcli::LiveOptions::Output;
    live.output = json ? Output::Json : terminal ? Output::Terminal : Output::Plain;
    return qxcli::RunLive(live);
  }
  if (cl.command == qxcli::CommandLine::Command::Search || cl.command == qxcli::CommandLine::Command::Info ||
      cl.command == qxcli::CommandLine::Command::Name || cl.command == qxcli::CommandLine::Command::Hot)
    return qxcli::RunReference(cl, root);
  qxcli::SeriesOptions series;
  // The other commands have returned above, so whatever is not Ticks runs as Bars. A new command
  // must be handled before this point.
  series.kind = cl.command == qxcli::CommandLine::Command::Ticks ? qxcli::SeriesOptions::Kind::Ticks
                                                                 : qxcli::SeriesOptions::Kind::Bars;
  series.daily = cl.daily;
  series.root = root;
  // Needs at least one symbol for ticks and bars, since front() on an empty vector is undefined.
  series.symbol = cl.symbols.front();
  series.scenarioFile = cl.scenarioFile;
  series.seconds = cl.seconds;
  series.marketRate = cl.marketRate;
  series.count = cl.count;
  series.history = cl.history;
  using Output = qxcli::SeriesOptions::Output;
  series.output = json ? Output::Json : terminal ? Output::Terminal : Output::Plain;
  winsize size{};
  // Some terminals report a size of 0. Then, as for Plain and Json, columns and lines keep the
  // defaults of SeriesOptions.
  if (terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    series.columns = size.ws_col;
    series.lines = size.ws_row;
  }
  return qxcli::RunSeries(series);
}
