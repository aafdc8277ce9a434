// The global interface table under concurrent registration, look-up and
// revocation (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include "com/comptr.h"
#include "com/git.h"
#include "tests/com/reg_test_objects.h"

namespace {

constexpr ULONG kIdsPerThread = 1000000;

ComPtr<IGlobalInterfaceTable> Git() {
  ComPtr<IGlobalInterfaceTable> git;
  EXPECT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
  return git;
}

TEST(ConcRegGlobalInterfaceTable, ManyThreadsRegisterGetAndRevoke) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  constexpr std::size_t kKeepPerThread = 16;
  constexpr std::size_t kBoardSize = 64;
  auto git = Git();
  const long objectsBefore = CountedObject::Live().load();
  const std::size_t registrationsBefore = qx::com::GlobalInterfaceTableLiveCount();

  // Cookies any thread may look up while their owner may be revoking them.
  std::atomic<DWORD> board[kBoardSize] = {};
  // Cookies currently registered: a cookie is inserted after Register returns
  // it and erased before it is revoked, so a second insert means the table
  // handed out a live cookie twice.
  std::mutex liveLock;
  std::unordered_set<DWORD> live;
  std::atomic<int> failures{0}, duplicates{0}, foreignHits{0};

  auto worker = [&](int t) {
    std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
    struct Mine {
      DWORD cookie;
      ULONG id;
    };
    std::vector<Mine> mine;
    auto revokeOne = [&](std::size_t i) {
      DWORD cookie = mine[i].cookie;
      {
        std::lock_guard<std::mutex> g(liveLock);
        live.erase(cookie);
      }
      if (git->RevokeInterfaceFromGlobal(cookie) != S_OK) ++failures;
      mine[i] = mine.back();
      mine.pop_back();
    };
    for (int round = 0; round < kRounds; ++round) {
      const ULONG id = static_cast<ULONG>(t) * kIdsPerThread + static_cast<ULONG>(round);
      auto* obj = new CountedObject(id);
      DWORD cookie = 0;
      HRESULT hr = git->RegisterInterfaceInGlobal(obj, IID_ITestProbe, &cookie);
      obj->Release();  // the table holds the object now
      if (hr != S_OK || cookie == 0) {
        ++failures;
        continue;
      }
      {
        std::lock_guard<std::mutex> g(liveLock);
        if (!live.insert(cookie).second) ++duplicates;
      }
      mine.push_back({cookie, id});
      board[rng() % kBoardSize].store(cookie);

      // One of our own: must resolve to exactly that object.
      const Mine& own = mine[rng() % mine.size()];
      ComPtr<ITestProbe> probe;
      if (git->GetInterfaceFromGlobal(own.cookie, IID_ITestProbe, probe.ReleaseAndGetVoidAddress()) != S_OK ||
          probe->Id() != own.id)
        ++failures;
      probe.Reset();

      // Somebody's: either still registered (a valid object) or revoked.
      DWORD foreign = board[rng() % kBoardSize].load();
      if (foreign != 0) {
        ComPtr<IUnknown> unk;
        hr = git->GetInterfaceFromGlobal(foreign, IID_IUnknown, unk.ReleaseAndGetVoidAddress());
        if (hr == S_OK) {
          ComPtr<ITestProbe> asProbe;
          if (unk.As(&asProbe) != S_OK || asProbe->Id() % kIdsPerThread >= static_cast<ULONG>(kRounds)) ++failures;
          ++foreignHits;
        } else if (hr != E_INVALIDARG || unk) {
          ++failures;
        }
      }
      if (mine.size() > kKeepPerThread) revokeOne(rng() % mine.size());
    }
    while (!mine.empty()) revokeOne(0);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_GT(foreignHits.load(), 0);  // the look-ups did race with other threads' registrations
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(CountedObject::Live().load(), objectsBefore);
  EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), registrationsBefore);
}

TEST(ConcRegGlobalInterfaceTable, RacingRevokesOfOneCookieReleaseOnce) {
  constexpr int kCookies = 2000;
  constexpr int kThreads = 4;
  auto git = Git();
  const long objectsBefore = CountedObject::Live().load();
  std::vector<DWORD> cookies;
  for (int i = 0; i < kCookies; ++i) {
    auto* obj = new CountedObject(static_cast<ULONG>(i));
    DWORD cookie = 0;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(obj, IID_IUnknown, &cookie), S_OK);
    obj->Release();
    cookies.push_back(cookie);
  }
  std::atomic<int> revoked{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (DWORD cookie : cookies) {
        HRESULT hr = git->RevokeInterfaceFromGlobal(cookie);
        if (hr == S_OK)
          ++revoked;
        else if (hr == E_INVALIDARG)
          ++refused;
        else
          ++other;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(revoked.load(), kCookies);
  EXPECT_EQ(refused.load(), kCookies * (kThreads - 1));
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(CountedObject::Live().load(), objectsBefore);
}

}  // namespace
