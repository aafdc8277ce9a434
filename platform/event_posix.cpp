#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/error.h"
#include "platform/event.h"
#include "platform/wait_internal.h"

namespace platform {
namespace detail {

std::int64_t MonotonicNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t DeadlineFromTimeout(std::uint32_t timeoutMs) {
  if (timeoutMs == INFINITE) return -1;
  return MonotonicNowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
}

void Waiter::Notify() {
  if (state_.exchange(kNotified, std::memory_order_acq_rel) == kSleeping)
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool Waiter::Wait(std::int64_t deadlineNs) {
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_acquire);
    if (s == kNotified) return true;
    if (s == kIdle && !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acq_rel)) continue;
    timespec rel{};
    timespec* timeout = nullptr;
    if (deadlineNs >= 0) {
      std::int64_t left = deadlineNs - MonotonicNowNs();
      if (left <= 0) {
        std::uint32_t expected = kSleeping;
        if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return false;
        return true;  // notified at the last moment
      }
      rel.tv_sec = static_cast<time_t>(left / 1000000000);
      rel.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &rel;
    }
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kSleeping, timeout, nullptr, 0);
  }
}

Waiter& CurrentWaiter() {
  // Trivially destructible, so it stays usable while the thread is torn down.
  static thread_local Waiter t_waiter;
  return t_waiter;
}

namespace {

// The state of an event lives in one atomic word: bit 0 is the signal, the
// rest counts the waiters registered with the event (kWaiterUnit each). Taking
// or raising the signal is then one atomic operation, and the lock is needed
// only to register a waiter or to wake the registered ones. The word takes
// the place of EventCore::signaled, which stays at its initial value.
constexpr std::uint32_t kSignaled = 1;
constexpr std::uint32_t kWaiterUnit = 2;

struct FastCore final : EventCore {
  FastCore(bool manual, bool initial) : EventCore(manual, initial), word(initial ? kSignaled : 0) {}
  std::atomic<std::uint32_t> word;
};

FastCore* Fast(EventCore* core) { return static_cast<FastCore*>(core); }

void Destroy(EventCore* core) { delete Fast(core); }

// Takes the signal of `core` when it is set (consuming it when auto-reset).
bool TryTake(FastCore* core) {
  std::uint32_t w = core->word.load(std::memory_order_acquire);
  for (;;) {
    if (!(w & kSignaled)) return false;
    if (core->manualReset) return true;
    if (core->word.compare_exchange_weak(w, w & ~kSignaled, std::memory_order_acq_rel, std::memory_order_acquire))
      return true;
  }
}

// Under core->mu: takes the signal, or registers `w` so that the next Set
// wakes it. True when the signal was taken (nothing is registered then).
bool TakeOrRegister(FastCore* core, Waiter* w) QX_REQUIRES(core->mu) {
  core->waiters.push_back(w);
  std::uint32_t s = core->word.load(std::memory_order_acquire);
  for (;;) {
    const bool take = (s & kSignaled) != 0;
    const std::uint32_t next = take ? (core->manualReset ? s : s & ~kSignaled) : s + kWaiterUnit;
    if (core->word.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (take) core->waiters.pop_back();
      return take;
    }
  }
}

void Unregister(FastCore* core, Waiter* w) {
  qx::MutexLock lock(core->mu);
  auto& v = core->waiters;
  auto it = std::find(v.begin(), v.end(), w);
  if (it != v.end()) {
    *it = v.back();
    v.pop_back();
    core->word.fetch_sub(kWaiterUnit, std::memory_order_acq_rel);
  }
}

}  // namespace

