// Test support for the host message handler: a fake QuoteAPI context that
// records every post and hook call, owns a real bridge client (the bridge
// module of the installation layout, with the simulated host behind it) and
// forwards the bridge's and the store's events to the handler; a fixture
// that connects it and runs the login.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/utf.h"
#include "core/host_message_context.h"
#include "core/host_messages.h"
#include "host/async_bridge_api.h"
#include "host/base_data.h"
#include "host/module_paths.h"
#include "platform/known_folders.h"
#include "sim/host/host_control.h"
#include "sim/store/store_control.h"
#include "tests/support/machine_folder.h"

namespace hostmsg {

inline std::string U8(std::u16string_view s) { return qx::Utf16ToUtf8(s); }

// A private machine folder, and the installation's Components folder as
// this program's module folder (so the bridge module is found by path).
class Environment : public ::testing::Environment {
 public:
  // Runs once ahead of the first test, so the module folder is in place before a fixture's
  // CreateBridge() has to find the bridge module.
  void SetUp() override {
    qx::host::SetOwnModuleFolder(qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/"));
  }
  void TearDown() override { folder_.Remove(); }

 private:
  // Constructed together with the Environment, which happens during static initialization, and
  // removed by TearDown after the last test.
  qxtest::PrivateMachineFolder folder_{"qx_hostmsg_test"};
};
// Being an inline variable, this is one object however many test sources include the header, so
// the environment is registered once. Googletest takes ownership of the pointer, hence the bare
// new.
inline ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// One recorded post or hook call.
struct Post {
  // What a, b, s1 and s2 hold depends on kind: each override below puts its own arguments in them,
  // and arguments it leaves out cannot be checked by a test.
  Post() = default;
  explicit Post(std::string k, LONG a_ = 0, LONG b_ = 0, std::u16string s1_ = {}, std::u16string s2_ = {})
      : kind(std::move(k)), a(a_), b(b_), s1(std::move(s1_)), s2(std::move(s2_)) {}

