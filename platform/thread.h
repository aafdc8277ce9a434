// Threads with small process-unique ids (never 0, never reused), assigned by
// this layer so that message queues can be found by id. Thread handles may be
// copied (each copy names the same thread) and used from any thread; dropping
// the last handle does not wait for the thread, it keeps running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/event.h"

namespace platform {

namespace detail {
struct ThreadControl;
}

struct ThreadOptions {
  // Give the thread its message queue before it starts, so that posts to it
  // never fail for want of a queue.
  bool createMessageQueue = false;
  // Shown in process dumps and by the operating system (first 15 bytes).
  std::u16string name;
};

class Thread {
 public:
  Thread() = default;  // names no thread

  // Starts `body` on a new thread. An empty handle (last error set) when the
  // thread cannot be started. An exception escaping `body` ends the thread
  // (reported on standard error), never the process.
  static Thread Start(std::function<void()> body, const ThreadOptions& options = {});

  bool Valid() const { return control_ != nullptr; }
  explicit operator bool() const { return Valid(); }
  std::uint32_t Id() const;
  // True until the thread's body has returned.
  bool IsRunning() const;
  // Waits up to `timeoutMs` for the thread to end; true when it has ended.
  // A thread cannot wait for itself (false at once).
  bool Join(std::uint32_t timeoutMs = INFINITE);
  // Gives up on the thread, as a forced termination would: nobody waits for
  // it any more, its message queue is closed (queued messages are dropped,
  // posts to its id fail, and its own GetMessage answers the quit message), so
  // it ends at its next look at the queue. It is never stopped in the middle
  // of its work, so it leaves no lock held. Join still reports when it ends.
  void Abandon();
  // Drops this handle (the thread keeps running).
  void Close() { control_.reset(); }

 private:
  std::shared_ptr<detail::ThreadControl> control_;
};

// The calling thread's id (assigned on first use for threads not started here).
// A per-thread value slot (the home platform's thread storage indexes). Code
// of modules that are loaded at run time uses these instead of thread_local,
// whose storage a module loaded later cannot give every existing thread
// cleanly. Each thread starts with null; values are not owned. Any thread.
class ThreadSlot {
 public:
  ThreadSlot();
  ~ThreadSlot();
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  void* Get() const;
  void Set(void* value) const;

 private:
  unsigned key_ = 0;
  bool valid_ = false;
};

std::uint32_t GetCurrentThreadId();
// True when the calling thread has been given up on (see Thread::Abandon).
bool IsCurrentThreadAbandoned();
// Sleeps for `ms` milliseconds; 0 yields the processor.
void Sleep(std::uint32_t ms);

}  // namespace platform
