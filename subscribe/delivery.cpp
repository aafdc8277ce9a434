/*
 * Takes one changed record through a chain of early exits, each of which ends the update without
 * an event. The topic gives the family and types, the cookie gives the data object, and the hot
 * month engine may then claim the record. Quotes, Greeks and user-defined topics are settled next,
 * without a look at the store status. The remaining families need a full record, and several also
 * need the object's own publish flag, which is read only after the object is bound to the record.
 */
#include "subscribe/delivery.h"

#include "com/comptr.h"
#include "com/dispatch_driver.h"
#include "common/string_util.h"
#include "contracts/store.h"
#include "host/base_data.h"
#include "include/qxquote/general_data.h"
#include "include/qxquote/price_by_volume.h"
#include "include/qxquote/quote_data.h"
#include "include/qxquote/technical_analysis.h"
#include "include/qxquote/time_and_sales.h"
#include "subscribe/topics.h"

namespace qx::subscribe {
namespace {

// Binds the object to a record: general data through its put_DataCookie
// method, every other data object through the DataCookie property.
void Bind(IDispatch* d, LONG cookie, bool general) {
  if (general)
    qx::com::InvokeDispatch(d, IqdGeneralData::Dispid::put_DataCookie, DISPATCH_METHOD, nullptr, cookie);
  else
    qx::com::InvokeDispatch(d, qdStock::Dispid::DataCookie, DISPATCH_PROPERTYPUT, nullptr, cookie);
}

void SetMode(IDispatch* d, LONG mode) {
  qx::com::InvokeDispatch(d, IqdGeneralData::Dispid::SetMode, DISPATCH_METHOD, nullptr, mode);
}

// A failed call reads as 0, the same as not published, so the callers drop the update.
LONG PropertyFlag(IDispatch* d, DISPID id) {
  Variant v;
  if (FAILED(qx::com::InvokeDispatch(d, id, DISPATCH_PROPERTYGET, &v))) return 0;
  return v.ToInt32(0);
}

LONG TicksPublished(IDispatch* d) {
  LONG published = 0;
  if (FAILED(qx::com::InvokeDispatch(d, qdTimeAndSales::Dispid::IsPublish, DISPATCH_METHOD, nullptr, &published)))
    return 0;
  return published;
}

bool IsBarType(LONG dt) { return dt == 4 || dt == 5 || dt == 8 || dt == 14; }
bool IsTickType(LONG dt) {
  return dt == 2 || dt == 12 || dt == 22 || dt == 32 || dt == 700 || dt == 710 || dt == 720 || dt == 730;
}

}  // namespace

void SubscriptionDelivery::Deliver(CBaseData* record, const std::u16string& modifiedFields) {
  if (!record) return;
  const std::u16string topic = record->GetTopic();
  const TopicKind kind = DecodeTopic(topic);
  const LONG st = kind.symbol_type;
  const LONG dt = kind.data_type;
  const bool chain = kind.family == TopicFamily::kAtTheMoney || kind.family == TopicFamily::kOutOfTheMoney;

  // A filed record carries its data object; only option-chain topics (their
  // parameters) and records outside the table ask the table.
  std::u16string chainParams;
  // An option-chain topic leaves the cookie at 0 on purpose: that forces the Lookup, which reads
  // cookie and parameters under one hold of the table's lock.
  DWORD cookie = chain ? 0 : record->BoundDataObject();
  if (cookie == 0) cookie = workers_.Objects().Lookup(topic, chain ? &chainParams : nullptr);
  // Seen as a LONG, a cookie from 0x80000000 up is negative and is handled like a missing one.
  if (static_cast<LONG>(cookie) < 1 || st == 0 || dt < 1) {
    workers_.ReSubscribe(st, dt, topic);
    return;
  }
  // The bound object's interface is resolved from the table once per binding.
  ComPtr<IDispatch> data = record->BoundInterface(cookie);
  if (!data) {
    data.Attach(GetDispatchFromCookieX(st, dt, cookie, [this](const std::u16string& t) { workers_.Link().Log(t); }));
    if (!data) {
      workers_.ReSubscribe(st, dt, topic);
      return;
    }
    record->KeepBoundInterface(cookie, data);
  }

  const auto family = kind.family;
  // The pointer is loaded once, so the null test and the call see the same engine even if
  // SetHotMonthEngine runs in between.
  if (family == TopicFamily::kQuote || family == TopicFamily::kOptionChain || family == TopicFamily::kSeries)
    if (HotMonthEngine* engine = hotMonth_.load(); engine && engine->OfferRecord(record, dt, st)) return;

  // Two cookies are in play: own names the record and is what the data object is bound to, while
  // cookie names the data object and is what a posted event carries.
  const LONG own = static_cast<LONG>(record->GetOwnCookie());
  IDispatch* d = data.Get();
  switch (family) {
    case TopicFamily::kQuote:
    case TopicFamily::kGreeks:
    case TopicFamily::kUserDefined: {
      // A missing MCODE reads as 0, so quotes and Greeks are dropped until it is positive;
      // user-defined topics skip the test.
      if (family != TopicFamily::kUserDefined && record->GetI4ByKey(u"MCODE", 0) <= 0) return;
      Bind(d, own, st == 8);
      // Level 0 posts, level 1 fires on this thread; any other level delivers no quote.
      const LONG level = level_.SubscriptionLevel();
      if (level == 1)
        events_.FireOnQuoteDataSyn(st, dt, d, modifiedFields);
      else if (level == 0)
        events_.PostQuoteData(st, dt, cookie, topic);
      return;
    }
    default:
      break;
  }

  if (family == TopicFamily::kOther) return;
  if (record->GetI4ByKey(qx::contracts::store::kStatusKey, -1) < qx::contracts::store::kStatusFull) return;
  switch (family) {
    case TopicFamily::kOptionChain:
    case TopicFamily::kGreeksSeries:
      Bind(d, own, false);
      if (PropertyFlag(d, qdTechanicalAnalysis::Dispid::IsPublish) == 0) return;
      break;
    case TopicFamily::kSeries:
      Bind(d, own, false);
      // The data type picks how the flag is asked: 5 reads a property, 22 calls a method with an
      // out argument, 3 reads the price-by-volume property. A type in none of these groups, such
      // as 6, is bound but never posted.
      if (IsBarType(dt)) {
        if (PropertyFlag(d, qdTechanicalAnalysis::Dispid::IsPublish) == 0) return;
      } else if (IsTickType(dt)) {
        if (TicksPublished(d) == 0) return;
      } else if (dt == 3) {
        if (PropertyFlag(d, qdPriceByVolume::Dispid::IsPublish) == 0) return;
      } else {
        return;
      }
      break;
    case TopicFamily::kGreeksTicks:
      Bind(d, own, false);
      if (TicksPublished(d) == 0) return;
      break;
    case TopicFamily::kAtTheMoney:
    case TopicFamily::kOutOfTheMoney:
      SetMode(d, family == TopicFamily::kAtTheMoney ? 2 : 3);
      Bind(d, own, true);
      if (!chainParams.empty()) {
        for (const std::u16string& item : SplitString(chainParams, u";")) {
          if (item.find(u"ExtendGreeks=") == std::u16string::npos) continue;
          // The key with its equals sign is 13 units long, so "ExtendGreeks=3" leaves "3" to parse
          // and a bare key leaves empty text.
          const LONG value = static_cast<LONG>(
              ParseInt64(item.size() > 13 ? std::u16string_view(item).substr(13) : std::u16string_view()));
          LONGLONG out = 0;
          // The answer in out is not read; the call is made to hand value to the object before the
          // event is posted.
          qx::com::InvokeDispatch(d, IqdGeneralData::Dispid::GetItemValue, DISPATCH_METHOD, nullptr, LONG{-2}, value,
                                  &out);
        }
      }
      break;
    case TopicFamily::kDogs:
    case TopicFamily::kSkew:
    case TopicFamily::kSmile:
      SetMode(d, family == TopicFamily::kDogs ? 4 : family == TopicFamily::kSkew ? 5 : 6);
      Bind(d, own, true);
      break;
    default:
      return;
  }
  events_.PostQuoteData(st, dt, cookie, topic);
}

}  // namespace qx::subscribe
