// One engine shared by several threads: queries stay correct while another
// thread re-opens the database again and again.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "sim/db/engine.h"

namespace {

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
          if (total != 6 || rows.size() != 2 || rows[0].at("Symbol") != "QX.F.CFFEX.IF.2312") failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  reopener.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
