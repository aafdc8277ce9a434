// SubCommandQueue: the queue of sub-commands that SubQuote and UnsubQuote fill
// and the sub-command thread runs in batches, with the subscription table
// (topic -> 1 subscribed, 0 given up), the extra parameters of each
// subscription and the count of live real-time subscriptions that both sides
// keep under the same lock.
//
// The queue lock is private: a caller holds it only through a Locked view,
// which is the one way to the commands and the table. The lock is recursive
// (the hot month engine subscribes while SubQuote holds it). It is only ever
// held for short bookkeeping, never across a call into the host or a client:
// a batch takes its commands out one by one (BeginBatch / NextOfBatch) and
// runs each without the lock. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "com/types.h"
#include "common/kel_map.h"
#include "platform/event.h"
#include "platform/lock.h"

namespace qx::subscribe {

enum SubCommand : LONG { kSubCmdSubscribe = 1, kSubCmdUnsubscribe = 2, kSubCmdStop = 3 };

// Subscription table states.
enum TopicState : LONG { kTopicGivenUp = 0, kTopicSubscribed = 1 };

// One sub-command (_SUB_CMD): subscribe, unsubscribe or stop (release
// everything).
struct SubCmd {
  LONG command = 0;
  LONG dataType = 0;
  std::u16string progId;
  std::u16string topic;
  std::u16string params;
};

class SubCommandQueue {
 public:
  SubCommandQueue() = default;

  // The queue and the table while the lock is held: the view takes the lock
  // when it is made and leaves it when it goes (or at Unlock). The analysis
  // cannot follow a lock held by a movable view, so its members are exempt;
  // the view is the only way to the guarded members.
  class Locked {
   public:
    Locked(Locked&& other) noexcept : q_(other.q_), owns_(std::exchange(other.owns_, false)) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked() { Unlock(); }
    // The table state of topic, null when it has none.
    const LONG* Find(std::u16string_view topic) const QX_NO_THREAD_SAFETY_ANALYSIS { return q_->table_.Find(topic); }
    bool Contains(std::u16string_view topic) const QX_NO_THREAD_SAFETY_ANALYSIS { return q_->table_.Contains(topic); }
    void Mark(std::u16string_view topic, LONG state) QX_NO_THREAD_SAFETY_ANALYSIS { q_->table_.SetAt(topic, state); }
    // The extra parameters a subscription was accepted with (kept so that a
    // re-subscription asks for the same data); empty ones are not kept.
    void SetParams(std::u16string_view topic, std::u16string_view params) QX_NO_THREAD_SAFETY_ANALYSIS;
    std::u16string Params(std::u16string_view topic) const QX_NO_THREAD_SAFETY_ANALYSIS;
    // Empties the table (with the kept parameters) and resets the real-time
    // count with it.
    void ClearTable() QX_NO_THREAD_SAFETY_ANALYSIS {
      q_->table_.RemoveAll();
      q_->params_.RemoveAll();
      q_->realTimeCount_ = 0;
    }
    LONG& RealTimeCount() QX_NO_THREAD_SAFETY_ANALYSIS { return q_->realTimeCount_; }
    // Appends without setting the queue event (Notify after the lock).
    void Append(SubCmd cmd) QX_NO_THREAD_SAFETY_ANALYSIS;
    // The commands not yet taken by a batch.
    const std::deque<SubCmd>& Commands() const QX_NO_THREAD_SAFETY_ANALYSIS { return q_->queue_; }
    // Drops every command, those of a batch in progress included.
    void Clear() QX_NO_THREAD_SAFETY_ANALYSIS;
    // A stop command ran (or was dropped).
    void StopDone() { q_->pendingStops_.fetch_sub(1); }
    void ClearStops() { q_->pendingStops_.store(0); }
    // Releases the lock early; the view must not be used afterwards.
    void Unlock() QX_NO_THREAD_SAFETY_ANALYSIS {
      if (std::exchange(owns_, false)) q_->lock_.unlock();
    }

   private:
    friend class SubCommandQueue;
    // Takes over the lock the caller holds.
    explicit Locked(SubCommandQueue& q) : q_(&q), owns_(true) {}
    SubCommandQueue* q_;
    bool owns_;
  };

  Locked Lock();
  // The lock within waitMs, or nothing when a holder keeps it longer.
  std::optional<Locked> TryLockFor(std::uint32_t waitMs);

  // Appends under the lock and sets the queue event.
  void Push(SubCmd cmd);
  // A stop command; the table emptied and the real-time count reset with it.
  // Subscribe and unsubscribe commands still queued are dropped (the stop
  // releases everything), and a running batch takes the stop next.
  void QueueStop();
  void Notify() { queueEvent_.Set(); }
  platform::Event& QueueEvent() { return queueEvent_; }
  // Stop commands queued and not yet run.
  int PendingStops() const { return pendingStops_.load(); }
  // Commands waiting: queued, or taken by the running batch and not finished
  // yet. Never blocks (the watchdog reads it while a batch may hang).
  std::size_t Count() const { return waiting_.load(); }

  // ---- Batches. The commands queued when a batch begins form it; commands
  // queued later wait for the next batch.
  // Begins a batch; answers its token.
  std::uint64_t BeginBatch();
  // Takes the next command of the batch out of the queue (the one taken before
  // counts as finished); nothing when the batch is done or was given up.
  std::optional<SubCmd> NextOfBatch(std::uint64_t batch);
  // The batch's last command finished.
  void EndBatch(std::uint64_t batch);
  // Gives the running batch up (its thread is stuck): the commands it has not
  // taken stay queued, first in line for the next batch, and its thread
  // takes nothing more.
  void GiveUpBatch();

 private:
  void Recount() QX_REQUIRES(lock_) { waiting_.store(queue_.size() + (running_ ? 1 : 0)); }

  qx::RecursiveMutex lock_;
  std::deque<SubCmd> queue_ QX_GUARDED_BY(lock_);
  qx::StringKeyMap<LONG> table_ QX_GUARDED_BY(lock_){1009};
  qx::StringKeyMap<std::u16string> params_ QX_GUARDED_BY(lock_){1009};
  LONG realTimeCount_ QX_GUARDED_BY(lock_) = 0;  // live data type 1 subscriptions; reset with the table
  std::uint64_t lastBatch_ QX_GUARDED_BY(lock_) = 0;
  std::uint64_t batch_ QX_GUARDED_BY(lock_) = 0;    // the running batch (0: none)
  std::size_t batchLeft_ QX_GUARDED_BY(lock_) = 0;  // its commands still at the front of the queue
  bool running_ QX_GUARDED_BY(lock_) = false;       // it has taken a command that has not finished
  std::atomic<std::size_t> waiting_{0};
  std::atomic<int> pendingStops_{0};
  platform::Event queueEvent_{false, false};
};

}  // namespace qx::subscribe
