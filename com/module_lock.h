// Per-module lock count: live objects of a module plus outstanding
// IClassFactory::LockServer(TRUE) calls. Everything here has hidden
// visibility, so every module (.so) that includes this header keeps a counter
// of its own even though libqx_com is shared by all modules of the process;
// the module's DllCanUnloadNow answers from it. An object counts for the
// module that instantiates its ComObject<T> (com/object.h). All functions are
// lock-free and may be called from any thread.
#pragma once

#include <atomic>

#include "com/types.h"

namespace qx::com {

namespace detail {
[[gnu::visibility("hidden")]] inline std::atomic<LONG> g_moduleLockCount{0};
}  // namespace detail

// Adds one lock (an object was created, or LockServer(TRUE)).
[[gnu::visibility("hidden")]] inline void ModuleLock() noexcept {
  detail::g_moduleLockCount.fetch_add(1, std::memory_order_relaxed);
}

// Removes one lock. Never goes below zero, so an unbalanced LockServer(FALSE)
// cannot make the module look busy for ever.
[[gnu::visibility("hidden")]] inline void ModuleUnlock() noexcept {
  LONG cur = detail::g_moduleLockCount.load(std::memory_order_relaxed);
  while (cur > 0 && !detail::g_moduleLockCount.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel,
                                                                     std::memory_order_relaxed)) {
  }
}

// Current count (a snapshot: other threads may change it at once).
[[gnu::visibility("hidden")]] inline LONG ModuleLockCount() noexcept {
  return detail::g_moduleLockCount.load(std::memory_order_acquire);
}

// The answer for DllCanUnloadNow: S_OK when nothing holds the module, else S_FALSE.
[[gnu::visibility("hidden")]] inline HRESULT ModuleCanUnloadNow() noexcept {
  return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

// Holds one module lock for its lifetime.
class [[gnu::visibility("hidden")]] ScopedModuleLock {
 public:
  ScopedModuleLock() noexcept { ModuleLock(); }
  ~ScopedModuleLock() { ModuleUnlock(); }
  ScopedModuleLock(const ScopedModuleLock&) = delete;
  ScopedModuleLock& operator=(const ScopedModuleLock&) = delete;
};

}  // namespace qx::com
