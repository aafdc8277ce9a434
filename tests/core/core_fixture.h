// Shared support of the core tests: an isolated machine folder, short worker
// cycles through the settings file hook, the QuoteAPI class object of the
// module loaded from the installation layout, and a recording event sink.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "com/class_registry.h"
#include "com/comptr.h"
#include "com/object.h"
#include "com/variant.h"
#include "common/utf.h"
#include "include/qxquote/classes.h"
#include "include/qxquote/data_parameters.h"
#include "include/qxquote/quote_api.h"
#include "platform/known_folders.h"
#include "platform/module.h"
#include "platform/thread.h"

#define ASSERT_HRESULT_SUCCEEDED(x) ASSERT_TRUE(SUCCEEDED(x))
#define EXPECT_HRESULT_SUCCEEDED(x) EXPECT_TRUE(SUCCEEDED(x))
#include "sim/host/host_control.h"
#include "sim/store/store_control.h"
#include "tests/support/wait.h"

namespace coretest {

constexpr std::uint32_t kWaitMs = 10000;

inline std::u16string ModulePath() {
  return qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/QXQuoteAPI64.so");
}

struct Event {
  int dispid = 0;
  LONG a = 0;
  LONG b = 0;
  std::u16string s{};
  std::u16string s2{};
  Variant v{};
  ComPtr<IDispatch> obj{};  // OnQuoteData / OnQuoteDataSyn: the data object
  std::uint32_t thread = 0;
};

// Records every event; `onEvent` (optional) runs inside the event.
class Sink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<Sink, _IQuoteAPIEventsSink> {
 public:
  QX_INTERFACES(Sink, QX_INTERFACE(_IQuoteAPIEvents), QX_INTERFACE_VIA(IDispatch, _IQuoteAPIEvents))

  HRESULT result = S_OK;
  std::function<void(const Event&)> onEvent;
  std::vector<Event>* shared = nullptr;  // also appended here (under mu)

  STDMETHOD(OnCommandMsg)(LONG MsgType, LONG MsgCode, BSTR MsgString) override {
    return Add({1, MsgType, MsgCode, BstrText(MsgString)});
  }
  STDMETHOD(OnSetTopic)(BSTR strTopic, LONG lParam, BSTR strParam, VARIANT* pvParam) override {
    Event e{7, lParam, 0, BstrText(strTopic), BstrText(strParam)};
    if (pvParam) e.v = Variant(*pvParam);
    return Add(std::move(e));
  }
  STDMETHOD(OnQuoteData)(LONG SymbolType, LONG DataType, IDispatch* QuoteData) override {
    Event e{2, SymbolType, DataType};
    e.obj = ComPtr<IDispatch>(QuoteData);
    e.thread = platform::GetCurrentThreadId();
    return Add(std::move(e));
  }
  STDMETHOD(OnQuoteDataSyn)(LONG lSymbolType, LONG lDataType, IDispatch* lpDispData, BSTR bstrModifiedFields) override {
    Event e{13, lSymbolType, lDataType, BstrText(bstrModifiedFields)};
    e.obj = ComPtr<IDispatch>(lpDispData);
    e.thread = platform::GetCurrentThreadId();
    return Add(std::move(e));
  }
  STDMETHOD(OnStatusInfoUpdate)(BSTR bstrType, LONG Status) override {
    return Add({15, Status, 0, BstrText(bstrType)});
  }
  STDMETHOD(OnGeneralQueryReturn)(LONG lIndex, BSTR strQueryName, VARIANT* v) override {
    Event e{8, lIndex, 0, BstrText(strQueryName)};
    if (v) e.v = Variant(*v);
    return Add(std::move(e));
  }

  // Waits for an event that satisfies pred; true when one arrived.
  bool WaitFor(const std::function<bool(const Event&)>& pred, std::uint32_t ms = kWaitMs) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const Event& e : events)
        if (pred(e)) return true;
      return false;
    });
  }
  std::size_t Count(const std::function<bool(const Event&)>& pred) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const Event& e : events) n += pred(e);
    return n;
  }

  std::vector<Event> Snapshot() {
    std::lock_guard lock(mu);
    return events;
  }

  static inline std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;

 private:
  HRESULT Add(Event e) {
    if (e.thread == 0) e.thread = platform::GetCurrentThreadId();
    if (onEvent) onEvent(e);
    {
      std::lock_guard lock(mu);
      if (shared) shared->push_back(Event{e.dispid, e.a, e.b, e.s, e.s2});
      events.push_back(std::move(e));
    }
    cv.notify_all();
    return result;
  }
};

