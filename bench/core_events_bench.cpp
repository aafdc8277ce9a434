// Event delivery from posting to the sink's Invoke: the event dispatcher of
// the QuoteAPI core (ring of pooled records, futex wake) beside a bare
// std::mutex + std::condition_variable + std::deque handoff of the same
// records to a consumer that calls the same sink. Throughput with one and
// four producers; p50/p99 posting-to-Invoke latency at 100,000 events/s;
// and the dispatcher's p99 in each of 10 runs of 20,000 events at that pace,
// each on a newly started event thread (so the first burst after the start
// is inside the measured run), with the CPU time the process spent per event.
//
//   build/<dir>/bin/core_events_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/dispatch_driver.h"
#include "com/object.h"
#include "core/event_dispatcher.h"
#include "include/qxquote/quote_api.h"

namespace {

using Clock = std::chrono::steady_clock;
// Sizes both the stamp and the latency arrays. At one event per 10,000 ns a run of 20,000 lasts
// about 200 ms.
constexpr int kLatencySamples = 20000;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Counts OnServerTimeDiff and, when sampling, records now - stamp[TimeDiff].
class BenchSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<BenchSink, _IQuoteAPIEventsSink> {
 public:
  QX_INTERFACES(BenchSink, QX_INTERFACE(_IQuoteAPIEvents), QX_INTERFACE_VIA(IDispatch, _IQuoteAPIEvents))
  STDMETHOD(OnServerTimeDiff)(LONG TimeDiff) override {
    // The event's argument doubles as the index of its stamp: an event posted with 7 and delivered
    // 2,500 ns after stamps[7] sets latency[7] to 2500. Throughput runs post -1, which the range
    // check keeps out of the arrays.
    if (stamps && TimeDiff >= 0 && TimeDiff < kLatencySamples) latency[TimeDiff] = NowNs() - stamps[TimeDiff];
    // Counted after the latency is written. The release pairs with the acquire load in the waiting
    // loops, so a bench that sees its target count also sees the latencies behind it.
    count.fetch_add(1, std::memory_order_release);
    return S_OK;
  }
  std::atomic<std::int64_t> count{0};
  // Borrowed from the running bench, which sets it before the first post and clears it once its
  // events are counted. Null turns sampling off.
  const std::int64_t* stamps = nullptr;
  std::vector<std::int64_t> latency = std::vector<std::int64_t>(kLatencySamples);
};

class BenchHost : public qx::core::EventDispatcherHost {
 public:
  bool IsDisconnecting() override { return false; }
  void OnDisconnectRequest() override {}
  void OnUnresolvedQuoteData(LONG, LONG, const std::u16string&) override {}
  void WriteDebugLog(std::u16string_view) override {}
  void WriteBridgeLog(std::u16string_view) override {}
};

// ---- the bare handoff -----------------------------------------------------------
struct BareRecord {
  // Post fills message and a; the other fields keep their defaults but are still constructed and
  // destroyed with each record, which belongs to the handoff's cost.
  UINT message = 0;
  LONG a = -1, b = -1;
  std::u16string s1, s2;
  VARIANT pv{};
  DWORD cookie = 0;
};

class BareHandoff {
 public:
  // The thread starts here and uses the mutex, the condition variable, the queue and stop_ at
  // once, so consumer_ must stay the last member declared.
  explicit BareHandoff(IDispatch* sink) : sink_(sink), consumer_([this] { Run(); }) {}
  ~BareHandoff() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock: otherwise the consumer could test the predicate, miss the notification
      // and sleep on while join waits for it.
      stop_ = true;
    }
    cv_.notify_one();
    consumer_.join();
  }
  void Post(LONG a) {
    // The record is allocated and filled before the lock is taken, so producers hold it just for
    // the push.
    auto r = std::make_unique<BareRecord>();
    r->message = 1035;
    r->a = a;
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(r));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::unique_ptr<BareRecord> r;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
        // Reached with an empty queue when stop_ is set. Records still queued at that point are
        // delivered first, one per pass.
        if (q_.empty()) return;
        r = std::move(q_.front());
        q_.pop_front();
      }
      // The sink is called with the lock released, so producers can go on posting while Invoke
      // runs.
      qx::com::FireDispatch(sink_, _IQuoteAPIEvents::Dispid::OnServerTimeDiff, r->a);
    }
  }
  IDispatch* sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<BareRecord>> q_;
  bool stop_ = false;
  std::thread consumer_;
};

