// Private per-thread state of platform/: the thread's id, the control block of
// threads started by this layer, and its message queue. Not for use outside
// this folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock.h"

namespace platform::detail {

class MessageQueue;

// Shared by a thread started with Thread::Start and every handle to it.
struct ThreadControl {
  ~ThreadControl();
  std::uint32_t id = 0;
  std::u16string name;
  qx::Mutex mu;
  qx::CondVar endedCv;
  bool ended QX_GUARDED_BY(mu) = false;
  std::atomic<bool> abandoned{false};
  std::thread thread QX_GUARDED_BY(mu);
};

struct ThreadState {
  std::uint32_t id = 0;
  pid_t tid = 0;
  bool retired = false;                    // set once the thread has left; it gets no new queue
  std::shared_ptr<ThreadControl> control;  // null for threads not started by this layer
  std::shared_ptr<MessageQueue> queue;     // null until the thread asks for one
};

// The calling thread's state, created on first use; null while the thread is
// being torn down.
ThreadState* CurrentThreadState();
std::uint32_t AllocateThreadId();
// Ends the calling thread's participation: its queue is closed (queued
// messages dropped, later posts fail) and it leaves the list of live threads.
void RetireCurrentThread();

// Message queues (message_queue_posix.cpp).
std::shared_ptr<MessageQueue> CreateRegisteredQueue(std::uint32_t threadId);
// Removes the queue of `threadId` from the look-up, drops its messages and
// wakes its thread if it sleeps in GetMessage (used when giving up on a thread).
void CloseQueue(std::uint32_t threadId);
// Called by the owning thread when it ends: closes its queue and drops all.
void RetireQueue(const std::shared_ptr<MessageQueue>& queue);

struct LiveThread {
  std::uint32_t id;
  pid_t tid;
  std::u16string name;
};
std::vector<LiveThread> SnapshotLiveThreads();

}  // namespace platform::detail
