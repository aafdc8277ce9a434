// PassThrough: the QuoteAPI methods that hand a request straight to the host
// or read the records the host message handler keeps: topics, general
// queries, general service values, the subscription level, the real-time
// subscription maximum, DoSomething and the storage slots. It owns the API
// topic map, the pending-query map, the query token list and the storage
// records, each under a lock of its own.
//
// Owned by the QuoteAPI object; its context and handler outlive it. Every
// method may be called on any thread; no lock is held while the bridge or
// the context is called, except the token lock around a token post. A publish
// of a topic that another thread is registering waits for that registration
// (at most 3 s).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/types.h"
#include "common/kel_map.h"
#include "core/host_message_context.h"
#include "core/host_messages.h"
#include "platform/lock.h"
#include "subscribe/client_events.h"
#include "subscribe/data_object_table.h"
#include "subscribe/delivery.h"
#include "subscribe/sub_commands.h"

class CBaseData;

namespace qx::core {

class PassThrough final : public PassThroughServices,
                          public qx::subscribe::SubscriptionLevelSource,
                          public qx::subscribe::TopicPublisher {
 public:
  PassThrough(CHostMessageContext& context, qx::subscribe::ClientEvents& events, CHostMessageHandler& handler,
              std::u16string internalAppKey);
  ~PassThrough() override;
  PassThrough(const PassThrough&) = delete;
  PassThrough& operator=(const PassThrough&) = delete;

  void TopicPublish(std::u16string_view topic, LONG lParam, std::u16string_view strParam, VARIANT* pvParam);
  void TopicSub(std::u16string_view topic) override;
  void TopicUnsub(std::u16string_view topic);
  void GeneralQuery(LONG index, std::u16string_view queryName, std::u16string_view queryParam, LONG encodeType,
                    std::u16string_view acctMask);
  std::u16string GetGeneralService(std::u16string_view key);
  void SetGeneralService(std::u16string_view key, std::u16string_view value);
  void SetSubscriptionLevel(LONG level);
  LONG SubscriptionLevel() const override;
  // TopicPublish without a value (the sub-command thread's "USDEFQUOTE.PARAM").
  void PublishTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam) override {
    TopicPublish(topic, lParam, strParam, nullptr);
  }
  // Recomputes the maximum and stores it in the handler; answers it.
  LONG RefreshMaxRtSubCount() override;
  void DoSomething(LONG commandType, LONG lParam, std::u16string_view strParam, VARIANT* pvParam);
  // The subscription records that DoSomething 31 dumps (set once, before use).
  void SetRecordTable(const qx::subscribe::DataObjectTable* table) { recordTable_ = table; }

  // ---- Used by the host message handler through the object.
  bool LookupStorageRecord(CBaseData* record, std::u16string* key) override;
  bool ConsumePendingGeneralQuery(std::u16string_view key, LONG* count) override;
  bool HasQueryTokens() override;
  void AnswerQueryTokens(const std::function<bool(const std::u16string&)>& answer) override;
  // Teardown step 3: destroys the storage records.
  void DestroyStorageRecords();

 private:
  const qx::subscribe::DataObjectTable* recordTable_ = nullptr;
  void StorageOpen(std::u16string_view name, LONG index);
  void StorageRead(std::u16string_view name, LONG index, std::u16string_view field, VARIANT* out);
  void StorageWrite(std::u16string_view name, LONG index, std::u16string_view field, const VARIANT* value);
  void Log(std::u16string_view text) { context_.WriteDebugLog(text); }

  CHostMessageContext& context_;
  qx::subscribe::ClientEvents& events_;
  CHostMessageHandler& handler_;
  const std::u16string internalAppKey_;

  qx::Mutex apiTopicLock_;
  qx::CondVar apiTopicRegistered_;
  // The client's topics under "API_": true once known to the host (registered
  // by a publish, or subscribed), false while a publish registers it.
  qx::StringKeyMap<bool> apiTopics_ QX_GUARDED_BY(apiTopicLock_){1009};
  qx::Mutex tokenLock_;
  std::vector<std::u16string> tokens_ QX_GUARDED_BY(tokenLock_);
  platform::CriticalSection queryLock_;
  qx::StringKeyMap<LONG> pendingQueries_ QX_GUARDED_BY(queryLock_){1009};
  qx::Mutex storageLock_;
  qx::StringKeyMap<std::unique_ptr<CBaseData>> storage_ QX_GUARDED_BY(storageLock_){1009};
  std::atomic<LONG> subscriptionLevel_{0};
};

// Whether TopicPublish passes a VARIANT of this type on.
bool IsAcceptedPublishType(VARTYPE vt);

}  // namespace qx::core
