// HotMonthEngine: the user-defined hot month engine as the subscription
// engine and delivery reach it. It sits between SubQuote/UnsubQuote and the
// sub-command queue and between store notifications and delivery. Not built
// yet: with no engine attached, requests and records go on normally.
#pragma once

#include <string_view>

#include "com/types.h"

class CBaseData;

namespace qx::subscribe {

class HotMonthEngine {
 public:
  virtual ~HotMonthEngine() = default;
  // Each answers 0 when the engine takes the request over, anything else to
  // let it go on normally. Called under the queue lock (the engine may
  // subscribe in turn).
  virtual LONG SubQuote(LONG dataType, std::u16string_view symbol, std::u16string_view topic, IDispatch* parameters,
                        bool udHotMonth) = 0;
  virtual LONG UnsubQuote(LONG dataType, std::u16string_view symbol, std::u16string_view topic, bool udHotMonth) = 0;
  // A store record of a subscription changed; true when the engine took it
  // over (nothing is delivered then). Store threads.
  virtual bool OfferRecord(CBaseData* record, LONG dataType, LONG symbolType) = 0;
};

}  // namespace qx::subscribe
