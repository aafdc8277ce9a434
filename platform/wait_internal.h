// Private machinery shared by events, message queues and threads: the
// per-thread wake-up slot that every blocking wait of this layer sleeps on,
// the monotonic deadline arithmetic, and the state of an in-process event.
// Not for use outside this folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/lock.h"

namespace platform {
class Event;
}

namespace platform::detail {

// Nanoseconds of a monotonic clock.
std::int64_t MonotonicNowNs();
// Absolute deadline for a time-out in milliseconds; -1 for INFINITE.
std::int64_t DeadlineFromTimeout(std::uint32_t timeoutMs);

// One per thread. A waiting thread prepares it, registers it with the objects
// it waits for (under their locks), then sleeps until one of them notifies it
// or the deadline passes. Notify is called by other threads while they hold
// the lock of an object where the waiter is registered; the waiter removes
// itself from every object before its wait returns, so a notifier never
// touches a waiter that has moved on.
class Waiter {
 public:
  void Prepare() { state_.store(kIdle, std::memory_order_relaxed); }
  void Notify();
  // True when notified, false when the deadline (-1 = none) passed first.
  bool Wait(std::int64_t deadlineNs);

 private:
  static constexpr std::uint32_t kIdle = 0, kNotified = 1, kSleeping = 2;
  std::atomic<std::uint32_t> state_{kIdle};
};

// The calling thread's waiter.
Waiter& CurrentWaiter();

// State of an in-process event.
struct EventCore {
  EventCore(bool manual, bool initial) : manualReset(manual), signaled(initial) {}
  qx::Mutex mu;
  const bool manualReset;
  bool signaled;
  std::vector<Waiter*> waiters QX_GUARDED_BY(mu);
};

// Lets a wait include the calling thread's message queue.
class QueueWaitHook {
 public:
  virtual ~QueueWaitHook() = default;
  // Under the queue's lock: true when a message is available, else registers
  // the waiter to be notified on the next post.
  virtual bool AvailableOrRegister(Waiter* waiter) = 0;
  virtual void Unregister(Waiter* waiter) = 0;
  // True when a message is available (nothing is registered).
  virtual bool Available() = 0;
};

// Waits for any of `events` (and, with a hook, for a message). Answers
// WAIT_OBJECT_0 + i for event i, WAIT_OBJECT_0 + count for a message,
// WAIT_TIMEOUT, or WAIT_FAILED with last error set.
std::uint32_t WaitAny(Event* const* events, std::size_t count, std::uint32_t timeoutMs, QueueWaitHook* hook);

}  // namespace platform::detail
