// The time-and-sales object: GetItem of one tick into the module's item
// through the vtable (per item); GetItemData of 10,000 ticks as text (per
// item); a full load of 1,000,000 history ticks from a named section through
// DataCookie (Ticker2 widened into Ticker3) beside a memcpy of the
// 144,000,000 output bytes into a reused buffer, split into its two parts
// (the widening copy out of mapped bytes, and mapping the section); and the memory of a loaded million-tick series
// against the Ticker3 array itself (malloc's count of bytes in use, and the resident set).
//
//   build/bench/bin/series_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "com/object.h"
#include "com/oleauto.h"
#include "com/variant.h"
#include "contracts/series.h"
#include "data/payload.h"
#include "data/series/time_and_sales.h"
#include "data/series/time_and_sales_item.h"
#include "platform/shared_memory.h"
#include "sim/store/store_control.h"

namespace {

using qx::contracts::series::Ticker2;
using qx::contracts::series::Ticker3;
using qx::data::series::CTimeAndSales;
using qx::data::series::CTimeAndSalesItem;

constexpr std::int64_t kOne = 10000000000;
constexpr std::size_t kMillion = 1000000;

Ticker3 MakeTick(std::size_t i) {
  Ticker3 t;
  std::memset(&t, 0, sizeof t);
  t.date = 20240603;
  t.time = static_cast<std::int32_t>(90000 + i % 50000);
  t.bid = static_cast<std::int64_t>(17000 + i % 100) * kOne;
  t.ask = t.bid + kOne;
  t.price = t.bid;
  t.quantity = static_cast<std::int32_t>(1 + i % 7);
  t.volume = static_cast<std::int64_t>(i);
  t.preciseTime = static_cast<std::int64_t>(t.time) * 1000 + static_cast<std::int64_t>(i % 1000);
  t.openInterest = 12345;
  return t;
}

template <class T>
std::vector<std::uint8_t> ArrayPayload(std::size_t n, T (*make)(std::size_t)) {
  std::vector<std::uint8_t> out;
  qx::data::WriteCount(out, n);
  const std::size_t head = out.size();
  out.resize(head + n * sizeof(T));
  for (std::size_t i = 0; i < n; ++i) {
    const T e = make(i);
    std::memcpy(out.data() + head + i * sizeof(T), &e, sizeof(T));
  }
  return out;
}

Ticker2 MakeTick2(std::size_t i) {
  const Ticker3 t = MakeTick(i);
  Ticker2 n;
  std::memcpy(&n, &t, sizeof n);
  return n;
}

ComPtr<qdTimeAndSales> NewSeries() {
  ComPtr<qdTimeAndSales> p;
  qx::com::MakeObject<CTimeAndSales>(&p, static_cast<CTimeAndSales**>(nullptr));
  return p;
}

// A tick record whose history is a byte array of n ticks.
struct ArraySeries {
  explicit ArraySeries(std::size_t n) : record(u"KS.0.0.0.X.QX.F.TWSE.TXF.202406") {
    record->SetHashInt32(u"Status", 2);
    record->SetHash(u"HistoryData", Variant::FromArray(SafeArrayFromVector(ArrayPayload<Ticker3>(n, MakeTick))));
    series = NewSeries();
    series->put_DataCookie(static_cast<LONG>(record.Cookie()));
  }
  sim::store::StoreRecord record;
  ComPtr<qdTimeAndSales> series;
};

// A tick record whose history is a named section of n Ticker2.
struct SectionSeries {
  explicit SectionSeries(std::size_t n) : record(u"KS.0.0.0.X.QX.F.TWSE.TXF.202406") {
    const std::vector<std::uint8_t> bytes = ArrayPayload<Ticker2>(n, MakeTick2);
    const std::u16string name = u"series_bench_" + std::u16string(1, u'a' + static_cast<char16_t>(getpid() % 26));
    section = platform::SharedSection::Create(name, bytes.size());
    section.Write(0, bytes.data(), bytes.size());
    record->SetHashInt32(u"Status", 2);
    record->SetHashString(u"HistoryData", name);
    record->SetHashInt64(u"HistoryDataLen", static_cast<std::int64_t>(bytes.size()));
  }
  sim::store::StoreRecord record;
  platform::SharedSection section;
};

void BM_GetItemThroughVtable(benchmark::State& state) {
  ArraySeries s(1);
  ComPtr<qdiTimeAndSalesItem> item;
  qx::com::MakeObject<CTimeAndSalesItem>(&item, static_cast<CTimeAndSalesItem**>(nullptr));
  for (auto _ : state) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    s.series->GetItem(0, item.Get(), &ok);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetItemThroughVtable);

void BM_GetItemDataText(benchmark::State& state) {
  const LONG n = 10000;
  ArraySeries s(n);
  for (auto _ : state) {
    BSTR text = nullptr;
    s.series->GetItemData(0, n - 1, &text);
    benchmark::DoNotOptimize(text);
    SysFreeString(text);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GetItemDataText);

void BM_FullLoadFromSection(benchmark::State& state) {
  SectionSeries s(kMillion);
  auto series = NewSeries();
  for (auto _ : state) series->put_DataCookie(static_cast<LONG>(s.record.Cookie()));
  LONG count = 0;
  series->get_ItemCount(&count);
  state.counters["ticks"] = count;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMillion * sizeof(Ticker3)));
}
BENCHMARK(BM_FullLoadFromSection)->Unit(benchmark::kMillisecond);

