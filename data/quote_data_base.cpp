/*
 * Turns a stream of integers into the binding of one store record and answers a quote object's
 * properties from that record. WriteCookie takes each value as a command, a setting or a record
 * cookie, and Bind publishes the record pointer once; before that, field reads yield kNoValueI8
 * and text reads an empty string. Property getters load the pointer afresh: numbers come through
 * ValueAt or NumberByKey, texts run inside TextGetter, where NewText or TakeText makes the BSTR. A
 * property getter given a null out pointer does nothing and answers S_OK.
 */
#include "data/quote_data_base.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "com/git.h"
#include "com/guarded.h"
#include "com/oleauto.h"
#include "com/variant.h"
#include "common/format.h"
#include "data/mid_price.h"
#include "host/decimal_text.h"
#include "include/qxquote/quote_fields.h"

namespace qx::data {

using namespace ::qxquote;

namespace {

namespace store = qx::contracts::store;

// The tick size arrives with six decimals; the price scale has ten.
constexpr LONGLONG kTickSizeFactor = 10000;

// Keys read on hot paths are BSTRs made once, so that a keyed numeric read
// allocates nothing on this side.
const BStr& KeyTradeTimeFormat() {
  // Built on the first call; the language makes this initialisation thread-safe, so concurrent
  // readers share one key.
  static const BStr key(u"TradeTimeFormat");
  return key;
}
const BStr& KeyExpiryDate() {
  static const BStr key(u"ExpiryDate");
  return key;
}
const BStr& KeyEmpty() {
  static const BStr key(u"");
  return key;
}

// A VARIANT that borrows `text` (not to be cleared).
VARIANT BorrowedText(BSTR text) noexcept {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text;
  return v;
}

// A 64-bit integer, a 32-bit one sign-extended, or decimal text; else def.
LONGLONG NumberOf(const VARIANT& v, LONGLONG def) noexcept {
  if (v.vt == VT_I8) return v.llVal;
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_BSTR) return qx::host::ReadInt64(BstrView(v.bstrVal));
  return def;
}

LONGLONG NumberByKey(const CBaseData* record, BSTR key, LONGLONG def) noexcept {
  if (!record) return def;
  VARIANT out;
  // `out` starts as VT_EMPTY, so a look-up that writes nothing to it falls through NumberOf to
  // `def`.
  VariantInit(&out);
  record->GetValue(store::kKindHash, BorrowedText(key), &out);
  const LONGLONG value = NumberOf(out, def);
  VariantClear(&out);
  return value;
}

// The length is passed explicitly, so `text` need not be zero-terminated: SixthToken hands in a
// view into the middle of a topic. When the allocation fails, *pVal is null.
HRESULT NewText(std::u16string_view text, BSTR* pVal) noexcept {
  *pVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

// Hands the text in `v` to *pVal (taking it over, so a store string is not
// copied again). A non-text value becomes its text when `convert` is set and
// the empty string otherwise; the result is never null. Clears v.
HRESULT TakeText(VARIANT* v, bool convert, BSTR* pVal) {
  if (v->vt == VT_BSTR && v->bstrVal) {
    *pVal = v->bstrVal;
    // The string now belongs to the caller. Left as VT_BSTR, the VARIANT would still claim it, and
    // a later VariantClear would free it a second time.
    v->vt = VT_EMPTY;
    return S_OK;
  }
  HRESULT hr;
  // A VT_BSTR that gets this far holds a null pointer, which stands for an empty string, so it
  // takes the other branch even when `convert` is set.
  if (convert && v->vt != VT_EMPTY && v->vt != VT_BSTR) {
    const std::u16string text = Variant(*v).ToU16String();
    hr = NewText(text, pVal);
  } else {
    hr = NewText({}, pVal);
  }
  VariantClear(v);
  return hr;
}

// Runs a string getter, turning an allocation failure into E_OUTOFMEMORY.
template <class F>
HRESULT TextGetter(BSTR* pVal, F&& body) noexcept {
  if (!pVal) return S_OK;
  *pVal = nullptr;
  return qx::com::Guarded(std::forward<F>(body));
}

// The sixth "."-separated token of a topic; empty when there are fewer.
std::u16string_view SixthToken(std::u16string_view topic) noexcept {
  // `start` moves past one dot per round. For "a.b.c.d.e.f.g" it ends at 10, the next dot is at
  // 11, and the result is "f". A topic ending in its fifth dot leaves `start` equal to the size,
  // which substr accepts and answers with an empty view.
  std::size_t start = 0;
  for (int separators = 0; separators < 5; ++separators) {
    const std::size_t dot = topic.find(u'.', start);
    if (dot == std::u16string_view::npos) return {};
    start = dot + 1;
  }
  const std::size_t end = topic.find(u'.', start);
  return topic.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
}

// The largest value of the "*_UsedMargin" keys of a record, falling back to
// "PLTSET_UsedMargin"; false when the record has neither.
bool UsedMargin(const CBaseData& record, LONGLONG* value) {
  static constexpr std::u16string_view kTextTag = u"T:";
  static constexpr std::u16string_view kFallbackKey = u"PLTSET_UsedMargin";
  static constexpr std::u16string_view kMarginSuffix = u"_UsedMargin";
  const std::u16string list = record.GetItemList(store::kCatTypedHashNames);
  bool haveFallback = false;
  bool contributed = false;
  LONGLONG fallback = kNoValueI8;
  LONGLONG best = kNoValueI8;
  std::u16string_view rest = list;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(u';');
    std::u16string_view token = rest.substr(0, semicolon);
    rest = semicolon == std::u16string_view::npos ? std::u16string_view() : rest.substr(semicolon + 1);
    if (token.starts_with(kTextTag)) token.remove_prefix(kTextTag.size());
    // The fallback key itself contains "_UsedMargin", so it must be tested first; otherwise it
    // would compete in the maximum instead of standing aside as the fallback.
    if (token == kFallbackKey) {
      haveFallback = true;
      fallback = record.GetI8ByKey(token, kNoValueI8);
    } else if (token.find(kMarginSuffix) != std::u16string_view::npos) {
      best = std::max(best, record.GetI8ByKey(token, kNoValueI8));
      contributed = true;
    }
  }
  // One matching key is enough to put the fallback out of play, even if the fallback is larger:
  // margins 300 and 500 with a fallback of 900 give 500.
  if (contributed) {
    *value = best;
    return true;
  }
  *value = fallback;
  return haveFallback;
}

}  // namespace

