// One engine shared by several threads: queries stay correct while another
// thread re-opens the database again and again, and searches answered from
// the column copies stay consistent while another connection writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "sim/db/engine.h"

namespace {

// Puts one engine object under load from several threads while something changes beneath it: first
// repeated re-opens of the same file, then updates made through a separate SQLite connection. Each
// reader owns its result rows and shares only the engine, and errors are counted in an atomic that
// is checked after the joins. The expected answers hold at every moment of the run, so a single
// torn or stale-mixed result raises the count. Readers are joined before the background thread's
// final state is examined.
TEST(EngineConcurrency, QueriesAndReopensOnOneEngine) {
  simdb_test::TempDir dir;
  simdb_test::WriteSymbolDb(dir.File("Plumtart_SYS.db"));
  sim::db::Engine engine(dir.path());
  ASSERT_EQ(engine.Connect(".", "SYS"), 1);
  ASSERT_EQ(engine.Open("Plumtart_SYS", "SymbolSearch"), 1);

  std::atomic<int> failures{0};
  std::thread reopener([&] {
    for (int i = 0; i < 100; ++i)
      if (engine.Open("Plumtart_SYS", "SymbolSearch|SymbolInfo") != 1) failures.fetch_add(1);
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        sim::db::Rows rows;
        if (t % 2 == 0) {
          if (engine.Query("SymbolInfo", "Symbol", "QX.F.CFFEX.IF", rows) != 1 || rows.size() != 2 ||
              rows[1].at("JsonString") != "second")
            failures.fetch_add(1);
        } else {
          const auto total = engine.QueryEx(
              R"({"table":"SymbolSearch","where":[{"column":"Product","op":"prefix","value":"I"}],
                  "order":[{"column":"Symbol"}],"limit":2})",
              rows);
          // The prefix "I" matches four IF rows, one IH and I%_X, six in total, while the limit
          // cuts the page to two. IF.2312 sorts first.
          if (total != 6 || rows.size() != 2 || rows[0].at("Symbol") != "QX.F.CFFEX.IF.2312") failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  reopener.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(EngineConcurrency, SearchesFromCopiesSeeOneVersionWhileAnotherConnectionWrites) {
  simdb_test::TempDir dir;
  const std::string file = dir.File("Big.db");
  std::string sql = "CREATE TABLE T (Name TEXT, Kind TEXT); BEGIN;";
  for (int i = 0; i < 3000; ++i)
    sql += "INSERT INTO T VALUES ('alpha" + std::to_string(i) + "', '" + (i % 2 ? "a" : "b") + "');";
  simdb_test::ExecSql(file, sql + "COMMIT;");
  sim::db::Engine engine(dir.path());
  ASSERT_EQ(engine.Connect(".", "SYS"), 1);
  ASSERT_EQ(engine.Open("Big", "T"), 1);

  // Rows 1 to 20 are renamed back and forth in one transaction each: a
  // search sees all of them renamed or none.
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load() && i < 200; ++i) {
      // A single UPDATE is its own transaction. Row ids start at 1 and the names at alpha0, so
      // rowid - 1 restores the original name on odd rounds: row 20 goes from alpha19 to gamma19
      // and back.
      simdb_test::ExecSql(file, std::string("PRAGMA busy_timeout = 5000; UPDATE T SET Name = ") +
                                    (i % 2 ? "'alpha' || (rowid - 1)" : "'gamma' || (rowid - 1)") +
                                    " WHERE rowid <= 20;");
      writes.fetch_add(1);
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        sim::db::Rows rows;
        const char* kind = t % 2 ? "a" : "b";
        const auto total =
            engine.QueryEx(std::string(R"({"table":"T","where":[{"column":"Kind","op":"eq","value":")") + kind +
                               R"("},{"column":"Name","op":"like-prefix","value":"gAmma"}],
                                              "order":[{"column":"Name","lower":true}],"limit":15})",
                           rows);
        // Rows 1 to 20 alternate between the two kinds, ten of each, so a reader of one kind finds
        // 10 renamed rows or none. A number in between would mean a half-seen transaction.
        if (total != 0 && total != 10) failures.fetch_add(1);
        // A total of -1 was already counted above; the last condition keeps it from being counted
        // again through its conversion to a huge unsigned size.
        if (rows.size() != static_cast<std::size_t>(std::min(total, 15)) && total >= 0) failures.fetch_add(1);
        for (const auto& row : rows)
          if (row.at("Name").rfind("gamma", 0) != 0 || row.at("Kind") != kind) failures.fetch_add(1);
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(writes.load(), 0);
}

}  // namespace
