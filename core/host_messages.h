// CHostMessageHandler: the QuoteAPI object's handling of what the host sends
// (bridge SystemCommand and SetTopic events, store updates of the records the
// object holds). It runs the login sequence, owns the host's system records
// and keeps the permissions, tables, statuses and clocks they carry; other
// parts read that state through the accessors below.
//
// The object owns one handler and passes it a CHostMessageContext that
// outlives it. Every member may be called on any thread, several at once
// (handlers run on bridge and store threads); accessors answer copies. The
// handler owns the system records (and the records filed in the system record
// map through FileSystemRecord) and destroys them in DestroySystemRecords or
// on destruction. No lock of the handler is held while it calls the context.
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/types.h"
#include "com/variant.h"
#include "common/kel_map.h"
#include "core/host_message_context.h"
#include "platform/lock.h"
#include "subscribe/client_events.h"
#include "subscribe/subscriptions.h"

class CBaseData;

class CHostMessageHandler final : public qx::subscribe::SubscriptionRights {
 public:
  // The system records, in the order in which they are obtained.
  enum SystemRecord : int {
    kQuoteStatus,  // primed
    kGreeksSettings,
    kPermNexumVip,
    kPermCom,
    kVantoSystemTime,
    kPermVantoApi,
    kPermExchanges,
    kPermBackAdjustment,
    kPermGeneral,
    kHotMonthTable,
    kQutMonthTable,
    kContractListName,
    kContractList,
    kCurrencyExchangeRate,
    kStatusInfo,
    kGeneralService,
    kSymbolSearchName,
    kStorage,
    kLoginExtend,
    kNexumApConfig,
    kHotChangeRequest,   // primed
    kExpireDateRequest,  // primed
    kCqyzRequest,        // primed
    kListedDateRequest,  // primed
    kPermUDHotMonth,
    kSecurityInfo,
    kPlumtart,  // the "Plumtart" sub-record of "STORAGE"
    kSystemRecordCount
  };

  // The four host statuses, in this order: "Trade", "Quote", "Message", "NEXUM".
  enum Status : int { kStatusTrade, kStatusQuote, kStatusMessage, kStatusNexum, kStatusCount };

  CHostMessageHandler(CHostMessageContext& context, PassThroughServices& services, qx::subscribe::ClientEvents& events);
  // The reference data and hot month hooks (null: none). Set before the host
  // calls in; the hooks outlive the handler's use of them.
  void SetRefDataHooks(RefDataHooks* hooks) { hooks_.store(hooks); }
  // Destroys every record the handler still holds.
  ~CHostMessageHandler();
  CHostMessageHandler(const CHostMessageHandler&) = delete;
  CHostMessageHandler& operator=(const CHostMessageHandler&) = delete;

  // ---- The three entry points (called by the object's receivers).
  // The bridge's SystemCommand event; always answers an empty VARIANT.
  Variant OnSystemCommand(LONG type, LONG code, const std::u16string& text, VARIANT* pvParam);
  // The bridge's SetTopic event; always answers false.
  bool OnSetTopic(const std::u16string& topic, LONG msgType, LONG lParam, const std::u16string& strParam,
                  VARIANT* pvParam);
  // A store update of a record advised to the object's store sink.
  void OnDataUpdate(CBaseData* record, LONG value, const std::u16string& text);

  // ---- System records
  // Detaches and destroys every system record and every record owned through
  // the system record map, and empties the map (Disconnect, teardown). Waits
  // for deliveries in progress on those records; do not call it from inside
  // OnDataUpdate.
  void DestroySystemRecords();
  // Files `record` under `key` in the system record map and takes it over;
  // false (the record stays with the caller) when the key is present or the
  // record is null.
  bool FileSystemRecord(std::u16string_view key, std::unique_ptr<CBaseData>& record);
  bool HasSystemRecord(std::u16string_view key) const;
  // Calls f with the record filed under `key` while the map's lock is held
  // (the record cannot be destroyed meanwhile); false when absent. f must not
  // call back into the handler's record members.
  bool WithSystemRecord(std::u16string_view key, const std::function<void(CBaseData&)>& f) const;
  // The same for a held system record (e.g. kGeneralService, kPermGeneral).
  bool WithRecord(SystemRecord which, const std::function<void(CBaseData&)>& f) const;
  // True while the record of `which` is held.
  bool HoldsRecord(SystemRecord which) const;
  // The host topic of a system record ("QUOTE.STATUS", ...; "Plumtart" for
  // the sub-record).
  static std::u16string_view TopicOf(SystemRecord which);

  // ---- Login and connection state
  std::u16string HostId() const;
  std::u16string LoginParameter() const;
  bool ConnectedMessageSent() const { return connectedMsg_.load() != 0; }
  bool NexumLoggedIn() const { return nexumLogin_.load() != 0; }

  // ---- Permissions
  bool IsRestrictedApplication() const { return restrictedApp_.load() != 0; }
  // Symbols allowed by "PERMISSIONS.VantoAPI" (key and value equal).
  const CKelMapStringToString& AllowedSymbols() const { return allowedSymbols_; }
  bool IsUDHotMonthEnabled() const override { return udHotMonth_.load() != 0; }
  bool IsBackAdjustmentEnabled() const override { return backAdjustment_.load() != 0; }
  std::u16string GeneralFilter() const;
  LONG NexumPlt() const { return nexumPlt_.load(); }
  LONG LoginType() const { return loginType_.load(); }
  // Exchanges of "PERMISSIONS.EXCHANGES", and the item list they came from.
  std::vector<std::u16string> ExchangeList() const;
  std::u16string ExchangeListText() const;
  LONG VipRtCount() const { return vipRtCount_.load(); }
  LONG MaxRtSubCount() const override { return maxRtSubCount_.load(); }
  void SetMaxRtSubCount(LONG count) { maxRtSubCount_.store(count); }
  std::u16string GreeksAdapter() const;

