// CAsyncBridgeAPI end to end against the bridge component loaded from the
// installation layout, with the simulated host behind it: operations, the
// diagnostic log line, events forwarded to the receiver and their answers,
// and events after DetachReceiver.
#ifdef QX_HAVE_SIM_BRIDGE

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "host/async_bridge_api.h"
#include "host/base_data.h"
#include "host/diagnostics/diagnostics.h"
#include "host_test_util.h"
#include "sim/host/host_control.h"

namespace {

constexpr std::uint32_t kWaitMs = 10000;

class RecordingReceiver : public CAsyncEventReceiver {
 public:
  Variant OnSystemCommand(LONG type, LONG code, const std::u16string& text, VARIANT*) override {
    std::lock_guard lock(mu);
    commands.push_back(text);
    return Variant(static_cast<std::int32_t>(type * 100 + code));
  }
  bool OnSetTopic(const std::u16string& topic, LONG, LONG lParam, const std::u16string&, VARIANT*) override {
    std::lock_guard lock(mu);
    topics.push_back(topic);
    return lParam == 1;
  }
  std::mutex mu;
  std::vector<std::u16string> commands;
  std::vector<std::u16string> topics;
};

TEST(AsyncBridgeAPIEndToEnd, OperationsEventsAndDetach) {
  sim::host::HostControl& host = sim::host::Control();
  host.Reset();
  RecordingReceiver receiver;
  CAsyncBridgeAPI bridge;
  ASSERT_EQ(bridge.Create(&receiver), 1);
  ASSERT_TRUE(bridge.HasBridge());
  const std::size_t sessions = host.Sessions().size();
  RecordingReceiver second;
  EXPECT_EQ(bridge.Create(&second), 1);  // keeps the instance, replaces the receiver
  EXPECT_EQ(host.Sessions().size(), sessions);
  EXPECT_EQ(bridge.Receiver(), &second);
  EXPECT_EQ(bridge.Create(&receiver), 1);

  const DWORD cookie = host.DefineRecord(u"HOSTLINK.TEST", sim::host::RecordDef{});
  ASSERT_NE(cookie, 0u);
  const LONG got = bridge.GetTopicRecord(u"HOSTLINK.TEST");
  ASSERT_NE(got, 0);
  std::unique_ptr<CBaseData> record = CBaseData::FromCookie(static_cast<DWORD>(got), nullptr);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->GetTopic(), u"HOSTLINK.TEST");
  EXPECT_EQ(bridge.GetTopicRecord(u"NO.SUCH.TOPIC"), 0);

  WriteDebugLog(&bridge, u"hello");
  const std::vector<std::u16string> log = host.LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(), u"QuoteAPI64--hello"), log.end());

  EXPECT_TRUE(bridge.Connect(u"127.0.0.1", u"QX", u"key", 0).IsEmpty());  // accepted
  ASSERT_FALSE(host.ConnectedSessions().empty());
  const std::uint32_t session = host.ConnectedSessions().back();
  auto tickets = host.SendSystemCommand(1, 9, u"cmd", Variant(), session);
  ASSERT_EQ(tickets.size(), 1u);
  std::optional<Variant> answer = tickets[0]->Wait(kWaitMs);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ToInt32(-1), 109);
  tickets = host.SendSetTopic(u"API_X", 1, 1, u"s", Variant(), session);
  answer = tickets.at(0)->Wait(kWaitMs);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->vt, VT_BOOL);
  EXPECT_EQ(answer->boolVal, VARIANT_TRUE);
  {
    std::lock_guard lock(receiver.mu);
    // The host's own login commands may have arrived as well.
    EXPECT_NE(std::find(receiver.commands.begin(), receiver.commands.end(), u"cmd"), receiver.commands.end());
    EXPECT_EQ(receiver.topics, (std::vector<std::u16string>{u"API_X"}));
  }

  // Detached: events reach nobody and answer empty / false.
  bridge.DetachReceiver();
  EXPECT_EQ(bridge.Receiver(), nullptr);
  std::size_t commandsBefore;
  {
    std::lock_guard lock(receiver.mu);
    commandsBefore = receiver.commands.size();
  }
  // The session stays connected, so each event is raised on the bridge's
  // sinks (now none) and its ticket completes as delivered with their answer.
  tickets = host.SendSystemCommand(1, 9, u"late", Variant(), session);
  ASSERT_EQ(tickets.size(), 1u);
  answer = tickets[0]->Wait(kWaitMs);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(tickets[0]->Delivered());
  EXPECT_TRUE(answer->IsEmpty());
  tickets = host.SendSetTopic(u"API_X", 1, 1, u"s", Variant(), session);
  ASSERT_EQ(tickets.size(), 1u);
  answer = tickets[0]->Wait(kWaitMs);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(tickets[0]->Delivered());
  EXPECT_TRUE(answer->IsEmpty());
  {
    std::lock_guard lock(receiver.mu);
    EXPECT_EQ(receiver.commands.size(), commandsBefore);
    EXPECT_EQ(receiver.topics.size(), 1u);
  }
  bridge.Disconnect();
  record.reset();
}

}  // namespace

#endif  // QX_HAVE_SIM_BRIDGE
