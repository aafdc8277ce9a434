// The global interface table: registration, look-up, revocation, cookie
// rules, reference counting and re-entrance from a final Release.
#include <gtest/gtest.h>

#include <deque>
#include <unordered_set>
#include <vector>

#include "com/class_registry.h"
#include "com/comptr.h"
#include "com/git.h"
#include "tests/com/reg_test_objects.h"

namespace {

ComPtr<IGlobalInterfaceTable> Git() {
  ComPtr<IGlobalInterfaceTable> git;
  EXPECT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
  return git;
}

// Owns one reference to a new CountedObject.
struct Probe {
  explicit Probe(ULONG id = 0) : obj(new CountedObject(id)) {}
  ~Probe() { obj->Release(); }
  CountedObject* obj;
};

TEST(RegGlobalInterfaceTable, RegisterGetRevokeRoundTrip) {
  auto git = Git();
  Probe probe(7);
  const std::size_t liveBefore = qx::com::GlobalInterfaceTableLiveCount();

  DWORD cookie = 0;
  ASSERT_EQ(git->RegisterInterfaceInGlobal(probe.obj, IID_ITestProbe, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(probe.obj->Refs(), 2u);
  EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), liveBefore + 1);

  // Same IID and another one the object has: both reach the same object.
  for (const IID& iid : {IID_ITestProbe, IID_IUnknown}) {
    void* out = nullptr;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, iid, &out), S_OK);
    auto* unk = static_cast<IUnknown*>(out);
    ComPtr<ITestProbe> asProbe;
    ASSERT_EQ(unk->QueryInterface(IID_ITestProbe, asProbe.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(asProbe->Id(), 7u);
    EXPECT_EQ(probe.obj->Refs(), 4u);  // ours, the table's, `out` and `asProbe`
    asProbe.Reset();
    unk->Release();
  }
  EXPECT_EQ(probe.obj->Refs(), 2u);

  ASSERT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(probe.obj->Refs(), 1u);
  EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), liveBefore);

  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_ITestProbe, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
}

TEST(RegGlobalInterfaceTable, BadArgumentsAndUnknownCookies) {
  auto git = Git();
  Probe probe;
  DWORD cookie = 0xFFFFFFFFu;
  EXPECT_EQ(git->RegisterInterfaceInGlobal(nullptr, IID_IUnknown, &cookie), E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(git->RegisterInterfaceInGlobal(probe.obj, IID_IUnknown, nullptr), E_INVALIDARG);
  EXPECT_EQ(probe.obj->Refs(), 1u);

  ASSERT_EQ(git->RegisterInterfaceInGlobal(probe.obj, IID_IUnknown, &cookie), S_OK);
  EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IUnknown, nullptr), E_POINTER);

  // Cookies never issued: 0, generation 0, a slot far beyond any in use, and
  // the live cookie's slot under another generation.
  const DWORD neverIssued[] = {0u, cookie & 0x3FFFFu, 0xFFFFFFFFu, cookie ^ 0x80000000u, cookie + (1u << 18)};
  for (DWORD bad : neverIssued) {
    SCOPED_TRACE(bad);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(git->GetInterfaceFromGlobal(bad, IID_IUnknown, &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(bad), E_INVALIDARG);
  }
  EXPECT_EQ(probe.obj->Refs(), 2u);  // failed calls left the registration alone
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
}

TEST(RegGlobalInterfaceTable, GetWithMissingInterfaceAnswersNoInterface) {
  auto git = Git();
  Probe probe;
  DWORD cookie = 0;
  ASSERT_EQ(git->RegisterInterfaceInGlobal(probe.obj, IID_ITestProbe, &cookie), S_OK);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(probe.obj->Refs(), 2u);  // the temporary reference was given back
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
}

TEST(RegGlobalInterfaceTable, CookiesUniqueWhileRegisteredAndNotReissuedSoon) {
  auto git = Git();
  Probe probe;
  // Many live registrations of one object: all cookies distinct and non-zero.
  std::vector<DWORD> live;
  std::unordered_set<DWORD> seen;
  for (int i = 0; i < 5000; ++i) {
    DWORD cookie = 0;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(probe.obj, IID_IUnknown, &cookie), S_OK);
    ASSERT_NE(cookie, 0u);
    ASSERT_TRUE(seen.insert(cookie).second) << "cookie issued twice: " << cookie;
    live.push_back(cookie);
  }
  for (DWORD cookie : live) ASSERT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(probe.obj->Refs(), 1u);

  // Register/revoke cycles reuse slots; none may bring back an earlier
  // cookie, and every earlier cookie keeps failing.
  for (int i = 0; i < 200000; ++i) {
    DWORD cookie = 0;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(probe.obj, IID_IUnknown, &cookie), S_OK);
    ASSERT_TRUE(seen.insert(cookie).second) << "cookie reissued after revoke: " << cookie << " at cycle " << i;
    ASSERT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
  }
  for (DWORD cookie : live) {
    void* out = nullptr;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IUnknown, &out), E_INVALIDARG);
  }
}

