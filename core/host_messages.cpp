// Host message handling: system commands, pushed topics and the updates of
// the system records.
#include "core/host_messages.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "common/string_util.h"
#include "common/utf.h"
#include "contracts/bridge.h"
#include "contracts/store.h"
#include "host/async_bridge_api.h"
#include "host/base_data.h"
#include "host/diagnostics/diagnostics.h"
#include "host/host_link.h"
#include "host/module_paths.h"
#include "host/text_to_variant.h"
#include "platform/named_event.h"
#include "refdata/local_databases.h"

namespace {

// Decides what becomes of a record once ObtainRecord has it. A kKept record is created with the
// context's store sink and stays in its slot until it is replaced or destroyed; a kPrimed one gets
// a null sink, sends its start command and is freed when ObtainRecord returns.
enum class Life { kKept, kPrimed };
// Names the bridge call that yields the cookie a record is built from.
enum class Obtain { kGetTopicRecord, kSubscribeTopic };

struct RecordInfo {
  std::u16string_view topic;
  Obtain obtain;
  Life life;
};

// Indexed by CHostMessageHandler::SystemRecord.
constexpr RecordInfo kRecords[] = {
    {u"QUOTE.STATUS", Obtain::kSubscribeTopic, Life::kPrimed},
    {u"GREEKS.SETTINGS", Obtain::kGetTopicRecord, Life::kKept},
    {u"PERMISSIONS.NEXUM_VIP", Obtain::kGetTopicRecord, Life::kKept},
    {u"PERMISSIONS.COM", Obtain::kGetTopicRecord, Life::kKept},
    {u"VantoSystemTime", Obtain::kGetTopicRecord, Life::kKept},
    {u"PERMISSIONS.VantoAPI", Obtain::kGetTopicRecord, Life::kKept},
    {u"PERMISSIONS.EXCHANGES", Obtain::kGetTopicRecord, Life::kKept},
    {u"PERMISSIONS.BackAdjustment", Obtain::kGetTopicRecord, Life::kKept},
    {u"PERMISSIONS.General", Obtain::kGetTopicRecord, Life::kKept},
    {u"HOTMONTHTABLE", Obtain::kGetTopicRecord, Life::kKept},
    {u"QUTMONTHTABLE", Obtain::kGetTopicRecord, Life::kKept},
    {u"Contract.List.Name", Obtain::kGetTopicRecord, Life::kKept},
    {u"Contract.List", Obtain::kGetTopicRecord, Life::kKept},
    {u"CurrencyExchangeRate", Obtain::kGetTopicRecord, Life::kKept},
    {u"StatusInfo", Obtain::kGetTopicRecord, Life::kKept},
    {u"GeneralService", Obtain::kGetTopicRecord, Life::kKept},
    {u"Symbol.Search.Name", Obtain::kGetTopicRecord, Life::kKept},
    {u"STORAGE", Obtain::kGetTopicRecord, Life::kKept},
    {u"LOGIN.EXTEND", Obtain::kSubscribeTopic, Life::kKept},
    {u"NEXUM.APCONFIG", Obtain::kSubscribeTopic, Life::kKept},
    {u"HOTCHANGE.REQUEST", Obtain::kSubscribeTopic, Life::kPrimed},
    {u"EXPIREDATE.REQUEST", Obtain::kSubscribeTopic, Life::kPrimed},
    {u"CQYZ.REQUEST", Obtain::kSubscribeTopic, Life::kPrimed},
    {u"LISTEDDATE.REQUEST", Obtain::kSubscribeTopic, Life::kPrimed},
    {u"PERMISSIONS.UDHotMonth", Obtain::kGetTopicRecord, Life::kKept},
    {u"Security.Info", Obtain::kGetTopicRecord, Life::kKept},
    {u"Plumtart", Obtain::kGetTopicRecord, Life::kKept},  // obtained from "STORAGE"
};
// This checks the number of rows, not their order. A new SystemRecord value needs its row at the
// same position, or TopicOf and ObtainRecord will work with a neighbour's topic.
static_assert(std::size(kRecords) == CHostMessageHandler::kSystemRecordCount);

constexpr std::u16string_view kPermissionsPrefix = u"PERMISSIONS.";
// OnSetTopic looks for this text anywhere in a topic, while the account prefix is removed only
// from the start of a name.
constexpr std::u16string_view kApiPrefix = u"API_";
constexpr std::u16string_view kAccountPrefix = u"ACCOUNT:";
constexpr std::u16string_view kOptionDataServer = u"PERMISSIONS.OptionDataServer";
namespace bridge = qx::contracts::bridge;
namespace store = qx::contracts::store;
constexpr LONG kQueryOptionData = bridge::kQueryOptionData;
constexpr LONG kCommandSubscriptionLevel = bridge::kCmdSubscriptionLevel;
constexpr LONG kUnrequestedQueryIndex = bridge::kGeneralQueryUnrequested;
constexpr LONG kExchangeItemMask = store::kCatTypedHashNames;  // hash names tagged with their type
constexpr LONG kKindItemList = store::kKindList;

constexpr std::u16string_view kStatusNames[] = {u"Trade", u"Quote", u"Message", u"NEXUM"};
// Paired by index with kStatusNames and used when the record lacks the field: a record without
// "Trade" reads as 1, one without "Quote" as -1.
constexpr LONG kStatusDefaults[] = {1, -1, 1, -1};

// substr cuts at the end of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool StartsWith(std::u16string_view s, std::u16string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The string a VARIANT holds (one level of VT_BYREF|VT_VARIANT looked
// through); false when it holds none.
bool StringOf(const VARIANT* v, std::u16string* out) {
  // A null v passes through to the next test, and so does a null inner pointer, so callers may
  // hand over an optional argument unchecked. On false, *out is left as it was.
  if (v && v->vt == (VT_BYREF | VT_VARIANT)) v = v->pvarVal;
  if (!v || v->vt != VT_BSTR) return false;
  *out = BstrText(v->bstrVal);
  return true;
}

// The text of a VARIANT for log lines and event data ("" when absent).
std::u16string TextOf(const VARIANT* v) {
  if (!v) return {};
  return Variant(*v).ToU16String();
}

// Lowers ASCII letters only, independent of any locale; other characters pass unchanged.
std::u16string Lower(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

// The decimal value of text, or 0 when it is not one.
LONG DecimalOf(std::u16string_view text) {
  // Parsed in 64 bits first so that the range can be tested before narrowing: "3000000000" is
  // above INT32_MAX and gives 0 rather than a wrapped negative number. Callers can't tell a
  // failure from a real "0".
  std::int64_t v = 0;
  if (FAILED(ParseInt64Text(text, &v)) || v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<LONG>(v);
}

// Process-wide option data lists: the underlying list and the future-option
// map, rewritten by the login of any object.
struct OptionDataLists {
  // Guards both members. The bridge queries that fill them run without it, so a slow answer does
  // not block readers.
  qx::Mutex lock;
  std::u16string underlyings QX_GUARDED_BY(lock);
  qx::StringKeyMap<std::u16string> futureOptions QX_GUARDED_BY(lock);
};
OptionDataLists& OptionData() {
  static OptionDataLists* lists = new OptionDataLists;  // lives for the process
  return *lists;
}

}  // namespace

// The held system records, the records owned through the system record map,
// and the records being destroyed (their late updates are dropped).
struct CHostMessageHandler::RecordSlots {
  // Guards the slots, the retiring list and the owned list. Where it is needed together with the
  // map's own lock, the map is locked first, as in FileSystemRecord; the opposite order could
  // deadlock. Being recursive, it lets a WithRecord callback call HoldsRecord or WithRecord on the
  // same thread.
  mutable qx::RecursiveMutex lock;
  std::array<std::unique_ptr<CBaseData>, kSystemRecordCount> slots QX_GUARDED_BY(lock);
  // Plain addresses that Identify compares and nobody dereferences. An entry stays until its
  // record has been freed, so an update that arrives during the destruction is still recognised as
  // late.
  std::vector<CBaseData*> retiring QX_GUARDED_BY(lock);
  // Records handed over through FileSystemRecord. They have no SystemRecord index, so Identify
  // reports kSystemRecordCount for them.
  std::vector<std::unique_ptr<CBaseData>> owned QX_GUARDED_BY(lock);
  // The system record map: key -> CBaseData*. Values are held in `slots` or
  // `owned`, or belong to someone else (a subscription record), and are
  // never freed through the map.
  CKelMapStringToPtr map;
};

CHostMessageHandler::CHostMessageHandler(CHostMessageContext& context, PassThroughServices& services,
                                         qx::subscribe::ClientEvents& events)
    : context_(context), services_(services), events_(events), records_(std::make_unique<RecordSlots>()) {
  // -2 differs from both defaults, 1 and -1, so the first StatusInfo update posts an event even
  // for a status whose field is missing.
  for (auto& s : statuses_) s.store(-2);
}

// Detaching waits for a running delivery, so this has to happen while the members that
// OnDataUpdate uses still exist.
CHostMessageHandler::~CHostMessageHandler() { DestroySystemRecords(); }

std::u16string_view CHostMessageHandler::TopicOf(SystemRecord which) {
  // An index outside the table gives an empty view. Valid results refer to string literals and
  // stay usable for the life of the process.
  if (which < 0 || which >= kSystemRecordCount) return {};
  return kRecords[which].topic;
}

// ---- System records ---------------------------------------------------------

void CHostMessageHandler::DestroySystemRecords() {
  // The records are moved out and marked as retiring under one hold of the lock, then detached and
  // freed without it. Detaching waits for a delivery in progress, and that delivery takes the same
  // lock in Identify, so waiting with the lock held could deadlock.
  RecordSlots& r = *records_;
  std::vector<std::unique_ptr<CBaseData>> doomed;
  {
    qx::MutexLock guard(r.lock);
    for (auto& slot : r.slots)
      if (slot) doomed.push_back(std::move(slot));
    for (auto& rec : r.owned) doomed.push_back(std::move(rec));
    r.owned.clear();
    for (auto& rec : doomed) r.retiring.push_back(rec.get());
  }
  // No further notification reaches the handler once a record is detached;
  // a delivery in progress is waited for.
  for (auto& rec : doomed) rec->DetachReceiver();
  // The keyed records leave the map first, then whatever else is filed there.
  r.map.RemoveAll();
  // Freed only after the map is emptied, so that a lookup by key cannot return a pointer to a
  // destroyed record.
  doomed.clear();
  qx::MutexLock guard(r.lock);
  r.retiring.clear();
}

// Ownership passes only on success. When the record is null or the key is already taken, the
// result is false and the caller still holds its record.
bool CHostMessageHandler::FileSystemRecord(std::u16string_view key, std::unique_ptr<CBaseData>& record) {
  if (!record) return false;
  RecordSlots& r = *records_;
  // Held across both the test and the insertion, so two threads filing the same key cannot both
  // succeed.
  qx::MutexLock mapGuard(r.map);
  if (r.map.Contains(key)) return false;
  qx::MutexLock guard(r.lock);
  r.map.SetAt(key, static_cast<void*>(record.get()));
  r.owned.push_back(std::move(record));
  return true;
}

bool CHostMessageHandler::HasSystemRecord(std::u16string_view key) const { return records_->map.Contains(key); }

// Runs f with the map locked. ObtainRecord needs the same lock to drop a replaced record's keys
// before freeing it, so the record lives for the length of the call. The reference must not be
// kept after f returns, and f should be short.
bool CHostMessageHandler::WithSystemRecord(std::u16string_view key, const std::function<void(CBaseData&)>& f) const {
  RecordSlots& r = *records_;
  qx::MutexLock mapGuard(r.map);
  CBaseData* rec = nullptr;
  if (!r.map.Lookup(key, rec) || !rec) return false;
  f(*rec);
  return true;
}

// Runs f with the records lock held, so the slot can't be exchanged or emptied meanwhile. Since
// the map's lock comes before this one, f must not use the system record map. False means a bad
// index or an empty slot, and f was not called.
bool CHostMessageHandler::WithRecord(SystemRecord which, const std::function<void(CBaseData&)>& f) const {
  if (which < 0 || which >= kSystemRecordCount) return false;
  qx::MutexLock guard(records_->lock);
  CBaseData* rec = records_->slots[which].get();
  if (!rec) return false;
  f(*rec);
  return true;
}

bool CHostMessageHandler::HoldsRecord(SystemRecord which) const {
  if (which < 0 || which >= kSystemRecordCount) return false;
  qx::MutexLock guard(records_->lock);
  return records_->slots[which] != nullptr;
}

// Finds a record by its address, without touching its contents. One that is in no slot gives
// kSystemRecordCount. A null pointer would match the first empty slot, which is why OnDataUpdate
// turns null away beforehand.
CHostMessageHandler::SystemRecord CHostMessageHandler::Identify(CBaseData* record, bool* retired) const {
  qx::MutexLock guard(records_->lock);
  *retired = std::find(records_->retiring.begin(), records_->retiring.end(), record) != records_->retiring.end();
  for (int i = 0; i < kSystemRecordCount; ++i)
    if (records_->slots[i].get() == record) return static_cast<SystemRecord>(i);
  return kSystemRecordCount;
}

// Asks the bridge for a cookie, builds the record from it and sends the start command. Without a
// bridge, a cookie or a record it returns quietly, and a record already in the slot stays there.
void CHostMessageHandler::ObtainRecord(SystemRecord which) {
  const RecordInfo& info = kRecords[which];
  CAsyncBridgeAPI* bridge = context_.Bridge();
  if (!bridge) return;
  const LONG cookie =
      info.obtain == Obtain::kGetTopicRecord ? bridge->GetTopicRecord(info.topic) : bridge->SubscribeTopic(info.topic);
  if (cookie == 0) return;
  if (info.life == Life::kPrimed) {
    std::unique_ptr<CBaseData> rec = CBaseData::FromCookie(static_cast<DWORD>(cookie), nullptr);
    // The record has no sink, so its updates don't come through OnDataUpdate; pushes for a topic
    // such as HOTCHANGE.REQUEST are handled in OnSetTopic. The object itself is no longer needed
    // after the start command.
    if (rec) rec->SendStartCommand();
    return;
  }
  std::unique_ptr<CBaseData> rec = CBaseData::FromCookie(static_cast<DWORD>(cookie), context_.StoreSink());
  if (!rec) return;
  // The start command goes out before the record is published: once it sits
  // in its slot a concurrent Disconnect may destroy it.
  rec->SendStartCommand();
  std::unique_ptr<CBaseData> old;
  {
    qx::MutexLock guard(records_->lock);
    // The old record becomes retiring under the same hold of the lock that takes it out of its
    // slot. With a gap between the two, a late update of it would look like one from an unknown
    // record and be passed on as a subscription update.
    old = std::exchange(records_->slots[which], std::move(rec));
    if (old) records_->retiring.push_back(old.get());
  }
  if (old) {
    // A record obtained again (a repeated login): the previous one goes.
    old->DetachReceiver();
    {
      // OnDataUpdate may have filed the old record under its permission name, and that entry would
      // dangle once the record is freed. The keys are gathered first because removing entries
      // while walking the map would disturb the iteration.
      qx::MutexLock mapGuard(records_->map);
      std::vector<std::u16string> keys;
      for (const auto& e : records_->map.Unlocked())
        if (e.value == old.get()) keys.emplace_back(e.key);
      for (const auto& k : keys) records_->map.RemoveKey(k);
    }
    // The address is kept for comparison only. It leaves the retiring list after the record is
    // freed; if it stayed there, a later record allocated at the same address would have its
    // updates dropped.
    CBaseData* gone = old.get();
    old.reset();
    qx::MutexLock guard(records_->lock);
    std::erase(records_->retiring, gone);
  }
}

// Both ends are included, and the range follows the order of the enumeration, so moving a value in
// SystemRecord changes which records a call obtains.
void CHostMessageHandler::ObtainRecords(SystemRecord first, SystemRecord last) {
  for (int i = first; i <= last; ++i) ObtainRecord(static_cast<SystemRecord>(i));
}

// ---- Accessors --------------------------------------------------------------

std::u16string CHostMessageHandler::HostId() const {
  // The text accessors return copies made under textLock_, because record updates and logins on
  // other threads replace these strings.
  qx::MutexLock guard(textLock_);
  return hostId_;
}
std::u16string CHostMessageHandler::LoginParameter() const {
  qx::MutexLock guard(textLock_);
  return loginParameter_;
}
std::u16string CHostMessageHandler::GeneralFilter() const {
  qx::MutexLock guard(textLock_);
  return generalFilter_;
}
std::vector<std::u16string> CHostMessageHandler::ExchangeList() const {
  qx::MutexLock guard(textLock_);
  return exchangeList_;
}
std::u16string CHostMessageHandler::ExchangeListText() const {
  qx::MutexLock guard(textLock_);
  return exchangeListText_;
}
std::u16string CHostMessageHandler::GreeksAdapter() const {
  qx::MutexLock guard(textLock_);
  return greeksAdapter_;
}
std::u16string CHostMessageHandler::SystemTimeText() const {
  qx::MutexLock guard(textLock_);
  return systemTimeText_;
}
std::u16string CHostMessageHandler::RealTimeText() const {
  qx::MutexLock guard(textLock_);
  return realTimeText_;
}
std::u16string CHostMessageHandler::SymbolDatabaseVersion() const {
  qx::MutexLock guard(textLock_);
  return symbolDbVersion_;
}

// ---- Option data lists --------------------------------------------------------

void CHostMessageHandler::LoadOptionDataLists(CAsyncBridgeAPI* bridge) {
  // The two lists are handled differently on failure. If the first answer is no string, the
  // previous underlying list stays; the future-option map is emptied before its query, so a failed
  // second answer leaves it empty.
  if (!bridge) return;
  Variant underlyingArg(u"UnderlyingList");
  Variant underlyings = bridge->Query(kQueryOptionData, 1, kOptionDataServer, &underlyingArg);
  std::u16string text;
  if (StringOf(&underlyings, &text)) {
    qx::MutexLock guard(OptionData().lock);
    OptionData().underlyings = text;
  }
  {
    qx::MutexLock guard(OptionData().lock);
    OptionData().futureOptions.RemoveAll();
  }
  Variant mapArg(u"FutOptMap");
  Variant map = bridge->Query(kQueryOptionData, 1, kOptionDataServer, &mapArg);
  if (!StringOf(&map, &text)) return;
  qx::StringKeyMap<std::u16string> parsed;
  for (const std::u16string& piece : SplitString(text, u",")) {
    // The text "A:B,C,D:E:F,:G" yields the single entry A to B: "C" has no colon, "D:E:F" has two
    // and ":G" has an empty first part.
    const std::size_t colon = piece.find(u':');
    if (colon == std::u16string::npos) continue;
    std::u16string_view first = std::u16string_view(piece).substr(0, colon);
    std::u16string_view second = std::u16string_view(piece).substr(colon + 1);
    // "first:second" exactly: a second colon makes the piece malformed.
    if (first.empty() || second.empty() || second.find(u':') != std::u16string_view::npos) continue;
    parsed.SetAt(first, std::u16string(second));
  }
  // The map is parsed into a local and moved in under the lock, so readers find either the emptied
  // map or the complete new one, never part of it.
  qx::MutexLock guard(OptionData().lock);
  OptionData().futureOptions = std::move(parsed);
}

std::u16string CHostMessageHandler::UnderlyingList() {
  qx::MutexLock guard(OptionData().lock);
  return OptionData().underlyings;
}

// A null value pointer is allowed and turns the call into a plain test for the key. The text is
// copied out because a later load may replace the entry.
bool CHostMessageHandler::LookupFutureOption(std::u16string_view key, std::u16string* value) {
  qx::MutexLock guard(OptionData().lock);
  const std::u16string* found = OptionData().futureOptions.Find(key);
  if (!found) return false;
  if (value) *value = *found;
  return true;
}

RefDataHooks& CHostMessageHandler::Hooks() const {
  // Stands in while no hooks are set, so callers can use the result without a null test. The
  // pointer is read anew at each call, and the hooks object must outlive any call still using it.
  static RefDataHooks none;
  RefDataHooks* hooks = hooks_.load();
  return hooks ? *hooks : none;
}

// The list limits only a restricted application, and only once it has entries; an empty list
// allows everything. One match, by the long or the short key, is enough.
bool CHostMessageHandler::WhitelistAllows(const qx::subscribe::KeyPair& keys) const {
  if (!IsRestrictedApplication() || allowedSymbols_.GetCount() == 0) return true;
  std::u16string value;
  return allowedSymbols_.Lookup(keys.long_key, value) || allowedSymbols_.Lookup(keys.short_key, value);
}

// Either key with a non-empty text in the exchange permissions is enough. While that record is not
// held, the callback doesn't run and the answer is false.
bool CHostMessageHandler::ExchangePermits(const qx::subscribe::KeyPair& keys) const {
  bool permitted = false;
  WithRecord(kPermExchanges, [&](CBaseData& record) {
    permitted = !record.GetStringByKey(keys.short_key).empty() || !record.GetStringByKey(keys.long_key).empty();
  });
  return permitted;
}

// Compares the third and fourth dotted parts: for "A.B.C.D.E" the text "C.D" is looked for
// anywhere in the underlying list. A symbol with fewer than four parts, or an empty list, gives
// false.
bool CHostMessageHandler::IsUnderlyingSymbol(std::u16string_view symbol) {
  const std::u16string list = UnderlyingList();
  if (list.empty()) return false;
  const std::vector<std::u16string> pieces = SplitString(symbol, u".");
  if (pieces.size() < 4) return false;
  return list.find(qx::FormatW(u"%s.%s", pieces[2], pieces[3])) != std::u16string::npos;
}

// Emptying the underlying list also makes the next login query both lists again, since HandleLogin
// loads them only when that list is empty.
void CHostMessageHandler::ResetOptionDataLists() {
  qx::MutexLock guard(OptionData().lock);
  OptionData().underlyings.clear();
  OptionData().futureOptions.RemoveAll();
}

// ---- OnSystemCommand ----------------------------------------------------------

Variant CHostMessageHandler::OnSystemCommand(LONG type, LONG code, const std::u16string& text, VARIANT* pvParam) {
  // The result is an empty Variant for every command; effects show only through events, the
  // context and the stored state.
  try {
    switch (type) {
      case bridge::kSysCmdTypeSystem:
        switch (code) {
          case bridge::kSysCmdCodeSystemInit:
            HandleSystemInit();
            break;
          // Login posts no "System Connected" message. That comes from HandleExchanges, when the
          // first exchange permissions arrive.
          case bridge::kSysCmdCodeLogin:
            HandleLogin(text, pvParam);
            break;
          case bridge::kSysCmdCodeDisconnected:
            events_.PostCommandMsg(qx::subscribe::kMsgTypeSystem, 0, u"System Disconnected");
            events_.PostDisconnectRequest();
            break;
          // These two codes are swallowed, while any other unlisted code is passed on to the
          // client with its number and an empty text.
          case 5:
          case 6:
            break;
          default:
            events_.PostCommandMsg(qx::subscribe::kMsgTypeSystem, code, u"");
            break;
        }
        break;
      case bridge::kSysCmdTypeRegister:
        if (text == u"ERROR:Register Fail") context_.SetConnectionState(qx::host::kStateIdle);
        break;
      case bridge::kSysCmdTypeGeneralQuery:
        HandleGeneralQueryResult(code, text, pvParam);
        break;
      default:
        break;
    }
  } catch (...) {
    // A failure (out of memory) in one message must not reach the bridge.
  }
  return Variant();
}

// The first three rows of the table are obtained at system init, before any login; HandleLogin
// continues with the row after them.
void CHostMessageHandler::HandleSystemInit() { ObtainRecords(kQuoteStatus, kPermNexumVip); }

void CHostMessageHandler::HandleLogin(const std::u16string& text, VARIANT* pvParam) {
  std::u16string loginParameter;
  const bool hasParameter = StringOf(pvParam, &loginParameter);
  {
    qx::MutexLock guard(textLock_);
    hostId_ = text;
    // A login without a string parameter leaves the earlier login parameter in place.
    if (hasParameter) loginParameter_ = loginParameter;
  }
  if (context_.GetModuleFolder().empty()) context_.SetModuleFolder(qx::host::OwnModuleFolder());

  // Updates may arrive as soon as a record has started, so the host id, login parameter and module
  // folder are set before this. The range ends at kSecurityInfo; kPlumtart is left out because
  // HandleStorage takes it from the STORAGE record.
  ObtainRecords(kPermCom, kSecurityInfo);
  services_.RefreshMaxRtSubCount();
  Log(GetVersionLine(context_.GetModuleFolder()));
  // The lists are shared by the whole process, so a repeated login, or one by another object,
  // doesn't query them again while the underlying list has content.
  if (UnderlyingList().empty()) LoadOptionDataLists(context_.Bridge());

  const LONG level = services_.SubscriptionLevel();
  if (CAsyncBridgeAPI* bridge = context_.Bridge(); bridge && (level == 0 || level == 1)) {
    Variant empty;
    bridge->SendCommand(kCommandSubscriptionLevel, level, u"X", &empty);
  }
  // Only a registration in progress is completed here; a login that arrives in another state
  // leaves that state alone.
  if (context_.GetConnectionState() == qx::host::kStateRegistering)
    context_.SetConnectionState(qx::host::kStateConnected);
  Log(qx::FormatW(u"ThreadID. m_dwThreadFireID=%d, m_dwThreadIDReleaseData=%d, m_dwThreadIDSubCommand=%d.",
                  context_.ThreadFireId(), context_.ThreadIdReleaseData(), context_.ThreadIdSubCommand()));
}

void CHostMessageHandler::HandleGeneralQueryResult(LONG code, const std::u16string& text, VARIANT* pvParam) {
  // Pending queries are matched by text and code together, with the account prefix still in place.
  // With text "ACCOUNT:abc" and code 3 the key is "ACCOUNT:abc:3", while the client receives the
  // name "abc".
  const std::u16string key = qx::FormatW(u"%s:%d", text, code);
  Log(u"Obtain Result GeneralQuery " + key);
  LONG count = 0;
  if (!services_.ConsumePendingGeneralQuery(key, &count)) {
    // A result nobody is waiting for is dropped, except under this one code, which passes with a
    // logged count of 0.
    if (code != kUnrequestedQueryIndex) return;
    count = 0;
  }
  Log(qx::FormatW(u"Fire GeneralQuery %s, count:%d", key, count));
  std::u16string_view name = text;
  if (StartsWith(name, kAccountPrefix)) name.remove_prefix(kAccountPrefix.size());
  events_.PostGeneralQueryReturn(code, name, pvParam);
}

// ---- OnSetTopic ---------------------------------------------------------------

bool CHostMessageHandler::OnSetTopic(const std::u16string& topic, LONG msgType, LONG lParam,
                                     const std::u16string& strParam, VARIANT* pvParam) {
  try {
    // Tested first, so a topic containing "API_" goes to the API branch whatever else it says. The
    // function returns false in every case, also after an exception.
    if (topic.find(kApiPrefix) != std::u16string::npos) {
      OnSetTopicApi(topic, msgType, lParam, strParam, pvParam);
    } else if (topic == u"QUOTE.STATUS") {
      static constexpr std::u16string_view kClearLines[] = {
          u"OnSetTopic-EXCHANGE_CLEAR, %s", u"OnSetTopic-SUB_SECURITY_CLEAR, %s", u"OnSetTopic-SUB_SECURITY_CLOSE, %s",
          u"OnSetTopic-TWFSUB_CLEAR, %s"};
      if (lParam >= bridge::kQuoteStatusExchangeClear && lParam <= bridge::kQuoteStatusTwfSubClear) {
        // The index relies on kQuoteStatusExchangeClear being 4 and on the accepted range covering
        // no more than the four lines of the table.
        Log(qx::FormatW(kClearLines[lParam - 4], strParam));
        events_.PostCommandMsg(qx::subscribe::kMsgTypeSystem, lParam, strParam);
      }
    } else if (topic == u"NEXUM.APCONFIG") {
      OnSetTopicNexum(msgType, lParam, strParam, pvParam);
    } else if (topic == u"Result.Security.Info") {
      std::u16string answer;
      if (StringOf(pvParam, &answer)) Hooks().SetSecurityInfoAnswer(answer);
    } else if (topic == u"HOTCHANGE.REQUEST" || topic == u"EXPIREDATE.REQUEST" || topic == u"LISTEDDATE.REQUEST") {
      OnSetTopicRequest(topic, msgType, lParam, strParam);
    }
  } catch (...) {
  }
  return false;
}

void CHostMessageHandler::OnSetTopicApi(const std::u16string& topic, LONG msgType, LONG lParam,
                                        const std::u16string& strParam, VARIANT* pvParam) {
  const std::u16string_view rest = std::u16string_view(topic).substr(topic.find(kApiPrefix) + kApiPrefix.size());
  // Every API topic but this one goes straight to the client without its first four characters, so
  // "API_Foo" is posted as "Foo".
  if (rest != u"UpdateUDHotMonth") {
    events_.PostSetTopic(std::u16string_view(topic).substr(std::min<std::size_t>(4, topic.size())), lParam, strParam,
                         pvParam);
    return;
  }
  Log(qx::FormatW(u"OnSetTopic. strTopic=%s, lMsgType=%d, lParam=%d, strParam=%s.", topic, msgType, lParam, strParam));
  // The name ends at the first semicolon: "abc;x" gives "abc". Without a semicolon find returns
  // npos and the whole parameter is the name.
  const std::u16string_view name = std::u16string_view(strParam).substr(0, strParam.find(u';'));
  if (lParam == 1) {
    Hooks().ReloadUDHotMonth(name);
  } else if (lParam == 2) {
    Hooks().RecomputeUDHotMonthBa(name);
  }
}

void CHostMessageHandler::OnSetTopicNexum(LONG msgType, LONG lParam, const std::u16string& strParam, VARIANT* pvParam) {
  if (msgType != 1) return;
  std::u16string mapped;
  switch (lParam) {
    case 3:
      // Marks the login status as reported, so that a later update of the kept NEXUM.APCONFIG
      // record doesn't post it a second time.
      nexumLogin_.store(1);
      Log(u"NEXUM.STATUS-" + strParam);
      events_.PostUserConfigUpdate(u"NEXUM.LOGIN.STATUS", strParam);
      break;
    case 2:
      // A subscription entry stays after use and can answer again, unlike the request entries
      // below, which are removed once answered.
      if (Hooks().LookupConfigSubscription(strParam, &mapped)) {
        Log(u"NEXUM.DATAUPDATE-" + strParam);
        events_.PostUserConfigUpdate(u"NEXUM.DATAUPDATE", strParam);
      }
      break;
    case 1: {
      // An answer with no registered request is ignored, and so is a repeated answer, because the
      // entry is removed after the first.
      if (!Hooks().LookupConfigRequest(strParam, &mapped)) return;
      const std::u16string data = TextOf(pvParam);
      Log(u"NEXUM.APCONFIG-" + data);
      std::vector<std::u16string> pieces = SplitString(mapped, u"|");
      // Guarantees that pieces 0 and 2 exist even for a short mapping. A mapping "cfg|x|y" with
      // data "D" posts "y||D" under "cfg"; a bare "cfg" posts "||D".
      pieces.resize(std::max<std::size_t>(pieces.size(), 3));
      events_.PostUserConfigUpdate(pieces[0], qx::FormatW(u"%s||%s", pieces[2], data));
      Hooks().RemoveConfigRequest(strParam);
      break;
    }
    case 4: {
      if (!Hooks().LookupConfigRequest(strParam, &mapped)) return;
      const std::u16string data = TextOf(pvParam);
      Log(u"NEXUM.CLOUD-" + data);
      // Posted under the request's own parameter, except for an "issue.srch" request, which is
      // posted under that fixed name.
      events_.PostUserConfigUpdate(mapped == u"issue.srch" ? std::u16string_view(mapped) : strParam, data);
      Hooks().RemoveConfigRequest(strParam);
      break;
    }
    case 6:
      if (Hooks().LookupConfigSubscription(u"issue.updated", &mapped)) {
        const std::u16string data = TextOf(pvParam);
        Log(u"NEXUM.Updated-" + data);
        events_.PostUserConfigUpdate(mapped, data);
      }
      break;
    default:
      break;
  }
}

void CHostMessageHandler::OnSetTopicRequest(const std::u16string& topic, LONG msgType, LONG lParam,
                                            const std::u16string& strParam) {
  if (msgType != 1) return;
  platform::NamedEvent event;
  if (topic == u"HOTCHANGE.REQUEST") {
    // The answer names the product or a hot identifier of it; the waiting
    // call named its event after the product, and both of its tables go.
    const std::u16string name = strParam.substr(0, strParam.find(u".HOT"));
    // A name that fails the test ends the call here, with no event created and no table entry
    // cleared.
    if (!qx::refdata::IsPlainName(name)) return;
    event = platform::NamedEvent::Create(u"HotChangeRequestEventKey." + name, true, false);
    Hooks().ClearHotChangeEntries(name + u".HOT", name + u".HOT2");
  } else if (topic == u"EXPIREDATE.REQUEST") {
    event = platform::NamedEvent::Create(u"ExpireDateRequestEventKey." + strParam, lParam != 0, false);
    Hooks().RemoveExpireDateEntry(strParam);
  } else {
    event = platform::NamedEvent::Create(u"ListedDateRequestEventKey." + strParam, lParam != 0, false);
    Hooks().RemoveListedDateEntry(strParam);
  }
  // Set after the old cache entries are removed, so a caller woken by the event can't pick up the
  // outdated value. The entries are gone even if the event could not be created.
  if (event) event.Set();
  event.Close();
}

// ---- OnDataUpdate ---------------------------------------------------------------

void CHostMessageHandler::OnDataUpdate(CBaseData* record, LONG value, const std::u16string& text) {
  // An update passes through in a fixed order: late ones of retiring records are dropped,
  // permission records are filed or announced, then slot records, storage records and remaining
  // permissions are handled. Whatever is left goes to the context as a subscription update.
  if (!record) return;
  try {
    bool retired = false;
    const SystemRecord which = Identify(record, &retired);
    if (retired) return;

    const std::u16string topic = record->GetTopic();
    const bool permission = StartsWith(topic, kPermissionsPrefix);
    if (permission) {
      const std::u16string key = topic.substr(kPermissionsPrefix.size());
      bool filed = false;
      {
        qx::MutexLock mapGuard(records_->map);
        // The first update of a permission files the record under its name without the prefix,
        // "PERMISSIONS.COM" as "COM", and is only logged. Once the key is present, each further
        // update posts a permission message. Test and insertion share one lock hold, so one update
        // alone counts as first.
        if (!records_->map.Contains(key)) {
          records_->map.SetAt(key, static_cast<void*>(record));
          filed = true;
        }
      }
      if (filed) {
        Log(u"OnDataUpdate key:" + key);
      } else {
        events_.PostCommandMsg(qx::subscribe::kMsgTypePermission, 0, key);
      }
    }

    if (which != kSystemRecordCount) {
      HandleKeptRecord(which, *record);
      return;
    }

    std::u16string storageKey;
    if (services_.LookupStorageRecord(record, &storageKey)) {
      // Split at the last colon, so the name may contain colons itself. "GLOBAL:12" posts a global
      // storage message with code 12, any other name a plain storage message. A key with no colon
      // has no index and posts nothing.
      const std::size_t colon = storageKey.rfind(u':');
      const std::u16string_view name = std::u16string_view(storageKey).substr(0, colon);
      const std::u16string_view index =
          colon == std::u16string::npos ? std::u16string_view() : std::u16string_view(storageKey).substr(colon + 1);
      if (!index.empty())
        events_.PostCommandMsg(
            name == u"GLOBAL" ? qx::subscribe::kMsgTypeGlobalStorage : qx::subscribe::kMsgTypeStorage, DecimalOf(index),
            text);
      return;
    }

    if (permission) {
      // A permission record outside the slots has its contents read only if it carries the VIP
      // topic; the others end here and never reach the subscription path.
      if (topic == kRecords[kPermNexumVip].topic) HandleNexumVip(*record);
      return;
    }
    context_.DeliverSubscriptionUpdate(record, value, text);
  } catch (...) {
    // A failing update must not reach the store's thread.
  }
}

void CHostMessageHandler::HandleKeptRecord(SystemRecord which, CBaseData& record) {
  switch (which) {
    case kContractList:
      // The caches are emptied on each update, even if the record has no CLASSIFY text and
      // therefore no event follows.
      Hooks().ClearDisplayNameCaches();
      Log(u"OnDataUpdate:Fire SymbolClassificationsUpdate");
      if (!record.GetStringByKey(u"CLASSIFY").empty())
        events_.PostSimpleEvent(qx::subscribe::kWmOnSymbolClassificationsUpdate);
      break;
    case kContractListName:
      Hooks().ReloadContractNameList();
      break;
    case kCurrencyExchangeRate:
      events_.PostSimpleEvent(qx::subscribe::kWmOnCurrencyExchangeRateUpdate);
      break;
    case kStatusInfo:
      HandleStatusInfo(record);
      break;
    case kGeneralService:
      HandleGeneralService(record);
      break;
    case kSecurityInfo:
      Log(u"Update Security.Info.");
      Hooks().ClearInstrumentInfoCache();
      events_.PostSimpleEvent(qx::subscribe::kWmOnInstrumentInfoUpdate);
      break;
    case kSymbolSearchName:
      Log(u"Update Symbol.Search.Name.");
      // The caches are cleared before the events go out, so a client that reacts by asking again
      // gets fresh data.
      Hooks().ClearDisplayNameCaches();
      Hooks().ClearInstrumentInfoCache();
      Hooks().ClearHotChangeCache();
      events_.PostSimpleEvent(qx::subscribe::kWmOnSymbolLookupUpdate);
      events_.PostSimpleEvent(qx::subscribe::kWmOnProductCurrencyUpdate);
      break;
    case kVantoSystemTime:
      HandleSystemTime(record);
      break;
    case kNexumApConfig: {
      LONG expected = 0;
      // Lets the login status be reported once. If the pushed status in OnSetTopicNexum came
      // first, the flag is already 1 and this update is ignored.
      if (!nexumLogin_.compare_exchange_strong(expected, 1)) break;
      const LONG stat = record.GetI4ByKey(u"Stat", 0);
      Log(qx::FormatW(u"OnDataUpdate - NEXUMSTATUS=%d", stat));
      events_.PostUserConfigUpdate(u"NEXUM.LOGIN.STATUS", stat == 1 ? u"OK" : u"FAIL");
      break;
    }
    case kLoginExtend:
      HandleLoginExtend(record);
      break;
    case kHotMonthTable:
      events_.PostSimpleEvent(qx::subscribe::kWmOnHotMonthUpdate);
      break;
    case kStorage:
      HandleStorage(record);
      break;
    case kPlumtart:
      HandlePlumtart(record);
      break;
    case kPermExchanges:
      HandleExchanges(record);
      break;
    case kPermGeneral: {
      const std::u16string filter = record.GetStringByKey(u"Filter");
      {
        qx::MutexLock guard(textLock_);
        generalFilter_ = filter;
      }
      nexumPlt_.store(record.GetI4ByKey(u"NEXUMPLT", 0));
      loginType_.store(record.GetI4ByKey(u"LoginType", 0));
      Hooks().OpenLocalDatabases();
      break;
    }
    case kPermCom:
      // Only ever switches the restriction on; a later update without "API" does not lift it here.
      if (record.GetStringByKey(context_.GetApplicationKey()).find(u"API") != std::u16string::npos)
        restrictedApp_.store(1);
      break;
    case kPermVantoApi:
      // Symbols are added to the set and not taken out, so a later, shorter list doesn't withdraw
      // symbols allowed before.
      for (const std::u16string& piece : SplitString(record.GetStringByKey(u"SubQuote"), u"|"))
        if (!piece.empty()) allowedSymbols_.SetAt(piece, piece);
      break;
    case kPermUDHotMonth:
      HandleUDHotMonth(record);
      break;
    case kPermBackAdjustment:
      if (record.GetStringByKey(u"DisableAll") == u"1" || record.GetStringByKey(context_.GetApplicationKey()) == u"0") {
        backAdjustment_.store(0);
        Log(u"BackAdjustment Disable.");
      }
      break;
    case kGreeksSettings:
      HandleGreeksSettings(record);
      break;
    case kPermNexumVip:
      // Kept, but its count is read like any other update of it.
      HandleNexumVip(record);
      break;
    default:
      break;
  }
}

void CHostMessageHandler::HandleNexumVip(CBaseData& record) {
  // The field holds JSON in which MaxRTSub must be a string: {"MaxRTSub":"200"} is read as 200,
  // while a bare number is ignored. Broken JSON or a missing member leaves both counts unchanged.
  const std::string json = qx::Utf16ToUtf8(record.GetStringByKey(u"VIP_APP"));
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return;
  if (!doc.HasMember("MaxRTSub")) return;
  const rapidjson::Value& value = doc["MaxRTSub"];
  if (!value.IsString()) return;
  const std::u16string text = qx::Utf8ToUtf16(std::string_view(value.GetString(), value.GetStringLength()));
  Log(u"VIP RTCnt:" + text);
  const LONG count = DecimalOf(text);
  vipRtCount_.store(count);
  LONG current = maxRtSubCount_.load();
  // Raises the shared maximum and never lowers it: with 100 stored, 200 replaces it and 50 does
  // not. A failed exchange reloads current, so the comparison is repeated against a value another
  // thread has just set.
  while (count > current && !maxRtSubCount_.compare_exchange_weak(current, count)) {
  }
}

void CHostMessageHandler::HandleSystemTime(CBaseData& record) {
  const LONG diff = record.GetI4ByKey(u"TimeDiff", INT32_MIN);
  // INT32_MIN marks a missing field and posts nothing. Otherwise the event goes out only when the
  // difference has changed since the last update.
  if (diff != INT32_MIN && lastTimeDiff_.exchange(diff) != diff) events_.PostServerTimeDiff(diff);
  const LONGLONG stamp = record.GetI8ByKey(u"TimeStamp", kNoValueI8);
  const LONG date = record.GetI4ByKey(u"SystemDate", 0);
  const LONG time = record.GetI4ByKey(u"SystemTime", 0);
  std::u16string systemText;
  // Without a time stamp the text has three members; with one it also carries the stamp and the
  // speed, which defaults to 1.
  if (stamp == kNoValueI8) {
    systemText = qx::FormatW(u"{\"d\":%ld,\"t\":%ld,\"diff\":%ld}", date, time, diff);
  } else {
    systemText = qx::FormatW(u"{\"d\":%ld,\"t\":%ld,\"diff\":%ld,\"update\":%I64d,\"speed\":%d}", date, time, diff,
                             stamp, record.GetI4ByKey(u"Speed", 1));
  }
  std::u16string realText = qx::FormatW(u"{\"d\":%ld,\"t\":%ld,\"diff\":%ld}", record.GetI4ByKey(u"RealDate", 0),
                                        record.GetI4ByKey(u"RealTime", 0), record.GetI4ByKey(u"RealTimeDiff", 0));
  // Puts the date in front of a six-digit time, so date 5 and time 93000 give 5093000 and later
  // moments compare as larger numbers. The product needs 64 bits for an eight-digit date.
  const std::int64_t dateTime = static_cast<std::int64_t>(date) * 1000000 + time;
  {
    // Both texts are formatted beforehand, which keeps the lock short and replaces them in one
    // step.
    qx::MutexLock guard(textLock_);
    systemTimeText_ = std::move(systemText);
    realTimeText_ = std::move(realText);
  }
  systemDateTime_.store(dateTime);
  if (udHotMonth_.load() != 0) Hooks().UDHotMonthTimeAdvanced(dateTime);
}

void CHostMessageHandler::HandleStatusInfo(CBaseData& record) {
  for (int i = 0; i < kStatusCount; ++i) {
    const LONG value = record.GetI4ByKey(kStatusNames[i], kStatusDefaults[i]);
    // exchange stores the new value and returns the old one in a single step, so each status posts
    // only when it has changed.
    if (statuses_[i].exchange(value) != value) events_.PostStatusInfo(kStatusNames[i], value);
  }
}

void CHostMessageHandler::HandleGeneralService(CBaseData& record) {
  Log(u"OnDataUpdate:Fire GeneralService Update");
  events_.PostSimpleEvent(qx::subscribe::kWmOnGeneralServiceUpdate);
  static constexpr std::pair<std::u16string_view, int> kChangeTypes[] = {
      {u"PRICE_CHANGE_TYPE", qx::subscribe::kPriceChangeMap}, {u"IV_CHANGE_TYPE", qx::subscribe::kVolatilityChangeMap}};
  for (const auto& [name, which] : kChangeTypes) {
    const std::u16string current = record.GetStringByKey(name);
    // The map is rebuilt only when the record's text differs from the one in use, since the record
    // can be updated for unrelated fields.
    if (current != Hooks().GetChangeTypeText(which, name)) Hooks().ReloadChangeTypeMap(which, current);
  }
}

void CHostMessageHandler::HandleLoginExtend(CBaseData& record) {
  if (!services_.HasQueryTokens()) return;
  // Each waiting token is looked up as a field of the record. The callback returns true once the
  // answer has been posted, and false, posting nothing, if the field is empty or can't be
  // converted.
  services_.AnswerQueryTokens([&](const std::u16string& token) {
    const std::u16string answer = record.GetStringByKey(token);
    if (answer.empty()) return false;
    Variant converted;
    if (FAILED(TextToVariant(Variant(answer), converted.Receive()))) return false;
    events_.PostSetTopic(u"LOGIN.EXTEND", 1, token, &converted);
    return true;
  });
}

void CHostMessageHandler::HandleStorage(CBaseData& record) {
  // Once the sub-record is held it reports its own changes through HandlePlumtart, so later
  // STORAGE updates have nothing left to do here.
  if (HoldsRecord(kPlumtart)) return;
  std::unique_ptr<CBaseData> sub = record.GetSubRecord(u"Plumtart");
  if (!sub) return;
  // Read before the move, because afterwards the record belongs to the slot and may be replaced or
  // destroyed by another thread.
  const std::u16string version = sub->GetStringByKey(u"Version");
  bool stored = false;
  {
    qx::MutexLock guard(records_->lock);
    // Tested again under the lock, since two updates can both have passed the check at the top.
    // The loser's sub-record is freed on return and its version is not stored.
    if (!records_->slots[kPlumtart]) {
      records_->slots[kPlumtart] = std::move(sub);
      stored = true;
    }
  }
  if (!stored) return;  // another update got there first
  qx::MutexLock guard(textLock_);
  symbolDbVersion_ = version;
}

void CHostMessageHandler::HandlePlumtart(CBaseData& record) {
  const std::u16string version = record.GetStringByKey(u"Version");
  std::u16string previous;
  {
    qx::MutexLock guard(textLock_);
    // An update with an unchanged version ends here, which includes the version HandleStorage
    // stored when it took the record.
    if (version == symbolDbVersion_) return;
    previous = std::exchange(symbolDbVersion_, version);
  }
  // When the version held before was "-1", the new one is stored and logged, but no cache is
  // cleared and no event posted.
  if (previous != u"-1") {
    Hooks().ClearInstrumentInfoCache();
    events_.PostSimpleEvent(qx::subscribe::kWmOnInstrumentInfoUpdate);
  }
  Log(u"Update SecurityInfo: " + version);
}

void CHostMessageHandler::HandleExchanges(CBaseData& record) {
  // The first update announces the connection; later ones a change.
  LONG expected = 0;
  // Exactly one update wins this exchange, even if several arrive together, so "System Connected"
  // is posted once for as long as the flag stays set.
  const bool first = connectedMsg_.compare_exchange_strong(expected, 1);
  if (first) events_.PostCommandMsg(qx::subscribe::kMsgTypeSystem, 1, u"System Connected");

  std::vector<std::u16string> exchanges;
  std::u16string source;
  bool haveSource = false;
  // With any other type the list isn't read: the exchange list becomes empty, while the earlier
  // list text is kept.
  if (record.GetI4ByKey(u"QuoteExgType", 0) == 0) {
    Variant list;
    record.GetValue(kKindItemList, Variant(static_cast<std::int32_t>(kExchangeItemMask)), list.Receive());
    if (StringOf(&list, &source)) {
      haveSource = true;
      for (const std::u16string& piece : SplitString(source, u";")) {
        // Each name starts with a two-character type tag. "s:A.B.C" loses the tag, splits into
        // three parts and adds "C"; shorter names are skipped. A repeated exchange is added once,
        // in order of first appearance.
        if (piece.size() <= 2) continue;
        const std::vector<std::u16string> parts = SplitString(std::u16string_view(piece).substr(2), u".");
        if (parts.size() < 3) continue;
        if (std::find(exchanges.begin(), exchanges.end(), parts[2]) == exchanges.end()) exchanges.push_back(parts[2]);
      }
    }
  }
  {
    qx::MutexLock guard(textLock_);
    exchangeList_ = std::move(exchanges);
    if (haveSource) exchangeListText_ = std::move(source);
  }
  // Posted after the new list is stored, so a client that reads it in response sees the current
  // exchanges.
  if (!first) events_.PostSimpleEvent(qx::subscribe::kWmOnSymbolClassificationsUpdate);
}

void CHostMessageHandler::HandleUDHotMonth(CBaseData& record) {
  const std::u16string enable = record.GetStringByKey(u"Enable");
  const std::u16string forApp = record.GetStringByKey(context_.GetApplicationKey());
  // "1" in Enable needs a "1" for this application too, while "all" in any letter case is enough
  // alone. Anything else changes nothing, and a feature already switched on stays on.
  if (!((enable == u"1" && forApp == u"1") || Lower(enable) == u"all")) return;
  // From here on HandleSystemTime passes each new time to the hooks. The empty name then starts a
  // reload, where a pushed update names the product it concerns, and the subscription brings those
  // pushes to OnSetTopicApi.
  udHotMonth_.store(1);
  Hooks().ReloadUDHotMonth(u"");
  services_.TopicSub(u"UpdateUDHotMonth");
  Log(u"UDHotMonth Enable.");
}

void CHostMessageHandler::HandleGreeksSettings(CBaseData& record) {
  // The first adapter found is kept for good; later updates of the settings return here.
  if (!GreeksAdapter().empty()) return;
  const LONG count = record.GetStringFieldCount();
  for (LONG i = 0; i < count; ++i) {
    const std::u16string s = record.GetStringByIndex(i);
    if (s.find(u"GreeksAdapterKel") == std::u16string::npos) continue;
    qx::MutexLock guard(textLock_);
    // The test is repeated under the lock because another update may have stored an adapter since
    // the first check. The text is cut at its first comma: "GreeksAdapterKel1,x" is stored as
    // "GreeksAdapterKel1".
    if (greeksAdapter_.empty()) greeksAdapter_ = s.substr(0, s.find(u','));
    return;
  }
}
