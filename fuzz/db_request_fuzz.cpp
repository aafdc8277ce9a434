// Fuzzes the database component's structured query: arbitrary bytes as the
// JSON request, parsed and then run against a small symbol database (the
// statement built from it, the bound values, ordering and paging). Nothing
// may crash or leak; a request that parses must either run or be refused
// with a reason, and a refused one answers -1 with no rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "sim/db/engine.h"
#include "tests/sim_db/db_fixture.h"

namespace {

struct Database {
  simdb_test::TempDir dir;
  std::unique_ptr<sim::db::Engine> engine;
  Database() {
    simdb_test::WriteSymbolDb(dir.File("Symbols.db"));
    engine = std::make_unique<sim::db::Engine>(dir.path());
    if (engine->Connect(".", "") != 1 || engine->Open("Symbols", "SymbolSearch") != 1) std::abort();
  }
};

Database& Db() {
  static Database* db = new Database;  // kept for the whole run
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  sim::db::QueryRequest request;
  std::string error;
  const bool parsed = sim::db::ParseQueryRequest(json, request, error);
  if (!parsed && error.empty()) std::abort();  // a refusal always says why

  sim::db::Rows rows;
  std::string why;
  const std::int32_t total = Db().engine->QueryEx(json, rows, &why);
  if (total < 0) {
    if (!rows.empty() || why.empty()) std::abort();
    return 0;
  }
  if (!parsed) std::abort();  // the engine ran what the parser refused
  if (static_cast<std::int64_t>(rows.size()) > total) std::abort();
  if (request.limit >= 0 && static_cast<std::int64_t>(rows.size()) > request.limit) std::abort();
  return 0;
}
