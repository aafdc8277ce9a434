// Object creation through the class registry from many threads at once: the
// first load of a module races on the process-wide module cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "com/class_registry.h"
#include "com/comptr.h"
#include "tests/com/modules/adder_iface.h"
#include "tests/com/reg_machine_dir.h"

namespace {

// Registers the adder module once, lets eight threads create its class by ProgID and use it, and
// unregisters it after the last join. The registration has to stay in place for all of that time,
// because each creation looks the class up by name.
TEST(ConcRegClassRegistry, ConcurrentCreationByProgId) {
  ASSERT_EQ(RegisterInprocServer(CLSID_TestAdder, u"QxTest.Adder.1", u"QxTest.Adder", u"TestAdder Class",
                                 regtest::ModulePath("adder_module.so"), u"Free"),
            S_OK);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  // Holds the threads back until all of them have been started, so that their first creations
  // overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        ComPtr<IAdder> adder;
        // Neighbouring threads start on different names: in round 0 an odd t uses the versioned
        // ProgID and an even t the other.
        const char16_t* progId = (i + t) % 2 ? u"QxTest.Adder.1" : u"QxTest.Adder";
        LONG sum = 0;
        if (CreateInstanceByProgID(progId, IID_IAdder, adder.ReleaseAndGetVoidAddress()) != S_OK ||
            adder->Add(t, i, &sum) != S_OK || sum != t + i)
          ++failures;
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(UnregisterInprocServer(CLSID_TestAdder, u"QxTest.Adder.1", u"QxTest.Adder"), S_OK);
}

}  // namespace
