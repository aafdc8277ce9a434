// Quote subscriptions end to end through the module loaded from the
// installation layout, with the embedded simulated host behind it.
//
//  - Burst: N distinct quote topics (records defined beforehand, MCODE 1)
//    subscribed from one thread; manual time from the first SubQuote to the
//    last first OnQuoteData (one per topic, told apart by value #2), with
//    the host's log file on and off.
//  - Update latency: 1,000 subscribed topics; a pacing thread updates them
//    round robin at 100,000 updates/s, each update writing its send time
//    (steady clock ns) into value #2; the sink reads it back through the
//    delivered qdFuture. Beside it, the same pacing through a bare
//    std::mutex + std::condition_variable + std::deque handoff and through a
//    lock-free single-producer ring with a polling consumer. The module run
//    also reports the CPU time of the process outside the pacing thread, per
//    event and in cores.
//  - Idle CPU: the same session with 1,000 subscribed topics and nothing
//    updating, CPU time of the process over two seconds.
//  - Saturation: 10,000 subscribed topics written directly in their store
//    records by four threads as fast as they go, timed until the store threads
//    have delivered every notification and every topic's last value has
//    reached the sink; the OnQuoteData fired per update beside it.
//
//   build/<dir>/bin/subscribe_bench
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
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
#include "include/qxquote/quote_fields.h"
#include "platform/known_folders.h"
#include "platform/thread.h"
#include "sim/host/host_control.h"
#include "sim/store/engine.h"

namespace {

// The trade-time field carries each update's sequence number or time stamp here.
constexpr LONG kMarkField = qxquote::kFieldTradeTime;

using Clock = std::chrono::steady_clock;
using sim::host::Control;
using sim::host::FieldUpdate;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CPU time of the process / of the calling thread.
std::int64_t CpuNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::u16string Topic(int i) { return u"QX.F.CME.B" + qx::Utf8ToUtf16(std::to_string(i)) + u".202406"; }

// ---- process setup: machine folder, settings, class objects -------------------
struct Module {
  std::filesystem::path base;
  ComPtr<IClassFactory> api;
  ComPtr<IClassFactory> params;
  bool ok = false;

