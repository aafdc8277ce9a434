// One connection object of the component shared by several threads, each
// with its own record set and item, plus one shared record set read while it
// is refilled; events are raised from every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "component_fixture.h"
#include "db_fixture.h"

namespace {

using namespace simdb_test;
using namespace sim::db;
using namespace qx::contracts::db;

TEST(ComponentConcurrency, SharedConnectionWithPrivateAndSharedRecordSets) {
  TempDir dir;
  WriteSymbolDb(dir.File("Plumtart_SYS.db"));
  ComponentModule module;
  ComPtr<IDispatch> db, shared;
  ASSERT_EQ(module.Create(CLSID_DataBaseAPI, &db), S_OK);
  ASSERT_EQ(module.Create(CLSID_RecordSet, &shared), S_OK);
  ComPtr<IUnknown> sinkUnknown;
  CEventSink* sink = nullptr;
  ASSERT_EQ(qx::com::MakeObject<CEventSink>(&sinkUnknown, &sink), S_OK);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(db.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(cpc->FindConnectionPoint(DIID_IDataBaseAPIEvents, point.ReleaseAndGetAddressOf()), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sinkUnknown.Get(), &cookie), S_OK);
  ASSERT_EQ(CallLong(db.Get(), DISPID_DbConnect, U(dir.path()), u"SYS"), 1);
  ASSERT_EQ(CallLong(db.Get(), DISPID_DbOpen, u"Plumtart_SYS", u"SymbolSearch", u""), 1);

  constexpr int kThreads = 4, kRounds = 60;
  std::vector<ComPtr<IDispatch>> sets(kThreads), items(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(module.Create(CLSID_RecordSet, &sets[t]), S_OK);
    ASSERT_EQ(module.Create(CLSID_RecordItem, &items[t]), S_OK);
  }

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      IDispatch* set = sets[t].Get();
      IDispatch* item = items[t].Get();
      for (int i = 0; i < kRounds; ++i) {
        // Private record set: exact results.
        const bool two = (i + t) % 2 == 0;
        const char16_t* symbol = two ? u"QX.F.CFFEX.IF" : u"it's";
        if (CallLong(db.Get(), DISPID_DbQuery, u"SymbolInfo", u"Symbol", symbol, set) != 1) ++wrong;
        if (CallLong(set, DISPID_GetCount) != (two ? 2 : 1)) ++wrong;
        if (CallLong(set, DISPID_GetItem, 0, item) != 1) ++wrong;
        if (CallString(item, DISPID_GetFieldByName, u"JsonString") != (two ? u"{\"TickSize\":\"0.2\"}" : u"quoted"))
          ++wrong;
        // A refused query raises OnWriteLog on this thread.
        if (CallLong(db.Get(), DISPID_DbQuery, u"Nope", u"Symbol", symbol, set) != 0) ++wrong;
        // Shared record set: refilled by everyone, read by everyone; each
        // read sees one complete result.
        if (t % 2 == 0) {
          if (CallLong(db.Get(), DISPID_DbQueryEx, u"{\"table\":\"SymbolSearch\",\"limit\":3}", shared) != 8) ++wrong;
        } else {
          const LONG n = CallLong(shared.Get(), DISPID_GetCount);
          if (n != 0 && n != 3) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(sink->Logs().size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

}  // namespace
