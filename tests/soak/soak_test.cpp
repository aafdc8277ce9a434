// The soak: client threads subscribe and unsubscribe random quote topics on
// one connected QuoteAPI object while the simulated market floods updates and
// another thread disconnects and reconnects every few seconds.
//
// It fails when
//  - no event reaches the sink for 30 s (the watchdog),
//  - a reconnect does not log in within 30 s (the connection never reaches the
//    connected state again, so every call would be refused as not connected),
//    or the first Connect brings no "System Connected" (the module posts that
//    message once per object; a reconnect's login shows as a SubQuote that is
//    accepted again),
//  - a topic left subscribed at the end delivers nothing,
//  - the resident set grows beyond the bound below after the warm-up.
//
// The module runs with its default release cycle (10 s), as a client's does.
//
// Settings (environment): QX_SOAK_SECONDS (length of the churn, default 10;
// CI runs 60 under AddressSanitizer, scripts/soak.sh longer), QX_SOAK_CLIENTS
// (16), QX_SOAK_RATE (market updates per second, 20000), QX_SOAK_SAMPLE_SECONDS
// (how often a sample line is printed, 10), QX_SOAK_RSS_GROWTH_MB (the bound,
// see kDefaultGrowthMb), QX_SOAK_RECONNECTS (0: no reconnects).
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "com/class_registry.h"
#include "com/comptr.h"
#include "com/object.h"
#include "com/variant.h"
#include "common/utf.h"
#include "include/qxquote/classes.h"
#include "include/qxquote/data_parameters.h"
#include "include/qxquote/quote_api.h"
#include "include/qxquote/quote_data.h"
#include "platform/known_folders.h"
#include "platform/lock.h"
#include "platform/module.h"
#include "sim/host/host_control.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::host::Control;
using sim::host::JournalEntry;
using sim::host::JournalKind;

// ---- settings ----------------------------------------------------------------

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  return end && *end == 0 && d >= 0 ? d : fallback;
}

// Growth of the resident set allowed from the end of the warm-up to the end
// of the churn. It is generous: it leaves room for what a flat module still
// moves (the allocator's arenas of the client and worker threads, the store's
// queues at the market rate, the AddressSanitizer quarantine, which the CI
// stage caps at 32 MB), yet growth of 2 MB/s crosses it within the 45 s that
// follow the warm-up of a CI run (the churn that prompted the soak grew by
// 12 MB/s), and a longer run catches a proportionally slower leak.
constexpr double kDefaultGrowthMb = 96;
// The warm-up: the host's journal and log rings fill, the store and the
// module's tables reach their working size.
constexpr double kWarmUpSeconds = 15;
constexpr auto kSilenceLimit = std::chrono::seconds(30);
constexpr auto kLoginLimit = std::chrono::seconds(30);

// ---- process figures ---------------------------------------------------------

double RssMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Threads of the process now.
std::size_t Threads() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != end(it); it.increment(ec))
    ++n;
  return n;
}

// Bytes the allocator hands out now (0 where a sanitizer replaces it).
double HeapMb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// ---- the module ----------------------------------------------------------------

std::u16string ModulePath() {
  return qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/QXQuoteAPI64.so");
}

// Loads the module once, with an empty machine folder and no settings file.
class SoakEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto base = std::filesystem::temp_directory_path() / ("qx_soak_" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "machine");
    dir_ = base.string();
    setenv(platform::kMachineDirVariable, (base / "machine").c_str(), 1);
    unsetenv("QX_QUOTEAPI_SETTINGS");
    platform::ModuleHandle module = nullptr;
    ASSERT_TRUE(SUCCEEDED(::GetClassObjectFromModule(ModulePath(), qxquote::CLSID_QuoteAPI, IID_IClassFactory,
                                                     quoteApi.ReleaseAndGetVoidAddress(), &module)));
    ASSERT_TRUE(SUCCEEDED(::GetClassObjectFromModule(ModulePath(), qxquote::CLSID_DataParameters, IID_IClassFactory,
                                                     parameters.ReleaseAndGetVoidAddress(), &module)));
  }
  void TearDown() override {
    quoteApi.Reset();
    parameters.Reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static inline ComPtr<IClassFactory> quoteApi;
  static inline ComPtr<IClassFactory> parameters;

 private:
  std::string dir_;
};

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SoakEnvironment);

