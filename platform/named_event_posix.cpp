/*
 * Implements events shared between processes on a named shared-memory header that holds the
 * signaled flag, the reset mode and a sequence counter. Set, Reset and Wait touch the flag under
 * the header's lock, while sleeping happens outside it, on a futex over the counter. The futex
 * calls leave out the private flag because sleeper and waker may be in different processes.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "platform/error.h"
#include "platform/named_event.h"
#include "platform/wait_internal.h"

namespace platform {

namespace {

constexpr const char* kEventPrefix = "/qx.ev.";

struct EventInit {
  bool manualReset;
  bool initialState;
};

// Callback for ShmObject::Open; `arg` is the EventInit on Create's stack, so it must not be kept
// after that call.
void InitEvent(detail::ShmHeader* h, const void* arg) {
  const auto* init = static_cast<const EventInit*>(arg);
  h->manualReset = init->manualReset ? 1 : 0;
  h->signaled = init->initialState ? 1 : 0;
}

}  // namespace

NamedEvent NamedEvent::Create(const std::u16string& name, bool manualReset, bool initialState, bool* alreadyExisted) {
  NamedEvent ev;
  std::string objName;
  if (!detail::MakeShmName(kEventPrefix, name, &objName)) return ev;
  EventInit init{manualReset, initialState};
  bool existed = false;
  if (!ev.obj_.Open(objName, detail::ShmKind::Event, true, 0, InitEvent, &init, &existed)) return ev;
  if (alreadyExisted) *alreadyExisted = existed;
  // Set on success too, so the last error alone tells a new event from an opened one.
  SetLastError(existed ? ERROR_ALREADY_EXISTS_CODE : ERROR_SUCCESS_CODE);
  return ev;
}

NamedEvent NamedEvent::Open(const std::u16string& name) {
  NamedEvent ev;
  std::string objName;
  if (!detail::MakeShmName(kEventPrefix, name, &objName)) return ev;
  ev.obj_.Open(objName, detail::ShmKind::Event, false, 0, nullptr, nullptr, nullptr);
  return ev;
}

bool NamedEvent::Set() {
  detail::ShmHeader* h = obj_.header();
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE_CODE);
    return false;
  }
  if (!detail::LockShm(h)) return false;
  h->signaled = 1;
  // Changed under the lock, together with the flag: a waiter that saw no signal holds the older
  // count. If it read 4 and this makes it 5, its futex wait returns at once.
  h->seq.fetch_add(1, std::memory_order_release);
  detail::UnlockShm(h);
  // Every waiter wakes; an auto-reset event is taken by the first that locks.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&h->seq), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  return true;
}

bool NamedEvent::Reset() {
  detail::ShmHeader* h = obj_.header();
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE_CODE);
    return false;
  }
  if (!detail::LockShm(h)) return false;
  h->signaled = 0;
  detail::UnlockShm(h);
  return true;
}

std::uint32_t NamedEvent::Wait(std::uint32_t timeoutMs) {
  detail::ShmHeader* h = obj_.header();
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE_CODE);
    return WAIT_FAILED;
  }
  // Fixed once before the loop, so wake-ups that find the event already taken do not lengthen the
  // wait.
  const std::int64_t deadline = detail::DeadlineFromTimeout(timeoutMs);
  for (;;) {
    if (!detail::LockShm(h)) return WAIT_FAILED;
    if (h->signaled) {
      // Cleared in the same locked step that saw it, so one Set lets at most one waiter through.
      if (!h->manualReset) h->signaled = 0;
      detail::UnlockShm(h);
      return WAIT_OBJECT_0;
    }
    // A Set after this read changes `seq`, so the futex wait below returns.
    const std::uint32_t seen = h->seq.load(std::memory_order_acquire);
    detail::UnlockShm(h);
    timespec rel{};
    timespec* timeout = nullptr;
    if (deadline >= 0) {
      std::int64_t left = deadline - detail::MonotonicNowNs();
      // The flag is tested before the time, so a signaled event is taken even when the deadline
      // has passed.
      if (left <= 0) return WAIT_TIMEOUT;
      rel.tv_sec = static_cast<time_t>(left / 1000000000);
      rel.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &rel;
    }
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&h->seq), FUTEX_WAIT, seen, timeout, nullptr, 0);
  }
}

}  // namespace platform
