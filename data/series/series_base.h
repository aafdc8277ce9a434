// CSeriesBase: what the series objects (TimeAndSales, TechanicalAnalysis,
// PriceByVolume) have in common. Unlike the snapshot objects they copy each
// notification's data into their own memory: a store cookie written to
// DataCookie is opened as a record once, processed, and released again.
//
// The base holds the object's own cookie, the fields parsed from the topic,
// the counters every series keeps (loaded, base, released, state, publish,
// first load, more data) and two locks:
//   - the process lock serialises notifications (DataCookie writes): one is
//     processed at a time; readers never take it;
//   - the data lock guards the derived class's series containers and the
//     topic texts; held only while they are read or changed.
// Lock order: process lock, then data lock (then a derived class's own
// field-map lock). The counters are atomics, readable without a lock; the
// loaded and released counts change together under the data lock, where
// ItemCount reads them.
//
// Threads: every member may be called on any thread. Strings handed out
// through BSTR* belong to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "com/types.h"
#include "data/object_cookie.h"
#include "host/base_data.h"
#include "platform/lock.h"

namespace qx::data::series {

// The fields of a series topic: "<prefix>.<level>[|suffix].<start>.<end>.
// [skipped fields.]<symbol>", the symbol "QX.<kind>.<exchange>.<security>.
// <month>.<call/put>.<strike text>". Missing fields are empty (numbers 0).
struct SeriesTopic {
  std::u16string prefix;        // field 0: "KS", "OPT2", "GT", ...
  std::u16string level;         // field 1, cut at the first "|"
  std::u16string typeSuffix;    // the text after that "|"
  std::u16string startText;     // field 2
  std::u16string endText;       // field 3
  std::int32_t startTime = 0;   // the start and end read as decimal integers
  std::int32_t endTime = 0;     // (32 bits: the texts keep the full value)
  std::u16string piecewiseKey;  // the start text after its "P", when it begins with one
  std::u16string symbol;        // the rest of the topic after the skipped fields
  std::u16string kind;          // symbol field 1: "S", "F", "O", ...
  std::u16string exchange, security, month, callPut;
  std::u16string strikeText;  // the symbol's remaining text
  std::int64_t strike = 0;    // strikeText as a price (value x 10^10)
};

// Parses a series topic, skipping `fieldsBeforeSymbol` fields after the end
// field (1 for tick and bar topics, 2 for option bar topics, 0 for statistics
// topics). Never fails: what is missing stays empty.
SeriesTopic ParseSeriesTopic(std::u16string_view topic, int fieldsBeforeSymbol);

// A strike text as a price with ten implied decimals, the scale every other
// price has: "18500" -> 185000000000000, "1.25" -> 12500000000. Digits past
// the tenth decimal are dropped, anything after the number is ignored, a
// text without a number gives 0; saturates instead of overflowing.
std::int64_t StrikeFromText(std::u16string_view text) noexcept;

// Security type of a symbol kind: "S" 1, "F" 2, "O" 3, anything else 0.
std::int32_t SecurityTypeOfKind(std::u16string_view kind) noexcept;

class CSeriesBase {
 public:
  CSeriesBase(const CSeriesBase&) = delete;
  CSeriesBase& operator=(const CSeriesBase&) = delete;

  // Counter value of an acknowledged subscription without data.
  static constexpr LONG kAcknowledgedCount = -9999;

 protected:
  CSeriesBase() = default;
  ~CSeriesBase() = default;

  // ---- DataCookie
  HRESULT ReadOwnCookie(IUnknown* self, REFIID iid, LONG* pVal) noexcept { return m_cookie.Read(self, iid, pVal); }
  // The store record of a cookie in a wrapper of its own (no event sink),
  // owned by the caller; null when the cookie names no store record.
  std::unique_ptr<CBaseData> OpenRecord(LONG cookie) noexcept;

  // ---- Topic fields (stored under the data lock)
  void SetTopic(SeriesTopic topic) QX_EXCLUDES(m_dataLock);
  SeriesTopic Topic() const QX_EXCLUDES(m_dataLock);

  // ---- Common getters
  HRESULT GetSecurityType(LONG* pVal) const noexcept;
  HRESULT GetSecurity(BSTR* pVal) const noexcept;
  HRESULT GetExchange(BSTR* pVal) const noexcept;
  HRESULT GetMonth(BSTR* pVal) const noexcept;
  HRESULT GetCallPut(BSTR* pVal) const noexcept;
  HRESULT GetStrikePrice(LONGLONG* pVal) const noexcept;
  HRESULT GetStartTime(LONG* pVal) const noexcept;
  HRESULT GetEndTime(LONG* pVal) const noexcept;
  HRESULT GetSymbol(BSTR* pVal) const noexcept;
  // m_nLoaded - m_nReleased, read under the data lock: derived classes
  // change the two together under it.
  HRESULT GetItemCount(LONG* pVal) const noexcept QX_EXCLUDES(m_dataLock);
  HRESULT GetIsPublish(LONG* pVal) const noexcept;
  // Always empty / 0 (Month2, CallPut2, StrikePrice2).
  static HRESULT EmptyText(BSTR* pVal) noexcept;
  static HRESULT Zero(LONGLONG* pVal) noexcept;

  // A copy of `text` for a BSTR* out parameter (never null on success).
  static HRESULT NewText(std::u16string_view text, BSTR* pVal) noexcept;

  // Security type of the parsed topic; TechanicalAnalysis overrides the rule
  // (2 for every kind other than "S" and "O").
  std::atomic<LONG> m_nSecurityType{0};

  std::atomic<LONG> m_nLoaded{0};    // items regarded as loaded (host numbering)
  std::atomic<LONG> m_nBase{0};      // host number of the first incremental item
  std::atomic<LONG> m_nReleased{0};  // items dropped by ReleaseMemory
  std::atomic<LONG> m_nState{0};     // last Status acted upon
  std::atomic<LONG> m_nPublish{0};   // IsPublish
  std::atomic<LONG> m_bFirstLoad{1};
  std::atomic<LONG> m_nMoreData{1};  // "IsMoreData"

  qx::Mutex m_processLock;       // one notification at a time
  mutable qx::Mutex m_dataLock;  // the series containers and the topic texts
  SeriesTopic m_topic QX_GUARDED_BY(m_dataLock);

 private:
  ObjectCookie m_cookie;
};

}  // namespace qx::data::series
