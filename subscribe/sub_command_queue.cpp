#include "subscribe/sub_command_queue.h"

#include "platform/thread.h"

namespace qx::subscribe {

void SubCommandQueue::Locked::SetParams(std::u16string_view topic, std::u16string_view params) {
  if (params.empty())
    q_->params_.RemoveKey(topic);
  else
    q_->params_.SetAt(topic, std::u16string(params));
}

std::u16string SubCommandQueue::Locked::Params(std::u16string_view topic) const {
  const std::u16string* p = q_->params_.Find(topic);
  return p ? *p : std::u16string();
}

void SubCommandQueue::Locked::Append(SubCmd cmd) {
  if (cmd.command == kSubCmdStop) q_->pendingStops_.fetch_add(1);
  q_->queue_.push_back(std::move(cmd));
  q_->Recount();
}

void SubCommandQueue::Locked::Clear() {
  q_->queue_.clear();
  q_->batchLeft_ = 0;
  q_->Recount();
}

SubCommandQueue::Locked SubCommandQueue::Lock() QX_NO_THREAD_SAFETY_ANALYSIS {
  lock_.lock();  // left by the view
  return Locked(*this);
}

std::optional<SubCommandQueue::Locked> SubCommandQueue::TryLockFor(std::uint32_t waitMs) QX_NO_THREAD_SAFETY_ANALYSIS {
  for (std::uint32_t waited = 0;; ++waited) {
    if (lock_.try_lock()) return Locked(*this);  // left by the view
    if (waited >= waitMs) return std::nullopt;
    platform::Sleep(1);
  }
}

void SubCommandQueue::Push(SubCmd cmd) {
  Lock().Append(std::move(cmd));
  queueEvent_.Set();
}

void SubCommandQueue::QueueStop() {
  {
    qx::MutexLock guard(lock_);
    // The stop releases every subscription of the session, so the subscribe
    // and unsubscribe commands still waiting before it would only delay it
    // (under churn, by thousands of host calls): they are dropped. Earlier
    // stops stay; each still ends (or, stale, leaves alone) its own session.
    std::deque<SubCmd> kept;
    for (SubCmd& cmd : queue_)
      if (cmd.command == kSubCmdStop) kept.push_back(std::move(cmd));
    queue_ = std::move(kept);
    pendingStops_.fetch_add(1);
    queue_.push_back(SubCmd{kSubCmdStop, 0, {}, {}, {}});
    // A running batch takes the stop as its next command.
    if (batch_ != 0) batchLeft_ = queue_.size();
    // The table goes with it, and the real-time count that counts it.
    table_.RemoveAll();
    params_.RemoveAll();
    realTimeCount_ = 0;
    Recount();
  }
  queueEvent_.Set();
}

std::uint64_t SubCommandQueue::BeginBatch() {
  qx::MutexLock guard(lock_);
  batch_ = ++lastBatch_;
  batchLeft_ = queue_.size();
  running_ = false;
  Recount();
  return batch_;
}

std::optional<SubCmd> SubCommandQueue::NextOfBatch(std::uint64_t batch) {
  qx::MutexLock guard(lock_);
  if (batch != batch_) return std::nullopt;
  running_ = false;
  std::optional<SubCmd> cmd;
  if (batchLeft_ > 0 && !queue_.empty()) {
    cmd = std::move(queue_.front());
    queue_.pop_front();
    --batchLeft_;
    running_ = true;
  }
  Recount();
  return cmd;
}

void SubCommandQueue::EndBatch(std::uint64_t batch) {
  qx::MutexLock guard(lock_);
  if (batch != batch_) return;
  batch_ = 0;
  batchLeft_ = 0;
  running_ = false;
  Recount();
}

void SubCommandQueue::GiveUpBatch() {
  qx::MutexLock guard(lock_);
  batch_ = 0;
  batchLeft_ = 0;
  running_ = false;
  Recount();
}

}  // namespace qx::subscribe