ComPtr<pDataParameters> BySymbol(std::u16string_view symbol) {
  ComPtr<pDataParameters> p;
  SoakEnvironment::parameters->CreateInstance(nullptr, IidOf<pDataParameters>(), p.ReleaseAndGetVoidAddress());
  if (!p) return p;
  p->put_SecurityType(9);  // classified by the symbol
  BStr s(symbol);
  p->put_Symbol(s);
  return p;
}

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// ---- the sink ------------------------------------------------------------------

// Counts what arrives and keeps, per symbol, the event number of its latest
// quote; never keeps the events themselves (the soak runs for hours).
class SoakSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<SoakSink, _IQuoteAPIEventsSink> {
 public:
  QX_INTERFACES(SoakSink, QX_INTERFACE(_IQuoteAPIEvents), QX_INTERFACE_VIA(IDispatch, _IQuoteAPIEvents))

  STDMETHOD(OnCommandMsg)(LONG MsgType, LONG MsgCode, BSTR MsgString) override {
    Seen();
    const std::u16string text = Text(MsgString);
    if (MsgType == 2 && MsgCode == 1 && text == u"System Connected") ++systemConnected;
    if (MsgType == 1 && MsgCode == 3) ++notConnected;
    return S_OK;
  }
  STDMETHOD(OnSetTopic)(BSTR, LONG, BSTR, VARIANT*) override { return Seen(); }
  STDMETHOD(OnQuoteData)(LONG, LONG, IDispatch* QuoteData) override {
    Seen();
    // Reads the object it was given, as a client does: a freed or wrong
    // object shows here (under AddressSanitizer at once).
    BSTR symbol = nullptr;
    LONGLONG last = 0;
    if (ComPtr<qdFuture> f; SUCCEEDED(ComPtr<IDispatch>(QuoteData).As(&f))) {
      f->get_Symbol(&symbol);
      f->get_TradingPrice(&last);
    } else if (ComPtr<qdStock> s; SUCCEEDED(ComPtr<IDispatch>(QuoteData).As(&s))) {
      s->get_Symbol(&symbol);
      s->get_TradingPrice(&last);
    } else {
      ++noInterface;
    }
    const std::u16string name = Text(symbol);
    SysFreeString(symbol);
    if (name.empty()) ++noSymbol;
    const long n = ++quotes;
    qx::MutexLock guard(mu);
    latest[name] = n;
    return S_OK;
  }
  STDMETHOD(OnQuoteDataSyn)(LONG, LONG, IDispatch*, BSTR) override { return Seen(); }
  STDMETHOD(OnStatusInfoUpdate)(BSTR, LONG) override { return Seen(); }
  STDMETHOD(OnGeneralQueryReturn)(LONG, BSTR, VARIANT*) override { return Seen(); }

  // Seconds since the last event of any kind (since creation before the first).
  double Silence() const {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count() - lastEvent.load();
  }
  long Latest(const std::u16string& symbol) {
    qx::MutexLock guard(mu);
    auto it = latest.find(symbol);
    return it == latest.end() ? 0 : it->second;
  }

  std::atomic<long> events{0}, quotes{0}, noInterface{0}, noSymbol{0}, systemConnected{0}, notConnected{0};
  std::atomic<double> lastEvent{std::chrono::duration<double>(Clock::now().time_since_epoch()).count()};

 private:
  HRESULT Seen() {
    ++events;
    lastEvent = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    return S_OK;
  }
  qx::Mutex mu;
  std::map<std::u16string, long> latest QX_GUARDED_BY(mu);
};

// ---- the soak ------------------------------------------------------------------

// The topics the clients pick from: futures and stocks the host makes
// synthetic quotes for (the market runs), on permitted exchanges.
std::vector<std::u16string> TopicPool(int n) {
  std::vector<std::u16string> pool;
  for (int i = 0; i < n; ++i) {
    const std::u16string k = qx::Utf8ToUtf16(std::to_string(i));
    pool.push_back(i % 2 ? u"QX.F.CME.SK" + k + u".202406" : u"QX.S.TWSE.9" + k);
  }
  return pool;
}

LONG Connect(IQuoteAPI* api) {
  BStr host(u"127.0.0.1"), system(u"QX"), app(u"API");
  LONG ret = -100;
  api->Connect(host, system, app, 0, &ret);
  return ret;
}

