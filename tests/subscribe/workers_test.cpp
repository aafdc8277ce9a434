// The release thread's periodic work, driven directly: the watchdog acts on
// the fourth look at an unchanged stamp while commands wait, never with an
// empty queue; the release pass keeps the newest 20 entries.
#include <gtest/gtest.h>

#include "subscribe/sub_commands.h"

namespace {

using qx::subscribe::SubCmd;
using qx::subscribe::SubscriptionWorkers;

TEST(Watchdog, ActsOnTheFourthUnchangedLookOnlyWhileCommandsWait) {
  struct Case {
    bool queued;
    int looksBeforeAction;  // 0: never
  } cases[] = {{true, 4}, {false, 0}};
  for (const Case& c : cases) {
    SubscriptionWorkers workers(std::make_shared<qx::host::HostLink>(), qx::subscribe::WorkerSettings{});
    if (c.queued) workers.Queue().Lock().Append(SubCmd{2, 1, {}, u"T", {}});  // no queue event
    workers.SetSubCommandTime(42);
    workers.CheckSubCommand();  // first look only records the stamp
    int acted = 0;
    for (int look = 2; look <= 6 && !acted; ++look) {
      workers.CheckSubCommand();
      if (workers.SubCommandThreadId() != 0) acted = look;  // a replacement thread was started
    }
    EXPECT_EQ(acted, c.looksBeforeAction) << "queued=" << c.queued;
    workers.Queue().Lock().Clear();
  }
}

TEST(ReleasePass, KeepsTheNewestTwentyAndHandlesAtMostFiftyPerPass) {
  SubscriptionWorkers workers(std::make_shared<qx::host::HostLink>(), qx::subscribe::WorkerSettings{});
  qx::subscribe::ReleaseLists& lists = workers.Releases();
  for (DWORD i = 0; i < 100; ++i) lists.DeferCookie(0);  // 0: nothing to revoke
  workers.ReleasePass(false);
  EXPECT_EQ(lists.CookieCount(), 50u);
  workers.ReleasePass(false);
  EXPECT_EQ(lists.CookieCount(), 20u);
  workers.ReleasePass(false);
  EXPECT_EQ(lists.CookieCount(), 20u);
  workers.ReleasePass(true);
  EXPECT_EQ(lists.CookieCount(), 0u);
}

}  // namespace
