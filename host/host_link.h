// HostLink: the QuoteAPI object's link to the host: the bridge client, the
// connection state, the disconnecting flag and the session texts of the last
// Connect (system name, application key, module folder). The object and its
// worker threads share one HostLink through a shared pointer, so a thread
// that had to be given up on never touches freed memory.
//
// Every member may be called on any thread. The bridge is handed out by
// shared pointer: a call in progress keeps it alive, and a hand-over (Take)
// happens exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "com/types.h"
#include "host/async_bridge_api.h"
#include "platform/lock.h"

namespace qx::host {

// Connection states of the QuoteAPI object.
enum ConnectionState : LONG {
  kStateIdle = 0,         // not connected, or refused
  kStateRegistering = 1,  // Connect asked the host; the login has not finished
  kStateConnected = 2,    // the login finished
};

class BridgeSlot {
 public:
  std::shared_ptr<CAsyncBridgeAPI> Get() const {
    qx::MutexLock guard(lock_);
    return bridge_;
  }
  void Set(std::shared_ptr<CAsyncBridgeAPI> bridge) {
    qx::MutexLock guard(lock_);
    bridge_ = std::move(bridge);
  }
  // Removes the bridge and gives it to the caller (null when there is none).
  std::shared_ptr<CAsyncBridgeAPI> Take() {
    qx::MutexLock guard(lock_);
    return std::exchange(bridge_, nullptr);
  }
  bool Has() const { return static_cast<bool>(Get()); }

 private:
  mutable qx::Mutex lock_;
  std::shared_ptr<CAsyncBridgeAPI> bridge_ QX_GUARDED_BY(lock_);
};

// Destroys a bridge that has been taken out of its slot once every call still
// using it has returned (waits at most waitMs for them).
void DestroyBridge(std::shared_ptr<CAsyncBridgeAPI> bridge, std::uint32_t waitMs);

class HostLink {
 public:
  BridgeSlot& Slot() { return bridge_; }
  // The bridge of the innermost Pin of this link on the calling thread, else
  // the slot's (kept alive by the slot); null when there is none.
  CAsyncBridgeAPI* Bridge();
  std::shared_ptr<CAsyncBridgeAPI> SharedBridge() const { return bridge_.Get(); }
  bool HasBridge() const { return bridge_.Has(); }

  LONG State() const { return state_.load(); }
  void SetState(LONG state) { state_.store(state); }
  bool Connected() const { return state_.load() == kStateConnected; }
  bool Disconnecting() const { return disconnecting_.load() != 0; }
  void SetDisconnecting(bool on) { disconnecting_.store(on ? 1 : 0); }

  // ---- Sessions: each Connect that asks the host begins one, and a stop
  // command ends the session it was queued in, never a later one.
  // Connect: a new session in state 1; `staleStops` stop commands are still
  // queued from before it (they will end nothing). Answers the bridge of the
  // last session, taken out of the slot.
  std::shared_ptr<CAsyncBridgeAPI> BeginSession(int staleStops);
  // The stop command: false, changing nothing, for a stop queued before the
  // current session began; otherwise ends the session (state 0, the bridge
  // taken out into *bridge when given) and answers true.
  bool EndSessionOnStop(std::shared_ptr<CAsyncBridgeAPI>* bridge);
  // Stop commands queued before the current session that have not run yet.
  int StaleStops() const;

  // One line to the host's log ("QuoteAPI64--<text>"); dropped without a
  // bridge.
  void Log(std::u16string_view text) const;
  // A line already prefixed, straight to the bridge's WriteLog.
  void WriteBridgeLog(std::u16string_view text) const;

  // ---- Session texts.
  void SetSession(std::u16string systemName, std::u16string appKey);
  std::u16string SystemName() const;
  std::u16string ApplicationKey() const;
  // The module folder (trailing separator), empty until the login fills it.
  std::u16string ModuleFolder() const;
  void SetModuleFolder(std::u16string_view folder);

  // Keeps the bridge of the moment alive for the calls made inside its scope
  // on this thread (host callbacks and client calls that may reach the
  // bridge while a Disconnect hands it over).
  class Pin {
   public:
    explicit Pin(HostLink& link);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

   private:
    friend class HostLink;
    const HostLink* link_;
    std::shared_ptr<CAsyncBridgeAPI> bridge_;
    Pin* prev_;
  };

 private:
  BridgeSlot bridge_;
  std::atomic<LONG> state_{kStateIdle};
  std::atomic<LONG> disconnecting_{0};

  mutable qx::Mutex sessionLock_;
  int staleStops_ QX_GUARDED_BY(sessionLock_) = 0;

  mutable qx::Mutex textLock_;
  std::u16string systemName_ QX_GUARDED_BY(textLock_);
  std::u16string appKey_ QX_GUARDED_BY(textLock_);
  std::u16string moduleFolder_ QX_GUARDED_BY(textLock_);
};

}  // namespace qx::host
