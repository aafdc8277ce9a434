/*
 * Tests events that are shared by name, within one process and across two. Handles opened under
 * the same name act on one event, which lasts until its last handle is closed. The cross-process
 * case starts a child that runs PlatformChild.WaitForEventThenSetReply; parent and child then take
 * turns through three events whose names derive from one base string passed to the child.
 */
#include "platform/named_event.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/thread.h"
#include "platform_test_support.h"
#include "tests/support/wait.h"

namespace platform {
namespace {

using platform_test::U16;
using platform_test::UniqueName;

TEST(NamedEvent, CreateOpenAndAlreadyExists) {
  const std::u16string name = U16(UniqueName("NamedEventTest.Create"));
  EXPECT_FALSE(NamedEvent::Open(name).Valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND_CODE);

  // Starts as true so that the check below proves that Create wrote false.
  bool existed = true;
  NamedEvent a = NamedEvent::Create(name, true, false, &existed);
  ASSERT_TRUE(a.Valid());
  EXPECT_FALSE(existed);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS_CODE);

  // Creating an existing name opens it; its own reset mode and state stay.
  NamedEvent b = NamedEvent::Create(name, false, true, &existed);
  ASSERT_TRUE(b.Valid());
  EXPECT_TRUE(existed);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS_CODE);
  // This Create asked for a signalled event, yet the existing one keeps its unsignalled state.
  EXPECT_EQ(b.Wait(0), WAIT_TIMEOUT);

  NamedEvent c = NamedEvent::Open(name);
  ASSERT_TRUE(c.Valid());
  c.Set();
  EXPECT_EQ(a.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(b.Wait(0), WAIT_OBJECT_0) << "manual reset: still set";
  b.Reset();
  EXPECT_EQ(a.Wait(0), WAIT_TIMEOUT);
}

TEST(NamedEvent, TheLastCloseRemovesTheEvent) {
  const std::u16string name = U16(UniqueName("NamedEventTest.Lifetime"));
  NamedEvent a = NamedEvent::Create(name, true, true);
  NamedEvent b = NamedEvent::Open(name);
  a.Close();
  // The handle opened here is a temporary that goes away with the statement, so b is again the
  // last holder when it is closed.
  ASSERT_TRUE(NamedEvent::Open(name).Valid()) << "b still holds it";
  b.Close();
  EXPECT_FALSE(NamedEvent::Open(name).Valid());
  bool existed = true;
  NamedEvent fresh = NamedEvent::Create(name, true, false, &existed);
  EXPECT_FALSE(existed);
  // The first event was created signalled, so a timeout here shows that none of its state
  // survived.
  EXPECT_EQ(fresh.Wait(0), WAIT_TIMEOUT) << "a new event, not the old signalled one";
}

TEST(NamedEvent, AutoResetReleasesOneWaitPerSet) {
  const std::u16string name = U16(UniqueName("NamedEventTest.Auto"));
  NamedEvent a = NamedEvent::Create(name, false, true);
  NamedEvent b = NamedEvent::Open(name);
  EXPECT_EQ(b.Wait(0), WAIT_OBJECT_0);
  // The signal was taken through b, so nothing remains for a: both handles share one state.
  EXPECT_EQ(a.Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(a.Wait(15), WAIT_TIMEOUT);
  qxtest::BlockedThread waiter;
  Thread t = Thread::Start([&] {
    EXPECT_TRUE(waiter.WaitBlocked());
    b.Set();
  });
  waiter.Arm();
  EXPECT_EQ(a.Wait(10000), WAIT_OBJECT_0);
  ASSERT_TRUE(t.Join(10000));
  EXPECT_EQ(a.Wait(0), WAIT_TIMEOUT);
}

TEST(NamedEvent, NamesMapOneToOne) {
  // Names that a careless mapping would merge: separators, escapes, case, non-ASCII.
  const std::string base = UniqueName("NamedEventTest.Names");
  // The last two names look alike on screen, but one uses a single accented character and the
  // other an e followed by a combining accent.
  const std::u16string names[] = {U16(base + "/a"), U16(base + "%2Fa"),    U16(base + "_2Fa"),    U16(base + "\\a"),
                                  U16(base + "/A"), U16(base) + u"\u00e9", U16(base) + u"e\u0301"};
  // Keeps the handles open through the loop. If each were closed at once, its name would vanish
  // and a later name that mapped to the same event would still seem new.
  std::vector<NamedEvent> events;
  for (const auto& n : names) {
    bool existed = true;
    events.push_back(NamedEvent::Create(n, true, false, &existed));
    ASSERT_TRUE(events.back().Valid());
    EXPECT_FALSE(existed) << "each name is its own event";
  }
  // Only the first event is set; another one that answers would be sharing its state.
  events[0].Set();
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].Wait(0), WAIT_TIMEOUT);
}

TEST(NamedEvent, BadNamesAndHandlesFailCleanly) {
  EXPECT_FALSE(NamedEvent::Create(u"", true, false).Valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
  // Too long a name gets its own error, distinct from that of an empty one.
  EXPECT_FALSE(NamedEvent::Create(std::u16string(300, u'x'), true, false).Valid());
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE_CODE);
  NamedEvent none;
  EXPECT_FALSE(none.Set());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE_CODE);
  EXPECT_EQ(none.Wait(0), WAIT_FAILED);
}

// Cross-process: the child waits and the parent sets, then the other way round.
TEST(PlatformChild, WaitForEventThenSetReply) {
  // In a normal run this test has no parent to talk to, so it skips itself.
  if (!platform_test::IsChild()) GTEST_SKIP() << "runs as a child of the cross-process tests";
  const std::string base = platform_test::ChildArg();
  NamedEvent ready = NamedEvent::Open(U16(base + ".ready"));
  NamedEvent go = NamedEvent::Open(U16(base + ".go"));
  NamedEvent reply = NamedEvent::Open(U16(base + ".reply"));
  // The child only opens events, so the parent has to create all three before starting it.
  ASSERT_TRUE(ready && go && reply);
  ASSERT_TRUE(ready.Set());
  ASSERT_EQ(go.Wait(20000), WAIT_OBJECT_0);
  ASSERT_TRUE(reply.Set());
}

TEST(NamedEvent, WakesAWaiterInAnotherProcessAndIsWokenByIt) {
  const std::string base = UniqueName("NamedEventTest.Process");
  // ready and go are auto-reset, so each Set satisfies one wait; reply is manual-reset and stays
  // set once the child has answered.
  NamedEvent ready = NamedEvent::Create(U16(base + ".ready"), false, false);
  NamedEvent go = NamedEvent::Create(U16(base + ".go"), false, false);
  NamedEvent reply = NamedEvent::Create(U16(base + ".reply"), true, false);
  pid_t child = platform_test::StartChild("PlatformChild.WaitForEventThenSetReply", base);
  ASSERT_GT(child, 0);
  ASSERT_EQ(ready.Wait(20000), WAIT_OBJECT_0);
  // go must still be unset here, so that the child cannot get past its wait before the parent sets
  // it.
  EXPECT_EQ(go.Wait(0), WAIT_TIMEOUT);
  go.Set();
  EXPECT_EQ(reply.Wait(20000), WAIT_OBJECT_0);
  // A test program exits with 0 when its tests pass, so this also covers the assertions made in
  // the child.
  EXPECT_EQ(platform_test::WaitChild(child), 0);
  EXPECT_EQ(go.Wait(0), WAIT_TIMEOUT) << "the child's wait consumed the auto-reset event";
}

}  // namespace
}  // namespace platform
