// SubscriptionEngine: SubQuote and UnsubQuote of the QuoteAPI object. It
// validates a request against the connection, the user's rights and the
// limits, builds the symbol identifier and the topic, keeps the subscription
// table state and queues the sub-command that the sub-command thread runs
// (subscribe/sub_commands.h). The calls return quickly; data arrives later as
// events.
//
// Owned by the QuoteAPI object; SubQuote and UnsubQuote may be called on any
// thread, at the same time: the table test and update, the counters and the
// append happen together under the queue lock, and no lock is held while the
// client's parameters object or the host is called. The
// engine reads the host's permissions through SubscriptionRights, reports
// through ClientEvents and logs through the host link.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "com/types.h"
#include "platform/lock.h"
#include "subscribe/client_events.h"
#include "subscribe/hot_month.h"
#include "subscribe/sub_commands.h"
#include "subscribe/symbols.h"

namespace qx::subscribe {

// What the engine reads of the host's permissions, statuses and limits. Any
// thread; answers reflect the host's records at the moment of the call.
class SubscriptionRights {
 public:
  virtual ~SubscriptionRights() = default;
  // Whether the whitelist of a restricted application allows a symbol with
  // these keys (true when the application is not restricted or the list is
  // empty).
  virtual bool WhitelistAllows(const KeyPair& keys) const = 0;
  // Whether the exchange permission record holds one of the keys.
  virtual bool ExchangePermits(const KeyPair& keys) const = 0;
  virtual bool IsBackAdjustmentEnabled() const = 0;
  virtual bool IsUDHotMonthEnabled() const = 0;
  // The maximum of live real-time subscriptions (1 or less: no limit).
  virtual LONG MaxRtSubCount() const = 0;
  // Whether the data core ("NEXUM" status) is available.
  virtual bool DataCoreAvailable() const = 0;
  // Whether the symbol's product is an option underlying.
  virtual bool IsUnderlying(std::u16string_view symbol) const = 0;
};

// Result codes of SubQuote / UnsubQuote.
enum SubscribeResult : LONG {
  kAccepted = 1,
  kNothingDone = 0,
  kRealTimeLimit = -1,
  kNotPermitted = -10,
  kDataCoreUnavailable = -20,
};

class SubscriptionEngine {
 public:
  SubscriptionEngine(SubscriptionRights& rights, ClientEvents& events, SubscriptionWorkers& workers);

  // Both always succeed; the outcome is written to *result when it is not
  // null. `parameters` is any object implementing pDataParameters.
  void SubQuote(LONG dataType, IDispatch* parameters, LONG* result);
  void UnsubQuote(LONG dataType, IDispatch* parameters, LONG* result);

  // The hot month engine (null: off, requests go on normally). Set before
  // clients call in.
  void SetHotMonthEngine(HotMonthEngine* engine) { hotMonth_.store(engine); }

 private:
  LONG DoSubQuote(LONG dataType, IDispatch* parameters);
  LONG DoUnsubQuote(LONG dataType, IDispatch* parameters);
  // Reads "StockSymbols" of "[TRADE]" once per object ("X" when empty).
  std::u16string LoadStockLimitList();
  // Whether the exchange permission record allows the symbol for dataType.
  bool Permitted(std::u16string_view symbol, LONG dataType);
  void Message(LONG code, std::u16string_view text) { events_.PostCommandMsg(kMsgTypeRequest, code, text); }
  void Log(std::u16string_view text) { workers_.Link().Log(text); }

  SubscriptionRights& rights_;
  ClientEvents& events_;
  SubscriptionWorkers& workers_;
  std::atomic<HotMonthEngine*> hotMonth_{nullptr};

  qx::Mutex stockLimitLock_;
  std::u16string stockLimitList_ QX_GUARDED_BY(stockLimitLock_);
};

}  // namespace qx::subscribe
