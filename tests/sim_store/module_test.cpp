// The quote store component loaded by path from the installation layout and
// driven only through IDispatch::Invoke, with the control interface playing
// the host.
#include "platform/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "com/class_registry.h"
#include "com/comptr.h"
#include "com/dispatch_driver.h"
#include "com/git.h"
#include "com/object.h"
#include "contracts/store.h"
#include "sim/store/store_control.h"
#include "store_test_util.h"

using namespace sim::store;
using namespace qx::contracts::store;
using qx::com::InvokeDispatch;
using store_test::Var;

namespace {

// Drives record objects made by the component's class factory through dispatch calls, and checks
// the outcome both through those calls and on the engine record that RecordOf returns. The fixture
// gets the factory from the module before a test and frees the module afterwards, so references
// into it have to be gone by then; locals of a test body are. A batched write runs Begin, Set, End
// with one handle. Events arrive on the engine's threads, so tests flush the engine first and then
// read what a Sink collected under its mutex.
const std::u16string kModulePath = [] {
  std::string p = std::string(QX_ROOT_DIR) + "/VantoRelease/Components/QX_DataBase64.so";
  // Widens byte by byte, which is correct UTF-16 only for an ASCII path.
  return std::u16string(p.begin(), p.end());
}();

// Records the events of one record object.
class Sink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<Sink, _IBaseDataEventsSink> {
 public:
  QX_INTERFACES(Sink, QX_INTERFACE(_IBaseDataEvents), QX_INTERFACE_VIA(IDispatch, _IBaseDataEventsSink))

  struct Update {
    LONG handle;
    std::u16string text;
  };
  HRESULT STDMETHODCALLTYPE OnUpdate(LONG lValue, BSTR strText) override {
    std::lock_guard lk(m);
    // Copies the text, since an incoming BSTR belongs to the caller and may be freed after the
    // call.
    updates.push_back({lValue, BstrText(strText)});
    // Sticky: one update delivered off a store thread leaves this false for good.
    onStoreThread = onStoreThread && StoreEngine().OnStoreThread();
    if (dropOnUpdate) dropOnUpdate.Reset();  // may release the last reference of the record object
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnReplace(LONG lValue) override {
    std::lock_guard lk(m);
    replaces.push_back(lValue);
    return S_OK;
  }
  std::mutex m;
  std::vector<Update> updates;
  std::vector<LONG> replaces;
  bool onStoreThread = true;
  // Set under m by the one test that ends a record inside its own event; empty elsewhere.
  ComPtr<IDispatch> dropOnUpdate;
};

class StoreModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetClassObjectFromModule(kModulePath, CLSID_BaseData, IID_IClassFactory,
                                       factory_.ReleaseAndGetVoidAddress(), &module_),
              S_OK);
  }
  void TearDown() override {
    // The factory's code lives in the module, so its reference must go before the module is freed.
    factory_.Reset();
    // TearDown runs even after a fatal failure in SetUp, when module_ may still be null.
    if (module_) platform::FreeModule(module_);
  }

  // A function that returns a value cannot use ASSERT, so a failure is recorded and the caller may
  // get an empty pointer.
  ComPtr<IDispatch> NewRecord() {
    ComPtr<IDispatch> disp;
    EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IDispatch, disp.ReleaseAndGetVoidAddress()), S_OK);
    return disp;
  }
  static LONG Begin(IDispatch* d) {
    Var r;
    EXPECT_EQ(InvokeDispatch(d, IBaseData::Dispid::BeginUpdate, DISPATCH_METHOD, &r), S_OK);
    EXPECT_EQ(r.v.vt, VT_I4);
    return r.v.lVal;
  }
  // A positive handle from Begin holds the change back until End; handle 0 writes outside a batch
  // and raises its update without an End.
  static HRESULT Set(IDispatch* d, LONG handle, LONG key, const Var& value, const Var& value2) {
    return InvokeDispatch(d, IBaseData::Dispid::SetValue, DISPATCH_METHOD, nullptr, handle, key, value.v, value2.v);
  }
  static HRESULT End(IDispatch* d, LONG handle) {
    return InvokeDispatch(d, IBaseData::Dispid::EndUpdate, DISPATCH_METHOD, nullptr, handle);
  }
  // A test that expects a refusal passes the failure status as expected, and the call is then
  // checked against it.
  static Var Get(IDispatch* d, LONG kind, const Var& arg, HRESULT expected = S_OK) {
    Var r;
    EXPECT_EQ(InvokeDispatch(d, IBaseData::Dispid::GetValue, DISPATCH_METHOD, &r, kind, arg.v), expected);
    return r;
  }
  static ComPtr<Sink> Advise(IDispatch* d, DWORD* cookie, Sink** impl) {
    ComPtr<IConnectionPointContainer> cpc;
    EXPECT_EQ(d->QueryInterface(IID_IConnectionPointContainer, cpc.ReleaseAndGetVoidAddress()), S_OK);
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(IidOf<_IBaseDataEvents>(), cp.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IDispatch> sink;
    EXPECT_EQ(qx::com::MakeObject<Sink>(&sink, impl), S_OK);
    EXPECT_EQ(cp->Advise(sink.Get(), cookie), S_OK);
    // Takes a counted reference before the local one ends, so the caller can read the sink
    // whatever the connection point does.
    return ComPtr<Sink>(*impl);
  }
  // Returns an empty pointer for a cookie that no longer resolves, which lets tests check
  // revocation without a recorded failure.
  static ComPtr<IDispatch> FromCookie(DWORD cookie) {
    ComPtr<IGlobalInterfaceTable> git;
    EXPECT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IBaseData> rec;
    if (FAILED(git->GetInterfaceFromGlobal(cookie, IidOf<IBaseData>(), rec.ReleaseAndGetVoidAddress()))) return {};
    ComPtr<IDispatch> disp;
    rec.As(&disp);
    return disp;
  }

  ComPtr<IClassFactory> factory_;
  platform::ModuleHandle module_ = nullptr;
};

