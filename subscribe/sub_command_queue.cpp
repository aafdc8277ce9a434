#include "subscribe/sub_command_queue.h"

#include "platform/thread.h"

namespace qx::subscribe {

SubCommandQueue::SubCommandQueue() { queue_.reserve(256); }

void SubCommandQueue::Locked::Append(SubCmd cmd) {
  if (cmd.command == kSubCmdStop) q_->pendingStops_.fetch_add(1);
  q_->queue_.push_back(std::move(cmd));
}

SubCommandQueue::Locked SubCommandQueue::Lock() { return Locked(*this, std::unique_lock(lock_)); }

std::optional<SubCommandQueue::Locked> SubCommandQueue::TryLockFor(std::uint32_t waitMs) {
  std::unique_lock guard(lock_, std::defer_lock);
  for (std::uint32_t waited = 0;; ++waited) {
    if (guard.try_lock()) return Locked(*this, std::move(guard));
    if (waited >= waitMs) return std::nullopt;
    platform::Sleep(1);
  }
}

void SubCommandQueue::Push(SubCmd cmd) {
  Lock().Append(std::move(cmd));
  queueEvent_.Set();
}

void SubCommandQueue::QueueStop() {
  Locked locked = Lock();
  locked.Append(SubCmd{kSubCmdStop, 0, {}, {}, {}});
  table_.RemoveAll();
  realTimeCount_ = 0;  // counts what the table holds
  queueEvent_.Set();
}

std::size_t SubCommandQueue::Count() { return Lock().Commands().size(); }

}  // namespace qx::subscribe
