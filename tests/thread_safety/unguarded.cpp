// Mistakes the clang thread-safety check must reject. The check compiles this
// file and wants a thread-safety warning on each line marked "warns" and on
// no other line.
#include "platform/lock.h"

namespace {

struct Counter {
  qx::Mutex mu;
  platform::CriticalSection cs;
  int n QX_GUARDED_BY(mu) = 0;
  int m QX_GUARDED_BY(cs) = 0;
  void Locked() QX_REQUIRES(mu) { ++n; }

  void WriteWithoutLock() { ++n; }      // warns
  int ReadWithoutLock() { return m; }   // warns
  void CallWithoutLock() { Locked(); }  // warns
  void StdGuardIsNotChecked() {
    std::lock_guard<qx::Mutex> guard(mu);
    ++n;  // warns
  }
  void UseAfterUnlock() {
    qx::UniqueLock guard(mu);
    guard.unlock();
    ++n;  // warns
  }
  void LeftLocked() { mu.lock(); }  // warns

  qx::SharedMutex gate;
  int v QX_GUARDED_BY(gate) = 0;
  void WriteUnderSharedLock() {
    qx::SharedLock guard(gate);
    v = 1;  // warns
  }
};

}  // namespace

void QxThreadSafetyMistakes() {
  Counter c;
  c.WriteWithoutLock();
  c.ReadWithoutLock();
  c.CallWithoutLock();
  c.StdGuardIsNotChecked();
  c.UseAfterUnlock();
  c.LeftLocked();
  c.WriteUnderSharedLock();
}