TEST_F(StoreModule, WritesAndReadsThroughInvoke) {
  ComPtr<IDispatch> rec = NewRecord();
  ASSERT_TRUE(rec);
  const LONG h = Begin(rec.Get());
  EXPECT_GT(h, 0);
  // The kind decides how the two values are read: the first is the key, a name for kKindHash and a
  // number for kKindValue or kKindString, and the second is the datum. A topic has no key, so its
  // first value is empty.
  EXPECT_EQ(Set(rec.Get(), h, kKindTopic, Var(), Var::Str(u"QX.F.CME.ES.202406")), S_OK);
  EXPECT_EQ(Set(rec.Get(), h, kKindHash, Var::Str(u"Status"), Var(2)), S_OK);
  // This number does not fit in 32 bits, so narrowing on the way in or out would show in the
  // comparison below.
  EXPECT_EQ(Set(rec.Get(), h, kKindValue, Var(30), Var::I8(1005000000000)), S_OK);
  EXPECT_EQ(Set(rec.Get(), h, kKindString, Var(8), Var::Str(u"ES")), S_OK);
  EXPECT_EQ(End(rec.Get(), h), S_OK);

  Var status = Get(rec.Get(), kKindHash, Var::Str(u"Status"));
  ASSERT_EQ(status.v.vt, VT_I4);
  EXPECT_EQ(status.v.lVal, 2);
  Var bid = Get(rec.Get(), kKindValue, Var(30));
  ASSERT_EQ(bid.v.vt, VT_I8);
  EXPECT_EQ(bid.v.llVal, 1005000000000);
  EXPECT_EQ(Get(rec.Get(), kKindString, Var(8)).Text(), u"ES");
  EXPECT_EQ(Get(rec.Get(), kKindTopic, Var()).Text(), u"QX.F.CME.ES.202406");
  EXPECT_EQ(Get(rec.Get(), kKindList, Var(kCatTypedHashNames)).Text(), u"I:Status");
  // Key 31 was not written. Reading it still succeeds, with VT_EMPTY, so a reader has to test the
  // type and not just the status.
  EXPECT_EQ(Get(rec.Get(), kKindValue, Var(31)).v.vt, VT_EMPTY);

  // The start command and SetParameter reach the engine record.
  EXPECT_EQ(Set(rec.Get(), -1, kKeyStart, Var(), Var::Bool(false)), S_OK);
  EXPECT_EQ(InvokeDispatch(rec.Get(), IBaseData::Dispid::SetParameter, DISPATCH_METHOD, nullptr, 5), S_OK);
  auto engineRecord = RecordOf(rec.Get());
  ASSERT_TRUE(engineRecord);
  EXPECT_EQ(engineRecord->StartCount(), 1u);
  EXPECT_EQ(engineRecord->Parameter(), 5);
}

