// Apartment initialisation counts per thread.
#include <gtest/gtest.h>

#include <thread>

#include "com/apartment.h"

namespace {

// Runs f on a fresh thread, whose count starts at zero.
template <class F>
void OnFreshThread(F f) {
  std::thread t(f);
  // Joining before return keeps the caller's locals valid for f and orders its checks before
  // whatever follows.
  t.join();
}

TEST(RegApartment, CountsPerThreadAndIgnoresSurplusUninitialize) {
  OnFreshThread([] {
    EXPECT_EQ(qx::com::ApartmentInitCount(), 0u);
    CoUninitialize();  // nothing to take back: ignored
    EXPECT_EQ(qx::com::ApartmentInitCount(), 0u);

    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A different threading mode counts as a nested call here: the answer is S_FALSE, not
    // RPC_E_CHANGED_MODE, and the count still rises.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(qx::com::ApartmentInitCount(), 3u);

    // Another thread has its own count.
    OnFreshThread([] {
      EXPECT_EQ(qx::com::ApartmentInitCount(), 0u);
      EXPECT_EQ(CoInitialize(nullptr), S_OK);
      CoUninitialize();
    });
    EXPECT_EQ(qx::com::ApartmentInitCount(), 3u);

    // Five calls meet a count of 3: the first three bring it to 0 and the last two must not push
    // it below.
    for (int i = 0; i < 5; ++i) CoUninitialize();
    EXPECT_EQ(qx::com::ApartmentInitCount(), 0u);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // first again
    CoUninitialize();
  });
}

TEST(RegApartment, ReservedArgumentMustBeNullAndScopeBalances) {
  OnFreshThread([] {
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
    EXPECT_EQ(qx::com::ApartmentInitCount(), 0u);
    {
      // The inner scope gets S_FALSE, which is still a success that has to be taken back. Both
      // destructors must run for the count to go from 2 to 0.
      qx::com::ApartmentScope outer;
      EXPECT_EQ(outer.Result(), S_OK);
      qx::com::ApartmentScope inner;
      EXPECT_EQ(inner.Result(), S_FALSE);
      EXPECT_EQ(qx::com::ApartmentInitCount(), 2u);
    }
    EXPECT_EQ(qx::com::ApartmentInitCount(), 0u);
  });
}

}  // namespace
