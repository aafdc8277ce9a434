// SymbolLookup through the module loaded from the installation layout, on
// the installation's generated symbol database ("Plumtart_QX", about 200,000
// SymbolSearch rows), beside the plain LIKE queries of the same searches run
// with sqlite3 on the same file in the same process.
//
//  - Lookup/<keyword>: one whole SymbolLookup call (both queries, the rows
//    read through the record set, the host's log lines); p50 and p90 of the
//    calls in the counters.
//  - PlainLike/<keyword>: the product query and the fuzzy query with the
//    page's LIMIT/OFFSET, plus the count of each (what the answer needs).
//  - IndexBuild: the symbol database's search indexes built again on a copy
//    of the file: time, and the pages they take.
//  - CopyBuild: the database component's in-memory column copies built by
//    the first search ("IF", both queries) on a fresh engine: time, and the
//    bytes they take.
//
//   build/<dir>/bin/refdata_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "sim/db/engine.h"
#include "sim/host/host_control.h"

namespace {

using Clock = std::chrono::steady_clock;

using qxbench::SymbolDbFile;

struct Keyword {
  const char* label;
  LONG type;
  const char* client;  // as the client passes it
  const char* search;  // the search keyword inside it
  std::int64_t skip, size;
  const char* exchange;  // condition Exchange = ..., or null
};

const Keyword kKeywords[] = {
    {"IF", 0, "IF", "IF", 0, 50, nullptr},
    {"ES", 0, "ES", "ES", 0, 50, nullptr},
    {"2330", 0, "2330", "2330", 0, 50, nullptr},
    {"TXF", 0, "TXF", "TXF", 0, 50, nullptr},
    {"one_char_A", 0, "A", "A", 0, 50, nullptr},
    {"cjk_fragment", 0, "期貨", "期貨", 0, 50, nullptr},
    {"page_3_of_20_A", 0, "2||20||A", "A", 40, 20, nullptr},
    {"condition_IF_CFFEX", 0, "IF##Exchange##CFFEX", "IF", 0, 10000, "CFFEX"},
};

std::int64_t Percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void Report(benchmark::State& state, const std::vector<std::int64_t>& ns) {
  state.counters["p50_ms"] = static_cast<double>(Percentile(ns, 0.5)) / 1e6;
  state.counters["p90_ms"] = static_cast<double>(Percentile(ns, 0.9)) / 1e6;
}

// Resident memory of the process (VmRSS), KiB.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// ---- the module, logged in as "QX" ----------------------------------------------
struct Module : qxbench::LoggedInModule {
  std::string Lookup(LONG type, const char* keyword) {
    BStr k(qx::Utf8ToUtf16(keyword));
    BSTR out = nullptr;
    api->SymbolLookup(type, k, &out);
    std::string s = qx::Utf16ToUtf8(BstrText(out));
    SysFreeString(out);
    return s;
  }

  bool Start() {
    if (!Connect("qx_refdata_bench")) return false;
    // A contract list is read by an equality query, which leaves the
    // component's column copies unbuilt.
    if (!WaitForDatabases([&] { return !Lookup(-1, "QX.F.CBOT.YM").empty(); })) return false;
    // The first search after the open builds the component's column copies.
    const long rssBefore = RssKiB();
    const auto t0 = Clock::now();
    Lookup(0, "IF");
    const auto t1 = Clock::now();
    std::fprintf(stderr, "first search after the open: %.1f ms, resident memory +%ld KiB\n",
                 std::chrono::duration<double, std::milli>(t1 - t0).count(), RssKiB() - rssBefore);
    return true;
  }
};
Module g_module;

void BM_Lookup(benchmark::State& state) {
  const Keyword& k = kKeywords[state.range(0)];
  state.SetLabel(k.label);
  std::vector<std::int64_t> ns;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string answer = g_module.Lookup(k.type, k.client);
    const auto t1 = Clock::now();
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
    const std::int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    ns.push_back(d);
    state.SetIterationTime(static_cast<double>(d) / 1e9);
  }
  Report(state, ns);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// ---- the plain LIKE queries -------------------------------------------------------
struct Plain {
  sqlite3* db = nullptr;
  Plain() { sqlite3_open_v2(SymbolDbFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr); }
  ~Plain() { sqlite3_close(db); }

  // Rows of one statement, the keyword bound as ?1 and the exchange as ?2.
  std::int64_t Run(const std::string& sql, const Keyword& k) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_text(st, 1, k.search, -1, SQLITE_STATIC);
    if (k.exchange) sqlite3_bind_text(st, 2, k.exchange, -1, SQLITE_STATIC);
    std::int64_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      ++n;
    }
    sqlite3_finalize(st);
    return n;
  }
};

