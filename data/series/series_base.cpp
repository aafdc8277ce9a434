/*
 * Splits a dotted series topic into its fields and answers the properties that the series objects
 * share. ParseSeriesTopic builds a SeriesTopic, SetTopic stores it whole under the data lock, and
 * the topic getters copy single fields out under the same lock, so one call never sees a
 * half-replaced topic. The security type is a separate atomic that SetTopic does not touch, so it
 * has to be set on its own. OpenRecord turns a store cookie into a record wrapper owned by the
 * caller.
 */
#include "data/series/series_base.h"

#include <limits>
#include <utility>

#include "com/oleauto.h"
#include "host/decimal_text.h"

namespace qx::data::series {

namespace {

// The next "."-separated field of `rest` (all of it when there is no "."),
// removed from `rest`; empty once `rest` is exhausted.
std::u16string_view NextField(std::u16string_view& rest) noexcept {
  const std::size_t dot = rest.find(u'.');
  const std::u16string_view field = rest.substr(0, dot);
  // "KS.5.0" yields "KS" and leaves "5.0". The last field needs its own case: npos + 1 wraps to 0,
  // so `rest` would never get shorter.
  rest = dot == std::u16string_view::npos ? std::u16string_view() : rest.substr(dot + 1);
  return field;
}

}  // namespace

std::int32_t SecurityTypeOfKind(std::u16string_view kind) noexcept {
  if (kind == u"S") return 1;
  if (kind == u"F") return 2;
  if (kind == u"O") return 3;
  return 0;
}

// "1.25" gives whole 1 and fraction 25 after two decimals; eight padding zeros make that
// 2500000000, and the sum is 12500000000. A leading sign is not a digit, so "-5" gives 0.
std::int64_t StrikeFromText(std::u16string_view text) noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::size_t i = 0;
  std::int64_t whole = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const int digit = text[i] - u'0';
    // Tested before multiplying, so that `whole` itself cannot overflow.
    if (whole > (kMax - digit) / 10)
      saturated = true;
    else
      whole = whole * 10 + digit;
  }
  std::int64_t fraction = 0;
  int decimals = 0;
  if (i < text.size() && text[i] == u'.') {
    for (++i; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      if (decimals == 10) continue;
      fraction = fraction * 10 + (text[i] - u'0');
      ++decimals;
    }
  }
  for (; decimals < 10; ++decimals) fraction *= 10;
  constexpr std::int64_t kScale = 10000000000;
  // The largest whole part that fits is 922337203, and only with a fraction up to 6854775807;
  // beyond that the result is kMax.
  if (saturated || whole > (kMax - fraction) / kScale) return kMax;
  return whole * kScale + fraction;
}

SeriesTopic ParseSeriesTopic(std::u16string_view topic, int fieldsBeforeSymbol) {
  SeriesTopic t;
  std::u16string_view rest = topic;
  t.prefix = NextField(rest);
  std::u16string_view level = NextField(rest);
  if (const std::size_t bar = level.find(u'|'); bar != std::u16string_view::npos) {
    // The suffix has to be copied before `level` is cut, because the cut drops it from the view.
    t.typeSuffix = level.substr(bar + 1);
    level = level.substr(0, bar);
  }
  t.level = level;
  t.startText = NextField(rest);
  t.endText = NextField(rest);
  t.startTime = qx::host::ReadInt32(t.startText);
  t.endTime = qx::host::ReadInt32(t.endText);
  if (!t.startText.empty() && t.startText.front() == u'P') t.piecewiseKey = t.startText.substr(1);
  for (int i = 0; i < fieldsBeforeSymbol; ++i) NextField(rest);
  t.symbol = rest;
  // A second view is consumed from here on, so `rest` and the stored symbol keep the full text.
  std::u16string_view s = rest;
  NextField(s);  // "QX"
  t.kind = NextField(s);
  t.exchange = NextField(s);
  t.security = NextField(s);
  t.month = NextField(s);
  t.callPut = NextField(s);
  // The remainder is taken unsplit because a strike may contain a dot: NextField would reduce
  // "1.25" to "1".
  t.strikeText = s;
  t.strike = StrikeFromText(t.strikeText);
  return t;
}

