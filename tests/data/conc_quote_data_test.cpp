// A snapshot object shared by many threads: they bind it and read its cookie
// at the same moment (one record and one registration must come out) and then
// read while the store updates the record.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "com/git.h"
#include "com/object.h"
#include "data/quote_data.h"
#include "include/qxquote/quote_fields.h"
#include "sim/store/store_control.h"

namespace {

using namespace qxquote;

constexpr LONGLONG kOne = 10000000000;
constexpr LONGLONG kNone = INT64_MIN;

TEST(QuoteDataConcurrency, RacingBindAndCookieThenLiveReads) {
  constexpr int kReaders = 8;
  constexpr int kReads = 2000;
  constexpr int kUpdates = 2000;
  sim::store::StoreRecord first(u"FIRST"), second(u"SECOND");
  first->SetNumber(kFieldLast, 1 * kOne);
  first->SetNumber(kFieldBid, 1 * kOne);
  first->SetNumber(kFieldAsk, 2 * kOne);
  second->SetNumber(kFieldLast, -1);
  const std::size_t registrationsBefore = qx::com::GlobalInterfaceTableLiveCount();

  ComPtr<qdFuture> p;
  ASSERT_EQ(qx::com::MakeObject<qx::data::CQuoteDataFuture>(&p, static_cast<qx::data::CQuoteDataFuture**>(nullptr)),
            S_OK);
  std::latch start(kReaders + 1);
  std::vector<LONG> cookies(kReaders, 0);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Half the threads offer the second record: whichever cookie lands first
      // binds, and both records answer non-negative prices from here on.
      const DWORD cookie = t % 2 ? second.Cookie() : first.Cookie();
      p->put_DataCookie(static_cast<LONG>(cookie));
      p->get_DataCookie(&cookies[t]);
      for (int i = 0; i < kReads; ++i) {
        LONGLONG price = kNone, best = kNone, mid = kNone;
        p->get_TradingPrice(&price);
        p->get_BestBid(&best);
        p->GetValueFromIndex(kIndexMidPrice, &mid);
        if (price == kNone) ++bad;  // bound as soon as the own put returned
      }
    });
  }
  std::thread writer([&] {
    start.arrive_and_wait();
    for (int k = 2; k < kUpdates; ++k) {
      const std::int32_t handle = first->BeginUpdate();
      first->SetNumber(kFieldLast, k * kOne, handle);
      first->SetNumber(kFieldBid, k * kOne, handle);
      first->SetNumber(kFieldAsk, (k + 1) * kOne, handle);
      first->EndUpdate(handle);
    }
  });
  for (auto& t : threads) t.join();
  writer.join();

  EXPECT_EQ(bad.load(), 0);
  ASSERT_GT(cookies[0], 0);
  for (LONG c : cookies) EXPECT_EQ(c, cookies[0]);
  EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), registrationsBefore + 1);

  // Exactly one record was bound, and it stays bound.
  LONGLONG price = 0;
  p->get_TradingPrice(&price);
  EXPECT_TRUE(price == (kUpdates - 1) * kOne || price == -1) << price;

  ComPtr<IGlobalInterfaceTable> git;
  ASSERT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(static_cast<DWORD>(cookies[0])), S_OK);
}

}  // namespace