TEST_F(StoreModule, BadCallsAnswerAFailureStatus) {
  ComPtr<IDispatch> rec = NewRecord();
  // EXCEPINFO is not passed, so the member's own status comes back.
  Get(rec.Get(), 99, Var(1), E_INVALIDARG);
  EXPECT_EQ(Set(rec.Get(), 0, 99, Var(1), Var(1)), E_INVALIDARG);
  EXPECT_EQ(End(rec.Get(), 123456), E_INVALIDARG);
  EXPECT_EQ(InvokeDispatch(rec.Get(), 77, DISPATCH_METHOD, nullptr), DISP_E_MEMBERNOTFOUND);
  // SetValue takes four arguments and gets one here.
  EXPECT_EQ(InvokeDispatch(rec.Get(), IBaseData::Dispid::SetValue, DISPATCH_METHOD, nullptr, 1), DISP_E_BADPARAMCOUNT);

  ComPtr<IClassFactory> other;
  platform::ModuleHandle m = nullptr;
  // Asks for an interface id as if it were a class id, which the module does not serve; the handle
  // must then stay null, leaving nothing to free.
  EXPECT_EQ(GetClassObjectFromModule(kModulePath, IidOf<IBaseData>(), IID_IClassFactory,
                                     other.ReleaseAndGetVoidAddress(), &m),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(m, nullptr);
}

TEST_F(StoreModule, UpdatesReachAdvisedSinksOnStoreThreads) {
  ComPtr<IDispatch> rec = NewRecord();
  DWORD adviseCookie = 0;
  Sink* sink = nullptr;
  ComPtr<Sink> keep = Advise(rec.Get(), &adviseCookie, &sink);
  ASSERT_NE(adviseCookie, 0u);

  const LONG h = Begin(rec.Get());
  Set(rec.Get(), h, kKindValue, Var(3), Var::I8(5));
  Set(rec.Get(), h, kKindHash, Var::Str(u"Status"), Var(2));
  // Flushing while the update is still open gives a premature event the time to arrive, so the
  // empty list below means something.
  ASSERT_TRUE(StoreEngine().Flush());
  {
    // The block releases the mutex before the next Flush, because OnUpdate needs it to deliver.
    std::lock_guard lk(sink->m);
    EXPECT_TRUE(sink->updates.empty());
  }
  End(rec.Get(), h);
  Set(rec.Get(), 0, kKindString, Var(2), Var::Str(u"CME"));
  RecordOf(rec.Get())->Replace(42);
  ASSERT_TRUE(StoreEngine().Flush());

  std::lock_guard lk(sink->m);
  ASSERT_EQ(sink->updates.size(), 2u);
  EXPECT_EQ(sink->updates[0].handle, h);
  // End raises one event for the whole batch: value key 3 and hash name Status, joined by a
  // semicolon in the order written. The string key 2 below appears as S:2.
  EXPECT_EQ(sink->updates[0].text, u"3;Status");
  EXPECT_EQ(sink->updates[1].handle, 0);
  EXPECT_EQ(sink->updates[1].text, u"S:2");
  ASSERT_EQ(sink->replaces.size(), 1u);
  EXPECT_EQ(sink->replaces[0], 42);
  EXPECT_TRUE(sink->onStoreThread);
}

TEST_F(StoreModule, HostRecordsAndNestedRecordsAreReachedThroughCookies) {
  StoreRecord storage(u"STORAGE");
  StoreRecord plumtart(u"STORAGE.Plumtart");
  ASSERT_NE(storage.Cookie(), 0u);
  ASSERT_NE(plumtart.Cookie(), 0u);
  plumtart->SetHashString(u"Version", u"20240501");
  ASSERT_EQ(storage.SetSubRecord(u"Plumtart", plumtart), S_OK);
  // The same record is refused when it is filed under kCatValue.
  EXPECT_EQ(storage.SetSubRecord(u"Bad", plumtart, kNoUpdate, kCatValue), E_INVALIDARG);

  ComPtr<IDispatch> parent = FromCookie(storage.Cookie());
  ASSERT_TRUE(parent);
  EXPECT_EQ(Get(parent.Get(), kKindTopic, Var()).Text(), u"STORAGE");
  Var sub = Get(parent.Get(), kKindHashCookie, Var::Str(u"Plumtart"));
  ASSERT_EQ(sub.v.vt, VT_I4);
  // The cookie travels as a signed VT_I4, so it is cast back to DWORD before comparing.
  EXPECT_EQ(static_cast<DWORD>(sub.v.lVal), plumtart.Cookie());

  ComPtr<IDispatch> child = FromCookie(static_cast<DWORD>(sub.v.lVal));
  ASSERT_TRUE(child);
  EXPECT_EQ(Get(child.Get(), kKindHash, Var::Str(u"Version")).Text(), u"20240501");
  // The cookie leads to the very same engine record, not to a copy.
  EXPECT_EQ(RecordFromCookie(plumtart.Cookie()), plumtart.Shared());

  const std::string list = store_test::Narrow(Get(parent.Get(), kKindList, Var(kCatHashCookie)).Text());
  EXPECT_EQ(list, "Plumtart=" + std::to_string(plumtart.Cookie()));

  // A revoked cookie no longer resolves; the client's own reference stays usable.
  const DWORD old = plumtart.Cookie();
  // Replacing the wrapper revokes the old record's cookie, while child, fetched earlier, still
  // holds its own reference.
  plumtart = StoreRecord(u"other");
  EXPECT_FALSE(FromCookie(old));
  EXPECT_EQ(RecordFromCookie(old), nullptr);
  EXPECT_EQ(Get(child.Get(), kKindHash, Var::Str(u"Version")).Text(), u"20240501");
}

TEST_F(StoreModule, TheLastReferenceMayGoInsideAnEvent) {
  StoreRecord host(u"QX.F.CME.ES.202406");
  ComPtr<IDispatch> rec = FromCookie(host.Cookie());
  ASSERT_TRUE(rec);
  DWORD adviseCookie = 0;
  Sink* sink = nullptr;
  // keep holds the sink alive while the record goes away inside OnUpdate, which is still holding
  // the sink's mutex at that moment.
  ComPtr<Sink> keep = Advise(rec.Get(), &adviseCookie, &sink);
  host = StoreRecord();  // the host lets go: the sink's reference is the last one
  {
    std::lock_guard lk(sink->m);
    // Moving empties rec, so no local reference is left to keep the object alive past the event.
    sink->dropOnUpdate = std::move(rec);
  }
  // Fetched while the object still exists; this separate reference to the engine record is what
  // allows the second Notify after the object is gone.
  auto engineRecord = RecordOf(sink->dropOnUpdate.Get());
  ASSERT_TRUE(engineRecord);
  engineRecord->Notify(1);
  engineRecord->Notify(2);  // the object is gone by now: nothing is raised
  ASSERT_TRUE(StoreEngine().Flush());
  std::lock_guard lk(sink->m);
  EXPECT_FALSE(sink->dropOnUpdate);
  ASSERT_EQ(sink->updates.size(), 1u);
  EXPECT_EQ(sink->updates[0].handle, 1);
}

TEST_F(StoreModule, CanUnloadOnlyWhenNoObjectIsAlive) {
  using Fn = HRESULT (*)();
  auto canUnload = reinterpret_cast<Fn>(platform::GetModuleSymbol(module_, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE) << "the class factory is held";
  // TearDown resets the factory again, which does nothing on an empty pointer.
  factory_.Reset();
  EXPECT_EQ(canUnload(), S_OK);
  {
    StoreRecord r(u"T");
    // A record made on the host side, without the factory, also keeps the module from unloading.
    EXPECT_EQ(canUnload(), S_FALSE);
  }
  EXPECT_EQ(canUnload(), S_OK);
}

}  // namespace