class Soak {
 public:
  Soak() : pool_(TopicPool(200)), start_(Clock::now()) {}

  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  void Print(const char* what) {
    std::printf(
        "soak %7.1fs %-16s rss %7.1f MB  heap %7.1f MB  threads %zu  journal %zu kept of %llu  log %zu kept of %llu\n",
        Elapsed(), what, RssMb(), HeapMb(), Threads(), Control().GetJournal().Size(),
        static_cast<unsigned long long>(Control().GetJournal().LastSeq()), Control().LogLinesKept(),
        static_cast<unsigned long long>(Control().LogLinesWritten()));
    std::fflush(stdout);
  }

  // True once the object accepts a subscription again (the login completed,
  // the connection state is connected): a probe topic is subscribed and
  // unsubscribed. Waits up to kLoginLimit.
  bool WaitLoggedIn() {
    return qxtest::WaitUntil(
        [&] {
          LONG r = 0;
          api->SubQuote(1, probe_.Get(), &r);
          if (r != 1) return false;
          api->UnsubQuote(1, probe_.Get(), &r);
          return true;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kLoginLimit));
  }

  // What the host saw of the connects since mark: for a failure report.
  static std::string HostView(std::uint64_t mark) {
    std::string out;
    for (const JournalEntry& e : Control().GetJournal().Entries(mark)) {
      if (e.kind == JournalKind::Connect) out += " Connect(session " + std::to_string(e.session) + ")";
      if (e.kind == JournalKind::SystemCommandAnswered && e.number == 1)
        out += std::string(e.param == 2 ? " login" : " init") + " delivered(session " + std::to_string(e.session) + ")";
      if (e.kind == JournalKind::WriteLog && e.text.find(u"QuoteAPI64--ThreadID. m_dwThreadFireID=") == 0)
        out += " login logged(session " + std::to_string(e.session) + ")";
      if (e.kind == JournalKind::Disconnect) out += " Disconnect(session " + std::to_string(e.session) + ")";
      if (e.kind == JournalKind::SessionClosed) out += " closed(session " + std::to_string(e.session) + ")";
    }
    out += "; connected sessions:";
    for (std::uint32_t s : Control().ConnectedSessions()) out += " " + std::to_string(s);
    return out;
  }

  void Fail(const std::string& why) {
    {
      qx::MutexLock guard(failMu_);
      if (failure_.empty()) failure_ = why;
    }
    Stop();
  }
  std::string Failure() {
    qx::MutexLock guard(failMu_);
    return failure_;
  }

  void Stop() {
    stop_ = true;
    { qx::MutexLock guard(stopMu_); }  // a Pause between its check and its wait gets the notification
    stopCv_.notify_all();
  }

  // Waits up to seconds or until stopped; false when stopped.
  bool Pause(double seconds) {
    qx::MutexLock lock(stopMu_);
    return !stopCv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop_.load(); });
  }

  void Client(int c) {
    std::mt19937 rng(1000 + c);
    std::vector<ComPtr<pDataParameters>> params(pool_.size());
    while (!stop_) {
      const std::size_t t = rng() % pool_.size();
      if (!params[t]) params[t] = BySymbol(pool_[t]);
      LONG r = 0;
      if (rng() % 2)
        api->SubQuote(1, params[t].Get(), &r);
      else
        api->UnsubQuote(1, params[t].Get(), &r);
      ++calls_;
    }
  }

  static std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", s);
    return buf;
  }

  // Every 3 to 6 s: Disconnect, Connect, and the login within kLoginLimit.
  void Reconnector() {
    std::mt19937 rng(7);
    for (int k = 1; Pause(3.0 + (rng() % 3000) / 1000.0); ++k) {
      const double at = Elapsed();
      const auto t0 = Clock::now();
      api->Disconnect();
      const double disconnectMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const std::uint64_t mark = Control().GetJournal().LastSeq();
      const auto t1 = Clock::now();
      const LONG r = Connect(api.Get());
      const std::string which = "reconnect #" + std::to_string(k) + " (Disconnect at " + Seconds(at) + " s took " +
                                Seconds(disconnectMs / 1000) + " s)";
      if (r != 1) {
        Fail(which + ": Connect answered " + std::to_string(r) + " (1 expected); host since:" + HostView(mark));
        return;
      }
      if (!WaitLoggedIn()) {
        Fail(which + ": no login within " + std::to_string(kLoginLimit.count()) +
             " s of Connect (SubQuote still refused as not connected); host since:" + HostView(mark));
        return;
      }
      const double loginMs = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
      maxLoginMs_ = std::max(maxLoginMs_.load(), loginMs);
      reconnects_ = k;
      std::printf("soak %7.1fs reconnect #%d: Disconnect %.0f ms, logged in %.0f ms after Connect\n", Elapsed(), k,
                  disconnectMs, loginMs);
      std::fflush(stdout);
    }
  }

  ComPtr<IQuoteAPI> api;
  SoakSink* sink = nullptr;
  const std::vector<std::u16string> pool_;
  ComPtr<pDataParameters> probe_ = BySymbol(u"QX.F.CME.PROBE.202406");
  const Clock::time_point start_;
  std::atomic<bool> stop_{false};
  qx::Mutex stopMu_;  // with stopCv_, wakes the pauses when stop_ is set
  qx::CondVar stopCv_;
  qx::Mutex failMu_;
  std::string failure_ QX_GUARDED_BY(failMu_);
  std::atomic<long> calls_{0};
  std::atomic<int> reconnects_{0};
  std::atomic<double> maxLoginMs_{0};
};

