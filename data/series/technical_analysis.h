// CTechanicalAnalysis: the TechanicalAnalysis automation object
// (qdTechanicalAnalysis) that carries one bar series: price bars ("KS.",
// "KSSP.", "KSUD." topics), option bars with greeks ("OPT.", "OPT2.") or
// option-statistics bars ("GK.", "GD."). Each store cookie written to
// DataCookie is opened once, its notification merged into the object's own
// copy of the series (an array of _KBAR2 or a value table, by the record's
// "Version"), and the record released again. The last bar of a series is
// usually still forming: an incremental notification whose item count has
// not grown rewrites it in place.
//
// DataCookie writes: -2 switches to refresh mode (full loads append the
// payload as the next segment of a joined series), -3 hands the held bars to
// the process's back-adjuster, any other value is a store record cookie.
//
// Created through its class object (free-threaded, not aggregatable); the
// creator owns the reference. Every member may be called on any thread:
// notifications are serialised by the process lock, the series containers are
// guarded by the data lock, the field-name map by the field-map lock (taken
// after the data lock). GetItem fills the caller's item outside every lock
// from a copy taken under them. Strings handed out belong to the caller.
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
#include "include/qxquote/technical_analysis.h"
#include "platform/lock.h"

namespace qx::data::series {

class CTechanicalAnalysis : public qx::com::ObjectRoot,
                            public qx::com::DispatchImpl<CTechanicalAnalysis, qdTechanicalAnalysis>,
                            private CSeriesBase {
 public:
  QX_INTERFACES(CTechanicalAnalysis, QX_INTERFACE(qdTechanicalAnalysis),
                QX_INTERFACE_VIA(IDispatch, qdTechanicalAnalysis))

  using Bar = contracts::series::_KBAR2;

  // Bars appended from one notification's record at most: a hostile
  // "ItemCount" must not make the object allocate or loop without bound.
  static constexpr LONG kMaxItemsPerNotification = 1000000;
  // Bars kept by ReleaseMemory.
  static constexpr LONG kKeptOnRelease = 2;
  // Fields per incremental item when the record's "FieldCount" is below 1.
  static constexpr LONG kDefaultFieldCount = 11;
  // Slots per row the table form writes.
  static constexpr std::int64_t kTableSlots = 19;

  STDMETHOD(get_DataCookie)(LONG* pVal) override {
    return ReadOwnCookie(static_cast<qdTechanicalAnalysis*>(this), IidOf<qdTechanicalAnalysis>(), pVal);
  }
  STDMETHOD(put_DataCookie)(LONG newVal) override;
  STDMETHOD(get_DataType)(LONG* pVal) override {
    if (pVal) *pVal = m_nDataType.load(std::memory_order_relaxed);
    return S_OK;
  }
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
  STDMETHOD(GetItem)(LONG ItemIndex, IDispatch* TechanicalAnalysisItem, VARIANT_BOOL* pVal) override;
  STDMETHOD(get_Symbol)(BSTR* pVal) override { return GetSymbol(pVal); }
  STDMETHOD(GetItemData)(LONG lStartIndex, LONG lEndIndex, BSTR* pVal) override;
  STDMETHOD(ReleaseMemory)() override;
  STDMETHOD(get_IsPublish)(LONG* pVal) override { return GetIsPublish(pVal); }

  // What GetItem hands to an item, built under the locks (public for the
  // filling helpers of the implementation).
  struct ItemValues;

 private:
  enum class Form { kNone, kArray, kTable };

  // ---- notifications (under the process lock)
  void Process(CBaseData& record, const std::u16string& topic) QX_REQUIRES(m_processLock);
  void ParseTopic(const std::u16string& topic) QX_REQUIRES(m_processLock);
  // The form a full load of this "Version" uses (kNone: load nothing).
  static Form FormOfVersion(bool stats, LONG version);
  void FullLoad(CBaseData& record, const std::u16string& topic) QX_REQUIRES(m_processLock);
  void RefreshLoad(CBaseData& record, const std::u16string& topic) QX_REQUIRES(m_processLock);
  void Reset() QX_REQUIRES(m_processLock);
  void Incremental(CBaseData& record) QX_REQUIRES(m_processLock);
  void RebuildFieldNames(const CBaseData& record) QX_REQUIRES(m_processLock);
  // Appends the record's items first..last-1 (host numbering, the record's
  // area starting at item `base`) at the end of the series; the loaded
  // count becomes `last`.
  void AppendItems(const CBaseData& record, LONG first, LONG last, LONG base, LONG fields) QX_REQUIRES(m_processLock);
  // The record's items first..last-1 as AppendItems reads them, taken without
  // the data lock; an item whose date the record does not hold ends the run.
  struct RecordItems {
    bool table = false;
    PodArray<Bar> bars{256};
    std::vector<std::int64_t> values;  // table form: kTableItemFields per item
  };
  RecordItems ReadItems(const CBaseData& record, LONG first, LONG last, LONG base, LONG fields, bool table) const
      QX_REQUIRES(m_processLock);
  // Puts read items in place at item `first`; the loaded count becomes `last`.
  void InstallItems(const RecordItems& items, LONG first, LONG last) QX_REQUIRES(m_dataLock);
  // Rewrites the held bar or row of host item `item` from the record.
  void RewriteItem(const CBaseData& record, LONG item, LONG base, LONG fields) QX_REQUIRES(m_processLock);
  // One record item as a bar (array form) or as the 18 table fields.
  Bar ReadBar(const CBaseData& record, LONG item, LONG base, LONG fields) const;
  static void ReadTableFields(const CBaseData& record, LONG item, LONG base, LONG fields, std::int64_t* out);
  static void StoreTableFields(const std::int64_t* in, std::int64_t* row, std::int64_t rowSlots);
  // Grows the bar table to hold `rows` rows without moving its buffer: a
  // client may read it at the address GetItemData(-1, 7) gave, so a buffer
  // that has to be replaced is kept until the next full load.
  bool ReserveTableRows(std::int64_t rows) QX_REQUIRES(m_dataLock);
  void RetireTable(ValueTable replacement) QX_REQUIRES(m_dataLock);
  // DataCookie -3: the held bars and table to the process's back-adjuster.
  void BackAdjust() QX_EXCLUDES(m_processLock, m_dataLock);

  // ---- reads
  bool CopyItem(LONG index, ItemValues* out) const QX_EXCLUDES(m_dataLock, m_fieldLock);

  std::atomic<LONG> m_nDataType{0};
  std::atomic<LONG> m_nLastStatus{0};
  std::atomic<LONG> m_bStatsTopic{0};
  std::atomic<LONG> m_bTableForm{0};
  std::atomic<LONG> m_bRefreshMode{0};
  LONG m_nVersion QX_GUARDED_BY(m_processLock) = -1;
  LONG m_nStatsVersion QX_GUARDED_BY(m_processLock) = 0;
  bool m_bOpt2Topic QX_GUARDED_BY(m_processLock) = false;

  PodArray<Bar> m_bars QX_GUARDED_BY(m_dataLock){256};
  ValueTable m_barTable QX_GUARDED_BY(m_dataLock);
  // Table buffers replaced since the last full load, kept at their address.
  std::vector<ValueTable> m_retiredTables QX_GUARDED_BY(m_dataLock);

  mutable qx::Mutex m_fieldLock;  // after m_dataLock
  std::map<std::u16string, std::int32_t> m_fieldNames QX_GUARDED_BY(m_fieldLock);
};

}  // namespace qx::data::series
