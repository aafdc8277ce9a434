// Events shared between processes by name (manual or auto reset). The event
// lives while any process holds it open; the last Close removes it, so a later
// Create makes a fresh one. Names are case-sensitive and may hold any
// characters. A NamedEvent handle is owned by its holder and used by one
// thread at a time; any number of handles, in any processes, may name the
// same event.
#pragma once

#include <cstdint>
#include <string>

#include "platform/event.h"
#include "platform/shm_object_internal.h"

namespace platform {

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent() = default;  // closes
  NamedEvent(NamedEvent&&) noexcept = default;
  NamedEvent& operator=(NamedEvent&&) noexcept = default;

  // Creates the event, or opens it when the name exists (then `manualReset`
  // and `initialState` are ignored, *alreadyExisted is true and last error is
  // ERROR_ALREADY_EXISTS_CODE). An invalid handle with last error on failure.
  static NamedEvent Create(const std::u16string& name, bool manualReset, bool initialState,
                           bool* alreadyExisted = nullptr);
  // Opens an existing event; fails with ERROR_FILE_NOT_FOUND_CODE when there is none.
  static NamedEvent Open(const std::u16string& name);

  bool Valid() const { return obj_.valid(); }
  explicit operator bool() const { return Valid(); }
  bool Set();
  bool Reset();
  // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
  std::uint32_t Wait(std::uint32_t timeoutMs = INFINITE);
  void Close() { obj_.Close(); }

 private:
  detail::ShmObject obj_;
};

}  // namespace platform
