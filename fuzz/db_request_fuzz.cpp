// Fuzzes the database component's structured query: arbitrary bytes as the
// JSON request, parsed and then run against a symbol database (the statement
// built from it, the bound values, ordering and paging). Nothing may crash
// or leak; a request that parses must either run or be refused with a
// reason, and a refused one answers -1 with no rows. The table is large
// enough to be answered from the engine's column copies, and a second engine
// that runs every request as SQL statements must give the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "sim/db/engine.h"
#include "tests/sim_db/db_fixture.h"

namespace {

// Rows of every kind the copies must get right: ASCII case, UTF-8, NULL,
// empty text, LIKE wildcards and the escape character as data.
void AddRows(const std::string& file) {
  static const char* kWords[] = {"IF", "if", "Alpha", "x_y%z", "a\\b", "", "期貨", "臺指", "Ω", "ES"};
  std::string sql = "BEGIN;";
  for (int i = 0; i < 1200; ++i) {
    auto word = [&](int k) {
      const int n = (i * k + k) % 23;
      return n >= 20 ? std::string("NULL") : "'" + std::string(kWords[n % 10]) + std::to_string(n) + "'";
    };
    sql += "INSERT INTO SymbolSearch VALUES ('QX.T." + std::to_string(i) + "', " + word(3) + ", " + word(5) + ", " +
           (i % 2 ? "'F'" : "'O'") + ", " + word(7) + ", " + (i % 9 ? "'1'" : "'0'") + ", " + std::to_string(i % 4) +
           ", " + word(11) + ", " + word(13) + ", " + word(17) + ", " + word(19) + ", " + word(2) + ", " + word(29) +
           ", " + word(31) + ");";
  }
  simdb_test::ExecSql(file, sql + "COMMIT;");
}

struct Database {
  simdb_test::TempDir dir;
  std::unique_ptr<sim::db::Engine> engine, statements;
  Database() {
    simdb_test::WriteSymbolDb(dir.File("Symbols.db"));
    AddRows(dir.File("Symbols.db"));
    engine = std::make_unique<sim::db::Engine>(dir.path());
    statements = std::make_unique<sim::db::Engine>(dir.path());
    statements->SetMemorySearch(false);
    for (auto* e : {engine.get(), statements.get()})
      if (e->Connect(".", "") != 1 || e->Open("Symbols", "SymbolSearch") != 1) std::abort();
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
  // Without an order the row order is SQLite's plan's; the count still agrees.
  sim::db::Rows plain;
  if (Db().statements->QueryEx(json, plain) != total) std::abort();
  if (!request.order.empty() && plain != rows) std::abort();
  return 0;
}
