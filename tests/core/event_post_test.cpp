// Posting without an event thread: the event is dropped after one attempt
// instead of holding the producer through the retry pauses.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/event_dispatcher.h"

namespace {

class CountingHost : public qx::core::EventDispatcherHost {
 public:
  bool IsDisconnecting() override { return false; }
  void OnDisconnectRequest() override {}
  void OnUnresolvedQuoteData(LONG, LONG, const std::u16string&) override {}
  void WriteDebugLog(std::u16string_view) override {}
  void WriteBridgeLog(std::u16string_view text) override {
    if (text.find(u"PostThreadMessage Fail!") != std::u16string_view::npos) failed.fetch_add(1);
  }
  std::atomic<int> failed{0};
};

TEST(EventPost, WithoutAnEventThreadAnEventIsDroppedAfterOneAttempt) {
  auto host = std::make_shared<CountingHost>();
  qx::core::EventDispatcher dispatcher;
  dispatcher.SetHost(host);
  dispatcher.SetRetryPauseMs(1);
  dispatcher.PostQuoteData(1, 1, 7, u"QX.S.TWSE.2330");
  EXPECT_EQ(host->failed.load(), 1);
  dispatcher.PostCommandMsg(1, 3, u"text");
  EXPECT_EQ(host->failed.load(), 2);
  // Once the thread runs, the same posts go through.
  ASSERT_TRUE(dispatcher.StartThread());
  dispatcher.PostCommandMsg(1, 3, u"text");
  EXPECT_EQ(host->failed.load(), 2);
  dispatcher.StopThread(3000);
  dispatcher.DetachHost();
}

}  // namespace
