// Costs of the bar series object: a full load of 100,000 bars from a named
// section (_KBAR widened to _KBAR2) beside a memcpy of the same output bytes,
// GetItem of one bar into an item through its vtable, and GetItemData of
// 10,000 bars as text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "com/object.h"
#include "com/oleauto.h"
#include "common/utf.h"
#include "contracts/series.h"
#include "data/payload.h"
#include "data/series/technical_analysis.h"
#include "data/series/technical_analysis_item.h"
#include "platform/shared_memory.h"
#include "sim/store/store_control.h"

namespace {

using qx::contracts::series::_KBAR;
using qx::contracts::series::_KBAR2;
using qx::data::series::CTechanicalAnalysis;
using qx::data::series::CTechanicalAnalysisItem;

// A record whose history is `bars` bars in a named section.
struct BarsRecord {
  // Lays out the section as the count written by WriteCount followed by the bars back to back,
  // then points the record's hash fields at it.
  explicit BarsRecord(int bars) : rec(u"KS.1.0.0.0.QX.F.TWF.TXF.202401") {
    std::vector<std::uint8_t> bytes;
    qx::data::WriteCount(bytes, static_cast<std::uint64_t>(bars));
    // The count's own size is the offset of the first bar, so bar i starts at head + i *
    // sizeof(_KBAR).
    const std::size_t head = bytes.size();
    bytes.resize(head + static_cast<std::size_t>(bars) * sizeof(_KBAR));
    for (int i = 0; i < bars; ++i) {
      _KBAR b{};
      b.date = 20240101;
      b.time = 90000 + i;
      // The price repeats every 50 bars: i = 0 gives factor 100, i = 49 gives 149, i = 50 is back
      // at 100.
      b.close = 10000000000LL * (100 + i % 50);
      std::memcpy(bytes.data() + head + static_cast<std::size_t>(i) * sizeof b, &b, sizeof b);
    }
    // Process id and bar count in the name keep parallel runs and records of other sizes from
    // sharing a section.
    name = qx::Utf8ToUtf16("qx_bars_bench_" + std::to_string(getpid()) + "_" + std::to_string(bars));
    section = platform::SharedSection::Create(name, bytes.size());
    section.Write(0, bytes.data(), bytes.size());
    rec->SetHashString(u"HistoryData", name);
    // The length covers the count in front as well as the bars.
    rec->SetHashInt64(u"HistoryDataLen", static_cast<std::int64_t>(bytes.size()));
    rec->SetHashInt32(u"Status", 2);
    rec->SetHashInt32(u"Version", 0);
    rec->SetHashInt32(u"ItemCount", bars);
  }
  std::u16string name;
  // Held as a member so that the section lives as long as the record naming it; rec, declared
  // later, is destroyed first.
  platform::SharedSection section;
  sim::store::StoreRecord rec;
};

ComPtr<qdTechanicalAnalysis> NewBars() {
  ComPtr<qdTechanicalAnalysis> p;
  qx::com::MakeObject<CTechanicalAnalysis>(&p, static_cast<CTechanicalAnalysis**>(nullptr));
  return p;
}

void BM_FullLoad100kBars(benchmark::State& state) {
  BarsRecord r(100000);
  auto p = NewBars();
  for (auto _ : state) {
    // The put sits inside the loop, so its cost is timed together with the count read that checks
    // the load.
    p->put_DataCookie(static_cast<LONG>(r.rec.Cookie()));
    LONG n = 0;
    p->get_ItemCount(&n);
    if (n != 100000) state.SkipWithError("the series did not load");
  }
  // Counted at the widened _KBAR2 size, so the rate can be set beside the memcpy baseline, which
  // counts the same bytes.
  state.SetBytesProcessed(state.iterations() * 100000 * static_cast<std::int64_t>(sizeof(_KBAR2)));
}
BENCHMARK(BM_FullLoad100kBars)->Unit(benchmark::kMillisecond);

// The baseline: a memcpy of the loaded series' bytes into a reused buffer.
void BM_MemcpyOf100kBar2(benchmark::State& state) {
  // Both vectors are filled on construction, so their memory has been written before timing
  // starts.
  std::vector<std::uint8_t> from(100000 * sizeof(_KBAR2), 1), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    // Without these two barriers the compiler could drop copies whose result is not read.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(from.size()));
}
BENCHMARK(BM_MemcpyOf100kBar2)->Unit(benchmark::kMillisecond);

void BM_GetItemVtable(benchmark::State& state) {
  BarsRecord r(1000);
  auto p = NewBars();
  // The load happens before the loop, which leaves the GetItem call as the timed work.
  p->put_DataCookie(static_cast<LONG>(r.rec.Cookie()));
  ComPtr<qdiTechanicalAnalysisItem> item;
  qx::com::MakeObject<CTechanicalAnalysisItem>(&item, static_cast<CTechanicalAnalysisItem**>(nullptr));
  LONG i = 0;
  for (auto _ : state) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    p->GetItem(i, item.Get(), &ok);
    benchmark::DoNotOptimize(ok);
    // Wraps from 999 to 0, staying within the 1,000 loaded bars.
    i = (i + 1) % 1000;
  }
}
BENCHMARK(BM_GetItemVtable);

void BM_GetItemData10kBars(benchmark::State& state) {
  BarsRecord r(10000);
  auto p = NewBars();
  p->put_DataCookie(static_cast<LONG>(r.rec.Cookie()));
  for (auto _ : state) {
    BSTR text = nullptr;
    p->GetItemData(0, 9999, &text);
    benchmark::DoNotOptimize(text);
    // The caller owns the returned string; freeing it is part of the timed cost and keeps
    // iterations from piling up memory.
    SysFreeString(text);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_GetItemData10kBars)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
