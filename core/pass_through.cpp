/*
 * Passes client requests on to the host through the bridge that the context supplies, and keeps
 * the state needed between calls: registered API topics, login tokens not yet answered, counts of
 * running queries, and the opened storage records. DoSomething dispatches numbered commands to the
 * storage helpers, the handler's system records and its clock texts. Storage has to be opened
 * before a read or write has any effect on the local record. Each kind of state has its own lock,
 * and the bridge is called with none of them held.
 */
#include "core/pass_through.h"

#include <chrono>
#include <utility>

#include "com/variant.h"
#include "common/format.h"
#include "contracts/bridge.h"
#include "contracts/store.h"
#include "host/async_bridge_api.h"
#include "host/base_data.h"
#include "host/diagnostics/store_dump.h"
#include "host/host_link.h"

namespace qx::core {
namespace {

// Key of the local storage map, such as "GLOBAL:3"; the host topic of the same record is spelled
// with dots, "STORAGE.GLOBAL.3".
std::u16string StorageKey(std::u16string_view name, LONG index) { return qx::FormatW(u"%s:%d", name, index); }

// How long a publish waits for another thread's registration of its topic.
constexpr std::uint32_t kRegisterWaitMs = 3000;

}  // namespace

// By-reference types fail because VT_BYREF lifts the value far above 31. VT_BSTR (8) passes, while
// VT_ARRAY | VT_I4 is refused, since just the three listed array types are let through.
bool IsAcceptedPublishType(VARTYPE vt) {
  return vt < 25 || vt == 30 || vt == 31 || vt == (VT_ARRAY | VT_BSTR) || vt == (VT_ARRAY | VT_VARIANT) ||
         vt == (VT_ARRAY | VT_UI1);
}

// The three references are kept, not copied, so their objects must outlive this one.
PassThrough::PassThrough(CHostMessageContext& context, qx::subscribe::ClientEvents& events,
                         CHostMessageHandler& handler, std::u16string internalAppKey)
    : context_(context), events_(events), handler_(handler), internalAppKey_(std::move(internalAppKey)) {}

PassThrough::~PassThrough() { DestroyStorageRecords(); }

void PassThrough::TopicPublish(std::u16string_view topic, LONG lParam, std::u16string_view strParam, VARIANT* pvParam) {
  CAsyncBridgeAPI* bridge = context_.Bridge();
  if (!bridge) return;
  // A missing or refused value does not stop the publish; the topic then goes out with a null
  // value.
  const bool accepted = pvParam && IsAcceptedPublishType(pvParam->vt);
  if (topic == u"SYSTEM.EVENTLOG") {
    // The caller's lParam and value are not used for this topic.
    bridge->PublishTopic(u"SYSTEM.EVENTLOG", 2, 3, strParam, nullptr);
  } else if (topic == u"HOTCHANGE.REQUEST" || topic == u"EXPIREDATE.REQUEST" || topic == u"CQYZ.REQUEST" ||
             topic == u"LISTEDDATE.REQUEST") {
    bridge->PublishTopic(topic, 1, lParam, strParam, accepted ? pvParam : nullptr);
  } else if (topic == u"LOGIN.EXTEND") {
    Log(qx::FormatW(u"QueryToken:%s", strParam));
    if (!strParam.empty()) {
      {
        // The token is queued before the publish, so an answer arriving at once on another thread
        // already finds it. The lock is released before the bridge is called.
        qx::MutexLock guard(tokenLock_);
        tokens_.emplace_back(strParam);
      }
      bridge->PublishTopic(u"LOGIN.EXTEND", 1, 1, strParam, nullptr);
    }
  } else {
    // The host sees the prefixed name, whereas apiTopics_ is keyed by the bare topic.
    const std::u16string hostTopic = u"API_" + std::u16string(topic);
    // The first publish of a topic registers it; publishes of other threads
    // meanwhile wait for that registration (bounded), so that the host sees
    // one registration and it comes before the topic's publishes.
    bool registers = false;
    {
      // An entry of false means that a thread is still registering the topic, true that publishes
      // may go ahead. Testing and inserting under one lock makes exactly one thread the registrar.
      qx::MutexLock guard(apiTopicLock_);
      if (!apiTopics_.Contains(topic)) {
        apiTopics_.SetAt(topic, false);
        registers = true;
      } else {
        // The wait releases the lock while it sleeps. Its result is ignored: after the time limit
        // the publish goes out even if the registration has not finished.
        apiTopicRegistered_.wait_for(guard, std::chrono::milliseconds(kRegisterWaitMs),
                                     [&]() QX_REQUIRES(apiTopicLock_) {
                                       const bool* known = apiTopics_.Find(topic);
                                       return !known || *known;
                                     });
      }
    }
    if (registers) {
      // Done without the lock, as the host call may take long. The record wrapper lives just long
      // enough to send the start command. A zero cookie still leads to the topic being marked true
      // below, so waiters continue and later publishes do not register again.
      const LONG cookie = bridge->RegisterTopic(hostTopic, 1);
      if (cookie != 0)
        if (std::unique_ptr<CBaseData> rec = CBaseData::FromCookie(static_cast<DWORD>(cookie), context_.StoreSink()))
          rec->SendStartCommand();
      {
        // Changed under the lock so that a waiter cannot miss it between testing the condition and
        // going to sleep.
        qx::MutexLock guard(apiTopicLock_);
        apiTopics_.SetAt(topic, true);
      }
      apiTopicRegistered_.notify_all();
    }
    bridge->PublishTopic(hostTopic, 1, lParam, strParam, accepted ? pvParam : nullptr);
  }
}

void PassThrough::TopicSub(std::u16string_view topic) {
  CAsyncBridgeAPI* bridge = context_.Bridge();
  if (!bridge) return;
  {
    // A topic not seen before is marked as registered, so a later TopicPublish skips
    // RegisterTopic. An existing false entry is left alone, because its registering thread will
    // set it to true.
    qx::MutexLock guard(apiTopicLock_);
    if (!apiTopics_.Contains(topic)) apiTopics_.SetAt(topic, true);
  }
  const LONG cookie = bridge->SubscribeTopic(u"API_" + std::u16string(topic));
  if (cookie != 0)
    if (std::unique_ptr<CBaseData> rec = CBaseData::FromCookie(static_cast<DWORD>(cookie), context_.StoreSink()))
      rec->SendStartCommand();
}

// The entry in apiTopics_ stays, so a publish after this does not register the topic again.
void PassThrough::TopicUnsub(std::u16string_view topic) {
  if (CAsyncBridgeAPI* bridge = context_.Bridge()) bridge->UnsubscribeTopic(u"API_" + std::u16string(topic));
}

// With name "POS", parameter "A=1", encode type 0, mask "X" and index 5, the command carries
// "A=1&CONTENTENCODETYPE=0&ACCOUNT_MASK=X" and the name "ACCOUNT:POS", and the request is counted
// under "ACCOUNT:POS:5". ConsumePendingGeneralQuery needs that same key, prefix included.
void PassThrough::GeneralQuery(LONG index, std::u16string_view queryName, std::u16string_view queryParam,
                               LONG encodeType, std::u16string_view acctMask) {
  std::u16string params = qx::FormatW(u"%s&CONTENTENCODETYPE=%d", queryParam, encodeType);
  std::u16string name(queryName);
  if (!acctMask.empty()) {
    name = u"ACCOUNT:" + name;
    params += u"&ACCOUNT_MASK=";
    params += acctMask;
  }
  const std::u16string key = qx::FormatW(u"%s:%d", name, index);
  LONG count;
  {
    platform::CriticalSectionGuard guard(queryLock_);
    // Counted before the command is sent, so that a quick answer finds its request.
    count = ++pendingQueries_[key];
  }
  Log(qx::FormatW(u"Request GeneralQuery %s, count:%d", key, count));
  if (CAsyncBridgeAPI* bridge = context_.Bridge()) {
    Variant v{std::u16string_view(name)};
    bridge->SendCommand(12, index, params, &v);
  }
}

// Takes one request off the count and reports the count from before. With two pending, the first
// call gives 2, the second gives 1 and removes the entry, and a third returns false.
bool PassThrough::ConsumePendingGeneralQuery(std::u16string_view key, LONG* count) {
  platform::CriticalSectionGuard guard(queryLock_);
  LONG* c = pendingQueries_.Find(key);
  if (!c) return false;
  if (count) *count = *c;
  if (*c - 1 < 1)
    pendingQueries_.RemoveKey(key);
  else
    --*c;
  return true;
}

bool PassThrough::HasQueryTokens() {
  qx::MutexLock guard(tokenLock_);
  return !tokens_.empty();
}

// Tokens for which the callback returns false are kept in their order for a later call. The
// callback runs with tokenLock_ held, so it must not come back into the token members or publish
// "LOGIN.EXTEND".
void PassThrough::AnswerQueryTokens(const std::function<bool(const std::u16string&)>& answer) {
  qx::MutexLock guard(tokenLock_);
  std::vector<std::u16string> left;
  for (const std::u16string& t : tokens_)
    if (!answer(t)) left.push_back(t);
  tokens_ = std::move(left);
}

std::u16string PassThrough::GetGeneralService(std::u16string_view key) {
  static constexpr std::u16string_view kPrefix = u"PERMISSIONS.General.";
  std::u16string value;
  // "PERMISSIONS.General.Foo" reads field "Foo" of the general permission record; a key without
  // the prefix goes unchanged to the general service record. The result stays empty when the
  // record is not held.
  if (key.substr(0, kPrefix.size()) == kPrefix) {
    std::u16string field(key);
    for (std::size_t p; (p = field.find(kPrefix)) != std::u16string::npos;) field.erase(p, kPrefix.size());
    handler_.WithRecord(CHostMessageHandler::kPermGeneral, [&](CBaseData& r) { value = r.GetStringByKey(field); });
  } else {
    handler_.WithRecord(CHostMessageHandler::kGeneralService, [&](CBaseData& r) { value = r.GetStringByKey(key); });
  }
  Log(qx::FormatW(u"GetGeneralService:%s, Reuslt:%s", key, value));
  return value;
}

// Only asks the host for the change; the held record that GetGeneralService reads is not touched
// here.
void PassThrough::SetGeneralService(std::u16string_view key, std::u16string_view value) {
  CAsyncBridgeAPI* bridge = context_.Bridge();
  if (bridge) {
    Variant v(value);
    bridge->PublishTopic(u"GeneralService.Set", 1, 1, key, &v);
  }
  Log(qx::FormatW(u"SetGeneralService:%x, Key:%s, Value:%s",
                  static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(bridge)), key, value));
}

