// Locks the thread-safety analysis can check (platform/thread_annotations.h),
// and their scoped guards. Every member forwards inline to the standard lock
// it wraps, so they cost nothing over the standard types.
//
//   qx::Mutex, qx::RecursiveMutex, qx::SharedMutex   the locks
//   platform::CriticalSection                        recursive, Enter/Leave
//   qx::MutexLock guard(mu);       holds mu (exclusive) for the scope
//   qx::UniqueLock guard(mu);      the same, and may unlock and lock again
//   qx::SharedLock guard(mu);      holds a SharedMutex shared for the scope
//   qx::CondVar                    waits with a UniqueLock<Mutex> or MutexLock<Mutex>
//
// The standard guards (std::lock_guard, std::unique_lock) are not annotated:
// code they protect is not checked, so use the guards here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/thread_annotations.h"

namespace qx {

// Constructor tags of the guards: the lock is already held by the caller and
// the guard takes over leaving it (AdoptLock), or the guard starts without it
// (DeferLock, UniqueLock only).
struct AdoptLockT {
  explicit AdoptLockT() = default;
};
struct DeferLockT {
  explicit DeferLockT() = default;
};
inline constexpr AdoptLockT kAdoptLock{};
inline constexpr DeferLockT kDeferLock{};

class QX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QX_ACQUIRE() { mu_.lock(); }
  void unlock() QX_RELEASE() { mu_.unlock(); }
  bool try_lock() QX_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The wrapped lock, for CondVar.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// A thread may lock again what it already holds and must unlock as often. The
// analysis does not count: within one function lock it once.
class QX_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() QX_ACQUIRE() { mu_.lock(); }
  void unlock() QX_RELEASE() { mu_.unlock(); }
  // True when the lock was free or already held by the calling thread.
  bool try_lock() QX_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::recursive_mutex mu_;
};

class QX_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() QX_ACQUIRE() { mu_.lock(); }
  void unlock() QX_RELEASE() { mu_.unlock(); }
  bool try_lock() QX_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() QX_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() QX_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() QX_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a lock exclusively for the lifetime of the guard.
template <class M>
class QX_SCOPED_CAPABILITY MutexLock {
 public:
  using mutex_type = M;
  explicit MutexLock(M& mu) QX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  MutexLock(M& mu, AdoptLockT) QX_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() QX_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  M& mutex() const { return mu_; }

 private:
  M& mu_;
};

// An exclusive guard that may leave the lock and take it again before the end
// of its scope; it leaves the lock at the end when it holds it then.
template <class M>
class QX_SCOPED_CAPABILITY UniqueLock {
 public:
  using mutex_type = M;
  explicit UniqueLock(M& mu) QX_ACQUIRE(mu) : mu_(mu), owns_(true) { mu_.lock(); }
  UniqueLock(M& mu, AdoptLockT) QX_REQUIRES(mu) : mu_(mu), owns_(true) {}
  UniqueLock(M& mu, DeferLockT) QX_EXCLUDES(mu) : mu_(mu), owns_(false) {}
  ~UniqueLock() QX_RELEASE() {
    if (owns_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() QX_ACQUIRE() {
    mu_.lock();
    owns_ = true;
  }
  bool try_lock() QX_TRY_ACQUIRE(true) { return owns_ = mu_.try_lock(); }
  void unlock() QX_RELEASE() {
    owns_ = false;
    mu_.unlock();
  }
  bool owns_lock() const { return owns_; }
  M& mutex() const { return mu_; }

 private:
  M& mu_;
  bool owns_;
};

// Holds a SharedMutex shared for the lifetime of the guard.
class QX_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) QX_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLock() QX_RELEASE() { mu_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mu_;
};

template <class M>
MutexLock(M&) -> MutexLock<M>;
template <class M>
MutexLock(M&, AdoptLockT) -> MutexLock<M>;
template <class M>
UniqueLock(M&) -> UniqueLock<M>;
template <class M>
UniqueLock(M&, AdoptLockT) -> UniqueLock<M>;
template <class M>
UniqueLock(M&, DeferLockT) -> UniqueLock<M>;

// A condition variable over a qx::Mutex: std::condition_variable itself, waited
// on with a guard that holds the mutex. The guard holds it again when a wait
// returns, so for the analysis the lock stays held across the wait. A
// predicate that reads guarded members runs with the lock held but is checked
// on its own: annotate the lambda, [&]() QX_REQUIRES(mu_) { ... }.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class Guard>
  void wait(Guard& guard) {
    Adopted lk(guard.mutex());
    cv_.wait(lk.lock);
  }
  template <class Guard, class Pred>
  void wait(Guard& guard, Pred pred) {
    Adopted lk(guard.mutex());
    cv_.wait(lk.lock, std::move(pred));
  }
  template <class Guard, class Rep, class Period>
  std::cv_status wait_for(Guard& guard, const std::chrono::duration<Rep, Period>& rel) {
    Adopted lk(guard.mutex());
    return cv_.wait_for(lk.lock, rel);
  }
  template <class Guard, class Rep, class Period, class Pred>
  bool wait_for(Guard& guard, const std::chrono::duration<Rep, Period>& rel, Pred pred) {
    Adopted lk(guard.mutex());
    return cv_.wait_for(lk.lock, rel, std::move(pred));
  }
  template <class Guard, class Clock, class Duration>
  std::cv_status wait_until(Guard& guard, const std::chrono::time_point<Clock, Duration>& t) {
    Adopted lk(guard.mutex());
    return cv_.wait_until(lk.lock, t);
  }
  template <class Guard, class Clock, class Duration, class Pred>
  bool wait_until(Guard& guard, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
    Adopted lk(guard.mutex());
    return cv_.wait_until(lk.lock, t, std::move(pred));
  }

 private:
  // A std::unique_lock over the guard's held mutex for the length of one wait;
  // it gives the mutex back to the guard without leaving it, also when the
  // predicate throws.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.native(), std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace qx

namespace platform {

// Recursive locks: a thread may enter again what it already holds and must
// leave as often as it entered. Any thread may use them.
class QX_CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() QX_ACQUIRE() { mu_.lock(); }
  void Leave() QX_RELEASE() { mu_.unlock(); }
  // True when the lock was free or already held by the calling thread.
  bool TryEnter() QX_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Standard Lockable names, for std::scoped_lock and friends.
  void lock() QX_ACQUIRE() { Enter(); }
  void unlock() QX_RELEASE() { Leave(); }
  bool try_lock() QX_TRY_ACQUIRE(true) { return TryEnter(); }

 private:
  std::recursive_mutex mu_;
};

// Holds a CriticalSection for the lifetime of the guard.
class QX_SCOPED_CAPABILITY CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& cs) QX_ACQUIRE(cs) : cs_(cs) { cs_.Enter(); }
  ~CriticalSectionGuard() QX_RELEASE() { cs_.Leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection& cs_;
};

}  // namespace platform
