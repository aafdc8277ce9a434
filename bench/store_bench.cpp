// Quote store notification throughput: notifications per second across 1,000
// records delivered to a trivial listener on the store threads, next to a bare
// std::mutex + condition_variable handoff of the same items for comparison.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/store/engine.h"

namespace {

constexpr int kRecords = 1000;

class CountingListener : public sim::store::Listener {
 public:
  void OnUpdate(sim::store::Record&, std::int32_t, std::u16string_view) override {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> count{0};
};

// Each iteration raises 100,000 notifications (bare Notify, empty field list)
// spread over 1,000 records and waits until all are delivered, so the rate is
// end to end: raised, queued, delivered on the store threads.
void BM_StoreNotify(benchmark::State& state) {
  constexpr int kBatch = 100000;
  sim::store::Engine engine(static_cast<unsigned>(state.range(0)));
  auto listener = std::make_shared<CountingListener>();
  std::vector<std::shared_ptr<sim::store::Record>> records;
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(engine.CreateRecord(u"R"));
    records.back()->Subscribe(listener);
  }
  std::int32_t n = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) records[k % kRecords]->Notify(++n);
    engine.Flush();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["delivered"] = static_cast<double>(listener->count.load());
}
BENCHMARK(BM_StoreNotify)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// An update with one written field: BeginUpdate, SetNumber, EndUpdate.
void BM_StoreUpdate(benchmark::State& state) {
  sim::store::Engine engine(4);
  auto listener = std::make_shared<CountingListener>();
  std::vector<std::shared_ptr<sim::store::Record>> records;
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(engine.CreateRecord(u"R"));
    records.back()->Subscribe(listener);
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    auto& r = *records[n % kRecords];
    const std::int32_t h = r.BeginUpdate();
    r.SetNumber(3, n, h);
    r.EndUpdate(h);
    ++n;
  }
  engine.Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreUpdate)->UseRealTime();

// The baseline: one producer hands items to one consumer through a mutex and
// a condition variable, one notify per item.
void BM_MutexCvHandoff(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> queue;
  bool stop = false;
  std::uint64_t consumed = 0;
  std::thread consumer([&] {
    std::unique_lock lk(m);
    for (;;) {
      cv.wait(lk, [&] { return !queue.empty() || stop; });
      if (queue.empty() && stop) break;
      consumed += queue.size();
      queue.clear();
    }
  });
  int n = 0;
  for (auto _ : state) {
    {
      std::lock_guard lk(m);
      queue.push_back(n++);
    }
    cv.notify_one();
  }
  {
    std::lock_guard lk(m);
    stop = true;
  }
  cv.notify_one();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["delivered"] = static_cast<double>(consumed);
}
BENCHMARK(BM_MutexCvHandoff)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