// Any level is stored and answered by SubscriptionLevel, but the host is told of 0 and 1 only.
void PassThrough::SetSubscriptionLevel(LONG level) {
  subscriptionLevel_.store(level);
  if (level == 0 || level == 1)
    if (CAsyncBridgeAPI* bridge = context_.Bridge())
      bridge->SendCommand(qx::contracts::bridge::kCmdSubscriptionLevel, level, u"X", nullptr);
}

LONG PassThrough::SubscriptionLevel() const { return subscriptionLevel_.load(); }

// Starts from 2000, which also stands when there is no bridge or no usable answer. The result is
// stored in the handler, where the subscription checks read it.
LONG PassThrough::RefreshMaxRtSubCount() {
  LONG maximum = 2000;
  std::u16string answer;
  if (CAsyncBridgeAPI* bridge = context_.Bridge()) {
    Variant r = bridge->Query(qx::contracts::bridge::kQueryMaxRtSubCount, 1, handler_.HostId(), nullptr);
    if (r.vt == VT_BSTR) {
      answer = r.ToU16String();
      const std::size_t colon = answer.find(u':');
      if (colon != std::u16string::npos) {
        std::int64_t n = 0;
        // An answer of "5000:abc" gives 5000; "1:abc" is refused and leaves 2000. The upper bound
        // keeps the cast to LONG from truncating.
        if (SUCCEEDED(ParseInt64Text(std::u16string_view(answer).substr(0, colon), &n)) && n > 1 && n <= INT32_MAX)
          maximum = static_cast<LONG>(n);
      }
    }
  }
  // This replaces the host's figure instead of raising it, so 5000 becomes 3000 here. The VIP
  // count below can only raise the result.
  if (context_.GetApplicationKey() == internalAppKey_) maximum = 3000;
  maximum = std::max(maximum, handler_.VipRtCount());
  handler_.SetMaxRtSubCount(maximum);
  Log(qx::FormatW(u"GetMaxRtSubCount:%ld, strResult=%s", maximum, answer));
  return maximum;
}

