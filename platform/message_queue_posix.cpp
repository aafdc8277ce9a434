#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "platform/error.h"
#include "platform/lock.h"
#include "platform/message_queue.h"
#include "platform/thread.h"
#include "platform/thread_internal.h"
#include "platform/wait_internal.h"

namespace platform {
namespace detail {

namespace {

// FIFO of messages on a power-of-two ring that grows and never shrinks, so a
// queue in steady use allocates nothing per message.
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push(const MSG& m) {
    if (size_ == buf_.size()) Grow();
    buf_[(head_ + size_) & (buf_.size() - 1)] = m;
    ++size_;
  }
  const MSG& front() const { return buf_[head_]; }
  void pop() {
    head_ = (head_ + 1) & (buf_.size() - 1);
    --size_;
  }
  void clear() { head_ = size_ = 0; }
  void swap(Ring& o) noexcept {
    buf_.swap(o.buf_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  void Grow() {
    std::vector<MSG> bigger(buf_.empty() ? 64 : buf_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = buf_[(head_ + i) & (buf_.size() - 1)];
    buf_.swap(bigger);
    head_ = 0;
  }
  std::vector<MSG> buf_;
  std::size_t head_ = 0, size_ = 0;
};

std::atomic<std::size_t> g_queueLimit{kDefaultMessageQueueLimit};

}  // namespace

// Producers append to `incoming` under `mu`; the owning thread moves the whole
// of `incoming` into `local` in one step and then reads `local` without
// locking. A producer wakes the owner only when it sleeps (`sleeper` set).
// The producers' fields, `closed` and the owner's ring sit on separate cache
// lines, so that reading one message does not stall on a line just written
// by a post.
class MessageQueue {
 public:
  alignas(64) qx::Mutex mu;
  Ring incoming QX_GUARDED_BY(mu);
  bool quitPending QX_GUARDED_BY(mu) = false;
  int quitCode QX_GUARDED_BY(mu) = 0;
  Waiter* sleeper QX_GUARDED_BY(mu) = nullptr;
  MessageDropHandler dropHandler QX_GUARDED_BY(mu) = nullptr;
  alignas(64) std::atomic<bool> closed{false};
  alignas(64) Ring local;  // owning thread only
};

namespace {

struct QueueRegistry {
  qx::SharedMutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<MessageQueue>> byThread QX_GUARDED_BY(mu);
};

// Never destroyed: threads may still end while the process exits.
QueueRegistry& Registry() {
  static auto* registry = new QueueRegistry;
  return *registry;
}

void CloseQueueObject(MessageQueue& q, bool byOwner) {
  Ring dropped;
  MessageDropHandler handler;
  {
    qx::MutexLock lock(q.mu);
    q.closed.store(true, std::memory_order_release);
    dropped.swap(q.incoming);
    q.quitPending = false;
    if (q.sleeper) {
      q.sleeper->Notify();
      q.sleeper = nullptr;
    }
    handler = q.dropHandler;
  }
  if (!handler) return;
  if (byOwner) {
    for (; !q.local.empty(); q.local.pop()) handler(q.local.front());
  }
  for (; !dropped.empty(); dropped.pop()) handler(dropped.front());
}

// The owner drops what it had already taken but not yet read.
void DropLocal(MessageQueue& q) {
  MessageDropHandler handler;
  {
    qx::MutexLock lock(q.mu);
    handler = q.dropHandler;
  }
  for (; !q.local.empty(); q.local.pop())
    if (handler) handler(q.local.front());
}

// The calling thread's queue, created when `create` is set. Null when the
// thread has been given up on or is ending.
MessageQueue* OwnQueue(bool create) {
  ThreadState* s = CurrentThreadState();
  if (!s) return nullptr;
  if (s->queue) return s->queue.get();
  if (!create || s->retired || (s->control && s->control->abandoned.load())) return nullptr;
  s->queue = CreateRegisteredQueue(s->id);
  // Abandon may have run between the check above and the registration.
  if (s->control && s->control->abandoned.load()) CloseQueue(s->id);
  return s->queue.get();
}

// Moves everything posted so far to the owner's side. Caller holds q.mu.
bool RefillLocked(MessageQueue& q) QX_REQUIRES(q.mu) {
  if (q.incoming.empty()) return false;
  q.local.swap(q.incoming);
  return true;
}

class OwnQueueHook final : public QueueWaitHook {
 public:
  explicit OwnQueueHook(MessageQueue& q) : q_(q) {}
  bool AvailableOrRegister(Waiter* w) override {
    if (!q_.local.empty()) return true;
    qx::MutexLock lock(q_.mu);
    if (AvailableLocked()) return true;
    q_.sleeper = w;
    return false;
  }
  void Unregister(Waiter* w) override {
    qx::MutexLock lock(q_.mu);
    if (q_.sleeper == w) q_.sleeper = nullptr;
  }
  bool Available() override {
    if (!q_.local.empty()) return true;
    qx::MutexLock lock(q_.mu);
    return AvailableLocked();
  }

 private:
  bool AvailableLocked() const QX_REQUIRES(q_.mu) {
    return !q_.incoming.empty() || q_.quitPending || q_.closed.load(std::memory_order_relaxed);
  }
  MessageQueue& q_;
};

}  // namespace

std::shared_ptr<MessageQueue> CreateRegisteredQueue(std::uint32_t threadId) {
  auto q = std::make_shared<MessageQueue>();
  QueueRegistry& reg = Registry();
  qx::MutexLock lock(reg.mu);
  reg.byThread[threadId] = q;
  return q;
}

void CloseQueue(std::uint32_t threadId) {
  std::shared_ptr<MessageQueue> q;
  {
    QueueRegistry& reg = Registry();
    qx::MutexLock lock(reg.mu);
    auto it = reg.byThread.find(threadId);
    if (it == reg.byThread.end()) return;
    q = std::move(it->second);
    reg.byThread.erase(it);
  }
  CloseQueueObject(*q, false);
}

void RetireQueue(const std::shared_ptr<MessageQueue>& queue) {
  {
    QueueRegistry& reg = Registry();
    qx::MutexLock lock(reg.mu);
    for (auto it = reg.byThread.begin(); it != reg.byThread.end(); ++it) {
      if (it->second == queue) {
        reg.byThread.erase(it);
        break;
      }
    }
  }
  CloseQueueObject(*queue, true);
}

}  // namespace detail

bool EnsureMessageQueue() {
  detail::MessageQueue* q = detail::OwnQueue(true);
  return q != nullptr && !q->closed.load(std::memory_order_acquire);
}

namespace detail {
namespace {

// The queue a thread posted to last. A thread id names at most one queue for
// the life of the process (ids are not reused and a thread never gets a second
// queue), so the cached entry stays right until that queue closes.
struct PostCache {
  std::uint32_t threadId = 0;
  std::shared_ptr<MessageQueue> queue;
};
thread_local PostCache t_postCache;

std::shared_ptr<MessageQueue> FindQueue(std::uint32_t threadId) {
  QueueRegistry& reg = Registry();
  qx::SharedLock lock(reg.mu);
  auto it = reg.byThread.find(threadId);
  return it == reg.byThread.end() ? nullptr : it->second;
}

}  // namespace
}  // namespace detail

bool PostThreadMessage(std::uint32_t threadId, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
  detail::PostCache& cache = detail::t_postCache;
  if (cache.threadId != threadId || !cache.queue) {
    std::shared_ptr<detail::MessageQueue> found = detail::FindQueue(threadId);
    if (!found) {
      SetLastError(ERROR_INVALID_THREAD_ID_CODE);
      return false;
    }
    cache.threadId = threadId;
    cache.queue = std::move(found);
  }
  detail::MessageQueue& q = *cache.queue;
  qx::UniqueLock lock(q.mu);
  if (q.closed.load(std::memory_order_relaxed)) {
    lock.unlock();
    cache = detail::PostCache{};
    SetLastError(ERROR_INVALID_THREAD_ID_CODE);
    return false;
  }
  const std::size_t limit = detail::g_queueLimit.load(std::memory_order_relaxed);
  if (limit != 0 && q.incoming.size() >= limit) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA_CODE);
    return false;
  }
  q.incoming.push(MSG{msg, wParam, lParam});
  if (q.sleeper) {
    q.sleeper->Notify();
    q.sleeper = nullptr;
  }
  return true;
}

void PostQuitMessage(int exitCode) {
  detail::MessageQueue* q = detail::OwnQueue(true);
  if (!q) return;
  qx::MutexLock lock(q->mu);
  q->quitPending = true;
  q->quitCode = exitCode;
}

bool GetMessage(MSG* msg) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  detail::MessageQueue* q = detail::OwnQueue(true);
  if (!q) {
    *msg = MSG{WM_QUIT, 0, 0};
    return false;
  }
  for (;;) {
    if (q->closed.load(std::memory_order_acquire)) {
      detail::DropLocal(*q);
      *msg = MSG{WM_QUIT, 0, 0};
      return false;
    }
    if (!q->local.empty()) {
      *msg = q->local.front();
      q->local.pop();
      return msg->message != WM_QUIT;
    }
    detail::Waiter& w = detail::CurrentWaiter();
    {
      qx::MutexLock lock(q->mu);
      if (detail::RefillLocked(*q)) continue;
      if (q->quitPending) {
        q->quitPending = false;
        *msg = MSG{WM_QUIT, static_cast<std::uintptr_t>(q->quitCode), 0};
        return false;
      }
      if (q->closed.load(std::memory_order_relaxed)) continue;
      w.Prepare();
      q->sleeper = &w;
    }
    w.Wait(-1);  // the waker clears `sleeper`
  }
}

