// The event sink side of a component client (bridge, quote store, database):
// SinkReceiver, the receiver that the sink hands the notifications to, and
// the advise of the sink on the component's connection point.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "com/comptr.h"
#include "com/types.h"
#include "platform/lock.h"

namespace qx::host {

// The client sets and clears it; the sink object reads it on the component's
// threads. Client and sink share it through a std::shared_ptr, so a
// notification that is still running after the client has gone finds it alive
// (and cleared). A receiver set here stays alive as long as this state does
// when it says what keeps it alive (Receiver::Lifetime): a notification that
// read it just before a Clear never reaches freed memory. Any thread.
template <class Receiver>
class SinkReceiver {
 public:
  void Set(Receiver* receiver) {
    if (receiver)
      if (std::shared_ptr<const void> keep = receiver->Lifetime()) {
        qx::MutexLock guard(keepLock_);
        bool held = false;
        for (const std::shared_ptr<const void>& k : keeps_) held = held || k == keep;
        if (!held) keeps_.push_back(std::move(keep));
      }
    receiver_.store(receiver, std::memory_order_release);
  }
  // Later notifications reach nobody.
  void Clear() noexcept { receiver_.store(nullptr, std::memory_order_release); }
  Receiver* Get() const noexcept { return receiver_.load(std::memory_order_acquire); }

  // Calls notify(receiver) when a receiver is set. The receiver's exceptions
  // end there: none may unwind into the component.
  template <class F>
  void Notify(F&& notify) const noexcept {
    if (Receiver* r = Get()) {
      try {
        notify(*r);
      } catch (...) {
      }
    }
  }

 private:
  std::atomic<Receiver*> receiver_{nullptr};
  qx::Mutex keepLock_;
  std::vector<std::shared_ptr<const void>> keeps_ QX_GUARDED_BY(keepLock_);  // kept until this state goes
};

// Finds the connection point of `events` on `source` and advises `sink`
// there. True with the point (kept for the Unadvise) and the cookie; false
// with *point and *cookie left as they were.
bool AdviseSink(IUnknown* source, REFIID events, IUnknown* sink, ComPtr<IConnectionPoint>* point, DWORD* cookie);
// Unadvises `cookie` on *point when both are set; *point is reset either way.
void UnadviseSink(ComPtr<IConnectionPoint>* point, DWORD cookie);

}  // namespace qx::host
