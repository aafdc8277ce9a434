// Connection points and objects under concurrent use: Advise, Unadvise and
// Fire from several threads, sinks that re-advise from inside events, shared
// reference counts and concurrent Invoke.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "obj_test_objects.h"

namespace {

using qxtest::CEventSink;
using qxtest::CSource;

// Puts connection points and object reference counts under load from several threads. In the first
// test, churn threads each connect a fresh sink, fire and disconnect while two more threads fire
// without pause, and a hopper sink reconnects itself from inside its own events. The second test
// shares one object between threads that query and invoke it. Worker threads only count problems
// in an atomic, and the checks run after the joins, when the final counts are stable.
TEST(ConnectionConcurrencyTest, AdviseUnadviseAndFireFromManyThreads) {
  const int sinksBefore = CEventSink::live.load();
  ComPtr<IConnectionPointContainer> container;
  CSource* source = nullptr;
  ASSERT_EQ(qx::com::MakeObject<CSource>(&container, &source), S_OK);
  qx::com::ConnectionPoint& cp = source->events;

  // A sink that moves itself to a new slot from inside every event it gets.
  ComPtr<IUnknown> hopper;
  CEventSink* hopperImpl = nullptr;
  ASSERT_EQ(qx::com::MakeObject<CEventSink>(&hopper, &hopperImpl, nullptr, 0), S_OK);
  std::atomic<DWORD> hopperCookie{0};
  std::atomic<int> failures{0};
  DWORD first = 0;
  ASSERT_EQ(cp.Advise(hopper.Get(), &first), S_OK);
  hopperCookie = first;
  hopperImpl->hook = [&] {
    // The exchange claims the cookie, so just one of the threads firing into the hopper gets the
    // non-zero value and each cookie is revoked once. The slot stays 0 until the new cookie is
    // stored below.
    DWORD c = hopperCookie.exchange(0);
    if (!c) return;  // another firing thread is moving it
    if (cp.Unadvise(c) != S_OK) ++failures;
    DWORD n = 0;
    if (cp.Advise(hopper.Get(), &n) != S_OK) ++failures;
    hopperCookie = n;
  };

  constexpr int kChurnThreads = 4;
  constexpr int kRounds = 150;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kChurnThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        ComPtr<IUnknown> sink;
        CEventSink* impl = nullptr;
        if (qx::com::MakeObject<CEventSink>(&sink, &impl, nullptr, t) != S_OK) {
          ++failures;
          continue;
        }
        DWORD cookie = 0;
        if (cp.Advise(sink.Get(), &cookie) != S_OK || cookie == 0) ++failures;
        cp.Fire(_ITestEvents::Dispid::OnMessage, t, i, u"churn");
        // The firer threads may reach this sink as well, so the count can be above 1.
        if (impl->count.load() < 1) ++failures;  // connected during its own fire
        if (cp.Unadvise(cookie) != S_OK) ++failures;
      }
    });
  }
  std::vector<std::thread> firers;
  for (int f = 0; f < 2; ++f) {
    firers.emplace_back([&] {
      while (!stop.load()) cp.Fire(_ITestEvents::Dispid::OnData, 1, static_cast<IDispatch*>(nullptr));
    });
  }
  for (std::thread& th : threads) th.join();
  // The firers loop until they see this flag, so it must be set before they are joined. Setting it
  // after the churn threads end keeps events flowing during the whole churn.
  stop = true;
  for (std::thread& th : firers) th.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(hopperImpl->count.load(), 0);
  EXPECT_EQ(cp.ConnectionCount(), 1u);  // only the hopper is left
  ASSERT_EQ(cp.Unadvise(hopperCookie.load()), S_OK);
  EXPECT_EQ(cp.ConnectionCount(), 0u);
  // hopperImpl is a plain pointer kept valid by hopper, so the hook has to be cleared before that
  // reference is dropped.
  hopperImpl->hook = nullptr;
  hopper = nullptr;
  container = nullptr;
  EXPECT_EQ(CEventSink::live.load(), sinksBefore);
}

TEST(ObjectConcurrencyTest, SharedReferenceCountAndInvoke) {
  ComPtr<qdTest> obj;
  ASSERT_EQ(qx::com::MakeObject<qxtest::CTest>(&obj, static_cast<qxtest::CTest**>(nullptr)), S_OK);
  const ULONG before = qxtest::RefCount(obj.Get());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        ComPtr<IDispatch> d;
        // Each round takes a reference here and gives it back when d leaves scope, so the count
        // must end where it began.
        if (obj.As(&d) != S_OK) {
          ++failures;
          continue;
        }
        VARIANT args[3];
        for (int k = 0; k < 3; ++k) {
          VariantInit(&args[k]);
          args[k].vt = VT_I4;
          args[k].lVal = t + k;
        }
        DISPPARAMS dp{args, nullptr, 3, 0};
        VARIANT r;
        VariantInit(&r);
        // The expected result is the sum of the arguments t, t+1 and t+2: for t = 2 that is 2 + 3
        // + 4 = 9 = 3 * 2 + 3.
        if (d->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr) != S_OK || r.lVal != 3 * t + 3)
          ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(qxtest::RefCount(obj.Get()), before);
}

}  // namespace