std::uint32_t WaitAny(Event* const* events, std::size_t count, std::uint32_t timeoutMs, QueueWaitHook* hook) {
  if ((count == 0 && hook == nullptr) || count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !events)) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return WAIT_FAILED;
  }
  FastCore* cores[MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < count; ++i) {
    if (events[i] == nullptr || events[i]->core_ == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER_CODE);
      return WAIT_FAILED;
    }
    cores[i] = Fast(events[i]->core_.get());
  }
  const auto messageIndex = WAIT_OBJECT_0 + static_cast<std::uint32_t>(count);
  auto scan = [&]() -> std::uint32_t {
    for (std::size_t i = 0; i < count; ++i)
      if (TryTake(cores[i])) return WAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
    if (hook && hook->Available()) return messageIndex;
    return WAIT_TIMEOUT;
  };
  if (timeoutMs == 0) return scan();

  const std::int64_t deadline = DeadlineFromTimeout(timeoutMs);
  Waiter& w = CurrentWaiter();
  for (;;) {
    // Check each source in order and register with it under its lock, so that
    // a Set or a post that comes after the check finds this waiter.
    w.Prepare();
    std::size_t registered = 0;
    std::uint32_t result = WAIT_TIMEOUT;
    for (; registered < count; ++registered) {
      FastCore* c = cores[registered];
      qx::MutexLock lock(c->mu);
      if (TakeOrRegister(c, &w)) {
        result = WAIT_OBJECT_0 + static_cast<std::uint32_t>(registered);
        break;
      }
    }
    bool hookRegistered = false;
    if (result == WAIT_TIMEOUT && hook) {
      if (hook->AvailableOrRegister(&w))
        result = messageIndex;
      else
        hookRegistered = true;
    }
    if (result == WAIT_TIMEOUT) w.Wait(deadline);
    for (std::size_t i = 0; i < registered; ++i) Unregister(cores[i], &w);
    if (hookRegistered) hook->Unregister(&w);
    if (result != WAIT_TIMEOUT) return result;

    // Woken or out of time: another waiter may have taken the signal first.
    result = scan();
    if (result != WAIT_TIMEOUT) return result;
    if (deadline >= 0 && MonotonicNowNs() >= deadline) return WAIT_TIMEOUT;
  }
}

}  // namespace detail

Event::Event(bool manualReset, bool initialState) : core_(new detail::FastCore(manualReset, initialState)) {}
Event::~Event() { detail::Destroy(core_.release()); }
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    detail::Destroy(core_.release());
    core_ = std::move(other.core_);
  }
  return *this;
}

bool Event::Set() {
  if (!core_) {
    SetLastError(ERROR_INVALID_HANDLE_CODE);
    return false;
  }
  detail::FastCore* core = detail::Fast(core_.get());
  const std::uint32_t before = core->word.fetch_or(detail::kSignaled, std::memory_order_acq_rel);
  if (before < detail::kWaiterUnit) return true;  // nobody to wake
  // Every waiter is woken; for an auto-reset event only the first to take the
  // signal consumes it and the others go back to sleep.
  qx::MutexLock lock(core->mu);
  for (detail::Waiter* w : core->waiters) w->Notify();
  return true;
}

bool Event::Reset() {
  if (!core_) {
    SetLastError(ERROR_INVALID_HANDLE_CODE);
    return false;
  }
  detail::Fast(core_.get())->word.fetch_and(~detail::kSignaled, std::memory_order_acq_rel);
  return true;
}

std::uint32_t Event::Wait(std::uint32_t timeoutMs) {
  // A signalled event is taken without a lock or a clock read.
  if (core_ && detail::TryTake(detail::Fast(core_.get()))) return WAIT_OBJECT_0;
  Event* self = this;
  return detail::WaitAny(&self, 1, timeoutMs, nullptr);
}

bool Event::IsManualReset() const { return core_ && core_->manualReset; }

std::uint32_t WaitForAny(std::span<Event* const> events, std::uint32_t timeoutMs) {
  if (events.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return WAIT_FAILED;
  }
  return detail::WaitAny(events.data(), events.size(), timeoutMs, nullptr);
}

std::uint32_t WaitForAny(std::initializer_list<Event*> events, std::uint32_t timeoutMs) {
  return WaitForAny(std::span<Event* const>(events.begin(), events.size()), timeoutMs);
}

}  // namespace platform
