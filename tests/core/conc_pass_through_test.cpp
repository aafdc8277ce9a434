// The pass-through services under concurrent client calls: threads publishing
// the same new topics at once, while others open and write storage slots.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace coretest {
namespace {

using sim::host::Control;
using sim::host::FieldUpdate;
using sim::host::JournalEntry;
using sim::host::JournalKind;

class PassThroughConcurrency : public ClientTest {
 protected:
  void TearDown() override {
    if (api) api->Disconnect();
    ClientTest::TearDown();
  }
};

// Every new topic is registered at the host once, and before any publish of
// it reaches the host, however many threads publish it first at once.
TEST_F(PassThroughConcurrency, ANewTopicIsRegisteredOnceAndBeforeItsPublishes) {
  const std::size_t logins = LoginLines();
  ASSERT_EQ(Connect(api), 1);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LoginLines() > logins; }));
  constexpr int kThreads = 8, kTopics = 40;
  const std::uint64_t mark = JournalMark();
  std::atomic<int> ready{0};
  std::atomic<int> round{-1};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kTopics; ++k) {
        ++ready;
        while (round.load() < k) std::this_thread::yield();
        BStr topic(u"RACE." + qx::Utf8ToUtf16(std::to_string(k))), param(u"p");
        api->TopicPublish(topic, t, param, nullptr);
      }
    });
  }
  for (int k = 0; k < kTopics; ++k) {
    ASSERT_TRUE(qxtest::WaitUntil([&] { return ready.load() >= (k + 1) * kThreads; }));
    round.store(k);  // all threads start topic k together
  }
  for (std::thread& t : threads) t.join();

  std::map<std::u16string, int> registered;
  std::map<std::u16string, int> published;
  int outOfOrder = 0;
  for (const JournalEntry& e : Control().GetJournal().Entries(mark)) {
    if (e.kind == JournalKind::RegisterTopic) ++registered[e.text];
    if (e.kind == JournalKind::PublishTopic) {
      ++published[e.text];
      outOfOrder += registered[e.text] == 0;
    }
  }
  EXPECT_EQ(published.size(), static_cast<std::size_t>(kTopics));
  for (const auto& [topic, n] : published) EXPECT_EQ(n, kThreads) << qx::Utf16ToUtf8(topic);
  for (const auto& [topic, n] : registered) EXPECT_EQ(n, 1) << qx::Utf16ToUtf8(topic);
  EXPECT_EQ(registered.size(), static_cast<std::size_t>(kTopics));
  EXPECT_EQ(outOfOrder, 0);
}

}  // namespace
}  // namespace coretest