bool SetMessageDropHandler(MessageDropHandler handler) {
  detail::MessageQueue* q = detail::OwnQueue(true);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID_CODE);
    return false;
  }
  qx::MutexLock lock(q->mu);
  q->dropHandler = handler;
  return true;
}

bool PeekMessage(MSG* msg, std::uint32_t removeFlags) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  detail::MessageQueue* q = detail::OwnQueue(true);
  if (!q || q->closed.load(std::memory_order_acquire)) return false;
  const bool remove = (removeFlags & PM_REMOVE) != 0;
  if (q->local.empty()) {
    qx::MutexLock lock(q->mu);
    if (!detail::RefillLocked(*q)) {
      if (!q->quitPending) return false;
      *msg = MSG{WM_QUIT, static_cast<std::uintptr_t>(q->quitCode), 0};
      if (remove) q->quitPending = false;
      return true;
    }
  }
  *msg = q->local.front();
  if (remove) q->local.pop();
  return true;
}

std::uint32_t MsgWaitForMultipleObjects(std::span<Event* const> events, std::uint32_t timeoutMs) {
  detail::MessageQueue* q = detail::OwnQueue(true);
  if (!q) {
    // A thread that was given up on finds its (closed) queue ready at once, so
    // its loop goes on to GetMessage and ends.
    return WAIT_OBJECT_0 + static_cast<std::uint32_t>(events.size());
  }
  detail::OwnQueueHook hook(*q);
  return detail::WaitAny(events.data(), events.size(), timeoutMs, &hook);
}

std::uint32_t MsgWaitForMultipleObjects(std::initializer_list<Event*> events, std::uint32_t timeoutMs) {
  return MsgWaitForMultipleObjects(std::span<Event* const>(events.begin(), events.size()), timeoutMs);
}

void SetMessageQueueLimit(std::size_t limit) { detail::g_queueLimit.store(limit); }
std::size_t GetMessageQueueLimit() { return detail::g_queueLimit.load(); }

}  // namespace platform