void ExpectEveryTopicDelivers(Soak& soak);

TEST(Soak, ChurnFloodAndReconnectOnOneObject) {
  const double seconds = EnvNumber("QX_SOAK_SECONDS", 10);
  const int clients = static_cast<int>(EnvNumber("QX_SOAK_CLIENTS", 16));
  const double rate = EnvNumber("QX_SOAK_RATE", 20000);
  const double sampleEvery = EnvNumber("QX_SOAK_SAMPLE_SECONDS", 10);
  const double growthMb = EnvNumber("QX_SOAK_RSS_GROWTH_MB", kDefaultGrowthMb);
  // Short runs (the one plain ctest makes) warm up for a third of their length.
  const double warmUp = std::min(kWarmUpSeconds, seconds / 3);
  std::printf("soak: %.0f s, %d clients, market %.0f updates/s, RSS bound +%.0f MB after %.0f s\n", seconds, clients,
              rate, growthMb, warmUp);

  sim::host::Scenario scenario = sim::host::DefaultScenario();
  scenario.connect.completeLogin = true;
  scenario.market.autoStart = true;
  scenario.market.updatesPerSecond = rate;
  Control().Reset(scenario);
  Control().SetLogFile(u"");  // hours of churn would fill the disk with log lines

  Soak soak;
  soak.Print("start");
  const std::size_t threadsAtStart = Threads();
  ASSERT_TRUE(SoakEnvironment::quoteApi);
  SoakEnvironment::quoteApi->CreateInstance(nullptr, IidOf<IQuoteAPI>(), soak.api.ReleaseAndGetVoidAddress());
  ASSERT_TRUE(soak.api);
  ASSERT_TRUE(soak.probe_);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_TRUE(SUCCEEDED(soak.api.As(&cpc)));
  ComPtr<IConnectionPoint> point;
  ASSERT_TRUE(SUCCEEDED(cpc->FindConnectionPoint(IidOf<_IQuoteAPIEvents>(), point.ReleaseAndGetAddressOf())));
  ComPtr<_IQuoteAPIEvents> sinkRef;
  qx::com::MakeObject<SoakSink>(&sinkRef, &soak.sink);
  DWORD cookie = 0;
  ASSERT_TRUE(SUCCEEDED(point->Advise(sinkRef.Get(), &cookie)));

  ASSERT_EQ(Connect(soak.api.Get()), 1);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return soak.sink->systemConnected.load() > 0; }, kLoginLimit))
      << "no \"System Connected\" after the first Connect";
  ASSERT_TRUE(soak.WaitLoggedIn());
  soak.Print("connected");

  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) threads.emplace_back([&, c] { soak.Client(c); });
  // QX_SOAK_RECONNECTS=0 leaves the connection alone (to measure churn alone).
  std::thread reconnector([&] {
    if (EnvNumber("QX_SOAK_RECONNECTS", 1) >= 1) soak.Reconnector();
  });

  // The watchdog and the samples, on this thread.
  double baseline = 0;
  double nextSample = sampleEvery;
  long lastCalls = 0, lastEvents = 0;
  double lastAt = soak.Elapsed();
  double firstRate = -1, lastRate = 0;
  while (!soak.stop_ && soak.Elapsed() < seconds) {
    soak.Pause(0.1);
    if (soak.sink->Silence() > std::chrono::duration<double>(kSilenceLimit).count())
      soak.Fail("no event for " + std::to_string(soak.sink->Silence()) + " s at " + std::to_string(soak.Elapsed()) +
                " s (" + std::to_string(soak.reconnects_.load()) + " reconnects done)");
    if (baseline == 0 && soak.Elapsed() >= warmUp) {
      baseline = RssMb();
      soak.Print("warmed up");
    }
    if (soak.Elapsed() >= nextSample || soak.Elapsed() >= seconds) {
      const double now = soak.Elapsed();
      const long calls = soak.calls_.load(), events = soak.sink->events.load();
      lastRate = (calls - lastCalls) / (now - lastAt);
      if (firstRate < 0) firstRate = lastRate;
      std::printf("soak %7.1fs calls %8.0f/s  events %8.0f/s  quotes %ld  reconnects %d  host topics %zu\n", now,
                  lastRate, (events - lastEvents) / (now - lastAt), soak.sink->quotes.load(), soak.reconnects_.load(),
                  Control().MarketTopicCount());
      soak.Print("sample");
      lastCalls = calls;
      lastEvents = events;
      lastAt = now;
      nextSample += sampleEvery;
    }
  }
  soak.Stop();
  for (std::thread& t : threads) t.join();
  reconnector.join();
  std::printf(
      "soak: SubQuote/UnsubQuote %.0f calls/s in the first sample, %.0f in the last; %d reconnects, "
      "slowest login %.0f ms; %ld \"not connected\" refusals\n",
      firstRate, lastRate, soak.reconnects_.load(), soak.maxLoginMs_.load(), soak.sink->notConnected.load());
  const std::string failure = soak.Failure();
  if (!failure.empty()) {
    // Reported; what follows needs a connected object, but the figures are still printed.
    ADD_FAILURE() << failure;
  } else {
    ExpectEveryTopicDelivers(soak);
  }

  const double end = RssMb();
  soak.Print("end");
  if (baseline > 0) {
    EXPECT_LE(end - baseline, growthMb) << "resident set " << baseline << " MB after the warm-up, " << end
                                        << " MB at the end";
  }

  soak.api->Disconnect();
  EXPECT_TRUE(qxtest::WaitUntil([] { return Control().ConnectedSessions().empty(); }));
  soak.Print("disconnected");
  point->Unadvise(cookie);
  point.Reset();
  cpc.Reset();
  soak.api.Reset();
  soak.Print("released");
  // Threads the object left behind (re-subscribes, bridge hand-overs) end by
  // themselves; what they held goes with them.
  qxtest::WaitUntil([&] { return Threads() <= threadsAtStart; }, std::chrono::milliseconds(30000));
  soak.Print("settled");
}

// Every topic of the pool, subscribed already or now, delivers a quote.
void ExpectEveryTopicDelivers(Soak& soak) {
  const long mark = soak.sink->quotes.load();
  for (const std::u16string& topic : soak.pool_) {
    LONG r = -100;
    soak.api->SubQuote(1, BySymbol(topic).Get(), &r);
    EXPECT_TRUE(r == 1 || r == 0) << qx::Utf16ToUtf8(topic) << " answered " << r;
  }
  auto silent = [&] {
    std::string names;
    for (const std::u16string& topic : soak.pool_)
      if (soak.sink->Latest(topic) <= mark) names += qx::Utf16ToUtf8(topic) + " ";
    return names;
  };
  EXPECT_TRUE(qxtest::WaitUntil([&] { return silent().empty(); }, std::chrono::milliseconds(30000)))
      << "subscribed and silent for 30 s: " << silent();
  // A quote object that is no quote, or names no symbol, is a fault of the quote path.
  EXPECT_EQ(soak.sink->noInterface.load(), 0) << "quote objects without a quote interface";
  EXPECT_EQ(soak.sink->noSymbol.load(), 0) << "quote objects without a symbol, of " << soak.sink->quotes.load();
}

}  // namespace