// The object's own part of a full load: the widening copy out of bytes that
// are already mapped, into the array a previous load left.
void BM_WidenFromMappedBytes(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = ArrayPayload<Ticker2>(kMillion, MakeTick2);
  qx::data::PodArray<Ticker3> ticks;
  for (auto _ : state) {
    qx::data::PayloadReader in(bytes.data(), bytes.size());
    qx::data::ReadArray<Ticker2, Ticker3>(in, &ticks);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMillion * sizeof(Ticker3)));
}
BENCHMARK(BM_WidenFromMappedBytes)->Unit(benchmark::kMillisecond);

// Opening and mapping the section, touching each of its pages once, and
// unmapping it: the part of a full load that belongs to the section.
void BM_MapAndTouchTheSection(benchmark::State& state) {
  SectionSeries s(kMillion);
  const std::u16string name = u"series_bench_" + std::u16string(1, u'a' + static_cast<char16_t>(getpid() % 26));
  const std::size_t length = s.section.Size();
  for (auto _ : state) {
    platform::SharedSection section = platform::SharedSection::Open(name);
    platform::SectionView view = section.MapView(length);
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < view.Size(); at += 4096) sum += view.Data()[at];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_MapAndTouchTheSection)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfTheOutput(benchmark::State& state) {
  std::vector<std::uint8_t> from(kMillion * sizeof(Ticker3), 1), to(kMillion * sizeof(Ticker3), 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(to.size()));
}
BENCHMARK(BM_MemcpyOfTheOutput)->Unit(benchmark::kMillisecond);

std::int64_t MallocInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

std::int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// Counters: the growth of malloc's bytes in use and of the resident set
// while a million-tick series loads and stays loaded, each minus the
// Ticker3 array itself (the section's own pages are resident before).
void BM_MemoryOfALoadedSeries(benchmark::State& state) {
  SectionSeries s(kMillion);
  std::int64_t heap = 0, rss = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const std::int64_t heap0 = MallocInUse(), rss0 = ResidentBytes();
    auto series = NewSeries();
    series->put_DataCookie(static_cast<LONG>(s.record.Cookie()));
    heap = MallocInUse() - heap0;
    rss = ResidentBytes() - rss0;
  }
  const auto array = static_cast<std::int64_t>(kMillion * sizeof(Ticker3));
  state.counters["array_bytes"] = static_cast<double>(array);
  state.counters["heap_over_array"] = static_cast<double>(heap - array);
  state.counters["rss_over_array"] = static_cast<double>(rss - array);
}
BENCHMARK(BM_MemoryOfALoadedSeries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
