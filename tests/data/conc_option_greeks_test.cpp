// An option-greeks object shared by many threads: notifications reload the
// greeks array from sections of different lengths (and from none) while
// readers index it and read keyed values. Every entry a reader gets must
// belong to an array that has that entry: the count and the array change
// together.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "com/git.h"
#include "com/object.h"
#include "com/variant.h"
#include "contracts/series.h"
#include "data/option_greeks.h"
#include "greeks_section.h"
#include "sim/store/store_control.h"

namespace {

namespace keys = qx::contracts::series;

constexpr LONGLONG kUntouched = -1;
constexpr LONGLONG kGeneration = 1000000;  // entry i of array g holds g * kGeneration + i

std::size_t LengthOf(int generation) { return 40 + static_cast<std::size_t>(generation) * 53; }

TEST(OptionGreeksConcurrency, ReloadsWhileReadersIndex) {
  constexpr int kArrays = 6;
  constexpr int kWriters = 2;
  constexpr int kReaders = 4;
  constexpr int kNotifications = 300;
  std::vector<std::unique_ptr<datatest::GreeksSection>> sections;
  for (int g = 0; g < kArrays; ++g) {
    std::vector<std::int64_t> values(LengthOf(g));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = g * kGeneration + static_cast<std::int64_t>(i);
    sections.push_back(std::make_unique<datatest::GreeksSection>(datatest::GreeksBytes(values)));
    ASSERT_TRUE(sections.back()->Valid());
  }
  const LONG maxIndex = static_cast<LONG>(LengthOf(kArrays - 1)) + 2;

  sim::store::StoreRecord rec(u"OPT.REAL.QX.O.TWF.TXO.202401.C.18500");
  rec->SetHashInt32(keys::kKeyStatus, 2);
  sections[0]->PublishTo(*rec);
  ComPtr<qdOptionGreeks> p;
  ASSERT_EQ(qx::com::MakeObject<qx::data::COptionGreeks>(&p, static_cast<qx::data::COptionGreeks**>(nullptr)), S_OK);
  const LONG cookie = static_cast<LONG>(rec.Cookie());

  std::latch start(kWriters + kReaders);
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> wrong{0};
  std::atomic<long> hits{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int n = 0; n < kNotifications; ++n) {
        // Every seventh notification names a section that does not exist.
        const int g = (n * (w + 1) + w) % (kArrays + 1);
        if (g == kArrays) {
          rec->SetHashString(keys::kKeyGreeksData, u"qx.test.greeks.none");
        } else {
          sections[static_cast<std::size_t>(g)]->PublishTo(*rec);
        }
        rec->SetHashInt32(keys::kKeyStatus, n % 5 == 4 ? 3 : 2);
        p->put_DataCookie(cookie);  // the first of these binds, racing the others
      }
      // Leave a loaded array behind.
      sections[static_cast<std::size_t>(w)]->PublishTo(*rec);
      rec->SetHashInt32(keys::kKeyStatus, 2);
      p->put_DataCookie(cookie);
      --writersLeft;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // Until the writers are done, and one whole pass after that.
      for (bool last = false; !last;) {
        last = writersLeft.load() == 0;
        for (LONG i = 0; i < maxIndex; ++i) {
          LONGLONG v = kUntouched;
          p->GetValueFromIndex(i, &v);
          if (v == kUntouched) continue;
          ++hits;
          const LONGLONG g = v / kGeneration;
          if (v % kGeneration != i || g < 0 || g >= kArrays ||
              static_cast<std::size_t>(i) >= LengthOf(static_cast<int>(g)))
            ++wrong;
        }
        LONGLONG figure = 0;
        p->GetGreeksValue(BStr(u"IV-Change"), &figure);
        LONG hours = 0;
        p->get_TradingHours(&hours);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  // Quiet again: a reload gives exactly the array named.
  sections[3]->PublishTo(*rec);
  p->put_DataCookie(cookie);
  LONGLONG v = kUntouched;
  p->GetValueFromIndex(static_cast<LONG>(LengthOf(3)) - 1, &v);
  EXPECT_EQ(v, 3 * kGeneration + static_cast<LONGLONG>(LengthOf(3)) - 1);
  v = kUntouched;
  p->GetValueFromIndex(static_cast<LONG>(LengthOf(3)), &v);
  EXPECT_EQ(v, kUntouched);
}

}  // namespace
