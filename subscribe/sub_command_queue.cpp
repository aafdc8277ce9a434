#include "subscribe/sub_command_queue.h"

#include "platform/thread.h"

namespace qx::subscribe {

SubCommandQueue::SubCommandQueue() { queue_.reserve(256); }

void SubCommandQueue::Locked::Append(SubCmd cmd) {
  if (cmd.command == kSubCmdStop) q_->pendingStops_.fetch_add(1);
  q_->queue_.push_back(std::move(cmd));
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
  Locked locked = Lock();
  locked.Append(SubCmd{kSubCmdStop, 0, {}, {}, {}});
  locked.ClearTable();  // the real-time count counts what the table holds
  queueEvent_.Set();
}

std::size_t SubCommandQueue::Count() { return Lock().Commands().size(); }

}  // namespace qx::subscribe
