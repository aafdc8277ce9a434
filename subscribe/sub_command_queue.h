// SubCommandQueue: the queue of sub-commands that SubQuote and UnsubQuote fill
// and the sub-command thread runs in batches, with the subscription table
// (topic -> 1 subscribed, 0 given up) and the count of live real-time
// subscriptions that both sides keep under the same lock.
//
// The queue lock is private: a caller holds it only through a Locked view,
// which is the one way to the commands and the table. The lock is recursive
// (the hot month engine subscribes while SubQuote holds it). Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/types.h"
#include "common/kel_map.h"
#include "platform/event.h"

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
  SubCommandQueue();

  // The queue and the table while the lock is held.
  class Locked {
   public:
    Locked(Locked&&) = default;
    // The table state of topic, null when it has none.
    const LONG* Find(std::u16string_view topic) const { return q_->table_.Find(topic); }
    bool Contains(std::u16string_view topic) const { return q_->table_.Contains(topic); }
    void Mark(std::u16string_view topic, LONG state) { q_->table_.SetAt(topic, state); }
    LONG& RealTimeCount() { return q_->realTimeCount_; }
    // Appends without setting the queue event (Notify after the lock).
    void Append(SubCmd cmd);
    const std::vector<SubCmd>& Commands() const { return q_->queue_; }
    // Drops every command.
    void Clear() { q_->queue_.clear(); }
    // A stop command ran (or was dropped).
    void StopDone() { q_->pendingStops_.fetch_sub(1); }
    void ClearStops() { q_->pendingStops_.store(0); }
    // Releases the lock early; the view must not be used afterwards.
    void Unlock() { guard_.unlock(); }

   private:
    friend class SubCommandQueue;
    Locked(SubCommandQueue& q, std::unique_lock<std::recursive_mutex> guard) : q_(&q), guard_(std::move(guard)) {}
    SubCommandQueue* q_;
    std::unique_lock<std::recursive_mutex> guard_;
  };

  Locked Lock();
  // The lock within waitMs, or nothing when a holder keeps it longer.
  std::optional<Locked> TryLockFor(std::uint32_t waitMs);

  // Appends under the lock and sets the queue event.
  void Push(SubCmd cmd);
  // A stop command; the table emptied and the real-time count reset with it.
  void QueueStop();
  void Notify() { queueEvent_.Set(); }
  platform::Event& QueueEvent() { return queueEvent_; }
  // Stop commands queued and not yet run.
  int PendingStops() const { return pendingStops_.load(); }
  // Commands waiting (takes the lock).
  std::size_t Count();

 private:
  std::recursive_mutex lock_;
  std::vector<SubCmd> queue_;
  qx::StringKeyMap<LONG> table_{1009};
  LONG realTimeCount_ = 0;  // live data type 1 subscriptions; reset with the table
  std::atomic<int> pendingStops_{0};
  platform::Event queueEvent_{false, false};
};

}  // namespace qx::subscribe
