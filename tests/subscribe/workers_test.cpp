// The release thread's periodic work, driven directly: the watchdog acts on
// the fourth look at an unchanged stamp while commands wait, never with an
// empty queue; the release pass ages its entries and keeps the newest 20.
#include <gtest/gtest.h>

#include <vector>

#include "com/comptr.h"
#include "com/git.h"
#include "fake_data_object.h"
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

// Registers a stand-in object in the global interface table; answers its cookie.
DWORD Register(ComPtr<IGlobalInterfaceTable>& git) {
  ComPtr<IDispatch> d;
  d.Attach(new coretest::FakeDataObject);
  DWORD cookie = 0;
  EXPECT_EQ(git->RegisterInterfaceInGlobal(d.Get(), IID_IDispatch, &cookie), S_OK);
  return cookie;
}

bool Registered(ComPtr<IGlobalInterfaceTable>& git, DWORD cookie) {
  ComPtr<IDispatch> d;
  return SUCCEEDED(git->GetInterfaceFromGlobal(cookie, IID_IDispatch, d.ReleaseAndGetVoidAddress())) && d;
}

// An entry goes once it has waited through a whole pass, unless it is among
// the newest 20 of its list; the drain has no per-pass cap, so it keeps up
// with any rate of unsubscribes.
TEST(ReleasePass, ReleasesWhatWaitedAPassExceptTheNewestTwenty) {
  SubscriptionWorkers workers(std::make_shared<qx::host::HostLink>(), qx::subscribe::WorkerSettings{});
  qx::subscribe::ReleaseLists& lists = workers.Releases();
  ComPtr<IGlobalInterfaceTable> git;
  ASSERT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
  std::vector<DWORD> cookies;
  for (int i = 0; i < 1000; ++i) cookies.push_back(Register(git));
  const DWORD active = cookies[3];
  workers.Objects().FileObject(u"T", active);  // still bound: never revoked
  for (int i = 0; i < 970; ++i) lists.DeferCookie(cookies[i]);
  for (int i = 0; i < 970; ++i) lists.DeferRecord(std::make_unique<CBaseData>());

  workers.ReleasePass(false);  // all deferred since the last pass: nothing is due yet
  EXPECT_EQ(lists.CookieCount(), 970u);
  EXPECT_EQ(lists.RecordCount(), 970u);
  EXPECT_TRUE(Registered(git, cookies[0]));

  for (int i = 970; i < 1000; ++i) lists.DeferCookie(cookies[i]);
  for (int i = 0; i < 30; ++i) lists.DeferRecord(std::make_unique<CBaseData>());
  workers.ReleasePass(false);  // the 970 waited a pass: all go, in one pass
  EXPECT_EQ(lists.CookieCount(), 30u);
  EXPECT_EQ(lists.RecordCount(), 30u);
  for (int i = 0; i < 970; ++i) {
    if (cookies[i] != active) {
      EXPECT_FALSE(Registered(git, cookies[i])) << i;
    }
  }
  EXPECT_TRUE(Registered(git, active));

  workers.ReleasePass(false);  // the 30 are due now; the newest 20 stay
  EXPECT_EQ(lists.CookieCount(), 20u);
  EXPECT_EQ(lists.RecordCount(), 20u);
  for (int i = 970; i < 1000; ++i) EXPECT_EQ(Registered(git, cookies[i]), i >= 980) << i;
  workers.ReleasePass(false);
  EXPECT_EQ(lists.CookieCount(), 20u);

  workers.ReleasePass(true);  // forced: everything
  EXPECT_EQ(lists.CookieCount(), 0u);
  EXPECT_EQ(lists.RecordCount(), 0u);
  for (int i = 980; i < 1000; ++i) EXPECT_FALSE(Registered(git, cookies[i])) << i;
  EXPECT_TRUE(Registered(git, active));
  workers.Objects().RemoveObject(u"T");
  git->RevokeInterfaceFromGlobal(active);
}

}  // namespace