// An exception also becomes null, so the caller cannot tell a failed allocation from an unknown
// cookie.
std::unique_ptr<CBaseData> CSeriesBase::OpenRecord(LONG cookie) noexcept {
  try {
    ComPtr<IBaseData> found = m_cookie.StoreRecordOf(cookie);
    if (!found) return nullptr;
    auto record = std::make_unique<CBaseData>();
    if (!record->Create(nullptr, found.Get())) return nullptr;
    return record;
  } catch (...) {
    return nullptr;
  }
}

void CSeriesBase::SetTopic(SeriesTopic topic) {
  qx::MutexLock lock(m_dataLock);
  m_topic = std::move(topic);
}

// Returns a copy, since a reference would be read after the lock is released.
SeriesTopic CSeriesBase::Topic() const {
  qx::MutexLock lock(m_dataLock);
  return m_topic;
}

HRESULT CSeriesBase::NewText(std::u16string_view text, BSTR* pVal) noexcept {
  if (!pVal) return S_OK;
  *pVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT CSeriesBase::EmptyText(BSTR* pVal) noexcept { return NewText({}, pVal); }

HRESULT CSeriesBase::Zero(LONGLONG* pVal) noexcept {
  if (pVal) *pVal = 0;
  return S_OK;
}

HRESULT CSeriesBase::GetSecurityType(LONG* pVal) const noexcept {
  if (pVal) *pVal = m_nSecurityType.load(std::memory_order_relaxed);
  return S_OK;
}

// The BSTR is made while the lock is held, because NewText reads straight from the stored string,
// which SetTopic may replace. *pVal is null until then.
#define QX_SERIES_TEXT_GETTER(Name, member)              \
  HRESULT CSeriesBase::Name(BSTR* pVal) const noexcept { \
    if (!pVal) return S_OK;                              \
    *pVal = nullptr;                                     \
    qx::MutexLock lock(m_dataLock);                      \
    return NewText(m_topic.member, pVal);                \
  }
QX_SERIES_TEXT_GETTER(GetSecurity, security)
QX_SERIES_TEXT_GETTER(GetExchange, exchange)
QX_SERIES_TEXT_GETTER(GetMonth, month)
QX_SERIES_TEXT_GETTER(GetCallPut, callPut)
QX_SERIES_TEXT_GETTER(GetSymbol, symbol)
#undef QX_SERIES_TEXT_GETTER

HRESULT CSeriesBase::GetStrikePrice(LONGLONG* pVal) const noexcept {
  if (!pVal) return S_OK;
  qx::MutexLock lock(m_dataLock);
  *pVal = m_topic.strike;
  return S_OK;
}

HRESULT CSeriesBase::GetStartTime(LONG* pVal) const noexcept {
  if (!pVal) return S_OK;
  qx::MutexLock lock(m_dataLock);
  *pVal = m_topic.startTime;
  return S_OK;
}

HRESULT CSeriesBase::GetEndTime(LONG* pVal) const noexcept {
  if (!pVal) return S_OK;
  qx::MutexLock lock(m_dataLock);
  *pVal = m_topic.endTime;
  return S_OK;
}

HRESULT CSeriesBase::GetItemCount(LONG* pVal) const noexcept {
  if (!pVal) return S_OK;
  // Both counts are read under one hold of the data lock, where a reset or a
  // release changes them together.
  qx::MutexLock lock(m_dataLock);
  *pVal = m_nLoaded.load(std::memory_order_relaxed) - m_nReleased.load(std::memory_order_relaxed);
  return S_OK;
}

// Acquire, unlike the relaxed counter reads above: whoever sees a value set by a release store
// also sees what was written before it.
HRESULT CSeriesBase::GetIsPublish(LONG* pVal) const noexcept {
  if (pVal) *pVal = m_nPublish.load(std::memory_order_acquire);
  return S_OK;
}

}  // namespace qx::data::series