  void Load() {
    base = std::filesystem::temp_directory_path() / ("qx_sub_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "machine");
    setenv(platform::kMachineDirVariable, (base / "machine").c_str(), 1);
    std::ofstream(base / "settings.ini") << "[QuoteAPI]\nReleaseCycleMs=200\nEventThreadStopMs=3000\n";
    setenv("QX_QUOTEAPI_SETTINGS", (base / "settings.ini").c_str(), 1);
    const std::u16string path = qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/QXQuoteAPI64.so");
    platform::ModuleHandle module = nullptr;
    ok = SUCCEEDED(::GetClassObjectFromModule(path, qxquote::CLSID_QuoteAPI, IID_IClassFactory,
                                              api.ReleaseAndGetVoidAddress(), &module)) &&
         SUCCEEDED(::GetClassObjectFromModule(path, qxquote::CLSID_DataParameters, IID_IClassFactory,
                                              params.ReleaseAndGetVoidAddress(), &module));
  }
  void Unload() {
    api.Reset();
    params.Reset();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};
Module g_module;

// ---- the client sink ----------------------------------------------------------
// OnQuoteData runs on the module's event thread only. In burst mode it marks
// the topic index found in value #2; in latency mode it records now - value #2.
class BenchSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<BenchSink, _IQuoteAPIEventsSink> {
 public:
  QX_INTERFACES(BenchSink, QX_INTERFACE(_IQuoteAPIEvents), QX_INTERFACE_VIA(IDispatch, _IQuoteAPIEvents))

  STDMETHOD(OnCommandMsg)(LONG MsgType, LONG MsgCode, BSTR) override {
    if (MsgType == 2 && MsgCode == 1) connected.store(true, std::memory_order_release);
    return S_OK;
  }
  STDMETHOD(OnStatusInfoUpdate)(BSTR bstrType, LONG Status) override {
    if (bstrType && BstrView(bstrType) == u"NEXUM" && Status == 1) coreUp.store(true, std::memory_order_release);
    return S_OK;
  }
  STDMETHOD(OnQuoteData)(LONG, LONG, IDispatch* QuoteData) override {
    ComPtr<qdFuture> f;
    LONGLONG v = 0;
    if (!QuoteData || FAILED(QuoteData->QueryInterface(IidOf<qdFuture>(), f.ReleaseAndGetVoidAddress())) ||
        FAILED(f->GetValueFromIndex(kMarkField, &v))) {
      bad.fetch_add(1, std::memory_order_relaxed);
    } else if (std::uint8_t* marks = seen.load(std::memory_order_acquire)) {
      if (v >= 0 && v < static_cast<LONGLONG>(seenSize) && !marks[v]) {
        marks[v] = 1;
        lastFirst.store(NowNs(), std::memory_order_relaxed);
        distinct.fetch_add(1, std::memory_order_release);
      }
    } else if (std::int64_t* last = lastValue.load(std::memory_order_acquire)) {
      // Saturation: value #2 carries topic << 32 | sequence.
      const std::size_t topic = static_cast<std::size_t>(v >> 32);
      if (topic < lastValueSize) std::atomic_ref<std::int64_t>(last[topic]).store(v & 0xFFFFFFFF);
    } else if (std::int64_t* samples = latency.load(std::memory_order_acquire)) {
      const std::int64_t now = NowNs();
      const std::size_t n = latencyCount.load(std::memory_order_relaxed);
      if (n < latencyCap) samples[n] = now - v;
      latencyCount.store(n + 1, std::memory_order_relaxed);
      lastDelivery.store(now, std::memory_order_relaxed);
    }
    quotes.fetch_add(1, std::memory_order_release);
    return S_OK;
  }

  std::atomic<bool> connected{false};
  std::atomic<bool> coreUp{false};
  std::atomic<std::int64_t> quotes{0};
  std::atomic<std::int64_t> bad{0};
  // burst mode
  std::atomic<std::uint8_t*> seen{nullptr};
  std::size_t seenSize = 0;
  std::atomic<std::int64_t> distinct{0};
  std::atomic<std::int64_t> lastFirst{0};
  // saturation mode
  std::atomic<std::int64_t*> lastValue{nullptr};
  std::size_t lastValueSize = 0;
  // latency mode
  std::atomic<std::int64_t*> latency{nullptr};
  std::size_t latencyCap = 0;
  std::atomic<std::size_t> latencyCount{0};
  std::atomic<std::int64_t> lastDelivery{0};
};

template <class Pred>
bool WaitUntil(Pred pred, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::size_t LoginLines() {
  std::size_t n = 0;
  for (const std::u16string& l : Control().LogLines()) n += l.find(u"QuoteAPI64--ThreadID. m_dwThreadFireID=") == 0;
  return n;
}

// One connected QuoteAPI object with the bench sink advised; `topics`
// records QX.F.CME.B<i>.202406 are defined with MCODE 1, a last price and
// value #2 = i. The real-time maximum is raised above the burst size.
class Session {
 public:
  Session(int topics, std::string* error) {
    Control().Reset();
    sim::host::AnswerRule rule;
    rule.kind = sim::host::RuleKind::Query;
    rule.number = 106;
    rule.answer = Variant(u"20000:granted");
    Control().AddRule(rule);
    Control().UpdateRecord(u"PERMISSIONS.NEXUM_VIP", {FieldUpdate::Field(u"VIP_APP", Variant(u"{}"))});
    for (int i = 0; i < topics; ++i) {
      sim::host::RecordDef def;
      def.numbers[kMarkField] = i;
      def.numbers[qxquote::kFieldLast] = 1000000000000LL + i;
      def.fields.emplace_back(u"MCODE", Variant(std::int32_t{1}));
      if (Control().DefineRecord(Topic(i), def) == 0) {
        *error = "DefineRecord failed";
        return;
      }
    }
    g_module.api->CreateInstance(nullptr, IidOf<IQuoteAPI>(), api_.ReleaseAndGetVoidAddress());
    ComPtr<IConnectionPointContainer> cpc;
    if (!api_ || FAILED(api_.As(&cpc)) ||
        FAILED(cpc->FindConnectionPoint(IidOf<_IQuoteAPIEvents>(), point_.ReleaseAndGetAddressOf()))) {
      *error = "no QuoteAPI object or connection point";
      return;
    }
    ComPtr<_IQuoteAPIEvents> ref;
    qx::com::MakeObject<BenchSink>(&ref, &sink);
    sinkRef_ = ComPtr<BenchSink>(sink);
    if (FAILED(point_->Advise(sink, &cookie_))) {
      *error = "Advise failed";
      return;
    }
    const std::size_t logins = LoginLines();
    BStr host(u"127.0.0.1"), system(u"QX"), app(u"API");
    LONG ret = -100;
    api_->Connect(host, system, app, 0, &ret);
    if (ret != 1) {
      *error = "Connect answered " + std::to_string(ret);
      return;
    }
    if (!WaitUntil([&] { return LoginLines() > logins; }, 5000)) {
      *error = "no login";
      return;
    }
    Control().UpdateRecord(u"PERMISSIONS.EXCHANGES", {FieldUpdate::Field(u"QuoteExgType", Variant(std::int32_t{0}))});
    Control().UpdateRecord(u"StatusInfo", {FieldUpdate::Field(u"NEXUM", Variant(std::int32_t{1}))});
    if (!WaitUntil([&] { return sink->connected.load() && sink->coreUp.load(); }, 5000)) {
      *error = "not connected";
      return;
    }
    // Parameters objects built outside the measured sections.
    params_.reserve(topics);
    for (int i = 0; i < topics; ++i) {
      ComPtr<pDataParameters> p;
      g_module.params->CreateInstance(nullptr, IidOf<pDataParameters>(), p.ReleaseAndGetVoidAddress());
      if (!p) {
        *error = "no DataParameters object";
        return;
      }
      p->put_SecurityType(9);
      BStr s(Topic(i));
      p->put_Symbol(s);
      params_.push_back(std::move(p));
    }
    ready_ = true;
  }
  ~Session() {
    if (api_) api_->Disconnect();
    if (point_) point_->Unadvise(cookie_);
    point_.Reset();
    api_.Reset();
    params_.clear();
    Control().Reset();
  }
  bool ready() const { return ready_; }
  // Subscribes every topic (data type 1); answers how many were refused.
  int SubscribeAll() {
    int refused = 0;
    for (const ComPtr<pDataParameters>& p : params_) {
      LONG r = -100;
      api_->SubQuote(1, p.Get(), &r);
      refused += r != 1;
    }
    return refused;
  }

  BenchSink* sink = nullptr;

 private:
  ComPtr<IQuoteAPI> api_;
  ComPtr<IConnectionPoint> point_;
  ComPtr<BenchSink> sinkRef_;
  DWORD cookie_ = 0;
  std::vector<ComPtr<pDataParameters>> params_;
  bool ready_ = false;
};

// ---- 1. subscription burst ----------------------------------------------------
// Arg 1: the host's platform log file on (the embedded default, one file
// append per log line) or off (lines kept in memory only).
void BM_SubscribeBurst(benchmark::State& state) {
  const int topics = static_cast<int>(state.range(0));
  const bool logFile = state.range(1) != 0;
  double subscribeSec = 0, totalSec = 0;
  std::int64_t iterations = 0;
  for (auto _ : state) {
    std::string error;
    Session s(topics, &error);
    if (!s.ready()) {
      state.SkipWithError(error.c_str());
      return;
    }
    // Known once the bridge has a session; restored below.
    const std::u16string defaultLog = Control().LogFile();
    if (!logFile) Control().SetLogFile(std::u16string());
    std::vector<std::uint8_t> seen(topics);
    s.sink->seenSize = seen.size();
    s.sink->seen = seen.data();
    const std::int64_t start = NowNs();
    const int refused = s.SubscribeAll();
    const std::int64_t subscribed = NowNs();
    const bool all = WaitUntil([&] { return s.sink->distinct.load(std::memory_order_acquire) >= topics; }, 60000);
    s.sink->seen = nullptr;
    if (!logFile) Control().SetLogFile(defaultLog);
    if (refused || !all || s.sink->bad.load()) {
      const std::string why = "refused " + std::to_string(refused) + ", delivered " +
                              std::to_string(s.sink->distinct.load()) + ", bad " + std::to_string(s.sink->bad.load());
      state.SkipWithError(why.c_str());
      return;
    }
    const double sec = static_cast<double>(s.sink->lastFirst.load() - start) / 1e9;
    state.SetIterationTime(sec);
    totalSec += sec;
    subscribeSec += static_cast<double>(subscribed - start) / 1e9;
    ++iterations;
  }
  if (iterations) {
    state.counters["burst_ms"] = totalSec / iterations * 1e3;
    state.counters["subquote_calls_ms"] = subscribeSec / iterations * 1e3;
    state.counters["topics/s"] = topics * iterations / totalSec;
  }
}

// ---- 2. update latency ----------------------------------------------------------
constexpr int kLatencyTopics = 1000;
constexpr int kUpdates = 100000;             // per iteration: one second at the pace
constexpr std::int64_t kIntervalNs = 10000;  // 100,000 updates per second

struct PaceResult {
  std::int64_t start = 0, end = 0;
  std::int64_t sendNs = 0;  // total time spent inside send
  int sent = 0;
};

// Calls send(i, stamp) at the pace; stamp is taken right before the call.
template <class SendFn>
PaceResult Pace(SendFn send) {
  PaceResult r;
  r.start = NowNs();
  for (int i = 0; i < kUpdates; ++i) {
    const std::int64_t due = r.start + i * kIntervalNs;
    while (NowNs() < due) {
    }
    const std::int64_t stamp = NowNs();
    send(i, stamp);
    r.sendNs += NowNs() - stamp;
  }
  r.end = NowNs();
  r.sent = kUpdates;
  return r;
}

void Percentiles(benchmark::State& state, std::vector<std::int64_t>& all) {
  std::sort(all.begin(), all.end());
  if (all.empty()) return;
  state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
  state.counters["max_us"] = static_cast<double>(all.back()) / 1000.0;
}

void BM_UpdateLatency_Module(benchmark::State& state) {
  std::string error;
  Session s(kLatencyTopics, &error);
  if (!s.ready()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::uint8_t> seen(kLatencyTopics);
  s.sink->seenSize = seen.size();
  s.sink->seen = seen.data();
  const int refused = s.SubscribeAll();
  if (refused || !WaitUntil([&] { return s.sink->distinct.load() >= kLatencyTopics; }, 30000)) {
    state.SkipWithError("first data of the 1,000 topics did not arrive");
    return;
  }
  s.sink->seen = nullptr;
  std::vector<std::u16string> names;
  for (int i = 0; i < kLatencyTopics; ++i) names.push_back(Topic(i));

  std::vector<std::int64_t> latency(kUpdates);
  std::vector<std::int64_t> all;
  double delivered = 0, deliverSec = 0, sent = 0, sendSec = 0, callNs = 0, moduleCpuNs = 0;
  for (auto _ : state) {
    s.sink->latencyCount.store(0);
    s.sink->latencyCap = latency.size();
    s.sink->latency = latency.data();
    PaceResult r;
    std::int64_t pacerCpu = 0;
    const std::int64_t cpu0 = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
    std::thread pacer([&] {
      const std::int64_t t0 = CpuNs(CLOCK_THREAD_CPUTIME_ID);
      r = Pace([&](int i, std::int64_t stamp) {
        Control().UpdateRecord(names[i % kLatencyTopics], {FieldUpdate::Number(kMarkField, stamp)});
      });
      pacerCpu = CpuNs(CLOCK_THREAD_CPUTIME_ID) - t0;
    });
    pacer.join();
    // Drain: all delivered, or no progress for 200 ms (events of one record
    // may have been merged while it was still queued).
    std::size_t last = 0;
    for (int idle = 0; idle < 200;) {
      const std::size_t n = s.sink->latencyCount.load();
      if (n >= static_cast<std::size_t>(r.sent)) break;
      idle = n == last ? idle + 1 : 0;
      last = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s.sink->latency = nullptr;
    // Everything but the pacing thread (whose UpdateRecord calls are the
    // host's side): store threads, delivery, event thread, the sink.
    moduleCpuNs += static_cast<double>(CpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - pacerCpu);
    const std::size_t n = std::min(s.sink->latencyCount.load(), latency.size());
    all.insert(all.end(), latency.begin(), latency.begin() + static_cast<std::ptrdiff_t>(n));
    delivered += static_cast<double>(n);
    deliverSec += static_cast<double>(s.sink->lastDelivery.load() - r.start) / 1e9;
    sent += r.sent;
    sendSec += static_cast<double>(r.end - r.start) / 1e9;
    callNs += static_cast<double>(r.sendNs);
    state.SetIterationTime(static_cast<double>(r.end - r.start) / 1e9);
  }
  state.counters["sent/s"] = sent / sendSec;
  state.counters["events/s"] = delivered / deliverSec;
  state.counters["delivered_ratio"] = delivered / sent;
  state.counters["update_call_us"] = callNs / sent / 1000.0;  // mean time inside UpdateRecord
  state.counters["bad"] = static_cast<double>(s.sink->bad.load());
  state.counters["cpu_us_per_event"] = moduleCpuNs / 1000.0 / delivered;
  state.counters["cpu_cores"] = moduleCpuNs / 1e9 / sendSec;
  Percentiles(state, all);
}

// The same pacing through a bare mutex + condition variable queue.
class BareHandoff {
 public:
  explicit BareHandoff(std::vector<std::int64_t>* latency) : latency_(latency), consumer_([this] { Run(); }) {}
  ~BareHandoff() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    consumer_.join();
  }
  void Post(int topic, std::int64_t stamp) {
    {
      std::lock_guard lock(mu_);
      q_.push_back({topic, stamp});
    }
    cv_.notify_one();
  }
  std::atomic<std::size_t> count{0};
  std::atomic<std::int64_t> lastDelivery{0};

 private:
  struct Item {
    int topic;
    std::int64_t stamp;
  };
  void Run() {
    for (;;) {
      Item it;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        it = q_.front();
        q_.pop_front();
      }
      const std::int64_t now = NowNs();
      const std::size_t n = count.load(std::memory_order_relaxed);
      if (n < latency_->size()) (*latency_)[n] = now - it.stamp;
      lastDelivery.store(now, std::memory_order_relaxed);
      count.store(n + 1, std::memory_order_release);
    }
  }
  std::vector<std::int64_t>* latency_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> q_;
  bool stop_ = false;
  std::thread consumer_;
};

void BM_UpdateLatency_BareHandoff(benchmark::State& state) {
  std::vector<std::int64_t> latency(kUpdates);
  std::vector<std::int64_t> all;
  double delivered = 0, deliverSec = 0, sent = 0, sendSec = 0;
  for (auto _ : state) {
    PaceResult r;
    {
      BareHandoff bare(&latency);
      std::thread pacer([&] { r = Pace([&](int i, std::int64_t stamp) { bare.Post(i % kLatencyTopics, stamp); }); });
      pacer.join();
      WaitUntil([&] { return bare.count.load(std::memory_order_acquire) >= static_cast<std::size_t>(r.sent); }, 10000);
      delivered += static_cast<double>(bare.count.load());
      deliverSec += static_cast<double>(bare.lastDelivery.load() - r.start) / 1e9;
    }
    all.insert(all.end(), latency.begin(), latency.end());
    sent += r.sent;
    sendSec += static_cast<double>(r.end - r.start) / 1e9;
    state.SetIterationTime(static_cast<double>(r.end - r.start) / 1e9);
  }
  state.counters["sent/s"] = sent / sendSec;
  state.counters["events/s"] = delivered / deliverSec;
  state.counters["delivered_ratio"] = delivered / sent;
  Percentiles(state, all);
}

// The same pacing through a lock-free single-producer, single-consumer ring
// whose consumer polls without sleeping: the floor of one handoff.
void BM_UpdateLatency_LockFreeRing(benchmark::State& state) {
  constexpr std::size_t kRing = 4096;
  std::vector<std::int64_t> latency(kUpdates);
  std::vector<std::int64_t> all;
  for (auto _ : state) {
    std::vector<std::int64_t> ring(kRing);
    alignas(64) std::atomic<std::size_t> tail{0};
    alignas(64) std::atomic<bool> stop{false};
    std::thread consumer([&] {
      std::size_t head = 0;
      while (!stop.load(std::memory_order_acquire) || head < tail.load(std::memory_order_acquire)) {
        if (head == tail.load(std::memory_order_acquire)) continue;
        const std::int64_t stamp = ring[head % kRing];
        latency[head] = NowNs() - stamp;
        ++head;
      }
    });
    PaceResult r = Pace([&](int i, std::int64_t stamp) {
      ring[static_cast<std::size_t>(i) % kRing] = stamp;
      tail.store(static_cast<std::size_t>(i) + 1, std::memory_order_release);
    });
    stop.store(true, std::memory_order_release);
    consumer.join();
    all.insert(all.end(), latency.begin(), latency.end());
    state.SetIterationTime(static_cast<double>(r.end - r.start) / 1e9);
  }
  Percentiles(state, all);
}

void BM_IdleCpu(benchmark::State& state) {
  std::string error;
  Session s(kLatencyTopics, &error);
  if (!s.ready()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::uint8_t> seen(kLatencyTopics);
  s.sink->seenSize = seen.size();
  s.sink->seen = seen.data();
  if (s.SubscribeAll() || !WaitUntil([&] { return s.sink->distinct.load() >= kLatencyTopics; }, 30000)) {
    state.SkipWithError("first data of the 1,000 topics did not arrive");
    return;
  }
  s.sink->seen = nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the first-data wave settle
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const std::int64_t c0 = CpuNs(CLOCK_PROCESS_CPUTIME_ID), w0 = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cpu += static_cast<double>(CpuNs(CLOCK_PROCESS_CPUTIME_ID) - c0);
    wall += static_cast<double>(NowNs() - w0);
    state.SetIterationTime(static_cast<double>(NowNs() - w0) / 1e9);
  }
  state.counters["cpu_percent_of_core"] = cpu / wall * 100.0;
}

void BM_Saturation(benchmark::State& state) {
  const int topics = static_cast<int>(state.range(0));
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 500000;
  std::string error;
  Session s(topics, &error);
  if (!s.ready()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::uint8_t> seen(topics);
  s.sink->seenSize = seen.size();
  s.sink->seen = seen.data();
  if (s.SubscribeAll() || !WaitUntil([&] { return s.sink->distinct.load() >= topics; }, 60000)) {
    state.SkipWithError("first data did not arrive");
    return;
  }
  s.sink->seen = nullptr;
  std::vector<std::shared_ptr<sim::store::Record>> records;
  for (int i = 0; i < topics; ++i) records.push_back(Control().Record(Topic(i)));
  std::vector<std::int64_t> last(topics, -1);
  double events = 0, updates = 0, sec = 0, cpu = 0;
  int missed = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    std::fill(last.begin(), last.end(), -1);
    s.sink->lastValueSize = last.size();
    s.sink->lastValue = last.data();
    const std::int64_t q0 = s.sink->quotes.load();
    const std::int64_t c0 = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
    const std::int64_t start = NowNs();
    std::vector<std::thread> writers;
    // Writer w owns the topics w, w + kWriters, ...; sequence numbers grow.
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        const int mine = (topics - w + kWriters - 1) / kWriters;
        for (int n = 0; n < kPerWriter; ++n) {
          const int t = w + (n % mine) * kWriters;
          const std::int64_t seq = round * kPerWriter + n;
          records[t]->SetNumber(kMarkField, (static_cast<std::int64_t>(t) << 32) | seq);
        }
      });
    for (auto& t : writers) t.join();
    // Every notification delivered by the store threads (posted or merged)...
    sim::store::Engine::Default().Flush();
    // ...and every topic's last value seen, or no progress for 500 ms.
    std::int64_t prev = -1;
    for (int idle = 0; idle < 500;) {
      bool all = true;
      for (int w = 0; w < kWriters && all; ++w) {
        const int mine = (topics - w + kWriters - 1) / kWriters;
        for (int k = 0; k < mine && all; ++k) {
          const int t = w + k * kWriters;
          // The last n with n % mine == k.
          const std::int64_t lastN = ((kPerWriter - 1 - k) / mine) * mine + k;
          all = std::atomic_ref<std::int64_t>(last[t]).load() == ((round * kPerWriter + lastN) & 0xFFFFFFFF);
        }
      }
      if (all) break;
      const std::int64_t q = s.sink->quotes.load();
      idle = q == prev ? idle + 1 : 0;
      prev = q;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s.sink->lastValue = nullptr;
    const double iterSec = static_cast<double>(NowNs() - start) / 1e9;
    for (int t = 0; t < topics; ++t) {
      const int w = t % kWriters, k = t / kWriters;
      const int mine = (topics - w + kWriters - 1) / kWriters;
      const std::int64_t lastN = ((kPerWriter - 1 - k) / mine) * mine + k;
      missed += std::atomic_ref<std::int64_t>(last[t]).load() != ((round * kPerWriter + lastN) & 0xFFFFFFFF);
    }
    events += static_cast<double>(s.sink->quotes.load() - q0);
    updates += static_cast<double>(kWriters) * kPerWriter;
    sec += iterSec;
    cpu += static_cast<double>(CpuNs(CLOCK_PROCESS_CPUTIME_ID) - c0);
    state.SetIterationTime(iterSec);
    ++round;
  }
  state.counters["updates/s"] = updates / sec;
  state.counters["events/s"] = events / sec;
  state.counters["events_per_update"] = events / updates;
  state.counters["topics_without_last_value"] = missed;
  state.counters["cpu_cores"] = cpu / 1e9 / sec;
}

BENCHMARK(BM_SubscribeBurst)
    ->ArgNames({"topics", "logfile"})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateLatency_Module)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateLatency_BareHandoff)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateLatency_LockFreeRing)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Saturation)->ArgName("topics")->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_module.Load();
  if (!g_module.ok) {
    std::fprintf(stderr, "subscribe_bench: cannot load the module from %s\n", QX_ROOT_DIR);
    g_module.Unload();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_module.Unload();
  return 0;
}
