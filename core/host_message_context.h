// CHostMessageContext: what the host message handler (core/host_messages.h)
// needs of the connection it serves: the bridge, the connection state and
// session texts, the thread ids and subscription delivery. The handler declares it; the connection component
// (core/connection.h) implements it and hands it to the handler at
// construction, so the handler never depends on the QuoteAPI object.
//
// Every member may be called on any thread (bridge and store threads, often
// several at once) and must not throw. The handler calls these without
// holding any lock of its own, except where a member says otherwise. Strings
// and VARIANTs are borrowed for the call; whatever must outlive it is copied
// by the implementation.
//
// Posts to the client go through ClientEvents (subscribe/client_events.h),
// the pass-through state through PassThroughServices, and what the reference
// data and the hot month engine must learn through RefDataHooks below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "com/types.h"

class CAsyncBridgeAPI;
class CBaseData;
class CBaseDataEventReceiver;

class CHostMessageContext {
 public:
  virtual ~CHostMessageContext() = default;

  // ---- Bridge and log
  // The bridge client, or null when there is none. The object keeps it alive
  // for the duration of the handler call that asked for it.
  virtual CAsyncBridgeAPI* Bridge() = 0;
  // One line to the host's log ("QuoteAPI64--<text>"); dropped without a
  // bridge.
  virtual void WriteDebugLog(std::u16string_view text) = 0;
  // The receiver that kept system records are advised to (the object's store
  // sink, which forwards OnDataUpdate to the handler).
  virtual CBaseDataEventReceiver* StoreSink() = 0;

  // ---- Connection
  // 0 idle or refused, 1 registering, 2 connected.
  virtual LONG GetConnectionState() = 0;
  virtual void SetConnectionState(LONG state) = 0;
  // The module folder (trailing separator), empty until the login fills it.
  virtual std::u16string GetModuleFolder() = 0;
  virtual void SetModuleFolder(std::u16string_view folder) = 0;
  // The application key of the last Connect.
  virtual std::u16string GetApplicationKey() = 0;
  // Ids of the event, release and sub-command threads (0 when not running).
  virtual DWORD ThreadFireId() = 0;
  virtual DWORD ThreadIdReleaseData() = 0;
  virtual DWORD ThreadIdSubCommand() = 0;

  // ---- Subscription delivery
  // Hands the update of a subscription record on; false when it was not
  // handled (nothing to deliver to).
  virtual bool DeliverSubscriptionUpdate(CBaseData* record, LONG value, const std::u16string& text) { return false; }
};

// The pass-through services' state as the handler reaches it (subscription
// level, storage slot records, pending general queries, query tokens). The
// pass-through component (core/pass_through.h) implements it. Any thread.
class PassThroughServices {
 public:
  virtual ~PassThroughServices() = default;

  // 0: quotes as OnQuoteData, 1: as OnQuoteDataSyn, other values stored only.
  virtual LONG SubscriptionLevel() const = 0;
  // Recomputes the maximum real-time subscription count from the host and
  // stores it through the handler's SetMaxRtSubCount; answers it.
  virtual LONG RefreshMaxRtSubCount() = 0;
  // The object's own TopicSub (subscribes "API_" + topic).
  virtual void TopicSub(std::u16string_view topic) = 0;
  // When `record` is one of the storage slot records, answers true and sets
  // *storageKey to its key "<name>:<index>".
  virtual bool LookupStorageRecord(CBaseData* record, std::u16string* storageKey) = 0;
  // Under the general-query lock: when `key` is pending with count c, sets
  // *count to c, stores c - 1 (removing the key when that is below 1) and
  // answers true; answers false, changing nothing, when the key is absent.
  virtual bool ConsumePendingGeneralQuery(std::u16string_view key, LONG* count) = 0;
  // True when "LOGIN.EXTEND" query tokens wait for their answer.
  virtual bool HasQueryTokens() = 0;
  // Under the token lock: calls `answer` for each waiting token in order and
  // removes the tokens for which it returned true. `answer` only posts.
  virtual void AnswerQueryTokens(const std::function<bool(const std::u16string& token)>& answer) = 0;
};

// The reference-data caches, the user configuration maps and the user-defined
// hot month engine as the handler reaches them: the handler tells them what
// the host changed. Every member has an empty default, so a part that does
// not exist yet needs no implementation; the owner attaches its
// implementation through CHostMessageHandler::SetRefDataHooks. Any thread;
// called without a lock of the handler held.
class RefDataHooks {
 public:
  virtual ~RefDataHooks() = default;

  // ---- User configuration maps (request identifiers and subscriptions).
  // Each call is atomic under the configuration lock. Defaults: empty maps.
  virtual bool LookupConfigRequest(std::u16string_view requestId, std::u16string* payload) { return false; }
  virtual void RemoveConfigRequest(std::u16string_view requestId) {}
  virtual bool LookupConfigSubscription(std::u16string_view key, std::u16string* value) { return false; }
  virtual void RemoveConfigSubscription(std::u16string_view key) {}

  // ---- Hooks into the reference data and the hot month engine.
  // "PERMISSIONS.General" arrived: open the local databases.
  virtual void OpenLocalDatabases() {}
  // Empty the two display-name caches.
  virtual void ClearDisplayNameCaches() {}
  // Reload the contract-name list ("Contract.List.Name").
  virtual void ReloadContractNameList() {}
  // Empty the instrument-info cache under its lock.
  virtual void ClearInstrumentInfoCache() {}
  // Empty every entry of the hot-change cache (the keys stay).
  virtual void ClearHotChangeCache() {}
  // Under the hot-change lock, empty the entries of the two keys.
  virtual void ClearHotChangeEntries(std::u16string_view key1, std::u16string_view key2) {}
  // Under the expiration lock, destroy and remove the entry of `symbol`.
  virtual void RemoveExpireDateEntry(std::u16string_view symbol) {}
  // Under the listed-date lock, destroy and remove the entry of `symbol`.
  virtual void RemoveListedDateEntry(std::u16string_view symbol) {}
  // Store the "Result.Security.Info" answer and set the security-info event.
  virtual void SetSecurityInfoAnswer(std::u16string_view answer) {}
  // The text stored under `name` in the change-type map `which`
  // (qx::subscribe::ChangeTypeMap); empty when absent.
  virtual std::u16string GetChangeTypeText(int which, std::u16string_view name) { return {}; }
  // A new change-type text for map `which`: reload the map from it.
  virtual void ReloadChangeTypeMap(int which, std::u16string_view text) {}
  // Reload the user-defined hot month definition `name` (empty: all of them)
  // and recompute its ".uba" and ".ba" forms.
  virtual void ReloadUDHotMonth(std::u16string_view name) {}
  // Recompute the ".ba" form of the user-defined hot month `name`.
  virtual void RecomputeUDHotMonthBa(std::u16string_view name) {}
  // The host's clock advanced (user-defined hot months are on).
  virtual void UDHotMonthTimeAdvanced(std::int64_t systemDateTime) {}
};