  // ---- Statuses and clocks
  // -2 until the host reports the status.
  LONG GetStatus(Status which) const { return statuses_[which].load(); }
  // The smallest 32-bit integer until the host reports one.
  LONG LastTimeDiff() const { return lastTimeDiff_.load(); }
  // JSON texts of the host's clock; empty until "VantoSystemTime" arrives.
  std::u16string SystemTimeText() const;
  std::u16string RealTimeText() const;
  // yyyymmddHHMMSS of the host's clock, 0 until known.
  std::int64_t SystemDateTime() const { return systemDateTime_.load(); }
  // "-1" until the "Plumtart" sub-record reports one.
  std::u16string SymbolDatabaseVersion() const;

  // ---- Option data lists (process-wide, shared by all objects)
  // Asks the host for the underlying list and the future-option map and
  // replaces both. Does nothing without a bridge.
  static void LoadOptionDataLists(CAsyncBridgeAPI* bridge);
  static std::u16string UnderlyingList();
  // The value filed under `key` in the future-option map.
  static bool LookupFutureOption(std::u16string_view key, std::u16string* value);
  // False when the underlying list is empty; otherwise whether the list
  // contains "<third>.<fourth>" of the dot-separated pieces of `symbol`.
  static bool IsUnderlyingSymbol(std::u16string_view symbol);
  // Empties both (tests).
  static void ResetOptionDataLists();

  // ---- SubscriptionRights (what SubQuote checks)
  bool WhitelistAllows(const qx::subscribe::KeyPair& keys) const override;
  bool ExchangePermits(const qx::subscribe::KeyPair& keys) const override;
  bool DataCoreAvailable() const override { return GetStatus(kStatusNexum) == 1; }
  bool IsUnderlying(std::u16string_view symbol) const override { return IsUnderlyingSymbol(symbol); }

 private:
  struct RecordSlots;

  RefDataHooks& Hooks() const;

  void HandleSystemInit();
  void HandleLogin(const std::u16string& text, VARIANT* pvParam);
  void HandleGeneralQueryResult(LONG code, const std::u16string& text, VARIANT* pvParam);
  void ObtainRecords(SystemRecord first, SystemRecord last);
  void ObtainRecord(SystemRecord which);

  void OnSetTopicApi(const std::u16string& topic, LONG msgType, LONG lParam, const std::u16string& strParam,
                     VARIANT* pvParam);
  void OnSetTopicNexum(LONG msgType, LONG lParam, const std::u16string& strParam, VARIANT* pvParam);
  void OnSetTopicRequest(const std::u16string& topic, LONG msgType, LONG lParam, const std::u16string& strParam);

  // Which system record `record` is (kSystemRecordCount when none); sets
  // *retired when it is one being destroyed.
  SystemRecord Identify(CBaseData* record, bool* retired) const;
  void HandleKeptRecord(SystemRecord which, CBaseData& record);
  void HandleNexumVip(CBaseData& record);
  void HandleSystemTime(CBaseData& record);
  void HandleStatusInfo(CBaseData& record);
  void HandleGeneralService(CBaseData& record);
  void HandleLoginExtend(CBaseData& record);
  void HandleStorage(CBaseData& record);
  void HandlePlumtart(CBaseData& record);
  void HandleExchanges(CBaseData& record);
  void HandleUDHotMonth(CBaseData& record);
  void HandleGreeksSettings(CBaseData& record);

  void Log(std::u16string_view text) { context_.WriteDebugLog(text); }

  CHostMessageContext& context_;
  PassThroughServices& services_;
  qx::subscribe::ClientEvents& events_;
  std::atomic<RefDataHooks*> hooks_{nullptr};
  std::unique_ptr<RecordSlots> records_;

  mutable qx::Mutex textLock_;
  std::u16string hostId_ QX_GUARDED_BY(textLock_);
  std::u16string loginParameter_ QX_GUARDED_BY(textLock_);
  std::u16string generalFilter_ QX_GUARDED_BY(textLock_);
  std::vector<std::u16string> exchangeList_ QX_GUARDED_BY(textLock_);
  std::u16string exchangeListText_ QX_GUARDED_BY(textLock_);
  std::u16string systemTimeText_ QX_GUARDED_BY(textLock_);
  std::u16string realTimeText_ QX_GUARDED_BY(textLock_);
  std::u16string symbolDbVersion_ QX_GUARDED_BY(textLock_) = u"-1";
  std::u16string greeksAdapter_ QX_GUARDED_BY(textLock_);

  std::atomic<LONG> connectedMsg_{0};
  std::atomic<LONG> nexumLogin_{0};
  std::atomic<LONG> restrictedApp_{0};
  std::atomic<LONG> udHotMonth_{0};
  std::atomic<LONG> backAdjustment_{1};
  std::atomic<LONG> nexumPlt_{0};
  std::atomic<LONG> loginType_{0};
  std::atomic<LONG> vipRtCount_{0};
  std::atomic<LONG> maxRtSubCount_{2000};
  std::array<std::atomic<LONG>, kStatusCount> statuses_{};
  std::atomic<LONG> lastTimeDiff_{INT32_MIN};
  std::atomic<std::int64_t> systemDateTime_{0};
  CKelMapStringToString allowedSymbols_;
};
