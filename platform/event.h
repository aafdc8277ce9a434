// In-process events (manual- or auto-reset) and waiting for one or any of
// several of them with a time-out. An Event is owned by its creator and must
// outlive every wait on it; Set, Reset and the waits may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace platform {

constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_TIMEOUT = 258;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;
// Most objects one wait accepts.
constexpr std::size_t MAXIMUM_WAIT_OBJECTS = 64;

class Event;
namespace detail {
struct EventCore;
class QueueWaitHook;
std::uint32_t WaitAny(Event* const*, std::size_t, std::uint32_t, QueueWaitHook*);
}  // namespace detail

class Event {
 public:
  // A manual-reset event stays signalled until Reset; an auto-reset event
  // releases exactly one waiter per Set and is non-signalled again after it.
  Event(bool manualReset, bool initialState);
  ~Event();
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // False (ERROR_INVALID_HANDLE) only on a moved-from event.
  bool Set();
  bool Reset();
  // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
  std::uint32_t Wait(std::uint32_t timeoutMs = INFINITE);
  bool IsManualReset() const;

 private:
  friend std::uint32_t detail::WaitAny(Event* const*, std::size_t, std::uint32_t, detail::QueueWaitHook*);
  std::unique_ptr<detail::EventCore> core_;
};

// Waits until one of `events` is signalled. Answers WAIT_OBJECT_0 + i for the
// lowest signalled index i (and consumes only that event when it is
// auto-reset), WAIT_TIMEOUT, or WAIT_FAILED (ERROR_INVALID_PARAMETER for no
// events, more than MAXIMUM_WAIT_OBJECTS, or a null entry).
std::uint32_t WaitForAny(std::span<Event* const> events, std::uint32_t timeoutMs);
std::uint32_t WaitForAny(std::initializer_list<Event*> events, std::uint32_t timeoutMs);

}  // namespace platform
