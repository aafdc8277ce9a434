// Costs of the quote store client:
//   - a numeric field read through CBaseData::GetI8ByIndex (dispatch driver,
//     Invoke, VARIANT) against the record's own table read;
//   - store notifications raised by the host and delivered through the
//     record's connection point to a CBaseDataEventReceiver, across 1,000
//     records, beside a bare mutex + condition-variable handoff of the same
//     count in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "com/apartment.h"
#include "host/base_data.h"
#include "sim/store/engine.h"
#include "sim/store/store_control.h"

namespace {

constexpr int kRecords = 1000;

void BM_RecordOwnTableRead(benchmark::State& state) {
  sim::store::StoreRecord rec(u"BENCH.READ");
  for (int i = 0; i < 40; ++i) rec->SetNumber(i, 1000 + i);
  const sim::store::Record& r = *rec;
  std::int32_t i = 0;
  for (auto _ : state) {
    auto v = r.Number(i++ % 40);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RecordOwnTableRead);

void BM_CBaseDataGetI8ByIndex(benchmark::State& state) {
  sim::store::StoreRecord rec(u"BENCH.READ");
  for (int i = 0; i < 40; ++i) rec->SetNumber(i, 1000 + i);
  std::unique_ptr<CBaseData> data = CBaseData::FromCookie(rec.Cookie(), nullptr);
  if (!data) {
    state.SkipWithError("the record did not resolve");
    return;
  }
  LONG i = 0;
  for (auto _ : state) {
    LONGLONG v = data->GetI8ByIndex(i++ % 40);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CBaseDataGetI8ByIndex);

struct CountingReceiver : CBaseDataEventReceiver {
  void OnDataUpdate(CBaseData*, LONG, const std::u16string&) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> count{0};
};

// Each iteration raises 100,000 notifications spread over 1,000 records and
// waits until the receiver has seen them all.
void BM_NotificationsToReceiver(benchmark::State& state) {
  constexpr int kBatch = 100000;
  CountingReceiver receiver;
  std::vector<sim::store::StoreRecord> records;
  std::vector<std::unique_ptr<CBaseData>> wrappers;
  records.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    records.emplace_back(u"BENCH.NOTIFY");
    wrappers.push_back(CBaseData::FromCookie(records.back().Cookie(), &receiver));
    if (!wrappers.back()) {
      state.SkipWithError("a record did not resolve");
      return;
    }
  }
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) records[k % kRecords]->Notify(0);
    expected += kBatch;
    while (receiver.count.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(expected));
  wrappers.clear();
}
BENCHMARK(BM_NotificationsToReceiver)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same count handed from one producer to one consumer thread through a
// bare mutex + condition variable + deque.
void BM_BareHandoff(benchmark::State& state) {
  constexpr int kBatch = 100000;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<int, int>> q;
  std::atomic<std::uint64_t> received{0};
  bool stop = false;
  std::thread consumer([&] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv.wait(lk, [&] { return stop || !q.empty(); });
      if (q.empty() && stop) return;
      q.pop_front();
      received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) {
      {
        std::lock_guard<std::mutex> g(m);
        q.emplace_back(k % kRecords, 0);
      }
      cv.notify_one();
    }
    expected += kBatch;
    while (received.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  {
    std::lock_guard<std::mutex> g(m);
    stop = true;
  }
  cv.notify_one();
  consumer.join();
  state.SetItemsProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_BareHandoff)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CoUninitialize();
  return 0;
}