// Commands are ignored unless a bridge exists and the connection is established; pvParam is then
// left as it was.
void PassThrough::DoSomething(LONG commandType, LONG lParam, std::u16string_view strParam, VARIANT* pvParam) {
  if (!context_.Bridge() || context_.GetConnectionState() != qx::host::kStateConnected) return;
  const std::u16string hostId = handler_.HostId();
  switch (commandType) {
    case 1:
      Log(strParam);
      break;
    case 2: {
      // The same message is posted for an empty name, a record already held and a failed fetch, so
      // it does not by itself tell that the permission exists.
      if (strParam.empty() || handler_.HasSystemRecord(strParam)) {
        events_.PostCommandMsg(qx::subscribe::kMsgTypePermission, 0, strParam);
        break;
      }
      CAsyncBridgeAPI* bridge = context_.Bridge();
      const LONG cookie = bridge->GetTopicRecord(u"PERMISSIONS." + std::u16string(strParam));
      std::unique_ptr<CBaseData> rec =
          cookie ? CBaseData::FromCookie(static_cast<DWORD>(cookie), context_.StoreSink()) : nullptr;
      if (!rec) {
        events_.PostCommandMsg(qx::subscribe::kMsgTypePermission, 0, strParam);
        break;
      }
      // The pointer is taken first because FileSystemRecord takes over rec on success. If another
      // thread filed the key meanwhile, rec keeps the duplicate, which is destroyed unstarted.
      CBaseData* raw = rec.get();
      if (handler_.FileSystemRecord(strParam, rec)) raw->SendStartCommand();
      break;
    }
    case 3: {
      // The selector is read before *pvParam is cleared.
      Variant selector;
      if (pvParam) selector = Variant(*pvParam);
      if (pvParam) VariantClear(pvParam);
      bool found = false;
      std::u16string value;
      handler_.WithSystemRecord(strParam, [&](CBaseData& r) {
        // A text selector names a field, and an empty value counts as not found. A VT_I4 selector
        // is a field index, and any index in range counts as found, even if its value is empty.
        if (selector.vt == VT_BSTR && !selector.ToU16String().empty()) {
          value = r.GetStringByKey(selector.ToU16String());
          found = !value.empty();
        } else if (selector.vt == VT_I4 && selector.lVal >= 0 && selector.lVal < r.GetStringFieldCount()) {
          value = r.GetStringByIndex(selector.lVal);
          found = true;
        }
      });
      Log(qx::FormatW(u"GET_PERMISSION key(%x):%s => %s", found ? 1 : 0, strParam, value));
      if (pvParam) {
        Variant answer = found ? Variant(std::u16string_view(value)) : Variant(false);
        *pvParam = answer.Detach();
      }
      break;
    }
    case 4:
      // Commands 4 to 6 work on storage named by the host id, 7 to 9 on "GLOBAL". A write updates
      // the local record if it is open, and goes to the host either way.
      StorageWrite(hostId, lParam, strParam, pvParam);
      context_.Bridge()->SendCommand(qx::contracts::bridge::kCmdUserStorageWrite, lParam, strParam, pvParam);
      break;
    case 5:
      StorageOpen(hostId, lParam);
      break;
    case 6:
      StorageRead(hostId, lParam, strParam, pvParam);
      break;
    case 7:
      StorageWrite(u"GLOBAL", lParam, strParam, pvParam);
      context_.Bridge()->SendCommand(qx::contracts::bridge::kCmdGlobalStorageWrite, lParam, strParam, pvParam);
      break;
    case 8:
      StorageOpen(u"GLOBAL", lParam);
      break;
    case 9:
      StorageRead(u"GLOBAL", lParam, strParam, pvParam);
      break;
    case 13:
    case 14: {
      // The text is empty until the host's clock has arrived, and the caller then gets false
      // instead of a string.
      const std::u16string text = commandType == 13 ? handler_.SystemTimeText() : handler_.RealTimeText();
      if (pvParam) {
        VariantClear(pvParam);
        Variant answer = text.empty() ? Variant(false) : Variant(std::u16string_view(text));
        *pvParam = answer.Detach();
      }
      break;
    }
    case 31: {
      // The store dump of the subscription records, each read through a
      // wrapper of its own (no lock of the table is held while the store is asked).
      Log(qx::FormatW(u"DoSomething(31) strParam=%s", strParam));
      std::vector<std::unique_ptr<CBaseData>> held;
      std::vector<StoreDumpEntry> entries;
      if (recordTable_)
        for (const auto& [topic, cookie] : recordTable_->RecordCookies()) {
          // The entries hold plain pointers, so held must own the wrappers until the dump is
          // written. A zero cookie gives an entry with a null record.
          held.push_back(cookie ? CBaseData::FromCookie(cookie, nullptr) : nullptr);
          entries.push_back(StoreDumpEntry{topic, held.back().get()});
        }
      WriteStoreDump(strParam, entries, context_.GetModuleFolder());
      break;
    }
    case 101:
      // Copying the symbol databases belongs to the local databases.
      break;
    default:
      break;
  }
}