CQuoteDataBase::~CQuoteDataBase() { delete m_pRecord.exchange(nullptr, std::memory_order_acq_rel); }

HRESULT CQuoteDataBase::ReadOwnCookie(IUnknown* self, REFIID iid, LONG* pVal) noexcept {
  return m_cookie.Read(self, iid, pVal);
}

HRESULT CQuoteDataBase::Bind(LONG cookie) {
  if (Record()) {
    // Bound already: the first record wins. The binding side writes the same
    // cookie on every update, so that one is answered without a look-up.
    if (m_nBoundCookie.load(std::memory_order_acquire) == cookie) return S_OK;
    // The look-up here only checks that the cookie names a store record; whatever it finds is
    // dropped and the existing binding stays.
    return m_cookie.StoreRecordOf(cookie) ? S_OK : E_INVALIDARG;
  }
  ComPtr<IBaseData> found = m_cookie.StoreRecordOf(cookie);
  if (!found) return E_INVALIDARG;
  auto record = std::make_unique<CBaseData>();
  if (!record->Create(nullptr, found.Get())) return E_FAIL;
  CBaseData* expected = nullptr;
  // Of several threads binding at once, one swaps null for its record. The others still own theirs
  // through `record`, which deletes it on return, and they answer S_OK as well.
  if (m_pRecord.compare_exchange_strong(expected, record.get(), std::memory_order_acq_rel)) {
    record.release();
    // Stored after the pointer, so another thread may briefly see the record without its cookie.
    // It then takes the slower look-up above, which does not change the binding.
    m_nBoundCookie.store(cookie, std::memory_order_release);
  }
  return S_OK;
}

// Commands and values arrive as separate calls. Writing -1 and then 10000 sets the tick size to
// 10000 x 10000 = 100000000, which is 0.01 at ten decimals; writing -2 and then 1 makes the
// reference price the base for changes. Since -1 and -2 are tested first, neither can be passed as
// a value.
HRESULT CQuoteDataBase::WriteCookie(LONG value) noexcept {
  if (value == -1) {
    m_bNextIsTick.store(1, std::memory_order_relaxed);
    return S_OK;
  }
  if (value == -2) {
    m_bNextIsBase.store(1, std::memory_order_relaxed);
    return S_OK;
  }
  HRESULT hr = S_OK;
  // With both flags armed the tick size is taken first and the base flag stays set for the
  // following value: -1, -2, 10000, 1 sets the tick size, then the selector.
  if (m_bNextIsTick.load(std::memory_order_relaxed)) {
    // Widened before multiplying: a tick of 1.0 arrives as 1000000, and the product 10000000000
    // does not fit in 32 bits.
    m_llTickSize.store(static_cast<LONGLONG>(value) * kTickSizeFactor, std::memory_order_relaxed);
  } else if (m_bNextIsBase.load(std::memory_order_relaxed)) {
    m_nChangeBase.store(value, std::memory_order_relaxed);
    m_bNextIsBase.store(0, std::memory_order_relaxed);
  } else {
    // Bind allocates and may throw; an exception leaving this noexcept function would end the
    // process.
    try {
      hr = Bind(value);
    } catch (...) {
      // An allocation failure leaves the object unbound; a later cookie may bind it.
      hr = E_OUTOFMEMORY;
    }
  }
  m_bNextIsTick.store(0, std::memory_order_relaxed);
  return hr;
}

