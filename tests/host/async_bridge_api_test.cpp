// CAsyncBridgeAPI without a bridge instance, and finding the bridge module
// beside this program's module (missing, or present without a class object).
#include "host/async_bridge_api.h"

#include <gtest/gtest.h>

#include <string>

#include "host_test_util.h"
#include "platform/module.h"

namespace {

// Overrides nothing, which compiles only because the base class leaves no handler pure virtual;
// the test needs just its address.
class NullReceiver : public CAsyncEventReceiver {};

TEST(AsyncBridgeAPI, WithoutInstanceOperationsDoNothing) {
  CAsyncBridgeAPI bridge;
  EXPECT_FALSE(bridge.HasBridge());
  EXPECT_EQ(bridge.RegisterTopic(u"QUOTEAPI", 1), 0);
  EXPECT_EQ(bridge.SubscribeTopic(u"QUOTE.STATUS"), 0);
  EXPECT_EQ(bridge.GetTopicRecord(u"STORAGE"), 0);
  // These three calls give no result to check, so the test only requires that they return normally
  // without an instance.
  bridge.UnsubscribeTopic(u"QUOTE.STATUS");
  bridge.WriteLog(u"dropped");
  bridge.Disconnect();
  Variant param(std::int32_t{5});
  EXPECT_TRUE(bridge.PublishTopic(u"API_X", 1, 0, u"", &param).IsEmpty());
  EXPECT_TRUE(bridge.SendCommand(107, 0, u"X", nullptr).IsEmpty());
  // An empty result alone does not prove a connection: the end-to-end test gets the same from an
  // accepted Connect, so tell them apart with HasBridge.
  EXPECT_TRUE(bridge.Connect(u"127.0.0.1", u"QX", u"key", 0).IsEmpty());
  EXPECT_TRUE(bridge.Query(105, 1, u"PERMISSIONS.OptionDataServer", &param).IsEmpty());
  bridge.DetachReceiver();
  EXPECT_EQ(bridge.Receiver(), nullptr);
}

TEST(AsyncBridgeAPI, MissingModuleFailsCreateAndRestoresDirectories) {
  hosttest::TempDir dir;  // no bridge module, no class registered
  // Declared after dir and so destroyed before it, while the folder object still exists.
  hosttest::OwnFolderScope scope(dir.Path());
  NullReceiver receiver;
  CAsyncBridgeAPI bridge;
  // Read after the scope is in place and just before Create, so the later comparison covers only
  // what Create changes.
  const std::u16string current = platform::GetCurrentDirectory();
  const std::u16string dll = platform::GetDllDirectory();
  EXPECT_EQ(bridge.Create(&receiver), 0);
  EXPECT_FALSE(bridge.HasBridge());
  EXPECT_EQ(bridge.Receiver(), &receiver);  // stored first, even on failure
  EXPECT_EQ(platform::GetCurrentDirectory(), current);
  EXPECT_EQ(platform::GetDllDirectory(), dll);
}

TEST(AsyncBridgeAPI, ModuleWithoutClassObjectWritesTheMessageLine) {
  hosttest::TempDir dir;
  // The file name is appended directly, so Path() has to end with a separator.
  hosttest::CopyFile(hosttest::NoClassObjectModule(), dir.Path() + "QXAsyncBridgeAPI64.so");
  hosttest::OwnFolderScope scope(dir.Path());
  CAsyncBridgeAPI bridge;
  ::testing::internal::CaptureStderr();
  // Called directly so that the capture holds this attempt's output alone; Create below runs after
  // the capture has ended.
  const LONG loaded = bridge.LoadFromModule(u"Vanto.AsyncBridgeAPI.1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded, 0);
  EXPECT_NE(err.find("CreateDispatchX error:127.\n"), std::string::npos) << err;
  EXPECT_EQ(bridge.Create(nullptr), 0);
}

}  // namespace