inline bool IsCmd(const Event& e, LONG a, LONG b, std::u16string_view s) {
  return e.dispid == 1 && e.a == a && e.b == b && e.s == s;
}

// Loads the module once, short cycles, an empty machine folder.
class CoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto base = std::filesystem::temp_directory_path() / ("qx_core_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "machine");
    dir_ = base.string();
    setenv(platform::kMachineDirVariable, (base / "machine").c_str(), 1);
    std::ofstream(base / "settings.ini") << "[QuoteAPI]\nReleaseCycleMs=200\nEventThreadStopMs=3000\n";
    setenv("QX_QUOTEAPI_SETTINGS", (base / "settings.ini").c_str(), 1);
    ASSERT_HRESULT_SUCCEEDED(::GetClassObjectFromModule(ModulePath(), qxquote::CLSID_QuoteAPI, IID_IClassFactory,
                                                        factory.ReleaseAndGetVoidAddress(), &module));
    using CanUnload = HRESULT (*)();
    canUnload = reinterpret_cast<CanUnload>(platform::GetModuleSymbol(module, "DllCanUnloadNow"));
  }
  void TearDown() override {
    factory.Reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A new class object from the loaded module.
  static void Reload() {
    using Get = HRESULT (*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<Get>(platform::GetModuleSymbol(module, "DllGetClassObject"));
    ASSERT_TRUE(get);
    ASSERT_HRESULT_SUCCEEDED(get(qxquote::CLSID_QuoteAPI, IID_IClassFactory, factory.ReleaseAndGetVoidAddress()));
  }
  static inline ComPtr<IClassFactory> factory;
  static inline platform::ModuleHandle module = nullptr;
  static inline HRESULT (*canUnload)() = nullptr;

 private:
  std::string dir_;
};

inline ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

inline ComPtr<IQuoteAPI> CreateQuoteAPI() {
  ComPtr<IQuoteAPI> api;
  CoreEnvironment::factory->CreateInstance(nullptr, IidOf<IQuoteAPI>(), api.ReleaseAndGetVoidAddress());
  return api;
}

inline ComPtr<IConnectionPoint> PointOf(const ComPtr<IQuoteAPI>& api) {
  ComPtr<IConnectionPointContainer> cpc;
  api.As(&cpc);
  ComPtr<IConnectionPoint> cp;
  if (cpc) cpc->FindConnectionPoint(IidOf<_IQuoteAPIEvents>(), cp.ReleaseAndGetAddressOf());
  return cp;
}

inline ComPtr<Sink> MakeSink(Sink** impl) {
  ComPtr<_IQuoteAPIEvents> s;
  qx::com::MakeObject<Sink>(&s, impl);
  return ComPtr<Sink>(*impl);
}

// Login lines in the host's log (one per completed login of any object).
inline std::size_t LoginLines() {
  std::size_t n = 0;
  for (const std::u16string& l : sim::host::Control().LogLines())
    n += l.find(u"QuoteAPI64--ThreadID. m_dwThreadFireID=") == 0;
  return n;
}

inline LONG Connect(const ComPtr<IQuoteAPI>& api, const char16_t* appId = u"API") {
  BStr host(u"127.0.0.1"), system(u"QX"), app(appId);
  LONG ret = -100;
  api->Connect(host, system, app, 0, &ret);
  return ret;
}

// Connect and the login: a new login line, then the first update of the
// exchange permissions, which brings "System Connected" (once per object).
inline void LogIn(const ComPtr<IQuoteAPI>& api, Sink* sink, const char16_t* appId = u"API") {
  const std::size_t logins = LoginLines();
  ASSERT_EQ(Connect(api, appId), 1);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LoginLines() > logins; }));
  sim::host::Control().UpdateRecord(u"PERMISSIONS.EXCHANGES",
                                    {sim::host::FieldUpdate::Field(u"QuoteExgType", Variant(std::int32_t{0}))});
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return IsCmd(e, 2, 1, u"System Connected"); }));
}