// Without a record `out` stays empty and the result is an empty string. A value that is not text
// also gives an empty string here, whereas ReadStringByKey converts it.
HRESULT CQuoteDataBase::ReadString(LONG index, BSTR* pVal) const noexcept {
  return TextGetter(pVal, [&] {
    VARIANT out;
    VariantInit(&out);
    if (CBaseData* record = Record()) {
      VARIANT arg;
      VariantInit(&arg);
      arg.vt = VT_I4;
      arg.lVal = index;
      record->GetValue(store::kKindString, arg, &out);
    }
    return TakeText(&out, false, pVal);
  });
}

HRESULT CQuoteDataBase::ReadStringByKey(std::u16string_view key, BSTR* pVal) const noexcept {
  return TextGetter(pVal, [&] {
    VARIANT out;
    VariantInit(&out);
    if (CBaseData* record = Record()) {
      const BStr name(key);
      record->GetValue(store::kKindHash, BorrowedText(name.Get() ? name.Get() : KeyEmpty().Get()), &out);
    }
    return TakeText(&out, true, pVal);
  });
}

// Integer division cuts the sub-second digits: 93015250 in format 1 gives 93015, and so does
// 93015250123 in format 2. Without either format the size of the number decides, so 93015 is left
// alone while the two longer values are again cut to 93015.
HRESULT CQuoteDataBase::ReadFilledTime(LONG* pVal) const noexcept {
  if (!pVal) return S_OK;
  const LONGLONG raw = ValueAt(kFieldTradeTime);
  const LONGLONG format = NumberByKey(Record(), KeyTradeTimeFormat().Get(), kNoValueI8);
  LONGLONG time = raw;
  if (format == 1) {
    time = raw / 1000;  // milliseconds
  } else if (format == 2) {
    time = raw / 1000000;  // microseconds
  } else if (raw >= 999999) {
    // Without a format: up to nine digits carry milliseconds, more carry microseconds.
    time = raw <= 999999999 ? raw / 1000 : raw / 1000000;
  }
  *pVal = Low32(time);
  return S_OK;
}

HRESULT CQuoteDataBase::ReadExpiryDate(LONG* pVal) const noexcept {
  if (pVal) *pVal = Low32(NumberByKey(Record(), KeyExpiryDate().Get(), kNoValueI8));
  return S_OK;
}

HRESULT CQuoteDataBase::ReadMonth(BSTR* pVal) const noexcept {
  HRESULT hr = ReadString(kStringFieldMonth, pVal);
  // Without a record the empty text is kept; going on would print a number made from kNoValueI8.
  if (FAILED(hr) || !pVal || SysStringLen(*pVal) != 0 || !Record()) return hr;
  // TextGetter sets *pVal to null before running its body, so the old string has to be freed first
  // or it would leak.
  SysFreeString(*pVal);  // the empty month text: the number stands in for it
  return TextGetter(pVal, [&] { return NewText(qx::FormatW(u"%d", Low32(ValueAt(kFieldMonth))), pVal); });
}

HRESULT CQuoteDataBase::ReadSymbol(BSTR* pVal) const noexcept {
  return TextGetter(pVal, [&] {
    CBaseData* record = Record();
    return record ? NewText(record->GetTopic(), pVal) : NewText({}, pVal);
  });
}

HRESULT CQuoteDataBase::ReadCallPut(BSTR* pVal) const noexcept {
  return TextGetter(pVal, [&] {
    CBaseData* record = Record();
    if (!record) return NewText({}, pVal);
    // Held in a local because SixthToken returns a view into it, which must stay valid until
    // NewText has copied it.
    const std::u16string topic = record->GetTopic();
    return NewText(SixthToken(topic), pVal);
  });
}

// The higher bid wins: 100 against a derived 101 gives 101. A derived bid of kNoValueI8 is not
// compared.
HRESULT CQuoteDataBase::ReadBestBid(LONGLONG* pVal) const noexcept {
  if (!pVal) return S_OK;
  const LONGLONG bid = ValueAt(kFieldBid);
  const LONGLONG derived = ValueAt(kFieldFirstDerivedBid);
  *pVal = derived != kNoValueI8 && bid < derived ? derived : bid;
  return S_OK;
}

HRESULT CQuoteDataBase::ReadBestAsk(LONGLONG* pVal) const noexcept {
  if (!pVal) return S_OK;
  const LONGLONG ask = ValueAt(kFieldAsk);
  const LONGLONG derived = ValueAt(kFieldFirstDerivedAsk);
  *pVal = derived != kNoValueI8 && ask > derived ? derived : ask;
  return S_OK;
}

