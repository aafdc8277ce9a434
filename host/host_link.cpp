/*
 * Holds the bridge to the host together with the session state around it, and controls how long a
 * bridge lives. BeginSession and EndSessionOnStop take the bridge out of the slot under
 * sessionLock_, and DestroyBridge waits for the other holders of such a bridge to let go. Pins
 * form a per-thread chain that Bridge searches first, so code inside a pin keeps seeing the same
 * bridge after it has left the slot.
 */
#include "host/host_link.h"

#include "host/diagnostics/diagnostics.h"
#include "platform/thread.h"

namespace qx::host {
namespace {

constexpr std::uint32_t kPollMs = 5;

// The innermost pin of the calling thread.
const platform::ThreadSlot& PinSlot() {
  static const platform::ThreadSlot slot;
  return slot;
}

}  // namespace

void DestroyBridge(std::shared_ptr<CAsyncBridgeAPI> bridge, std::uint32_t waitMs) {
  if (!bridge) return;
  bridge->DetachReceiver();
  // The wait runs in whole polls: waitMs 12 sleeps at 0, 5 and 10. If others still hold the bridge
  // afterwards, the last of them destroys it.
  for (std::uint32_t waited = 0; bridge.use_count() > 1 && waited < waitMs; waited += kPollMs) platform::Sleep(kPollMs);
  bridge.reset();
}

HostLink::Pin::Pin(HostLink& link)
    : link_(&link), bridge_(link.bridge_.Get()), prev_(static_cast<Pin*>(PinSlot().Get())) {
  // Pins must end in reverse order of creation, on the thread that made them, because the
  // destructor puts back prev_.
  PinSlot().Set(this);
}

HostLink::Pin::~Pin() { PinSlot().Set(prev_); }

CAsyncBridgeAPI* HostLink::Bridge() {
  for (Pin* p = static_cast<Pin*>(PinSlot().Get()); p; p = p->prev_)
    if (p->link_ == this) return p->bridge_.get();
  return bridge_.Get().get();
}

std::shared_ptr<CAsyncBridgeAPI> HostLink::BeginSession(int staleStops) {
  qx::MutexLock guard(sessionLock_);
  staleStops_ = staleStops;
  state_.store(kStateRegistering);
  return bridge_.Take();
}

bool HostLink::EndSessionOnStop(std::shared_ptr<CAsyncBridgeAPI>* bridge) {
  qx::MutexLock guard(sessionLock_);
  // After BeginSession(2) the first two stops only count down and the third ends the session.
  if (staleStops_ > 0) {
    --staleStops_;
    return false;
  }
  state_.store(kStateIdle);
  if (bridge) *bridge = bridge_.Take();
  return true;
}

int HostLink::StaleStops() const {
  qx::MutexLock guard(sessionLock_);
  return staleStops_;
}

void HostLink::Log(std::u16string_view text) const {
  std::shared_ptr<CAsyncBridgeAPI> bridge = bridge_.Get();
  ::WriteDebugLog(bridge.get(), text);
}

void HostLink::WriteBridgeLog(std::u16string_view text) const {
  if (std::shared_ptr<CAsyncBridgeAPI> bridge = bridge_.Get()) bridge->WriteLog(text);
}

void HostLink::SetSession(std::u16string systemName, std::u16string appKey) {
  qx::MutexLock guard(textLock_);
  systemName_ = std::move(systemName);
  appKey_ = std::move(appKey);
}

std::u16string HostLink::SystemName() const {
  qx::MutexLock guard(textLock_);
  return systemName_;
}

std::u16string HostLink::ApplicationKey() const {
  qx::MutexLock guard(textLock_);
  return appKey_;
}

std::u16string HostLink::ModuleFolder() const {
  qx::MutexLock guard(textLock_);
  return moduleFolder_;
}

void HostLink::SetModuleFolder(std::u16string_view folder) {
  qx::MutexLock guard(textLock_);
  moduleFolder_ = folder;
}

}  // namespace qx::host