void BM_PlainLike(benchmark::State& state) {
  const Keyword& k = kKeywords[state.range(0)];
  state.SetLabel(k.label);
  Plain plain;
  const std::string where = std::string(k.exchange ? "Exchange = ?2 AND " : "") + "Status IS NOT '0' AND ";
  const std::string product = "FROM SymbolSearch WHERE " + where + "Product LIKE ?1 || '%'";
  const std::string fuzzy = "FROM SymbolSearch WHERE " + where +
                            "NOT (Product LIKE ?1 || '%') AND (Symbol LIKE '%' || ?1 || '%' OR SearchID LIKE ?1 || "
                            "'%' OR SearchName LIKE '%' || ?1 || '%' OR Underlying LIKE '%' || ?1 || '%' OR "
                            "Instrument LIKE ?1 || '%' OR Spell LIKE '%' || ?1 || '%')";
  const std::string page = " LIMIT " + std::to_string(k.size) + " OFFSET " + std::to_string(k.skip);
  std::vector<std::int64_t> ns;
  std::vector<std::int64_t> productNs, fuzzyNs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    plain.Run(
        "SELECT Symbol, Name " + product + " ORDER BY TypeNum, ExpDate, substr(SearchID, length(Product) + 2)" + page,
        k);
    plain.Run("SELECT count(*) " + product, k);
    const auto t1 = Clock::now();
    plain.Run("SELECT Symbol, Name " + fuzzy + " ORDER BY TypeNum, lower(Product), ExpDate" + page, k);
    plain.Run("SELECT count(*) " + fuzzy, k);
    const auto t2 = Clock::now();
    const std::int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t0).count();
    ns.push_back(d);
    productNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    fuzzyNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count());
    state.SetIterationTime(static_cast<double>(d) / 1e9);
  }
  Report(state, ns);
  state.counters["product_p50_ms"] = static_cast<double>(Percentile(productNs, 0.5)) / 1e6;
  state.counters["fuzzy_p50_ms"] = static_cast<double>(Percentile(fuzzyNs, 0.5)) / 1e6;
}

// ---- the search indexes built again on a copy -------------------------------------
void BM_IndexBuild(benchmark::State& state) {
  const std::string copy = (g_module.base / "index_copy.db").string();
  const char* drop =
      "DROP INDEX IF EXISTS SymbolSearch_Product; DROP INDEX IF EXISTS SymbolSearch_SearchID; "
      "DROP INDEX IF EXISTS SymbolSearch_Instrument; DROP INDEX IF EXISTS SymbolSearch_Symbol; VACUUM;";
  const char* create =
      "CREATE INDEX SymbolSearch_Symbol ON SymbolSearch (Symbol);"
      "CREATE INDEX SymbolSearch_Product ON SymbolSearch (Product COLLATE NOCASE);"
      "CREATE INDEX SymbolSearch_SearchID ON SymbolSearch (SearchID COLLATE NOCASE);"
      "CREATE INDEX SymbolSearch_Instrument ON SymbolSearch (Instrument COLLATE NOCASE);";
  auto pages = [](sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    std::int64_t n = 0;
    if (sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  };
  std::int64_t before = 0, after = 0, pageSize = 4096;
  for (auto _ : state) {
    std::filesystem::copy_file(SymbolDbFile(), copy, std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    sqlite3_open(copy.c_str(), &db);
    sqlite3_exec(db, drop, nullptr, nullptr, nullptr);
    before = pages(db);
    const auto t0 = Clock::now();
    sqlite3_exec(db, create, nullptr, nullptr, nullptr);
    const auto t1 = Clock::now();
    after = pages(db);
    sqlite3_close(db);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["index_MiB"] = static_cast<double>((after - before) * pageSize) / (1024.0 * 1024.0);
  std::error_code ec;
  std::filesystem::remove(copy, ec);
}

// ---- the component's column copies built by a first search -----------------------
void BM_CopyBuild(benchmark::State& state) {
  // The two queries of the search "IF" (type 0), as the module writes them.
  const char* product =
      R"({"table":"SymbolSearch","where":[{"column":"Status","op":"ne","value":"0"},)"
      R"({"column":"Product","op":"like-prefix","value":"IF"}],"order":[{"column":"TypeNum"},{"column":"ExpDate"},)"
      R"({"column":"SearchID","dropLengthOf":"Product","drop":1}],"offset":0,"limit":50})";
  const char* fuzzy =
      R"({"table":"SymbolSearch","where":[{"column":"Status","op":"ne","value":"0"},)"
      R"({"not":{"column":"Product","op":"like-prefix","value":"IF"}},{"any":[)"
      R"({"column":"Symbol","op":"like-contains","value":"IF"},{"column":"SearchID","op":"like-prefix","value":"IF"},)"
      R"({"column":"SearchName","op":"like-contains","value":"IF"},)"
      R"({"column":"Underlying","op":"like-contains","value":"IF"},)"
      R"({"column":"Instrument","op":"like-prefix","value":"IF"},{"column":"Spell","op":"like-contains","value":"IF"}]}],)"
      R"("order":[{"column":"TypeNum"},{"column":"Product","lower":true},{"column":"ExpDate"}],"offset":0,"limit":50})";
  const std::string folder = std::filesystem::path(SymbolDbFile()).parent_path().string();
  std::size_t bytes = 0;
  for (auto _ : state) {
    sim::db::Engine engine(folder);
    if (engine.Connect(".", "QX") != 1 || engine.Open("Plumtart_QX", "SymbolSearch") != 1) {
      state.SkipWithError("cannot open the symbol database");
      return;
    }
    sim::db::Rows rows;
    const auto t0 = Clock::now();
    engine.QueryEx(product, rows);
    engine.QueryEx(fuzzy, rows);
    const auto t1 = Clock::now();
    bytes = engine.MemoryCopyBytes();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["copy_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void Keywords(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < static_cast<int>(std::size(kKeywords)); ++i) b->Arg(i);
}

BENCHMARK(BM_Lookup)->Apply(Keywords)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLike)->Apply(Keywords)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexBuild)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBuild)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!g_module.Start()) {
    std::fprintf(stderr, "refdata_bench: %s\n", g_module.error.c_str());
    g_module.Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_module.Stop();
  return 0;
}