struct Setup {
  // Host and sink are in place before the event thread starts, so the first event already finds
  // its receiver.
  Setup() {
    qx::com::MakeObject<BenchSink>(&ref, &sink);
    dispatcher.SetHost(host);
    DWORD cookie = 0;
    dispatcher.Advise(sink, &cookie);
    dispatcher.StartThread();
  }
  ~Setup() {
    // The thread is stopped before the host and the sink are taken away, the reverse of the
    // constructor's order.
    dispatcher.StopThread(3000);
    dispatcher.DetachHost();
    dispatcher.UnadviseAll();
  }
  std::shared_ptr<BenchHost> host = std::make_shared<BenchHost>();
  qx::core::EventDispatcher dispatcher;
  BenchSink* sink = nullptr;
  // Holds the reference that keeps the object behind the raw sink pointer alive.
  ComPtr<_IQuoteAPIEvents> ref;
};

template <class PostFn>
void RunThroughput(benchmark::State& state, BenchSink* sink, PostFn post) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kBatch = 20000;
  std::int64_t total = 0;
  for (auto _ : state) {
    // The sink's count runs on across iterations, so the target is relative. The previous
    // iteration waited for its last event, so no old ones are still on the way.
    const std::int64_t target = sink->count.load() + kBatch;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&, p] {
        // Producers take interleaved shares: with four, p = 1 posts for i = 1, 5, 9 and so on,
        // 5,000 each, so the total stays 20,000 for either producer count.
        for (int i = p; i < kBatch; i += producers) post(-1);
      });
    for (auto& t : threads) t.join();
    while (sink->count.load(std::memory_order_acquire) < target) std::this_thread::yield();
    // Added once the sink has seen the whole batch, so the rate covers delivery and not just
    // posting.
    total += kBatch;
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_Dispatcher_Throughput(benchmark::State& state) {
  Setup s;
  // A refused post is retried after a yield. Each event must get through in the end, or the wait
  // for the target count would not finish.
  RunThroughput(state, s.sink, [&](LONG a) {
    while (!s.dispatcher.PostServerTimeDiff(a)) std::this_thread::yield();
  });
}
void BM_BareHandoff_Throughput(benchmark::State& state) {
  Setup s;  // only for the sink
  // Declared after s and so destroyed first: its consumer thread is joined while the sink still
  // exists.
  BareHandoff bare(s.sink);
  RunThroughput(state, s.sink, [&](LONG a) { bare.Post(a); });
}

template <class PostFn>
void RunLatency(benchmark::State& state, BenchSink* sink, PostFn post) {
  std::vector<std::int64_t> stamps(kLatencySamples);
  sink->stamps = stamps.data();
  std::vector<std::int64_t> all;
  for (auto _ : state) {
    const std::int64_t target = sink->count.load() + kLatencySamples;
    const std::int64_t start = NowNs();
    for (int i = 0; i < kLatencySamples; ++i) {
      // Due times are reckoned from the start, not from the previous post: event 3 is due at start
      // + 30,000 ns. After a delay the late events follow at once until the schedule is met again.
      const std::int64_t due = start + static_cast<std::int64_t>(i) * 10000;  // 100,000 per second
      while (NowNs() < due) {
      }
      // Stamped at the actual post, so lateness of the pacing loop stays out of the latency, while
      // time spent retrying a refused post counts.
      stamps[i] = NowNs();
      post(i);
    }
    while (sink->count.load(std::memory_order_acquire) < target) std::this_thread::yield();
    // The next iteration overwrites the sink's latency array, so its samples are copied out here.
    all.insert(all.end(), sink->latency.begin(), sink->latency.end());
  }
  // The stamps vector ends with this function, while the sink lives on in the caller's Setup.
  sink->stamps = nullptr;
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]) / 1000.0;
    // Three iterations give 60,000 sorted samples, so p50 is element 30,000 and p99 element
    // 59,400.
    state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
  }
}

