// CTimeAndSales: the time-and-sales object (qdTimeAndSales). It carries one
// tick series ("KS." and "KSSP." topics) or one option-statistics series
// ("GT." and "GS." topics) copied out of the store notifications written to
// DataCookie, and hands it out item by item (GetItem, GetItem2 fill the
// caller's qdiTimeAndSalesItem) or as text (GetItemData).
//
// DataCookie writes: -1 announces a tick size (the next value, in 10^-6
// units); -2 switches to refresh mode, in which every later value is a store
// cookie and full loads append segments to the series instead of replacing
// it; -3 hands the held ticks to the back-adjustment hook
// (data/series/back_adjust.h); any other value is a store cookie whose record
// is read once: Status 2 (or the first notification) loads the history
// payload, 3 appends the record's incremental items, 4 clears the series, 5
// acknowledges a subscription without data.
//
// Ticks are kept as an array of Ticker3 (payload "Version" other than 1) or
// as a value table (Version 1, 15 slots per row: date, time, price,
// quantity, volume, bid, ask, two more values, open interest, trade time and
// four more); statistics as an array of _KBAR (Version 0 or 1) or a value
// table (Version 2) with field maps from "FieldInfo" / "FieldInfo2".
//
// Threads: any. Notifications are serialised by the process lock; readers
// take the data lock only while they copy what they hand out, and fill the
// caller's item after releasing it. GetItemData(-1, 7) hands out the address
// of the tick table's buffer for in-process readers: that buffer stays valid
// while the object lives or until the next full load, even when the table
// grows or is released in between (the published buffer is kept aside).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "com/dispatch.h"
#include "com/object.h"
#include "contracts/series.h"
#include "data/payload.h"
#include "data/pod_array.h"
#include "data/series/series_base.h"
#include "include/qxquote/time_and_sales.h"
#include "platform/lock.h"