// The host reports its data core up (SubQuote of data types other than 1
// then answers 1 rather than -20), and the sink has the status event.
inline void DataCoreUp(Sink* sink) {
  sim::host::Control().UpdateRecord(u"StatusInfo", {sim::host::FieldUpdate::Field(u"NEXUM", Variant(std::int32_t{1}))});
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 15 && e.s == u"NEXUM" && e.a == 1; }));
}

// True when the host's log holds exactly `line`.
inline bool HasLogLine(std::u16string_view line) {
  for (const std::u16string& l : sim::host::Control().LogLines())
    if (l == line) return true;
  return false;
}

// Threads of this process whose name starts with `prefix`.
inline std::size_t ThreadsNamed(std::string_view prefix) {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      n += name.starts_with(prefix);
    }
    closedir(d);
  }
  return n;
}

// A new DataParameters object from the module's class object (null when the
// class cannot be had).
inline ComPtr<pDataParameters> NewParameters() {
  static ComPtr<IClassFactory> factory = [] {
    ComPtr<IClassFactory> f;
    platform::ModuleHandle module = nullptr;
    ::GetClassObjectFromModule(ModulePath(), qxquote::CLSID_DataParameters, IID_IClassFactory,
                               f.ReleaseAndGetVoidAddress(), &module);
    return f;
  }();
  ComPtr<pDataParameters> p;
  if (factory) factory->CreateInstance(nullptr, IidOf<pDataParameters>(), p.ReleaseAndGetVoidAddress());
  return p;
}

// Parameters naming `symbol` for classification (security type 9).
inline ComPtr<pDataParameters> BySymbol(std::u16string_view symbol, LONG securityType = 9) {
  ComPtr<pDataParameters> p = NewParameters();
  if (!p) return p;
  p->put_SecurityType(securityType);
  BStr s(symbol);
  p->put_Symbol(s);
  return p;
}

inline std::u16string SymbolOf(const ComPtr<pDataParameters>& p) {
  BSTR b = nullptr;
  p->get_Symbol(&b);
  std::u16string s = BstrText(b);
  SysFreeString(b);
  return s;
}

// A fresh host and one QuoteAPI object with a recording sink advised.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::host::Control().Reset();
    api = CreateQuoteAPI();
    ASSERT_TRUE(api);
    point = PointOf(api);
    ASSERT_TRUE(point);
    sinkRef = MakeSink(&sink);
    ASSERT_HRESULT_SUCCEEDED(point->Advise(sink, &cookie));
  }
  void TearDown() override {
    if (point) point->Unadvise(cookie);
    point.Reset();
    api.Reset();
  }
  std::uint64_t JournalMark() { return sim::host::Control().GetJournal().LastSeq(); }
  // Waits until everything the host sent so far has reached the sink or been
  // dropped: the store notifications are flushed, then a marker topic message
  // goes to the event thread's queue behind whatever they posted, and arrives.
  bool DrainEvents() {
    if (!sim::store::StoreEngine().Flush()) return false;
    static std::atomic<int> markers{0};
    const std::u16string name = u"DRAIN" + qx::Utf8ToUtf16(std::to_string(++markers));
    sim::host::Control().SendSetTopic(u"API_" + name, 1, 0, u"", Variant());
    return sink->WaitFor([&](const Event& e) { return e.dispid == 7 && e.s == name; });
  }
  bool WaitJournal(sim::host::JournalKind kind, std::u16string_view text, std::uint64_t after = 0) {
    return sim::host::Control()
        .GetJournal()
        .WaitFor([&](const sim::host::JournalEntry& e) { return e.kind == kind && (text.empty() || e.text == text); },
                 kWaitMs, after)
        .has_value();
  }

  ComPtr<IQuoteAPI> api;
  ComPtr<IConnectionPoint> point;
  Sink* sink = nullptr;
  ComPtr<Sink> sinkRef;
  DWORD cookie = 0;
};

}  // namespace coretest