void BM_Dispatcher_Latency100k(benchmark::State& state) {
  Setup s;
  RunLatency(state, s.sink, [&](LONG a) {
    while (!s.dispatcher.PostServerTimeDiff(a)) std::this_thread::yield();
  });
}
void BM_BareHandoff_Latency100k(benchmark::State& state) {
  Setup s;
  BareHandoff bare(s.sink);
  RunLatency(state, s.sink, [&](LONG a) { bare.Post(a); });
}

// Ten runs, each with a new dispatcher and event thread; the p99 of each run.
void BM_Dispatcher_Latency100k_FreshThreads(benchmark::State& state) {
  double worstP99 = 0, sumP99 = 0, cpuNs = 0, events = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Built with timing paused, so creating the dispatcher and its thread stays out of the
    // reported time, while the thread's first events are inside it.
    auto s = std::make_unique<Setup>();
    std::vector<std::int64_t> stamps(kLatencySamples);
    s->sink->stamps = stamps.data();
    state.ResumeTiming();
    timespec c0{}, c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    const std::int64_t start = NowNs();
    for (int i = 0; i < kLatencySamples; ++i) {
      const std::int64_t due = start + static_cast<std::int64_t>(i) * 10000;
      while (NowNs() < due) {
      }
      stamps[i] = NowNs();
      while (!s->dispatcher.PostServerTimeDiff(i)) std::this_thread::yield();
    }
    while (s->sink->count.load(std::memory_order_acquire) < kLatencySamples) std::this_thread::yield();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    state.PauseTiming();
    // Copied before s.reset() drops the sink that owns the array.
    std::vector<std::int64_t> run = s->sink->latency;
    s->sink->stamps = nullptr;
    s.reset();
    std::sort(run.begin(), run.end());
    // Element 19,800 of 20,000 sorted samples, which leaves 199 above it.
    const double p99 = static_cast<double>(run[run.size() * 99 / 100]) / 1000.0;
    std::fprintf(stderr, "run %d: p50 %.2f us, p99 %.2f us, max %.1f us\n", runs + 1,
                 static_cast<double>(run[run.size() / 2]) / 1000.0, p99, static_cast<double>(run.back()) / 1000.0);
    worstP99 = std::max(worstP99, p99);
    sumP99 += p99;
    // The pacing thread spins on the clock: its share is the wall time.
    cpuNs += static_cast<double>((c1.tv_sec - c0.tv_sec) * 1000000000LL + (c1.tv_nsec - c0.tv_nsec)) -
             static_cast<double>(NowNs() - start);
    events += kLatencySamples;
    ++runs;
    state.ResumeTiming();
  }
  state.counters["worst_run_p99_us"] = worstP99;
  // The mean of the runs' own p99 values, not the p99 of all samples pooled; the worst value
  // beside it shows a single slow run that the mean would hide.
  state.counters["mean_run_p99_us"] = sumP99 / runs;
  state.counters["cpu_us_per_event_beside_pacer"] = cpuNs / 1000.0 / events;
}

// Arg is the producer count read through state.range(0). Wall time is used because much of the
// work runs on threads other than the benchmark's own.
BENCHMARK(BM_Dispatcher_Throughput)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareHandoff_Throughput)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatcher_Latency100k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareHandoff_Latency100k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Each iteration is one run on a fresh thread, so the fixed count of ten gives the ten runs.
BENCHMARK(BM_Dispatcher_Latency100k_FreshThreads)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
