// SinkReceiver: the receiver that a component client (bridge, quote store,
// database) hands the notifications of its event sink to. The client sets and
// clears it; the sink object reads it on the component's threads. Client and
// sink share it through a std::shared_ptr, so a notification that is still
// running after the client has gone finds it alive (and cleared). Any thread.
#pragma once

#include <atomic>

namespace qx::host {

template <class Receiver>
class SinkReceiver {
 public:
  void Set(Receiver* receiver) noexcept { receiver_.store(receiver, std::memory_order_release); }
  // Later notifications reach nobody.
  void Clear() noexcept { Set(nullptr); }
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
};

}  // namespace qx::host
