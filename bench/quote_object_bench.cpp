// Cost of one property read of a bound snapshot quote object: TradingPrice of
// a QuoteDataStock through its vtable and through IDispatch::Invoke (DISPID
// 7), beside the bare store read (CBaseData::GetI8ByIndex) that both make.
#include <benchmark/benchmark.h>

#include <memory>

#include "com/apartment.h"
#include "com/object.h"
#include "data/quote_data.h"
#include "host/base_data.h"
#include "include/qxquote/quote_fields.h"
#include "sim/store/store_control.h"

namespace {

// Prices are integers scaled by 10^10, so 600.5 is stored as 600.5 * 10^10 = 6005000000000.
constexpr LONGLONG kPrice = 6005000000000;  // 600.5

// A record with a last price and a stock object bound to it.
struct BoundStock {
  BoundStock() : rec(u"QX.S.TWSE.2330") {
    rec->SetNumber(3, kPrice);
    qx::com::MakeObject<qx::data::CQuoteDataStock>(&stock, static_cast<qx::data::CQuoteDataStock**>(nullptr));
    // The results of creation and binding are not kept here; Ready() detects a failure of either
    // by reading the price back.
    if (stock) stock->put_DataCookie(static_cast<LONG>(rec.Cookie()));
  }
  // True only if the object exists, the getter succeeds and it returns the exact value written at
  // index 3, so a benchmark does not time an unbound object.
  bool Ready() {
    LONGLONG v = 0;
    return stock && SUCCEEDED(stock->get_TradingPrice(&v)) && v == kPrice;
  }
  sim::store::StoreRecord rec;
  // Declared after rec, so it is destroyed first and the object drops its reference while the
  // record still exists.
  ComPtr<qdStock> stock;
};

void BM_StoreReadGetI8ByIndex(benchmark::State& state) {
  sim::store::StoreRecord rec(u"QX.S.TWSE.2330");
  rec->SetNumber(3, kPrice);
  std::unique_ptr<CBaseData> data = CBaseData::FromCookie(rec.Cookie(), nullptr);
  if (!data) {
    state.SkipWithError("the record did not resolve");
    return;
  }
  for (auto _ : state) {
    LONGLONG v = data->GetI8ByIndex(qxquote::kFieldLast);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_StoreReadGetI8ByIndex);

void BM_TradingPriceVtable(benchmark::State& state) {
  BoundStock s;
  if (!s.Ready()) {
    state.SkipWithError("the object did not bind");
    return;
  }
  // Fetched once outside the loop, so that only the virtual call is timed; s keeps the reference.
  qdStock* stock = s.stock.Get();
  for (auto _ : state) {
    LONGLONG v = 0;
    stock->get_TradingPrice(&v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_TradingPriceVtable);

void BM_TradingPriceInvoke(benchmark::State& state) {
  BoundStock s;
  if (!s.Ready()) {
    state.SkipWithError("the object did not bind");
    return;
  }
  IDispatch* d = s.stock.Get();
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  for (auto _ : state) {
    VARIANT result;
    // A local VARIANT starts with an indeterminate type tag, so it is set to empty before each
    // call.
    result.vt = VT_EMPTY;
    d->Invoke(qdStock::Dispid::TradingPrice, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result,
              nullptr, nullptr);
    benchmark::DoNotOptimize(result.llVal);
  }
}
BENCHMARK(BM_TradingPriceInvoke);

}  // namespace

int main(int argc, char** argv) {
  // COM is initialised before any benchmark creates an object; each BoundStock is local to its
  // benchmark, so it is released before CoUninitialize.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CoUninitialize();
  return 0;
}
