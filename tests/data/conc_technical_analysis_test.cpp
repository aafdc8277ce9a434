// A bar series read by client threads while notifications load it (both
// forms), append and rewrite bars, reset it and release memory: every bar a
// reader gets is whole (its close matches its date), counts stay in range and
// the text export is well formed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "com/object.h"
#include "com/oleauto.h"
#include "com/variant.h"
#include "common/utf.h"
#include "contracts/series.h"
#include "data/payload.h"
#include "data/series/technical_analysis.h"
#include "data/series/technical_analysis_item.h"
#include "platform/shared_memory.h"
#include "sim/store/store_control.h"

namespace {

using qx::contracts::series::_KBAR;
using qx::data::series::CTechanicalAnalysis;
using qx::data::series::CTechanicalAnalysisItem;

// A price of 1.0 is stored as 10^10. The largest close made here, 20260121 x 10^10 (about 2 x
// 10^17), still fits a 64-bit integer.
constexpr LONGLONG kOne = 10000000000;
constexpr int kFields = 18;

// Every bar of the test has close = date x 1.0.
_KBAR BarOf(int date) {
  // The struct is later copied byte by byte into the history payload, so it is zeroed first:
  // members not set here, and any padding, then have known contents.
  _KBAR b;
  std::memset(&b, 0, sizeof b);
  b.date = date;
  b.close = date * kOne;
  return b;
}

// Slots lie back to back in the record's numbers, kFields apart: slot 2 covers numbers 36 to 53,
// with its date at 36 and its close at 42. Fields the test does not check are 1.
void SetItem(sim::store::StoreRecord& rec, int slot, int date) {
  std::vector<std::int64_t> v(kFields, 1);
  v[0] = date;
  v[6] = date * kOne;  // close
  for (int k = 0; k < kFields; ++k) rec->SetNumber(slot * kFields + k, v[static_cast<std::size_t>(k)]);
}

void SetHeader(sim::store::StoreRecord& rec, LONG status, LONG version, LONG count) {
  rec->SetHashInt32(u"Status", status);
  rec->SetHashInt32(u"Version", version);
  rec->SetHashInt32(u"ItemCount", count);
  rec->SetHashInt32(u"FieldCount", kFields);
}

TEST(TechnicalAnalysisConcurrency, ReadersSeeWholeBarsWhileTheSeriesChanges) {
  constexpr int kHistory = 50;
  // The array-form history in a section, the table-form one as bytes.
  std::vector<std::uint8_t> bars;
  qx::data::WriteCount(bars, kHistory);
  // Four header values, then kHistory rows of 19 values, with the date in column 0 and the close
  // in column 2. That makes 4 + 50 x 19 = 954 values, or 7632 bytes.
  std::vector<std::int64_t> table = {4, 19, kHistory, kHistory};
  for (int i = 0; i < kHistory; ++i) {
    const _KBAR b = BarOf(20240101 + i);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&b);
    bars.insert(bars.end(), p, p + sizeof b);
    std::vector<std::int64_t> row(19, INT64_MIN);
    row[0] = 20240101 + i;
    row[2] = (20240101 + i) * kOne;
    table.insert(table.end(), row.begin(), row.end());
  }
  // The process id keeps test programs running side by side from sharing a section. The section
  // object must outlive the rounds, because each array-form load names it again.
  const std::u16string name = qx::Utf8ToUtf16("qx_ta_conc_" + std::to_string(getpid()));
  platform::SharedSection section = platform::SharedSection::Create(name, bars.size());
  ASSERT_TRUE(section.Write(0, bars.data(), bars.size()));
  std::vector<std::uint8_t> tableBytes(table.size() * 8);
  std::memcpy(tableBytes.data(), table.data(), tableBytes.size());

