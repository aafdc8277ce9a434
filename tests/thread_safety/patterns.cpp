// Lock patterns of this code base that the thread-safety analysis must accept
// without a warning. Compiled (not run) by the clang thread-safety check.
#include <cstdint>
#include <deque>
#include <thread>

#include "platform/lock.h"

namespace {

struct Queue {
  qx::Mutex mu;
  qx::CondVar cv;
  std::deque<int> items QX_GUARDED_BY(mu);
  bool stop QX_GUARDED_BY(mu) = false;

  void Push(int v) QX_EXCLUDES(mu) {
    {
      qx::MutexLock guard(mu);
      items.push_back(v);
    }
    cv.notify_one();
  }
  void PushLocked(int v) QX_REQUIRES(mu) { items.push_back(v); }

  // Wait with a predicate, then work outside the lock and take it again.
  bool Pop(int& out) QX_EXCLUDES(mu) {
    qx::UniqueLock guard(mu);
    cv.wait(guard, [&]() QX_REQUIRES(mu) { return stop || !items.empty(); });
    if (items.empty()) return false;
    out = items.front();
    items.pop_front();
    guard.unlock();
    out += 1;
    guard.lock();
    PushLocked(out);
    return true;
  }
  // A wait loop without a predicate, with a deadline.
  bool WaitStop() QX_EXCLUDES(mu) {
    qx::MutexLock guard(mu);
    while (!stop)
      if (cv.wait_for(guard, std::chrono::milliseconds(1)) == std::cv_status::timeout) return false;
    return true;
  }
};

// Recursive queue lock taken with a bounded wait, then held by a guard.
struct Worker {
  qx::RecursiveMutex queueLock;
  std::deque<int> queue QX_GUARDED_BY(queueLock);

  static bool LockFor(qx::RecursiveMutex& mu, std::uint32_t waitMs) QX_TRY_ACQUIRE(true, mu) {
    for (std::uint32_t waited = 0;; ++waited) {
      if (mu.try_lock()) return true;
      if (waited >= waitMs) return false;
      std::this_thread::yield();
    }
  }
  void Drain() {
    if (!LockFor(queueLock, 10)) return;
    qx::MutexLock guard(queueLock, qx::kAdoptLock);
    queue.clear();
  }
  void DrainDeferred() {
    qx::UniqueLock guard(queueLock, qx::kDeferLock);
    if (!guard.try_lock()) return;
    queue.clear();
  }
};

struct Table {
  qx::SharedMutex gate;
  int value QX_GUARDED_BY(gate) = 0;
  int Read() {
    qx::SharedLock guard(gate);
    return value;
  }
  void Write(int v) {
    qx::MutexLock guard(gate);
    value = v;
  }
};

struct Legacy {
  platform::CriticalSection cs;
  int n QX_GUARDED_BY(cs) = 0;
  void Bump() {
    platform::CriticalSectionGuard guard(cs);
    ++n;
  }
  bool TryBump() {
    if (!cs.TryEnter()) return false;
    ++n;
    cs.Leave();
    return true;
  }
};

}  // namespace

void QxThreadSafetyPatterns() {
  Queue q;
  q.Push(1);
  int v = 0;
  q.Pop(v);
  q.WaitStop();
  Worker w;
  w.Drain();
  w.DrainDeferred();
  Table t;
  t.Write(t.Read());
  Legacy l;
  l.Bump();
  l.TryBump();
}