// Opens each name and index once. The lock is dropped during the bridge calls, which is why the
// key is checked again before the record is stored.
void PassThrough::StorageOpen(std::u16string_view name, LONG index) {
  const std::u16string key = StorageKey(name, index);
  {
    qx::MutexLock guard(storageLock_);
    if (storage_.Contains(key)) return;
  }
  CAsyncBridgeAPI* bridge = context_.Bridge();
  if (!bridge) return;
  const LONG cookie = bridge->GetTopicRecord(qx::FormatW(u"STORAGE.%s.%d", name, index));
  std::unique_ptr<CBaseData> rec =
      cookie ? CBaseData::FromCookie(static_cast<DWORD>(cookie), context_.StoreSink()) : nullptr;
  if (!rec) return;
  CBaseData* raw = rec.get();
  {
    qx::MutexLock guard(storageLock_);
    if (storage_.Contains(key)) return;  // another thread was first (rec is destroyed)
    storage_.SetAt(key, std::move(rec));
  }
  // Started only after it is filed, so that LookupStorageRecord can already recognise the record
  // when its updates begin.
  raw->SendStartCommand();
}

// When the storage is not open, out keeps its old content. Holding the lock through GetValue keeps
// DestroyStorageRecords from destroying the record during the read.
void PassThrough::StorageRead(std::u16string_view name, LONG index, std::u16string_view field, VARIANT* out) {
  qx::MutexLock guard(storageLock_);
  std::unique_ptr<CBaseData>* rec = storage_.Find(StorageKey(name, index));
  if (!rec || !*rec || !out) return;
  Variant arg(field);
  Variant answer;
  (*rec)->GetValue(qx::contracts::store::kKindHash, arg, answer.Receive());
  VariantClear(out);
  *out = answer.Detach();
}

