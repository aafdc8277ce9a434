// SubQuote and UnsubQuote driven directly: the engine over the real workers
// (threads not started), a real bridge to the simulated host, a data
// parameters object, and rights that allow everything.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "allow_all_rights.h"
#include "com/object.h"
#include "common/utf.h"
#include "data/data_parameters.h"
#include "host/async_bridge_api.h"
#include "host/module_paths.h"
#include "recording_events.h"
#include "sim/host/host_control.h"
#include "subscribe/subscriptions.h"

namespace {

using qx::subscribe::SubscriptionEngine;
using qx::subscribe::SubscriptionWorkers;

using subscribetest::AllowAll;

class NullBridgeReceiver : public CAsyncEventReceiver {
 public:
  Variant OnSystemCommand(LONG, LONG, const std::u16string&, VARIANT*) override { return Variant(); }
  bool OnSetTopic(const std::u16string&, LONG, LONG, const std::u16string&, VARIANT*) override { return false; }
};

ComPtr<pDataParameters> Parameters(std::u16string_view symbol, LONG securityType = 9,
                                   std::u16string_view extParam = {}) {
  ComPtr<pDataParameters> p;
  EXPECT_EQ(qx::com::MakeObject<qx::data::CDataParameters>(&p, static_cast<qx::data::CDataParameters**>(nullptr)),
            S_OK);
  p->put_SecurityType(securityType);
  BStr s(symbol);
  p->put_Symbol(s);
  BStr e(extParam);
  p->put_ExtParam(e);
  return p;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::host::SetOwnModuleFolder(qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/"));
    sim::host::Control().Reset();
    auto bridge = std::make_shared<CAsyncBridgeAPI>();
    ASSERT_EQ(bridge->Create(&bridgeReceiver), 1);
    link->Slot().Set(bridge);
    link->SetState(qx::host::kStateConnected);
  }
  void TearDown() override { qx::host::DestroyBridge(link->Slot().Take(), 1000); }
  LONG Sub(LONG dataType, const ComPtr<pDataParameters>& p) {
    LONG r = -100;
    engine.SubQuote(dataType, p.Get(), &r);
    return r;
  }
  LONG Unsub(LONG dataType, const ComPtr<pDataParameters>& p) {
    LONG r = -100;
    engine.UnsubQuote(dataType, p.Get(), &r);
    return r;
  }

  NullBridgeReceiver bridgeReceiver;
  AllowAll rights;
  subscribetest::RecordingEvents events;
  std::shared_ptr<qx::host::HostLink> link = std::make_shared<qx::host::HostLink>();
  SubscriptionWorkers workers{link, qx::subscribe::WorkerSettings{}};
  SubscriptionEngine engine{rights, events, workers};
};

// Once Disconnect has begun (its flag set, the state still 2) both calls are
// refused as not connected and nothing reaches the table or the queue.
TEST_F(EngineTest, RefusedOnceDisconnectingHasBegun) {
  auto stock = Parameters(u"QX.S.TWSE.2330");
  ASSERT_EQ(Sub(1, stock), 1);
  workers.Queue().Lock().Clear();
  link->SetDisconnecting(true);
  EXPECT_EQ(Sub(1, Parameters(u"QX.S.TWSE.2317")), 0);
  EXPECT_EQ(Unsub(1, stock), 0);
  ASSERT_GE(events.messages.size(), 2u);
  EXPECT_EQ(events.messages.back(), u"Please call UnsubQuote after connected");
  EXPECT_EQ(events.messages[events.messages.size() - 2], u"Please call SubQuote after connected");
  {
    qx::subscribe::SubCommandQueue::Locked q = workers.Queue().Lock();
    EXPECT_FALSE(q.Contains(u"QX.S.TWSE.2317"));
    EXPECT_EQ(*q.Find(u"QX.S.TWSE.2330"), 1);
    EXPECT_TRUE(q.Commands().empty());
  }
  link->SetDisconnecting(false);  // the next Connect
  EXPECT_EQ(Sub(1, Parameters(u"QX.S.TWSE.2317")), 1);
}

// An empty identifier still builds its topic: a series topic is answered as
// not subscribed, a topic that is the identifier itself as bad parameters.
TEST_F(EngineTest, UnsubscribeWithAnEmptyIdentifier) {
  struct Case {
    LONG dataType;
    const char16_t* message;
  } cases[] = {
      {2, u"Symbol KS.0.0.0.0. not subscribed."},
      {1, u"Bad Parameters in UnsubQuote"},
  };
  for (const Case& c : cases) {
    events.messages.clear();
    EXPECT_EQ(Unsub(c.dataType, Parameters(u"", 0)), 0) << c.dataType;
    EXPECT_EQ(events.messages, std::vector<std::u16string>{c.message}) << c.dataType;
  }
}

// The extra parameters a subscription was accepted with are kept for its
// re-subscription.
TEST_F(EngineTest, KeepsTheExtraParametersOfASubscription) {
  ASSERT_EQ(Sub(7, Parameters(u"UD.MY.QUOTE", 9, u"LEG=2")), 1);
  qx::subscribe::SubCommandQueue::Locked q = workers.Queue().Lock();
  EXPECT_EQ(q.Params(u"UD.MY.QUOTE"), u"LEG=2");
}

}  // namespace
