// Support of the time-and-sales tests: series records of the simulated store
// with their payloads (named sections and byte arrays, archive arrays and
// value tables), ticks and bars, and the objects under test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "com/object.h"
#include "com/oleauto.h"
#include "com/variant.h"
#include "common/utf.h"
#include "contracts/series.h"
#include "data/payload.h"
#include "data/series/time_and_sales.h"
#include "data/series/time_and_sales_item.h"
#include "platform/shared_memory.h"
#include "sim/store/store_control.h"
#include "tests/support/test_section.h"

namespace tastest {

using qx::contracts::series::_KBAR;
using qx::contracts::series::Ticker2;
using qx::contracts::series::Ticker3;
using Bytes = std::vector<std::uint8_t>;

// Marks an absent slot: TablePayload pads short rows with it, and tests compare it with what
// indexed reads return for missing entries.
constexpr std::int64_t kNone = INT64_MIN;
constexpr std::int64_t kOne = 10000000000;  // 1.0 in the price scale

// Bid and ask lie one whole unit either side of the price, and the volume carries the last three
// digits of the time, so tests can predict both: time 90001 gives 1001, and 143015123 gives 1123.
inline Ticker3 Tick(std::int32_t date, std::int32_t time, std::int64_t price, std::int64_t precise = 0) {
  Ticker3 t;
  // Clears padding and unset fields too, because ArrayPayload later copies the struct byte for
  // byte.
  std::memset(&t, 0, sizeof t);
  t.date = date;
  t.time = time;
  t.bid = price - kOne;
  t.ask = price + kOne;
  t.price = price;
  t.quantity = 3;
  t.volume = 1000 + time % 1000;
  t.preciseTime = precise;
  t.openInterest = 777;
  return t;
}

// Copies only the leading bytes, so it relies on Ticker2 having the same layout as the start of
// Ticker3.
inline Ticker2 Narrow(const Ticker3& t) {
  Ticker2 n;
  std::memcpy(&n, &t, sizeof n);
  return n;
}

template <class T>
Bytes ArrayPayload(const std::vector<T>& elements) {
  Bytes out;
  // The count must come before the raw elements; an empty vector yields a payload with the count
  // alone.
  qx::data::WriteCount(out, elements.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(elements.data());
  out.insert(out.end(), p, p + elements.size() * sizeof(T));
  return out;
}

// A value table with `fields` slots per row and the given rows (each padded
// with INT64_MIN or cut to the row width).
inline Bytes TablePayload(std::int64_t fields, const std::vector<std::vector<std::int64_t>>& rows) {
  // Four header slots precede the rows, with the row count stored twice. Slot f of row r is
  // therefore at 4 + fields * r + f: slot 2 of row 2 in a 15-slot table is at 36.
  std::vector<std::int64_t> slots = {4, fields, static_cast<std::int64_t>(rows.size()),
                                     static_cast<std::int64_t>(rows.size())};
  // A negative field count adds no slots, which lets a test build a bare malformed header.
  for (const auto& r : rows)
    for (std::int64_t f = 0; f < fields; ++f) slots.push_back(f < static_cast<std::int64_t>(r.size()) ? r[f] : kNone);
  Bytes out(slots.size() * 8);
  std::memcpy(out.data(), slots.data(), out.size());
  return out;
}

// A named section holding the bytes, alive while this lives.
class Section : public qxtest::TestSection {
 public:
  explicit Section(const Bytes& bytes) : TestSection(bytes, "tas_test") {}
};

// One series record and the object bound to it.
class Series {
 public:
  explicit Series(std::u16string_view topic) : record_(topic) {
    EXPECT_EQ(qx::com::MakeObject<qx::data::series::CTimeAndSales>(
                  &object_, static_cast<qx::data::series::CTimeAndSales**>(nullptr)),
              S_OK);
  }
  qdTimeAndSales* operator->() const { return object_.Get(); }
  qdTimeAndSales* Object() const { return object_.Get(); }
  sim::store::StoreRecord& Record() { return record_; }

  void SetKey(std::u16string_view key, std::int32_t v) { record_->SetHashInt32(key, v); }
  void SetText(std::u16string_view key, std::u16string_view v) { record_->SetHashString(key, v); }
  void SetStatus(std::int32_t status) { SetKey(u"Status", status); }
  // The payload as a named section (kept by the series).
  void SetSectionPayload(const Bytes& bytes) {
    // Earlier sections stay in the vector, so their names remain valid until the series is
    // destroyed, even after a newer payload replaces them in the record.
    sections_.emplace_back(bytes);
    SetSectionName(sections_.back().Name(), static_cast<std::int64_t>(bytes.size()));
  }
  // Also called directly to announce a section that does not exist or a length of zero.
  void SetSectionName(std::u16string_view name, std::int64_t length) {
    record_->SetHashString(u"HistoryData", name);
    record_->SetHashInt64(u"HistoryDataLen", length);
  }
  void SetArrayPayload(const Bytes& bytes) {
    // Uses the same key as the section name, so the record offers one form at a time;
    // HistoryDataLen is left as it was.
    Variant v = Variant::FromArray(SafeArrayFromVector(bytes));
    record_->SetHash(u"HistoryData", v);
  }
  // Incremental item `number` (counted from the record's base) with its fields.
  void SetItemFields(std::int32_t number, const std::vector<std::int64_t>& fields, std::int32_t perItem = 8) {
    // Fields are numbered consecutively across items: with 8 per item, field 4 of item 1 is number
    // 12. perItem has to match the width the object derives from the record's FieldCount.
    for (std::size_t k = 0; k < fields.size(); ++k)
      record_->SetNumber(number * perItem + static_cast<std::int32_t>(k), fields[k]);
  }
  // Hands over the record's cookie, so payload, counts and other keys must be set beforehand.
  void Notify() { EXPECT_EQ(object_->put_DataCookie(static_cast<LONG>(record_.Cookie())), S_OK); }
  void Notify(std::int32_t status) {
    // The status has to be in the record before the cookie is delivered.
    SetStatus(status);
    Notify();
  }

  // Can be negative: tests expect -9999 after a Status 5 acknowledgement.
  LONG ItemCount() const {
    LONG n = 0;
    object_->get_ItemCount(&n);
    return n;
  }
  LONG Publish() const {
    LONG n = 0;
    object_->IsPublish(&n);
    return n;
  }
  std::u16string Data(LONG first, LONG last) const {
    BSTR b = nullptr;
    // The returned string belongs to the caller, so it is copied before being freed.
    EXPECT_EQ(object_->GetItemData(first, last, &b), S_OK);
    std::u16string s(BstrView(b));
    SysFreeString(b);
    return s;
  }

 private:
  // Members are destroyed in reverse order, so the object reference is released before the record
  // goes.
  sim::store::StoreRecord record_;
  ComPtr<qdTimeAndSales> object_;
  std::vector<Section> sections_;
};

inline ComPtr<qdiTimeAndSalesItem> NewItem() {
  ComPtr<qdiTimeAndSalesItem> item;
  EXPECT_EQ(qx::com::MakeObject<qx::data::series::CTimeAndSalesItem>(
                &item, static_cast<qx::data::series::CTimeAndSalesItem**>(nullptr)),
            S_OK);
  return item;
}

// A refused index still has to return S_OK; only the flag tells whether the item was filled.
inline bool GetItem(const Series& s, LONG index, qdiTimeAndSalesItem* item, bool byIndex = false) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (byIndex)
    EXPECT_EQ(s->GetItem2(index, item, &ok), S_OK);
  else
    EXPECT_EQ(s->GetItem(index, item, &ok), S_OK);
  return ok == VARIANT_TRUE;
}

// The result code is ignored, so a call that writes nothing reads as 0.
inline LONGLONG Value(qdiTimeAndSalesItem* item, std::u16string_view key) {
  LONGLONG v = 0;
  BStr k(key);
  item->GetItemValue(k, &v);
  return v;
}
inline LONGLONG Value2(qdiTimeAndSalesItem* item, LONG index) {
  LONGLONG v = 0;
  item->GetItemValue2(index, &v);
  return v;
}
// T is deduced from the getter's out parameter, so one helper serves dates, prices and counts
// alike.
template <class T>
T Prop(qdiTimeAndSalesItem* item, HRESULT (qdiTimeAndSalesItem::*get)(T*)) {
  T v{};
  (item->*get)(&v);
  return v;
}

}  // namespace tastest