// The handle from BeginUpdate ties the write to its EndUpdate. A null value writes an empty
// VARIANT, and a storage that is not open is skipped.
void PassThrough::StorageWrite(std::u16string_view name, LONG index, std::u16string_view field, const VARIANT* value) {
  qx::MutexLock guard(storageLock_);
  std::unique_ptr<CBaseData>* rec = storage_.Find(StorageKey(name, index));
  if (!rec || !*rec) return;
  const LONG handle = (*rec)->BeginUpdate();
  Variant key(field);
  Variant v;
  if (value) v = Variant(*value);
  (*rec)->SetValue(handle, qx::contracts::store::kKindHash, key, v);
  (*rec)->EndUpdate(handle);
}

// Compares addresses only and never dereferences the given pointer, so an unknown record simply
// yields false. The key comes back in the StorageKey form, such as "GLOBAL:3".
bool PassThrough::LookupStorageRecord(CBaseData* record, std::u16string* key) {
  qx::MutexLock guard(storageLock_);
  for (auto& e : storage_)
    if (e.value.get() == record) {
      if (key) key->assign(e.key);
      return true;
    }
  return false;
}

void PassThrough::DestroyStorageRecords() {
  // The records are moved out under the lock and destroyed after it is released, so no record's
  // destructor runs while another thread waits for storageLock_, for instance in
  // LookupStorageRecord.
  std::vector<std::unique_ptr<CBaseData>> records;
  {
    qx::MutexLock guard(storageLock_);
    for (auto& e : storage_) records.push_back(std::move(e.value));
    storage_.RemoveAll();
  }
  records.clear();
}

}  // namespace qx::core
