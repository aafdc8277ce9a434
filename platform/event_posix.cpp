#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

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
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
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
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kSleeping,
              timeout, nullptr, 0);
  }
}

Waiter& CurrentWaiter() {
  // Trivially destructible, so it stays usable while the thread is torn down.
  static thread_local Waiter t_waiter;
  return t_waiter;
}

namespace {

void Unregister(EventCore* core, Waiter* w) {
  std::lock_guard lock(core->mu);
  auto& v = core->waiters;
  auto it = std::find(v.begin(), v.end(), w);
  if (it != v.end()) {
    *it = v.back();
    v.pop_back();
  }
}

// Takes event `core` when it is signalled (consuming it when auto-reset).
bool TryTake(EventCore* core) {
  std::lock_guard lock(core->mu);
  if (!core->signaled) return false;
  if (!core->manualReset) core->signaled = false;
  return true;
}

}  // namespace

std::uint32_t WaitAny(Event* const* events, std::size_t count, std::uint32_t timeoutMs,
                      QueueWaitHook* hook) {
  if ((count == 0 && hook == nullptr) || count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !events)) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return WAIT_FAILED;
  }
  EventCore* cores[MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < count; ++i) {
    if (events[i] == nullptr || events[i]->core_ == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER_CODE);
      return WAIT_FAILED;
    }
    cores[i] = events[i]->core_.get();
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
      EventCore* c = cores[registered];
      std::lock_guard lock(c->mu);
      if (c->signaled) {
        if (!c->manualReset) c->signaled = false;
        result = WAIT_OBJECT_0 + static_cast<std::uint32_t>(registered);
        break;
      }
      c->waiters.push_back(&w);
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

Event::Event(bool manualReset, bool initialState)
    : core_(std::make_unique<detail::EventCore>(manualReset, initialState)) {}
Event::~Event() = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&&) noexcept = default;

bool Event::Set() {
  if (!core_) {
    SetLastError(ERROR_INVALID_HANDLE_CODE);
    return false;
  }
  std::lock_guard lock(core_->mu);
  core_->signaled = true;
  // Every waiter is woken; for an auto-reset event only the first to take the
  // lock consumes the signal and the others go back to sleep.
  for (detail::Waiter* w : core_->waiters) w->Notify();
  return true;
}

bool Event::Reset() {
  if (!core_) {
    SetLastError(ERROR_INVALID_HANDLE_CODE);
    return false;
  }
  std::lock_guard lock(core_->mu);
  core_->signaled = false;
  return true;
}

std::uint32_t Event::Wait(std::uint32_t timeoutMs) {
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
