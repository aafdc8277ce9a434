// Connection: the QuoteAPI object's connection to the host. It runs Connect
// and Disconnect under the connection lock, handles the bridge's and the
// store's callbacks (which arrive through its HostReceiver, with the bridge of
// the moment pinned for the call) by handing them to the host message
// handler, and gives the handler and the event thread what they need of the
// connection (CHostMessageContext, EventDispatcherHost).
//
// A member of the QuoteAPI object's shared components, which also hold the
// components it refers to. Connect and Disconnect may be called on any
// thread, also from inside an event; callbacks arrive on bridge and store
// threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/core_settings.h"
#include "core/event_dispatcher.h"
#include "core/host_message_context.h"
#include "core/host_messages.h"
#include "host/async_bridge_api.h"
#include "host/base_data.h"
#include "host/db_api_obj.h"
#include "host/host_link.h"
#include "platform/lock.h"
#include "subscribe/delivery.h"
#include "subscribe/sub_commands.h"

namespace qx::core {

// Counts callbacks in progress so that teardown can close the door and wait.
class CallGate {
 public:
  bool Enter() noexcept;
  void Leave() noexcept { inside_.fetch_sub(1, std::memory_order_acq_rel); }
  // Refuses new entries and waits (at most waitMs) for those inside.
  void Close(std::uint32_t waitMs) noexcept;

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
};

class Connection;

// The receiver that the bridge, the store records and the database client are
// given. They keep it alive (Lifetime), also past the QuoteAPI object; it
// passes a callback on only while its gate is open and the connection's
// components live, and holds the components for the call. So a callback that
// comes back late finds a closed receiver, never freed memory. Any thread.
class HostReceiver final : public CAsyncEventReceiver,
                           public CBaseDataEventReceiver,
                           public CDataBaseEventReceiver,
                           public std::enable_shared_from_this<HostReceiver> {
 public:
  // The connection the callbacks go to; set once, before the receiver is
  // handed to any component.
  void Open(std::weak_ptr<Connection> connection) { connection_ = std::move(connection); }
  // No callback starts from here on; waits (at most waitMs) for those inside.
  void Close(std::uint32_t waitMs) noexcept { gate_.Close(waitMs); }

  Variant OnSystemCommand(LONG type, LONG code, const std::u16string& text, VARIANT* pvParam) override;
  bool OnSetTopic(const std::u16string& topic, LONG msgType, LONG lParam, const std::u16string& strParam,
                  VARIANT* pvParam) override;
  void OnDataUpdate(CBaseData* record, LONG value, const std::u16string& text) override;
  void OnWriteLog(const std::u16string& text) override;
  std::shared_ptr<const void> Lifetime() const override { return shared_from_this(); }

 private:
  // Runs f(connection) while the gate is open and the connection lives.
  template <class F>
  void Call(F&& f);

  CallGate gate_;
  std::weak_ptr<Connection> connection_;
};

class Connection final : public CHostMessageContext, public EventDispatcherHost {
 public:
  struct Parts {
    qx::subscribe::SubscriptionWorkers& workers;
    EventDispatcher& dispatcher;
    CHostMessageHandler& handler;
    qx::subscribe::SubscriptionDelivery& delivery;
  };
  Connection(const CoreSettings& settings, std::shared_ptr<qx::host::HostLink> link, const Parts& parts);

  // IQuoteAPI::Connect and Disconnect.
  LONG Connect(std::u16string_view hostAddress, std::u16string_view systemName, std::u16string_view appId,
               LONG connectType);
  void Disconnect();
  // Right after construction: `self` is this connection as its owner
  // shares it; the receiver's callbacks go there while it lives.
  void OpenCallbacks(const std::shared_ptr<Connection>& self) { receiver_->Open(self); }
  // Teardown's first step: no host callback may start from here on.
  void CloseCallbacks() { receiver_->Close(settings_.workerStopMs); }

  // ---- The host callbacks, from the receiver (bridge, store and database
  // threads)
  Variant OnSystemCommand(LONG type, LONG code, const std::u16string& text, VARIANT* pvParam);
  bool OnSetTopic(const std::u16string& topic, LONG msgType, LONG lParam, const std::u16string& strParam,
                  VARIANT* pvParam);
  void OnDataUpdate(CBaseData* record, LONG value, const std::u16string& text);
  void OnWriteLog(const std::u16string& text) { link_->Log(text); }

  // ---- CHostMessageContext
  CAsyncBridgeAPI* Bridge() override { return link_->Bridge(); }
  void WriteDebugLog(std::u16string_view text) override { link_->Log(text); }
  CBaseDataEventReceiver* StoreSink() override { return receiver_.get(); }
  LONG GetConnectionState() override { return link_->State(); }
  void SetConnectionState(LONG state) override { link_->SetState(state); }
  std::u16string GetModuleFolder() override { return link_->ModuleFolder(); }
  void SetModuleFolder(std::u16string_view folder) override { link_->SetModuleFolder(folder); }
  std::u16string GetApplicationKey() override { return link_->ApplicationKey(); }
  DWORD ThreadFireId() override;
  DWORD ThreadIdReleaseData() override;
  DWORD ThreadIdSubCommand() override;
  bool DeliverSubscriptionUpdate(CBaseData* record, LONG value, const std::u16string& text) override;

  // ---- EventDispatcherHost (event thread)
  bool IsDisconnecting() override { return link_->Disconnecting(); }
  void OnDisconnectRequest() override { Disconnect(); }
  void OnUnresolvedQuoteData(LONG symbolType, LONG dataType, const std::u16string& topic) override;
  void WriteBridgeLog(std::u16string_view text) override { link_->WriteBridgeLog(text); }

 private:
  const CoreSettings settings_;
  const std::shared_ptr<qx::host::HostLink> link_;
  Parts parts_;
  platform::CriticalSection connectionLock_;
  const std::shared_ptr<HostReceiver> receiver_ = std::make_shared<HostReceiver>();
};

}  // namespace qx::core
