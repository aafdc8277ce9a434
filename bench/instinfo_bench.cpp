// GetInstrumentInfo through the module loaded from the installation layout,
// on the installation's generated symbol database ("Plumtart_QX").
//
//  - CacheHitVtable: type "2" of one instrument, answered from the cache,
//    through the interface's vtable.
//  - CacheHitInvoke: the same through IDispatch::Invoke (DISPID looked up once).
//  - FirstCall: type "2" of a product not asked before: the SymbolInfo row
//    read through the record set and its JSON parsed.
//
//   build/<dir>/bin/instinfo_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/logged_in_module.h"
#include "com/class_registry.h"
#include "com/comptr.h"
#include "com/object.h"
#include "com/variant.h"
#include "common/utf.h"
#include "include/qxquote/classes.h"
#include "include/qxquote/quote_api.h"
#include "platform/known_folders.h"
#include "sim/host/host_control.h"

namespace {

using Clock = std::chrono::steady_clock;

using qxbench::SymbolDbFile;

// Product keys (four parts) of the database's information objects.
std::vector<std::u16string> ProductKeys() {
  std::vector<std::u16string> keys;
  sqlite3* db = nullptr;
  // If the database does not open, the list stays empty and BM_FirstCall reports that no product
  // is left.
  if (sqlite3_open_v2(SymbolDbFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // The length lost by removing the dots is the number of dots: "A.B.C.D" has 7 characters, 4
    // without dots, so 3 dots and four parts. The loop below appends ".1" to each symbol, giving
    // "A.B.C.D.1".
    sqlite3_prepare_v2(db, "SELECT Symbol FROM SymbolInfo WHERE length(Symbol) - length(replace(Symbol, '.', '')) = 3",
                       -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
      keys.push_back(qx::Utf8ToUtf16(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + u".1");
    // The statement must be finalized before the close, which otherwise reports the database as
    // busy and leaves it open.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return keys;
}

struct Module : qxbench::LoggedInModule {
  std::u16string Info(const BStr& type, const BStr& symbol) {
    BSTR out = nullptr;
    api->GetInstrumentInfo(type, symbol, &out);
    // The text is copied before the BSTR is freed.
    std::u16string s(BstrText(out));
    SysFreeString(out);
    return s;
  }

  bool Start() {
    if (!Connect("qx_instinfo_bench")) return false;
    // The search answers once the databases are open.
    const BStr keyword(u"ES");
    // The look-up is repeated until it answers text. A null BSTR has length 0, so no answer counts
    // as not yet open.
    return WaitForDatabases([&] {
      BSTR out = nullptr;
      api->SymbolLookup(0, keyword, &out);
      const bool any = SysStringLen(out) > 0;
      SysFreeString(out);
      return any;
    });
  }
};
// Shared by the benches: main starts it before they run and stops it afterwards.
Module g_module;

void BM_CacheHitVtable(benchmark::State& state) {
  const BStr type(u"2"), symbol(u"QX.F.CME.ES.202406");
  // This untimed call puts the answer into the cache, so the first timed iteration is already a
  // hit; the label shows what was answered.
  state.SetLabel(qx::Utf16ToUtf8(g_module.Info(type, symbol)));
  for (auto _ : state) {
    BSTR out = nullptr;
    g_module.api->GetInstrumentInfo(type, symbol, &out);
    benchmark::DoNotOptimize(out);
    SysFreeString(out);
  }
}

void BM_CacheHitInvoke(benchmark::State& state) {
  const BStr type(u"2"), symbol(u"QX.F.CME.ES.202406");
  g_module.Info(type, symbol);
  OLECHAR name[] = u"GetInstrumentInfo";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  g_module.api->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  // Arguments go last first: the symbol, then the type. They are built once, so the loop times the
  // Invoke and the handling of its result.
  Variant args[2] = {Variant(std::u16string_view(u"QX.F.CME.ES.202406")), Variant(std::u16string_view(u"2"))};
  DISPPARAMS params{args, nullptr, 2, 0};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new result for each call, released at the end of the iteration, as the vtable bench frees
    // its string.
    Variant result;
    g_module.api->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    bytes = result.vt == VT_BSTR ? SysStringLen(result.bstrVal) : 0;
    benchmark::DoNotOptimize(result.bstrVal);
  }
  // The length in characters of the last answer; 0 means that no text came back.
  state.counters["answer_chars"] = static_cast<double>(bytes);
}

void BM_FirstCall(benchmark::State& state) {
  static const std::vector<std::u16string> keys = ProductKeys();
  // Static, so a repeated run of this function goes on with products not yet asked. Starting again
  // at 0 would measure cache hits.
  static std::size_t next = 0;
  const BStr type(u"2");
  for (auto _ : state) {
    if (next >= keys.size()) {
      state.SkipWithError("no product left");
      break;
    }
    const BStr symbol(keys[next++]);
    BSTR out = nullptr;
    g_module.api->GetInstrumentInfo(type, symbol, &out);
    benchmark::DoNotOptimize(out);
    SysFreeString(out);
  }
  state.counters["products"] = static_cast<double>(keys.size());
}

BENCHMARK(BM_CacheHitVtable);
BENCHMARK(BM_CacheHitInvoke);
// The fixed count keeps the framework from choosing its own number of iterations, which would use
// up products, since each iteration takes a new one.
BENCHMARK(BM_FirstCall)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!g_module.Start()) {
    std::fprintf(stderr, "instinfo_bench: %s\n", g_module.error.c_str());
    // Stop also runs after a failed start, to drop what Connect had set up, including the
    // temporary folder.
    g_module.Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_module.Stop();
  return 0;
}
