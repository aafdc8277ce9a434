/*
 * Checks that concurrent writers to one store keep each other's updates, for the registry
 * functions and for profile files. Four threads write forty values each under a key or section of
 * their own, so no two threads touch the same entry. An entry missing after the joins therefore
 * means that one writer overwrote the file with a stale copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform_test_support.h"

namespace platform {
namespace {

using platform_test::U16;

// Writers that update the same file at once must not lose each other's updates.
TEST(ConcStore, ConcurrentRegistryWritersLoseNothing) {
  platform_test::ScopedMachineDir dir;
  constexpr int kThreads = 4, kEach = 40;
  std::vector<Thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.push_back(Thread::Start([t] {
      for (int i = 0; i < kEach; ++i)
        RegSetString(RegistryRoot::LocalMachine, U16("K\\T" + std::to_string(t)), U16("v" + std::to_string(i)),
                     U16(std::to_string(i)));
    }));
  // A reader meanwhile always sees a whole file.
  for (int i = 0; i < 200; ++i) RegGetString(RegistryRoot::LocalMachine, u"K\\T0", u"v0");
  for (auto& th : threads) ASSERT_TRUE(th.Join(60000));
  // Each value holds its own number as text, so K\T2 must answer "7" for v7, and 4 * 40 = 160
  // values are checked.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(RegGetString(RegistryRoot::LocalMachine, U16("K\\T" + std::to_string(t)), U16("v" + std::to_string(i))),
                U16(std::to_string(i)));
}

TEST(ConcStore, ConcurrentProfileWritersLoseNothing) {
  platform_test::ScopedMachineDir dir;
  const std::u16string file = U16(dir.path() + "/shared.ini");
  constexpr int kThreads = 4, kEach = 40;
  std::vector<Thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.push_back(Thread::Start([&, t] {
      // The strings made by U16 live until the call returns, which keeps the c_str() pointers
      // valid for its duration.
      for (int i = 0; i < kEach; ++i)
        WritePrivateProfileString(U16("S" + std::to_string(t)).c_str(), U16("k" + std::to_string(i)).c_str(),
                                  U16(std::to_string(i)).c_str(), file.c_str());
    }));
  for (auto& th : threads) ASSERT_TRUE(th.Join(60000));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(GetProfileString(U16("S" + std::to_string(t)), U16("k" + std::to_string(i)), u"", file),
                U16(std::to_string(i)));
}

}  // namespace
}  // namespace platform
