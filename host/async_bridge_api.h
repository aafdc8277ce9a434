// CAsyncBridgeAPI: this system's client of the bridge component
// (QXAsyncBridgeAPI64.so), through which it talks to the host: registration,
// topics, commands, queries and the host's log. Its two events go to a
// CAsyncEventReceiver.
//
// A wrapper is owned by its creator and destroyed by it. It has no lock: its
// operations may be called from any thread (the bridge serialises), but
// Create, DetachReceiver and destruction must not race with each other.
// Events arrive on the bridge's threads and are passed on at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "com/comptr.h"
#include "com/dispatch_driver.h"
#include "com/types.h"
#include "com/variant.h"
#include "platform/module.h"

// Receives the bridge's events. Called on bridge threads; must not throw.
class CAsyncEventReceiver {
 public:
  virtual ~CAsyncEventReceiver() = default;
  // A SystemCommand event; the answer goes back to the bridge.
  virtual Variant OnSystemCommand(LONG type, LONG code, const std::u16string& text, VARIANT* pvParam) {
    return Variant();
  }
  // A SetTopic event; the answer goes back to the bridge.
  virtual bool OnSetTopic(const std::u16string& topic, LONG msgType, LONG lParam, const std::u16string& strParam,
                          VARIANT* pvParam) {
    return false;
  }
  // What keeps this receiver alive for a callback that has already read it
  // (null: its owner outlives every callback). Asked when it is handed over.
  virtual std::shared_ptr<const void> Lifetime() const { return nullptr; }
};

class CAsyncBridgeAPI {
 public:
  // Shared with the event sink, so a late event finds it alive.
  struct SinkState;

  CAsyncBridgeAPI();
  // Unadvises, releases the bridge instance, frees the module.
  ~CAsyncBridgeAPI();
  CAsyncBridgeAPI(const CAsyncBridgeAPI&) = delete;
  CAsyncBridgeAPI& operator=(const CAsyncBridgeAPI&) = delete;

  // Stores the receiver (also when an instance exists, which is kept). Without
  // one: LoadFromModule("Vanto.AsyncBridgeAPI.1"), then the class registry by
  // that ProgID. On success advises the event sink (outcome ignored). 1 when
  // an instance exists, else 0.
  LONG Create(CAsyncEventReceiver* receiver);
  // A new instance from "<own module folder>QXAsyncBridgeAPI64.so" (the
  // class identifier by the ProgID, else the bridge's fixed one). The current
  // and DLL search directories point to the module's folder during the load.
  // A module that gives no class object writes "CreateDispatchX error:%d."
  // (last error) as one line to standard error. 1 when attached.
  LONG LoadFromModule(std::u16string_view progId);
  // Clears the receiver and unadvises the sink; the instance is kept.
  void DetachReceiver();

  // ---- Operations (DISPIDs 1 to 10); without an instance they do nothing
  // and answer 0 or an empty VARIANT. VARIANT results belong to the caller.
  LONG RegisterTopic(std::u16string_view name, LONG kind);
  LONG SubscribeTopic(std::u16string_view topic);
  void UnsubscribeTopic(std::u16string_view topic);
  LONG GetTopicRecord(std::u16string_view topic);
  Variant PublishTopic(std::u16string_view topic, LONG kind, LONG lParam, std::u16string_view strParam,
                       VARIANT* pvParam);
  Variant SendCommand(LONG command, LONG param, std::u16string_view strParam, VARIANT* pvParam);
  void WriteLog(std::u16string_view text);
  Variant Connect(std::u16string_view hostAddress, std::u16string_view systemName, std::u16string_view appKey,
                  LONG connectType);
  void Disconnect();
  Variant Query(LONG query, LONG param, std::u16string_view strParam, VARIANT* pvParam);

  bool HasBridge() const noexcept { return static_cast<bool>(driver_); }
  CAsyncEventReceiver* Receiver() const noexcept;

 private:
  void Advise();
  void Unadvise();
  // A message that the home platform shows in a box: one line on standard
  // error, and in the host's log when a bridge instance exists.
  void ShowMessageLine(const std::u16string& text);

  platform::ModuleHandle module_ = nullptr;
  std::shared_ptr<SinkState> state_;  // the receiver
  qx::com::DispatchDriver driver_;
  DWORD adviseCookie_ = 0;
  ComPtr<IConnectionPoint> point_;
  ComPtr<IDispatch> sink_;
};