  ComPtr<qdTechanicalAnalysis> p;
  ASSERT_EQ(qx::com::MakeObject<CTechanicalAnalysis>(&p, static_cast<CTechanicalAnalysis**>(nullptr)), S_OK);
  sim::store::StoreRecord rec(u"KS.1.0.0.0.QX.F.TWF.TXF.202401");

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, badCount{0}, badText{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      // Each reader owns its item. With a shared one, another thread could refill it between
      // get_Date and get_Close and a whole bar would look torn.
      ComPtr<qdiTechanicalAnalysisItem> item;
      qx::com::MakeObject<CTechanicalAnalysisItem>(&item, static_cast<CTechanicalAnalysisItem**>(nullptr));
      while (!done.load()) {
        LONG count = 0;
        p->get_ItemCount(&count);
        if (count < 0 || count > kHistory + 1000) ++badCount;
        // The count may be out of date by now, so the loop also tries the index equal to it. With
        // a count of 50 it asks for 47 to 50, and a refused index is skipped.
        for (LONG i = std::max<LONG>(count - 3, 0); i <= count; ++i) {
          VARIANT_BOOL ok = VARIANT_FALSE;
          p->GetItem(i, item.Get(), &ok);
          if (ok != VARIANT_TRUE) continue;
          LONG date = 0;
          LONGLONG close = 0;
          item->get_Date(&date);
          item->get_Close(&close);
          if (close != date * kOne && torn++ == 0)
            ADD_FAILURE() << "date " << date << " close " << close << " i " << i << " count " << count;
          ++reads;
        }
        BSTR text = nullptr;
        // A reset may empty the series after the count was read, so empty text is accepted. Other
        // text must start with a year of the 2020s and end with a line break.
        p->GetItemData(std::max<LONG>(count - 2, 0), std::max<LONG>(count - 1, 0), &text);
        const std::u16string_view lines = BstrView(text);
        if (!lines.empty() && (lines.substr(lines.size() - 2) != u"\r\n" || lines.substr(0, 3) != u"202")) ++badText;
        SysFreeString(text);
        if (t == 0) {
          p->GetItemData(-1, 7, &text);
          SysFreeString(text);
        }
      }
    });
  }
  // Memory is released over and over, so releases can fall between or during the loads, appends
  // and reads of the other threads.
  std::thread releaser([&] {
    while (!done.load()) {
      p->ReleaseMemory();
      std::this_thread::yield();
    }
  });

  for (int round = 0; round < 40; ++round) {
    // Even rounds load the array form through the section name with Version 0. Odd rounds put the
    // table bytes straight into the same key with Version 1.
    const bool tableForm = round % 2 == 1;
    if (tableForm) {
      rec->SetHash(u"HistoryData", Variant::FromArray(SafeArrayFromVector(tableBytes)));
    } else {
      rec->SetHashString(u"HistoryData", name);
      rec->SetHashInt64(u"HistoryDataLen", static_cast<std::int64_t>(bars.size()));
    }
    SetHeader(rec, 2, tableForm ? 1 : 0, kHistory);
    p->put_DataCookie(static_cast<LONG>(rec.Cookie()));
    for (int n = 1; n <= 20; ++n) {
      // A new bar, then the same bar rewritten with a later date.
      SetItem(rec, n - 1, 20250101 + n);
      // Counts run from 51 to 70 while the slots run from 0 to 19, so slots number the bars added
      // after the history. The second notification keeps the count and changes only the slot.
      SetHeader(rec, 3, 0, kHistory + n);
      p->put_DataCookie(static_cast<LONG>(rec.Cookie()));
      SetItem(rec, n - 1, 20260101 + n);
      p->put_DataCookie(static_cast<LONG>(rec.Cookie()));
    }
    // Rounds 4, 9, 14 and so on end with a reset, so the load that follows starts from an emptied
    // series.
    if (round % 5 == 4) {
      SetHeader(rec, 4, 0, 0);
      p->put_DataCookie(static_cast<LONG>(rec.Cookie()));
    }
  }
  // The reader and releaser loops end only on this flag, so it must be set before the joins.
  done = true;
  for (auto& r : readers) r.join();
  releaser.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(badCount.load(), 0);
  EXPECT_EQ(badText.load(), 0);
  // Without this check the test would also pass if no reader ever got a bar.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