// Makes the same comparison as ReadBestBid so that the volume matches the winning price. With both
// bids at 100 and volumes 5 and 3 the answer is 8; the sum is unsigned because signed overflow is
// undefined.
HRESULT CQuoteDataBase::ReadBestBidVolume(LONG* pVal) const noexcept {
  if (!pVal) return S_OK;
  const LONGLONG bid = ValueAt(kFieldBid);
  const LONGLONG derived = ValueAt(kFieldFirstDerivedBid);
  if (derived == kNoValueI8 || bid > derived)
    *pVal = Low32(ValueAt(kFieldBidVolume));
  else if (bid == derived)  // both books at one price: their volumes add up (on 32 bits)
    *pVal = static_cast<LONG>(static_cast<std::uint32_t>(Low32(ValueAt(kFieldFirstDerivedBidVolume))) +
                              static_cast<std::uint32_t>(Low32(ValueAt(kFieldBidVolume))));
  else
    *pVal = Low32(ValueAt(kFieldFirstDerivedBidVolume));
  return S_OK;
}

// Mirrors ReadBestBidVolume with the comparison turned round, since the lower ask is the better
// one.
HRESULT CQuoteDataBase::ReadBestAskVolume(LONG* pVal) const noexcept {
  if (!pVal) return S_OK;
  const LONGLONG ask = ValueAt(kFieldAsk);
  const LONGLONG derived = ValueAt(kFieldFirstDerivedAsk);
  if (derived == kNoValueI8 || ask < derived)
    *pVal = Low32(ValueAt(kFieldAskVolume));
  else if (ask == derived)
    *pVal = static_cast<LONG>(static_cast<std::uint32_t>(Low32(ValueAt(kFieldFirstDerivedAskVolume))) +
                              static_cast<std::uint32_t>(Low32(ValueAt(kFieldAskVolume))));
  else
    *pVal = Low32(ValueAt(kFieldFirstDerivedAskVolume));
  return S_OK;
}

// "UsedMargin" is computed from several keys of the record by UsedMargin(); other names are looked
// up directly. If no margin key exists the answer is an empty string, not "0".
HRESULT CQuoteDataBase::ReadStringItem(BSTR key, BSTR* pVal) const noexcept {
  static constexpr std::u16string_view kUsedMargin = u"UsedMargin";
  const std::u16string_view name = BstrView(key);
  if (name != kUsedMargin) {
    return TextGetter(pVal, [&] {
      VARIANT out;
      VariantInit(&out);
      if (CBaseData* record = Record())
        record->GetValue(store::kKindHash, BorrowedText(key ? key : KeyEmpty().Get()), &out);
      return TakeText(&out, true, pVal);
    });
  }
  return TextGetter(pVal, [&] {
    CBaseData* record = Record();
    LONGLONG margin = 0;
    if (!record || !UsedMargin(*record, &margin)) return NewText({}, pVal);
    return NewText(qx::FormatW(u"%I64d", margin), pVal);
  });
}

HRESULT CQuoteDataBase::ReadValueFromIndex(LONG index, LONGLONG* pVal) const noexcept {
  if (!pVal) return S_OK;
  switch (index) {
    case kIndexMidPrice: {
      const LONGLONG last = ValueAt(kFieldLast);
      // The reference price is passed on only when there is no last price.
      const LONGLONG reference = last == kNoValueI8 ? ValueAt(kFieldReferencePrice) : kNoValueI8;
      *pVal = MidPriceOnTickGrid(last, reference, ValueAt(kFieldBid), ValueAt(kFieldAsk),
                                 m_llTickSize.load(std::memory_order_relaxed));
      return S_OK;
    }
    case kIndexChange:
    case kIndexChangeRatio: {
      const LONGLONG last = ValueAt(kFieldLast);
      // Stays -1 for a selector outside 0 to 2, and the check below then answers kNoValueI8 before
      // the field number is used.
      LONG baseField = -1;
      switch (m_nChangeBase.load(std::memory_order_relaxed)) {
        case 0:
          baseField = kFieldYClosedPrice;
          break;
        case 1:
          baseField = kFieldReferencePrice;
          break;
        case 2:
          baseField = kFieldOpeningPrice;
          break;
        default:
          break;
      }
      if (last == kNoValueI8 || baseField < 0) {
        *pVal = kNoValueI8;
        return S_OK;
      }
      const LONGLONG base = ValueAt(baseField);
      *pVal = index == kIndexChange ? PriceChange(last, base) : PriceChangeRatio(last, base);
      return S_OK;
    }
    default:
      *pVal = ValueAt(index);
      return S_OK;
  }
}

}  // namespace qx::data