  std::string kind;  // "Cmd", "Simple", "SetTopic", "Query", "Config", "Status", "TimeDiff", "Disconnect", or a hook
  LONG a = 0;
  LONG b = 0;
  std::u16string s1, s2;
  // Filled by "SetTopic" and "Query" posts when the caller passed a value; a null pointer leaves
  // it default-constructed.
  Variant pv;
};

// One object plays all the roles the handler talks to, so calls going out are recorded here and
// events coming in pass through here. Calls may arrive on other threads than the test's, which is
// why the recorded lists are guarded by mu_.
class FakeContext : public CHostMessageContext,
                    public PassThroughServices,
                    public qx::subscribe::ClientEvents,
                    public RefDataHooks,
                    public CAsyncEventReceiver,
                    public CBaseDataEventReceiver {
 public:
  // Members are built in declaration order: mu_ and the lists exist before handler_, but bridge_
  // comes after it. The handler's constructor may therefore post or log, but must not call
  // Bridge(), which would read a pointer not yet constructed.
  FakeContext() : handler_(std::make_unique<CHostMessageHandler>(*this, *this, *this)) {
    handler_->SetRefDataHooks(this);
  }
  ~FakeContext() override {
    // The handler's records go before the bridge that brought them.
    handler_->DestroySystemRecords();
    // Detach before the handler goes: the receiver overrides dereference handler_ without a check,
    // so an event arriving after its reset would go through a null pointer. bridge_ is null if
    // CreateBridge() was not called or DropBridge() was.
    if (bridge_) bridge_->DetachReceiver();
    // The explicit resets turn round the default order, which would destroy bridge_ first because
    // it is declared last. This way Bridge() still works while the handler is being destroyed.
    handler_.reset();
    bridge_.reset();
  }

  CHostMessageHandler& Handler() { return *handler_; }
  // A bridge client advised to this context; false when the module is missing.
  bool CreateBridge() {
    // bridge_ stays set even when Create fails, so callers must go by the result and not by
    // Bridge() being non-null.
    bridge_ = std::make_unique<CAsyncBridgeAPI>();
    return bridge_->Create(this) == 1;
  }
  // Bridge() returns null from here on, which gives tests the case of a handler with no bridge.
  void DropBridge() { bridge_.reset(); }

  // ---- recorded calls
  std::vector<Post> Posts() {
    // Returns a copy taken under the lock, so a test can walk it while other threads go on
    // recording.
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::vector<Post> PostsOf(const std::string& kind) {
    std::vector<Post> out;
    // Moving out of p is harmless: Posts() returned a temporary copy, which lives until the loop
    // ends, and posts_ keeps its entries.
    for (Post& p : Posts())
      if (p.kind == kind) out.push_back(std::move(p));
    return out;
  }
  void ClearPosts() {
    std::lock_guard lock(mu_);
    // Log lines are kept; this empties the posts alone.
    posts_.clear();
  }
  std::vector<std::u16string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Compares whole lines, not parts: a search for "strResult=2500" at the end of a line is not met
  // by one ending in "strResult=2500:SIMUSER01".
  bool HasLog(std::u16string_view line) {
    for (const auto& l : Logs())
      if (l == line) return true;
    return false;
  }

  // ---- state the tests set
  std::atomic<LONG> state{1};
  std::atomic<LONG> level{0};
  std::atomic<int> refreshCount{0};
  // SetUp also passes this to Connect. GetApplicationKey reads it without mu_, so change it only
  // while no other thread can be asking for it.
  std::u16string appKey = u"TRIALKEY0000000000000000000000AP";
  // The value is the number of answers still expected. The overrides lock mu_ to use this and the
  // containers below, but a test writing to them directly does not, so fill them before triggering
  // events.
  std::map<std::u16string, LONG> pending;                   // general queries
  std::vector<std::u16string> tokens;                       // LOGIN.EXTEND
  std::map<std::u16string, std::u16string> configRequests;  // request id -> payload
  std::map<std::u16string, std::u16string> configSubs;
  // Records are looked up by address alone; the map neither owns nor dereferences them.
  std::map<CBaseData*, std::u16string> storage;  // storage slot records
  std::map<int, std::u16string> changeTypes;     // change-type map texts

  // ---- CHostMessageContext, PassThroughServices, ClientEvents, RefDataHooks
  CAsyncBridgeAPI* Bridge() override { return bridge_.get(); }
  void WriteDebugLog(std::u16string_view text) override {
    std::lock_guard lock(mu_);
    logs_.emplace_back(text);
  }
  // Store notifications thus reach OnDataUpdate below, which passes them on to the handler.
  CBaseDataEventReceiver* StoreSink() override { return this; }
  void PostCommandMsg(LONG msgType, LONG msgCode, std::u16string_view text) override {
    Add(Post{"Cmd", msgType, msgCode, std::u16string(text)});
  }
  void PostSimpleEvent(UINT message) override { Add(Post{"Simple", static_cast<LONG>(message)}); }
  void PostSetTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam,
                    const VARIANT* pvParam) override {
    Post p{"SetTopic", lParam, 0, std::u16string(topic), std::u16string(strParam)};
    if (pvParam) p.pv = Variant(*pvParam);
    Add(std::move(p));
  }
  void PostGeneralQueryReturn(LONG index, std::u16string_view queryName, const VARIANT* result) override {
    Post p{"Query", index, 0, std::u16string(queryName)};
    if (result) p.pv = Variant(*result);
    Add(std::move(p));
  }
  void PostUserConfigUpdate(std::u16string_view name, std::u16string_view data) override {
    Add(Post{"Config", 0, 0, std::u16string(name), std::u16string(data)});
  }
  void PostStatusInfo(std::u16string_view type, LONG status) override {
    Add(Post{"Status", status, 0, std::u16string(type)});
  }
  bool PostServerTimeDiff(LONG difference) override {
    Add(Post{"TimeDiff", difference});
    return true;
  }
  void PostDisconnectRequest() override { Add(Post{"Disconnect"}); }
  void PostQuoteData(LONG st, LONG dt, DWORD, std::u16string_view topic) override {
    Add(Post{"QuoteData", st, dt, std::u16string(topic)});
  }
  HRESULT FireOnQuoteDataSyn(LONG st, LONG dt, IDispatch*, std::u16string_view fields) override {
    Add(Post{"QuoteDataSyn", st, dt, std::u16string(fields)});
    return S_OK;
  }
  bool ThreadRunning() const override { return true; }
  DWORD ThreadId() const override { return 11; }
  LONG GetConnectionState() override { return state.load(); }
  void SetConnectionState(LONG s) override { state.store(s); }
  std::u16string GetModuleFolder() override {
    std::lock_guard lock(mu_);
    return moduleFolder_;
  }
  void SetModuleFolder(std::u16string_view folder) override {
    std::lock_guard lock(mu_);
    moduleFolder_ = folder;
  }
  std::u16string GetApplicationKey() override { return appKey; }
  // 11, 22 and 33 are fixed ids with no thread behind them; 11 is also what ThreadId() returns.
  DWORD ThreadFireId() override { return 11; }
  DWORD ThreadIdReleaseData() override { return 22; }
  DWORD ThreadIdSubCommand() override { return 33; }
  LONG SubscriptionLevel() const override { return level.load(); }
  // Counts the request and computes nothing. The real calculation is tested through a separate
  // qx::core::PassThrough built on this context.
  LONG RefreshMaxRtSubCount() override {
    ++refreshCount;
    return 0;
  }
  void TopicSub(std::u16string_view topic) override { Add(Post{"TopicSub", 0, 0, std::u16string(topic)}); }
  bool LookupStorageRecord(CBaseData* record, std::u16string* key) override {
    std::lock_guard lock(mu_);
    auto it = storage.find(record);
    if (it == storage.end()) return false;
    *key = it->second;
    return true;
  }
  // Hands out the count as it was before this call, then lowers it. With 2 stored, the first call
  // gives 2, the second gives 1 and erases the entry, and the third returns false without touching
  // count.
  bool ConsumePendingGeneralQuery(std::u16string_view key, LONG* count) override {
    std::lock_guard lock(mu_);
    auto it = pending.find(std::u16string(key));
    if (it == pending.end()) return false;
    *count = it->second;
    if (--it->second < 1) pending.erase(it);
    return true;
  }
  bool HasQueryTokens() override {
    std::lock_guard lock(mu_);
    return !tokens.empty();
  }
  // Tokens for which answer returns true are erased, the rest stay for a later call. The callback
  // runs with mu_ held and may post back into this context, but must not change tokens while they
  // are being walked.
  void AnswerQueryTokens(const std::function<bool(const std::u16string&)>& answer) override {
    std::lock_guard lock(mu_);
    std::erase_if(tokens, [&](const std::u16string& t) { return answer(t); });  // mu_ is re-entrant
  }
  bool DeliverSubscriptionUpdate(CBaseData*, LONG, const std::u16string& text) override {
    Add(Post{"Deliver", 0, 0, text});
    return true;
  }
  // A lookup leaves the request in place, unlike ConsumePendingGeneralQuery; it goes when
  // RemoveConfigRequest is called.
  bool LookupConfigRequest(std::u16string_view id, std::u16string* payload) override {
    return Find(configRequests, id, payload);
  }
  void RemoveConfigRequest(std::u16string_view id) override {
    std::lock_guard lock(mu_);
    configRequests.erase(std::u16string(id));
  }
  bool LookupConfigSubscription(std::u16string_view key, std::u16string* value) override {
    return Find(configSubs, key, value);
  }
  void OpenLocalDatabases() override { Add(Post{"OpenDatabases"}); }
  void ClearDisplayNameCaches() override { Add(Post{"ClearNames"}); }
  void ReloadContractNameList() override { Add(Post{"ReloadContractNames"}); }
  void ClearInstrumentInfoCache() override { Add(Post{"ClearInstrumentInfo"}); }
  void ClearHotChangeCache() override { Add(Post{"ClearHotChange"}); }
  void ClearHotChangeEntries(std::u16string_view k1, std::u16string_view k2) override {
    Add(Post{"ClearHotChangeEntries", 0, 0, std::u16string(k1), std::u16string(k2)});
  }
  void RemoveExpireDateEntry(std::u16string_view s) override { Add(Post{"RemoveExpire", 0, 0, std::u16string(s)}); }
  void RemoveListedDateEntry(std::u16string_view s) override { Add(Post{"RemoveListed", 0, 0, std::u16string(s)}); }
  void SetSecurityInfoAnswer(std::u16string_view a) override { Add(Post{"SecurityInfo", 0, 0, std::u16string(a)}); }
  std::u16string GetChangeTypeText(int which, std::u16string_view) override {
    std::lock_guard lock(mu_);
    // An index the test did not set yields an empty text, and operator[] adds that empty entry to
    // the map.
    return changeTypes[which];
  }
  void ReloadChangeTypeMap(int which, std::u16string_view text) override {
    Add(Post{"ReloadChangeType", which, 0, std::u16string(text)});
  }
  void ReloadUDHotMonth(std::u16string_view name) override { Add(Post{"ReloadUDHM", 0, 0, std::u16string(name)}); }
  void RecomputeUDHotMonthBa(std::u16string_view name) override {
    Add(Post{"RecomputeBa", 0, 0, std::u16string(name)});
  }
  // Keeps the last six decimal digits so that the value fits a LONG: 9876543210 is recorded as
  // 543210.
  void UDHotMonthTimeAdvanced(std::int64_t t) override { Add(Post{"TimeAdvanced", static_cast<LONG>(t % 1000000)}); }

  // ---- receivers: the bridge's and the store's events go to the handler
  Variant OnSystemCommand(LONG type, LONG code, const std::u16string& text, VARIANT* pvParam) override {
    // Forwarded on the calling thread without taking mu_, so other threads can still record while
    // the handler works.
    return handler_->OnSystemCommand(type, code, text, pvParam);
  }
  bool OnSetTopic(const std::u16string& topic, LONG msgType, LONG lParam, const std::u16string& strParam,
                  VARIANT* pvParam) override {
    return handler_->OnSetTopic(topic, msgType, lParam, strParam, pvParam);
  }
  void OnDataUpdate(CBaseData* record, LONG value, const std::u16string& text) override {
    handler_->OnDataUpdate(record, value, text);
  }

 private:
  void Add(Post p) {
    std::lock_guard lock(mu_);
    posts_.push_back(std::move(p));
  }
  // On a miss, out keeps what the caller had in it.
  bool Find(const std::map<std::u16string, std::u16string>& m, std::u16string_view key, std::u16string* out) {
    std::lock_guard lock(mu_);
    auto it = m.find(std::u16string(key));
    if (it == m.end()) return false;
    *out = it->second;
    return true;
  }

  // Recursive because AnswerQueryTokens holds it while its callback may reach Add on the same
  // thread; a plain mutex would deadlock there.
  std::recursive_mutex mu_;
  std::vector<Post> posts_;
  std::vector<std::u16string> logs_;
  std::u16string moduleFolder_;
  std::unique_ptr<CHostMessageHandler> handler_;
  std::unique_ptr<CAsyncBridgeAPI> bridge_;
};

inline sim::host::HostControl& Host() { return sim::host::Control(); }

// Waits until every store notification raised so far has reached the handler.
inline void Flush() { ASSERT_TRUE(sim::store::StoreEngine().Flush()); }

// An empty list fails too, since it would mean nothing was sent. A failed ASSERT leaves just this
// helper, so the caller carries on with its next statement.
inline void WaitAll(const std::vector<sim::host::Ticket>& tickets) {
  ASSERT_FALSE(tickets.empty());
  for (const auto& t : tickets) ASSERT_TRUE(t->Wait(5000).has_value());
}

// Each test gets a fresh context with a connected bridge, but not a login: a test that needs one
// calls Login() itself.
class HostMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated host is shared by the tests of the process, so it is reset before this test
    // sets its own behaviour.
    Host().Reset();
    sim::host::ConnectDef def = Host().GetConnectBehaviour();
    // Must be set before Connect below, so that the login happens when the test calls Login() and
    // not by itself. The other connect settings keep their values, as def starts as a copy of
    // them.
    def.autoLogin = false;
    Host().SetConnectBehaviour(def);
    // A static call: these lists do not belong to one handler, so creating a new context would not
    // be enough to empty them.
    CHostMessageHandler::ResetOptionDataLists();
    ctx_ = std::make_unique<FakeContext>();
    // A fatal failure here ends SetUp and googletest skips the test body, so Connect is not tried
    // on a bridge that failed to load.
    ASSERT_TRUE(ctx_->CreateBridge());
    Variant answer = ctx_->Bridge()->Connect(u"127.0.0.1", u"Vanto", ctx_->appKey, 0);
    ASSERT_EQ(VT_EMPTY, answer.vt);
  }
  void TearDown() override { ctx_.reset(); }

  // System init and login, as the host sends them.
  void Login() {
    // The init is waited for before the login is sent, which keeps the two in order.
    WaitAll(Host().SendSystemInit());
    WaitAll(Host().SendLogin());
  }
  // One update of a host record, delivered before this returns.
  void Update(std::u16string_view topic, const std::vector<sim::host::FieldUpdate>& items) {
    // The store notifies asynchronously, so the Flush after this is what lets a test check the
    // handler's state straight after Update().
    ASSERT_TRUE(Host().UpdateRecord(topic, items));
    Flush();
  }
  static sim::host::FieldUpdate Field(std::u16string_view name, const Variant& v) {
    return sim::host::FieldUpdate::Field(name, v);
  }
  CHostMessageHandler& H() { return ctx_->Handler(); }

  // Set between SetUp and TearDown; H() dereferences it unchecked.
  std::unique_ptr<FakeContext> ctx_;
};

}  // namespace hostmsg
