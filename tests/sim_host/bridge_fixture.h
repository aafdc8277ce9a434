// Test support: the bridge module loaded by path from the installation
// layout, bridge instances driven through IDispatch::Invoke, and a sink that
// records the events it receives (with the thread they arrived on) and
// answers them as told.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "com/class_registry.h"
#include "com/connection.h"
#include "com/dispatch.h"
#include "com/dispatch_driver.h"
#include "com/git.h"
#include "com/object.h"
#include "com/variant.h"
#include "contracts/bridge.h"
#include "contracts/store.h"
#include "platform/known_folders.h"
#include "platform/module.h"
#include "platform/thread.h"
#include "sim/host/host_control.h"
#include "tests/support/machine_folder.h"

namespace bridge_test {

// A private machine folder (registry store) for the whole test program, set
// before the first registry call.
class MachineDirEnvironment : public ::testing::Environment {
 public:
  // The folder is created by the member initializer when the environment object is constructed,
  // during static initialization and so before any test body runs. It is removed only after the
  // last test.
  void TearDown() override { folder_.Remove(); }

 private:
  qxtest::PrivateMachineFolder folder_{"qx_simhost_test"};
};
// Being an inline variable, this is initialized once however many source files include the header,
// so the environment is registered once. GoogleTest takes ownership of the object, so nothing here
// deletes it.
inline ::testing::Environment* const kMachineDir = ::testing::AddGlobalTestEnvironment(new MachineDirEnvironment);

// Both helpers convert one code unit at a time without decoding, so they suit ASCII only. A
// multi-byte UTF-8 character would become several unrelated units.
inline std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

inline std::u16string BridgeModulePath() {
  return Widen(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/QXAsyncBridgeAPI64.so");
}

// The placeholder lets a comparison fail with a readable value when the variant holds another
// type, instead of reading bstrVal from a union that contains something else.
inline std::u16string Text(const VARIANT& v) { return v.vt == VT_BSTR ? BstrText(v.bstrVal) : u"<not text>"; }

// One received event.
struct Received {
  DISPID id = 0;        // DISPID_SystemCommand or DISPID_SetTopic
  LONG a = 0, b = 0;    // type/code, or msgType/lParam
  std::u16string text;  // SystemCommand text / SetTopic topic
  std::u16string strParam;
  Variant value;
  std::uint32_t thread = 0;
};

// Events are recorded on the thread that delivers them while the test reads them on its own, so
// mu_ guards the list and both prepared answers. An event is stored before its answer is written,
// so seeing it in the list does not yet mean that the sender has the answer.
class TestSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<TestSink, _IAsyncBridgeAPIEventsSink> {
 public:
  QX_INTERFACES(TestSink, QX_INTERFACE(_IAsyncBridgeAPIEvents), QX_INTERFACE_VIA(IDispatch, _IAsyncBridgeAPIEvents))

  HRESULT STDMETHODCALLTYPE SystemCommand(LONG type, LONG code, BSTR text, VARIANT* pvParam, VARIANT* pvRet) override {
    Received r;
    r.id = qx::contracts::bridge::DISPID_SystemCommand;
    r.a = type;
    r.b = code;
    r.text = BstrText(text);
    if (pvParam) r.value = Variant(*pvParam);
    Add(std::move(r));
    // Taken only after Add has returned, because Add locks the same non-recursive mutex. Detach
    // then gives up the temporary's ownership, leaving the result to the caller as COM requires
    // for an out VARIANT.
    std::lock_guard<std::mutex> lock(mu_);
    *pvRet = Variant(systemAnswer_).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetTopic(BSTR topic, LONG msgType, LONG lParam, BSTR strParam, VARIANT* pvParam,
                                     VARIANT_BOOL* pbRet) override {
    Received r;
    r.id = qx::contracts::bridge::DISPID_SetTopic;
    r.a = msgType;
    r.b = lParam;
    r.text = BstrText(topic);
    r.strParam = BstrText(strParam);
    if (pvParam) r.value = Variant(*pvParam);
    Add(std::move(r));
    // The bool is translated explicitly because VARIANT_TRUE is -1, not 1.
    std::lock_guard<std::mutex> lock(mu_);
    *pbRet = setTopicAnswer_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  void AnswerSystemCommand(const Variant& v) {
    std::lock_guard<std::mutex> lock(mu_);
    systemAnswer_ = v;
  }
  void AnswerSetTopic(bool b) {
    std::lock_guard<std::mutex> lock(mu_);
    setTopicAnswer_ = b;
  }
  // Waits until at least n events have arrived; answers them all.
  std::vector<Received> WaitCount(std::size_t n, std::uint32_t timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers events that arrived before the call as well as spurious wakeups. On
    // timeout the list is returned as it stands, possibly shorter than n, so callers assert its
    // size before indexing.
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= n; });
    return received_;
  }
  std::vector<Received> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void Add(Received r) {
    // Taken here because Add still runs on the delivering thread. A reader asking later would get
    // its own id.
    r.thread = platform::GetCurrentThreadId();
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  Variant systemAnswer_;
  bool setTopicAnswer_ = false;
};

// One bridge instance with an advised sink; everything goes through Invoke.
class Bridge {
 public:
  // Uses EXPECT rather than ASSERT because a fatal assertion returns from the function, which a
  // constructor does not allow. Without a dispatch pointer it stops early and sink_ stays null, so
  // Sink() needs a successfully created bridge.
  explicit Bridge(IClassFactory* factory) {
    EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDispatch, disp_.ReleaseAndGetVoidAddress()));
    if (!disp_) return;
    ComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(S_OK, disp_.As(&container));
    if (container) {
      EXPECT_EQ(S_OK, container->FindConnectionPoint(qx::contracts::bridge::DIID__IAsyncBridgeAPIEvents,
                                                     point_.ReleaseAndGetAddressOf()));
    }
    // sinkDisp_ holds the reference that keeps the object alive. sink_ is a plain pointer to the
    // same object, used to reach the test-only methods.
    EXPECT_EQ(S_OK, qx::com::MakeObject<TestSink>(&sinkDisp_, &sink_));
    if (point_) {
      EXPECT_EQ(S_OK, point_->Advise(sinkDisp_.Get(), &cookie_));
    }
  }
  ~Bridge() {
    // A zero cookie means that Advise never succeeded, so there is nothing to undo. Unadvising
    // comes first, while the connection point and the sink are both still held by the members.
    if (point_ && cookie_) point_->Unadvise(cookie_);
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  IDispatch* Disp() const { return disp_.Get(); }
  TestSink& Sink() { return *sink_; }
  // The host session of this instance (the newest session opened).
  std::uint32_t Session() const { return session_; }
  void SetSession(std::uint32_t id) { session_ = id; }

  template <class... Args>
  Variant Call(DISPID id, const Args&... args) {
    Variant r;
    // A failed call is reported with its DISPID but does not stop the test, and r is still
    // returned. A VARIANT argument is passed as a VARIANT*, which is why callers cast a Variant's
    // address or a null pointer.
    EXPECT_EQ(S_OK, qx::com::InvokeDispatch(disp_.Get(), id, DISPATCH_METHOD, r.Receive(), args...)) << "DISPID " << id;
    return r;
  }
  Variant Connect() { return Call(qx::contracts::bridge::DISPID_Connect, u"127.0.0.1", u"VantoPro", u"APPKEY01", 1); }

 private:
  ComPtr<IDispatch> disp_;
  ComPtr<IConnectionPoint> point_;
  ComPtr<IDispatch> sinkDisp_;
  TestSink* sink_ = nullptr;
  DWORD cookie_ = 0;
  std::uint32_t session_ = 0;
};

// Loads the module once per test program and resets the host before each test.
class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A fatal failure here leaves factory_ null, which SetUp checks so that no test goes on
    // without a factory.
    ASSERT_EQ(S_OK, GetClassObjectFromModule(BridgeModulePath(), qx::contracts::bridge::CLSID_AsyncBridgeAPI,
                                             IID_IClassFactory, reinterpret_cast<void**>(&factory_), &module_));
  }
  static void TearDownTestSuite() {
    // The factory's code lives in the module, so its reference must be released before the module
    // is unloaded.
    if (factory_) factory_->Release();
    factory_ = nullptr;
    if (module_) platform::FreeModule(module_);
    module_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nullptr, factory_);
    sim::host::Control().Reset();
  }

  sim::host::HostControl& Host() { return sim::host::Control(); }
  sim::host::Journal& J() { return Host().GetJournal(); }

  // A new bridge; its session id is read from the journal.
  std::unique_ptr<Bridge> NewBridge() {
    // The mark is taken before creation so that the wait considers only later entries. Otherwise
    // the SessionOpened entry of an earlier bridge in the same test could be taken for this one.
    const std::uint64_t mark = J().LastSeq();
    auto b = std::make_unique<Bridge>(factory_);
    auto opened = J().WaitFor(
        [](const sim::host::JournalEntry& e) { return e.kind == sim::host::JournalKind::SessionOpened; }, 1000, mark);
    EXPECT_TRUE(opened.has_value());
    if (opened) b->SetSession(opened->session);
    return b;
  }

  static IClassFactory* factory_;
  static platform::ModuleHandle module_;
};
inline IClassFactory* BridgeTest::factory_ = nullptr;
inline platform::ModuleHandle BridgeTest::module_ = nullptr;

// The store record behind a cookie, through the global interface table.
inline ComPtr<IDispatch> RecordFromCookie(LONG cookie) {
  ComPtr<IGlobalInterfaceTable> git;
  ComPtr<IDispatch> rec;
  // On failure the returned pointer is empty. The lookup below has no check of its own, so callers
  // test the pointer, which is also how a revoked cookie shows up.
  if (FAILED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()))) return rec;
  git->GetInterfaceFromGlobal(static_cast<DWORD>(cookie), IID_IDispatch, rec.ReleaseAndGetVoidAddress());
  return rec;
}

// IBaseData::GetValue(kind, arg) through Invoke.
template <class A>
Variant ReadRecord(IDispatch* rec, LONG kind, const A& arg) {
  // The tests use kind 1 for a number by index, 2 for a string by index, 3 for a field by name, 5
  // for a nested record by name and 20 for the record's own topic.
  Variant r;
  EXPECT_EQ(S_OK, qx::com::InvokeDispatch(rec, IBaseData::Dispid::GetValue, DISPATCH_METHOD, r.Receive(), kind, arg));
  return r;
}

}  // namespace bridge_test
