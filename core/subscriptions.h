// SubscriptionEngine: SubQuote and UnsubQuote of the QuoteAPI object. It
// validates a request against the connection, the user's rights and the
// limits, builds the symbol identifier and the topic, keeps the subscription
// table state and queues the sub-command that the sub-command thread runs
// (core/workers.h). The calls return quickly; data arrives later as events.
//
// Owned by the QuoteAPI object; SubQuote and UnsubQuote may be called on any
// thread (each runs under the subscription lock). The engine reads the
// host's permissions through the host message handler and reports through
// the context (command messages, log lines).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "com/types.h"
#include "core/host_message_context.h"
#include "core/host_messages.h"
#include "core/workers.h"

namespace qx::core {

// The user-defined hot month engine's view of a request. Each answers 0 when
// the engine takes the request over, anything else to let it go on normally.
class HotMonthRequests {
 public:
  virtual ~HotMonthRequests() = default;
  virtual LONG SubQuote(LONG dataType, std::u16string_view symbol, std::u16string_view topic, IDispatch* parameters,
                        bool udHotMonth) = 0;
  virtual LONG UnsubQuote(LONG dataType, std::u16string_view symbol, std::u16string_view topic, bool udHotMonth) = 0;
};

class SubscriptionEngine {
 public:
  // Result codes of SubQuote / UnsubQuote.
  static constexpr LONG kAccepted = 1;
  static constexpr LONG kNothingDone = 0;
  static constexpr LONG kRealTimeLimit = -1;
  static constexpr LONG kNotPermitted = -10;
  static constexpr LONG kDataCoreUnavailable = -20;

  SubscriptionEngine(CHostMessageContext& context, CHostMessageHandler& handler, Workers& workers);

  // Both always succeed; the outcome is written to *result when it is not
  // null. `parameters` is any object implementing pDataParameters.
  void SubQuote(LONG dataType, IDispatch* parameters, LONG* result);
  void UnsubQuote(LONG dataType, IDispatch* parameters, LONG* result);

  // The hot month engine (null: off, requests go on normally). Set before
  // clients call in.
  void SetHotMonthRequests(HotMonthRequests* engine) { hotMonth_.store(engine); }

 private:
  LONG DoSubQuote(LONG dataType, IDispatch* parameters);
  LONG DoUnsubQuote(LONG dataType, IDispatch* parameters);
  // Reads "StockSymbols" of "[TRADE]" once per object ("X" when empty).
  const std::u16string& LoadStockLimitList();
  // Whether the exchange permission record allows the symbol for dataType.
  bool Permitted(std::u16string_view symbol, LONG dataType);
  bool WhitelistAllows(std::u16string_view symbol);
  void Message(LONG code, std::u16string_view text) { context_.PostCommandMsg(1, code, text); }

  CHostMessageContext& context_;
  CHostMessageHandler& handler_;
  Workers& workers_;
  std::atomic<HotMonthRequests*> hotMonth_{nullptr};

  std::recursive_mutex subscriptionLock_;  // held for the whole of each call
  std::u16string stockLimitList_;          // under subscriptionLock_
};

}  // namespace qx::core
