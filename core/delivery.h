// SubscriptionDelivery: the last step from a store change to the client. For
// an update of a subscription record it decodes the topic, finds the data
// object filed for it, decides whether the record holds data worth
// delivering, binds the object to the record and delivers it: OnQuoteData
// through the event thread, or OnQuoteDataSyn on the calling thread for
// quotes at subscription level 1. A topic whose object is gone is
// re-subscribed instead.
//
// Owned by the QuoteAPI object; Deliver runs on the store's callback threads,
// several at once. The filed maps are read under the data-object lock, which
// is released before the data object is touched.
#pragma once

#include <string>
#include <string_view>

#include "com/types.h"
#include "core/workers.h"

class CBaseData;

namespace qx::core {

// What delivery needs of the QuoteAPI object. Any thread.
class DeliveryHost {
 public:
  virtual ~DeliveryHost() = default;
  virtual LONG DeliverySubscriptionLevel() = 0;
  // The user-defined hot month engine, when switched on, may take a record
  // over (answers true: nothing is delivered here).
  virtual bool OfferToHotMonth(CBaseData* record, LONG dataType, LONG symbolType) { return false; }
  virtual void DeliveryReSubscribe(LONG symbolType, LONG dataType, std::u16string_view topic) = 0;
  // OnQuoteData through the event thread; cookie: the data object's own.
  virtual void DeliveryPostQuoteData(LONG symbolType, LONG dataType, DWORD cookie, std::u16string_view topic) = 0;
  // OnQuoteDataSyn on the calling thread.
  virtual void DeliveryFireQuoteDataSyn(LONG symbolType, LONG dataType, IDispatch* data,
                                        std::u16string_view modifiedFields) = 0;
  virtual void DeliveryLog(std::u16string_view text) = 0;
};

class SubscriptionDelivery {
 public:
  SubscriptionDelivery(WorkerCore& core, DeliveryHost& host) : core_(core), host_(host) {}

  // One update of `record` with its list of modified fields.
  void Deliver(CBaseData* record, const std::u16string& modifiedFields);

 private:
  WorkerCore& core_;
  DeliveryHost& host_;
};

}  // namespace qx::core
