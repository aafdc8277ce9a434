// SubscriptionDelivery: the last step from a store change to the client. For
// an update of a subscription record it decodes the topic, finds the data
// object filed for it, decides whether the record holds data worth
// delivering, binds the object to the record and delivers it: OnQuoteData
// through the event thread, or OnQuoteDataSyn on the calling thread for
// quotes at subscription level 1. A topic whose object is gone is
// re-subscribed instead.
//
// Owned by the QuoteAPI object; Deliver runs on the store's callback threads,
// several at once. A filed record carries the cookie of the data object filed
// for its topic (bound by the data-object table), so an update takes no
// table lock; option-chain topics (for their parameters) and records outside
// the table are looked up in the table, whose lock is released before the
// data object is touched.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "com/types.h"
#include "subscribe/client_events.h"
#include "subscribe/hot_month.h"
#include "subscribe/sub_commands.h"

class CBaseData;

namespace qx::subscribe {

// The subscription level (0: quotes as OnQuoteData, 1: as OnQuoteDataSyn).
class SubscriptionLevelSource {
 public:
  virtual ~SubscriptionLevelSource() = default;
  virtual LONG SubscriptionLevel() const = 0;
};

class SubscriptionDelivery {
 public:
  SubscriptionDelivery(SubscriptionWorkers& workers, ClientEvents& events, const SubscriptionLevelSource& level)
      : workers_(workers), events_(events), level_(level) {}

  // One update of `record` with its list of modified fields.
  void Deliver(CBaseData* record, const std::u16string& modifiedFields);

  // The hot month engine (null: off). Set before records arrive.
  void SetHotMonthEngine(HotMonthEngine* engine) { hotMonth_.store(engine); }

 private:
  SubscriptionWorkers& workers_;
  ClientEvents& events_;
  const SubscriptionLevelSource& level_;
  std::atomic<HotMonthEngine*> hotMonth_{nullptr};
};

}  // namespace qx::subscribe
