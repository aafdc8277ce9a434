// SubscriptionRights that allow everything: no whitelist, every exchange
// permitted, back adjustment on, no real-time limit, the data core up.
#pragma once

#include "subscribe/subscriptions.h"

namespace subscribetest {

class AllowAll : public qx::subscribe::SubscriptionRights {
 public:
  bool WhitelistAllows(const qx::subscribe::KeyPair&) const override { return true; }
  bool ExchangePermits(const qx::subscribe::KeyPair&) const override { return true; }
  bool IsBackAdjustmentEnabled() const override { return true; }
  bool IsUDHotMonthEnabled() const override { return false; }
  LONG MaxRtSubCount() const override { return 0; }
  bool DataCoreAvailable() const override { return true; }
  bool IsUnderlying(std::u16string_view) const override { return false; }
};

}  // namespace subscribetest