namespace qx::data::series {

// The trade time of an item: hhmmss and hhmmss followed by six sub-second
// digits, from a raw time in `timeFormat` (0: hhmmss with 0, 3 or 6 more
// digits; 1: milliseconds appended; 2: microseconds appended) and, for
// format 0 with a plain hhmmss time, the precise time `precise` when it
// carries three or six more digits of that time (0: none).
struct TradeTime {
  std::int32_t filled;
  std::int64_t precise;
};
TradeTime NormalizeTradeTime(std::int32_t raw, std::int32_t timeFormat, std::int32_t precise) noexcept;

class CTimeAndSales : public qx::com::ObjectRoot,
                      public qx::com::DispatchImpl<CTimeAndSales, qdTimeAndSales>,
                      private CSeriesBase {
 public:
  QX_INTERFACES(CTimeAndSales, QX_INTERFACE(qdTimeAndSales), QX_INTERFACE_VIA(IDispatch, qdTimeAndSales))

  // Incremental items appended from one notification at most; the rest
  // follow with the next notifications (a record may announce any count).
  static constexpr LONG kMaxItemsPerNotification = 1000000;
  // Fields per incremental item when the record gives no "FieldCount".
  static constexpr LONG kDefaultFieldCount = 8;
  // Slots a tick table row is written with.
  static constexpr int kTickTableSlots = 15;
  // Items ReleaseMemory keeps.
  static constexpr LONG kKeptOnRelease = 10;

  CTimeAndSales();
  ~CTimeAndSales();

  STDMETHOD(get_DataCookie)(LONG* pVal) override {
    return ReadOwnCookie(static_cast<qdTimeAndSales*>(this), IidOf<qdTimeAndSales>(), pVal);
  }
  STDMETHOD(put_DataCookie)(LONG newVal) override;
  STDMETHOD(get_SecurityType)(LONG* pVal) override { return GetSecurityType(pVal); }
  STDMETHOD(get_Security)(BSTR* pVal) override { return GetSecurity(pVal); }
  STDMETHOD(get_Exchange)(BSTR* pVal) override { return GetExchange(pVal); }
  STDMETHOD(get_Month)(BSTR* pVal) override { return GetMonth(pVal); }
  STDMETHOD(get_Month2)(BSTR* pVal) override { return EmptyText(pVal); }
  STDMETHOD(get_CallPut)(BSTR* pVal) override { return GetCallPut(pVal); }
  STDMETHOD(get_CallPut2)(BSTR* pVal) override { return EmptyText(pVal); }
  STDMETHOD(get_StrikePrice)(LONGLONG* pVal) override { return GetStrikePrice(pVal); }
  STDMETHOD(get_StrikePrice2)(LONGLONG* pVal) override { return Zero(pVal); }
  STDMETHOD(get_StartTime)(LONG* pVal) override { return GetStartTime(pVal); }
  STDMETHOD(get_EndTime)(LONG* pVal) override { return GetEndTime(pVal); }
  STDMETHOD(get_ItemCount)(LONG* pVal) override { return GetItemCount(pVal); }
  STDMETHOD(GetItem)(LONG ItemIndex, IDispatch* TimeAndSalesItem, VARIANT_BOOL* pVal) override {
    return FillItem(ItemIndex, TimeAndSalesItem, false, pVal);
  }
  STDMETHOD(get_Symbol)(BSTR* pVal) override { return GetSymbol(pVal); }
  STDMETHOD(GetItemData)(LONG lStartIndex, LONG lEndIndex, BSTR* pVal) override;
  STDMETHOD(ReleaseMemory)() override;
  STDMETHOD(IsPublish)(LONG* pVal) override { return GetIsPublish(pVal); }
  STDMETHOD(GetItem2)(LONG ItemIndex, IDispatch* TimeAndSalesItem, VARIANT_BOOL* pVal) override {
    return FillItem(ItemIndex, TimeAndSalesItem, true, pVal);
  }

 private:
  class ItemWriter;

  // ---- Notifications (process lock held)
  void ProcessRecord(CBaseData& record) QX_REQUIRES(m_processLock);
  void ProcessTickTopic(CBaseData& record, const std::u16string& topic, LONG status) QX_REQUIRES(m_processLock);
  void ProcessStatsTopic(CBaseData& record, const std::u16string& topic, LONG status) QX_REQUIRES(m_processLock);
  void LoadTicks(CBaseData& record, const std::u16string& topic, bool asSegment) QX_REQUIRES(m_processLock);
  void LoadStats(CBaseData& record, const std::u16string& topic, bool asSegment) QX_REQUIRES(m_processLock);
  // Appends host items m_nLoaded .. count - 1 from the record's value fields;
  // the number appended.
  LONG AppendItems(CBaseData& record, LONG count) QX_REQUIRES(m_processLock);
  // Host items loaded .. count - 1 as read from the record (the record's
  // area starting at item `base`), taken without the data lock.
  struct RecordItems {
    LONG count = 0;
    PodArray<contracts::series::Ticker3> ticks;  // tick form
    std::vector<std::int64_t> values;            // table form: kTickTableSlots per item
    int perItem = 0;
  };
  RecordItems ReadItems(CBaseData& record, LONG loaded, LONG base, LONG count, bool table);
  // Puts read items in place after the `loaded` held ones and counts them
  // loaded; the number put in place.
  LONG InstallItems(const RecordItems& items, LONG loaded) QX_REQUIRES(m_dataLock);
  // Counters of an emptied series; the loaded and released counts change
  // together under the data lock, where ItemCount reads them.
  void ResetCounters(LONG state) noexcept QX_REQUIRES(m_dataLock);
  void AcceptTopic(const std::u16string& topic, int fieldsBeforeSymbol);
  void RebuildFieldMaps(CBaseData& record) QX_EXCLUDES(m_dataLock, m_fieldMapLock);
  // Keeps the tick table's published buffer alive before the table moves it.
  void RetireTickTableIfPublished() QX_REQUIRES(m_dataLock);

  // ---- Readers
  HRESULT FillItem(LONG index, IDispatch* item, bool byIndex, VARIANT_BOOL* pVal);
  bool FillTick(LONG index, ItemWriter& item, bool byIndex);
  bool FillStats(LONG index, ItemWriter& item, bool byIndex);

  std::atomic<LONG> m_nTimeFormat{0};  // the record's "TradeTimeFormat"

  PodArray<contracts::series::Ticker3> m_ticks QX_GUARDED_BY(m_dataLock){512};  // Version other than 1
  ValueTable m_tickTable QX_GUARDED_BY(m_dataLock);                             // Version 1
  PodArray<contracts::series::_KBAR> m_bars QX_GUARDED_BY(m_dataLock){512};     // statistics, Version 0 or 1
  ValueTable m_barTable QX_GUARDED_BY(m_dataLock);                              // statistics, Version 2
  // Tick tables whose buffer address was handed out, kept until the next load.
  std::vector<ValueTable> m_retiredTickTables QX_GUARDED_BY(m_dataLock);
  bool m_bTickTablePublished QX_GUARDED_BY(m_dataLock) = false;

  std::atomic<LONG> m_bStatsTopic{0};
  std::atomic<LONG> m_bNextIsTick{0};
  std::atomic<LONGLONG> m_llTickSize{10000000000};  // 1.0
  std::atomic<LONG> m_bRefreshMode{0};
  std::atomic<LONG> m_nVersion{-1};  // highest tick "Version" seen
  std::atomic<LONG> m_nStatsVersion{0};

  // Taken after the data lock when both are held.
  mutable qx::Mutex m_fieldMapLock;
  std::map<std::u16string, LONG> m_fieldNames QX_GUARDED_BY(m_fieldMapLock);  // "FieldInfo": name -> slot
  std::map<LONG, LONG> m_fieldIndexes QX_GUARDED_BY(m_fieldMapLock);          // "FieldInfo2": index -> slot
};

}  // namespace qx::data::series