// Callers carry cookies as signed 32-bit values and take one below 1 for
// "none": every cookie, also once the generations wrap, lies in 1..INT32_MAX,
// differs from every live one and reaches its own object. The test hook starts
// the generations near the wrap (2^13 generations fit beside the 18 slot bits).
TEST(RegGlobalInterfaceTable, CookiesStayPositiveAcrossTheGenerationWrap) {
  auto git = Git();
  std::deque<Probe> probes;  // never relocated: a Probe owns a reference
  for (ULONG id = 0; id < 64; ++id) probes.emplace_back(id);

  struct Live {
    DWORD cookie;
    ULONG id;
  };
  std::vector<Live> live;
  std::unordered_set<DWORD> liveCookies;
  auto registerOne = [&](ULONG id) {
    DWORD cookie = 0;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(probes[id].obj, IID_ITestProbe, &cookie), S_OK);
    ASSERT_GE(static_cast<LONG>(cookie), 1) << "cookie " << cookie;
    ASSERT_TRUE(liveCookies.insert(cookie).second) << "cookie of a live registration handed out: " << cookie;
    void* out = nullptr;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_ITestProbe, &out), S_OK);
    EXPECT_EQ(static_cast<ITestProbe*>(out)->Id(), id);
    static_cast<IUnknown*>(out)->Release();
    live.push_back({cookie, id});
  };
  auto revokeOldest = [&] {
    ASSERT_EQ(git->RevokeInterfaceFromGlobal(live.front().cookie), S_OK);
    liveCookies.erase(live.front().cookie);
    live.erase(live.begin());
  };

  // Reused slots pass the wrap one generation at a time, beside a window of
  // live registrations.
  qx::com::GlobalInterfaceTableTestHookSetGenerations(8185);
  for (int i = 0; i < 60000; ++i) {
    ASSERT_NO_FATAL_FAILURE(registerOne(static_cast<ULONG>(i % probes.size())));
    if (live.size() > 100) {
      ASSERT_NO_FATAL_FAILURE(revokeOldest());
    }
  }
  // Every slot, reused and new, next to the wrap and past any generation.
  for (DWORD start : {DWORD{8190}, DWORD{8191}, DWORD{16383}, DWORD{0xFFFFFFFFu}}) {
    SCOPED_TRACE(start);
    qx::com::GlobalInterfaceTableTestHookSetGenerations(start);
    for (int i = 0; i < 3000; ++i) ASSERT_NO_FATAL_FAILURE(registerOne(static_cast<ULONG>(i % probes.size())));
    while (live.size() > 100) ASSERT_NO_FATAL_FAILURE(revokeOldest());
  }
  while (!live.empty()) ASSERT_NO_FATAL_FAILURE(revokeOldest());
  for (const Probe& p : probes) EXPECT_EQ(p.obj->Refs(), 1u);
}

TEST(RegGlobalInterfaceTable, FinalReleaseOnRevokeMayReenterTable) {
  auto git = Git();
  Probe other(2);
  DWORD otherCookie = 0;
  ASSERT_EQ(git->RegisterInterfaceInGlobal(other.obj, IID_IUnknown, &otherCookie), S_OK);

  // The object's final Release (run by Revoke) gets, registers and revokes.
  HRESULT getHr = E_FAIL, registerHr = E_FAIL, revokeHr = E_FAIL;
  auto* reentrant = new CountedObject(1, [&] {
    void* out = nullptr;
    getHr = git->GetInterfaceFromGlobal(otherCookie, IID_ITestProbe, &out);
    if (out) static_cast<IUnknown*>(out)->Release();
    DWORD extra = 0;
    registerHr = git->RegisterInterfaceInGlobal(other.obj, IID_IUnknown, &extra);
    revokeHr = git->RevokeInterfaceFromGlobal(otherCookie);
    if (SUCCEEDED(registerHr)) git->RevokeInterfaceFromGlobal(extra);
  });
  DWORD cookie = 0;
  ASSERT_EQ(git->RegisterInterfaceInGlobal(reentrant, IID_IUnknown, &cookie), S_OK);
  reentrant->Release();  // the table holds the last reference
  const long liveBefore = CountedObject::Live().load();

  ASSERT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(CountedObject::Live().load(), liveBefore - 1);
  EXPECT_EQ(getHr, S_OK);
  EXPECT_EQ(registerHr, S_OK);
  EXPECT_EQ(revokeHr, S_OK);
  EXPECT_EQ(other.obj->Refs(), 1u);
}

TEST(RegGlobalInterfaceTable, ReachableThroughCoCreateInstanceAndNeverDestroyed) {
  ComPtr<IGlobalInterfaceTable> direct = Git();
  ComPtr<IGlobalInterfaceTable> created;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                             created.ReleaseAndGetVoidAddress()),
            S_OK);
  EXPECT_EQ(created.Get(), direct.Get());

  ComPtr<IUnknown> unk;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IUnknown,
                             unk.ReleaseAndGetVoidAddress()),
            S_OK);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, unk.Get(), CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &out),
            E_NOINTERFACE);
  EXPECT_EQ(CoGetGlobalInterfaceTable(nullptr), E_POINTER);

  // Surplus releases do not destroy the singleton.
  IGlobalInterfaceTable* raw = direct.Get();
  for (int i = 0; i < 10; ++i) raw->Release();
  Probe probe;
  DWORD cookie = 0;
  ASSERT_EQ(raw->RegisterInterfaceInGlobal(probe.obj, IID_IUnknown, &cookie), S_OK);
  EXPECT_EQ(raw->RevokeInterfaceFromGlobal(cookie), S_OK);
}

}  // namespace
