// The release thread's periodic work, driven directly: the watchdog acts on
// the fourth look at an unchanged stamp while commands wait, never with an
// empty queue; the release pass keeps the newest 20 entries.
#include "core/workers.h"

#include <gtest/gtest.h>

namespace {

using qx::core::Workers;

TEST(Watchdog, ActsOnTheFourthUnchangedLookOnlyWhileCommandsWait) {
  struct Case {
    bool queued;
    int looksBeforeAction;  // 0: never
  } cases[] = {{true, 4}, {false, 0}};
  for (const Case& c : cases) {
    Workers workers(qx::core::CoreSettings{});
    auto core = workers.Shared();
    if (c.queued) core->queue.push_back(qx::core::SubCmd{2, 1, {}, u"T", {}});
    core->subCommandTime = 42;
    core->lastSubCommandTime = 0;
    Workers::CheckSubCommand(core);  // first look only records the stamp
    int acted = 0;
    for (int look = 2; look <= 6 && !acted; ++look) {
      Workers::CheckSubCommand(core);
      std::lock_guard guard(core->threadLock);
      if (core->subCommandThread.Valid()) acted = look;
    }
    EXPECT_EQ(acted, c.looksBeforeAction) << "queued=" << c.queued;
    core->queue.clear();
  }
}

TEST(ReleasePass, KeepsTheNewestTwentyAndHandlesAtMostFiftyPerPass) {
  Workers workers(qx::core::CoreSettings{});
  auto& core = workers.Core();
  for (DWORD i = 0; i < 100; ++i) core.deferredRevoke.push_back(0);  // 0: nothing to revoke
  Workers::ReleasePass(core, false);
  EXPECT_EQ(core.deferredRevoke.size(), 50u);
  Workers::ReleasePass(core, false);
  EXPECT_EQ(core.deferredRevoke.size(), 20u);
  Workers::ReleasePass(core, false);
  EXPECT_EQ(core.deferredRevoke.size(), 20u);
  Workers::ReleasePass(core, true);
  EXPECT_EQ(core.deferredRevoke.size(), 0u);
}

}  // namespace
