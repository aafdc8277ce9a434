// LoggedInModule: one QuoteAPI object of the module loaded from the
// installation layout (QX_ROOT_DIR), connected as "QX" to the embedded
// simulated host, with a machine folder and settings of its own; the
// reference-data benches run against it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "com/class_registry.h"
#include "com/comptr.h"
#include "com/object.h"
#include "com/variant.h"
#include "common/utf.h"
#include "include/qxquote/classes.h"
#include "include/qxquote/quote_api.h"
#include "platform/known_folders.h"
#include "sim/host/host_control.h"

namespace qxbench {

// The installation's generated symbol database.
inline std::string SymbolDbFile() { return std::string(QX_ROOT_DIR) + "/VantoRelease/Data/API/Plumtart_QX.db"; }

struct LoggedInModule {
  std::filesystem::path base;
  ComPtr<IClassFactory> factory;
  ComPtr<IQuoteAPI> api;
  std::string error;

  // Loads the module, creates the object and connects; `tag` names the
  // process's temporary folder. False with `error` set.
  bool Connect(const std::string& tag) {
    base = std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "machine");
    setenv(platform::kMachineDirVariable, (base / "machine").c_str(), 1);
    std::ofstream(base / "settings.ini") << "[QuoteAPI]\nReleaseCycleMs=200\n";
    setenv("QX_QUOTEAPI_SETTINGS", (base / "settings.ini").c_str(), 1);
    const std::u16string path = qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/QXQuoteAPI64.so");
    platform::ModuleHandle module = nullptr;
    if (FAILED(::GetClassObjectFromModule(path, qxquote::CLSID_QuoteAPI, IID_IClassFactory,
                                          factory.ReleaseAndGetVoidAddress(), &module))) {
      error = "cannot load the module";
      return false;
    }
    sim::host::Control().Reset();
    factory->CreateInstance(nullptr, IidOf<IQuoteAPI>(), api.ReleaseAndGetVoidAddress());
    if (!api) {
      error = "no QuoteAPI object";
      return false;
    }
    BStr host(u"127.0.0.1"), system(u"QX"), app(u"API");
    LONG ret = -100;
    api->Connect(host, system, app, 0, &ret);
    if (ret != 1) {
      error = "Connect answered " + std::to_string(ret);
      return false;
    }
    return true;
  }

  // The general permissions name the information source and open the local
  // databases once the login ran: updates them until `open` answers true,
  // at most 20 s. False with `error` set.
  bool WaitForDatabases(const std::function<bool()>& open) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      sim::host::Control().UpdateRecord(u"PERMISSIONS.General",
                                        {sim::host::FieldUpdate::Field(u"LoginType", Variant(std::int32_t{0}))});
      if (open()) return true;
      if (std::chrono::steady_clock::now() > end) {
        error = "the symbol database did not open (" + SymbolDbFile() + ")";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Stop() {
    if (api) api->Disconnect();
    api.Reset();
    factory.Reset();
    sim::host::Control().Reset();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

}  // namespace qxbench
