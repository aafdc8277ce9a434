/*
 * Keeps a bounded, numbered record of entries and lets readers copy it or wait for an entry to
 * arrive. Append numbers, counts and stores an entry under the one mutex, drops the oldest when
 * full and wakes the waiters. Since numbers are consecutive within the deque, Entries and WaitFor
 * turn a sequence number into an index by subtraction instead of searching.
 */
#include "sim/host/journal.h"

#include <chrono>

namespace sim::host {

const char* JournalKindName(JournalKind kind) noexcept {
  switch (kind) {
    case JournalKind::SessionOpened:
      return "SessionOpened";
    case JournalKind::SessionClosed:
      return "SessionClosed";
    case JournalKind::Connect:
      return "Connect";
    case JournalKind::Disconnect:
      return "Disconnect";
    case JournalKind::RegisterTopic:
      return "RegisterTopic";
    case JournalKind::SubscribeTopic:
      return "SubscribeTopic";
    case JournalKind::UnsubscribeTopic:
      return "UnsubscribeTopic";
    case JournalKind::GetTopicRecord:
      return "GetTopicRecord";
    case JournalKind::PublishTopic:
      return "PublishTopic";
    case JournalKind::SendCommand:
      return "SendCommand";
    case JournalKind::Query:
      return "Query";
    case JournalKind::WriteLog:
      return "WriteLog";
    case JournalKind::SystemCommandAnswered:
      return "SystemCommandAnswered";
    case JournalKind::SetTopicAnswered:
      return "SetTopicAnswered";
  }
  // Reached only by a value outside the enum; without a default label, compilers that check enum
  // switches can report a kind missing above.
  return "?";
}

std::uint64_t Journal::Append(JournalEntry e) {
  std::uint64_t seq;
  JournalEntry dropped;  // destroyed outside the lock
  {
    qx::MutexLock lock(mu_);
    // Numbering and storing under the same lock keeps deque order equal to number order, on which
    // the index arithmetic of the readers rests.
    seq = e.seq = nextSeq_++;
    const auto kind = static_cast<std::size_t>(e.kind);
    if (kind < kJournalKinds) ++counts_[kind];
    entries_.push_back(std::move(e));
    // Removing one entry is enough: SetCapacity trims at once, so the deque is at most one over
    // here.
    if (entries_.size() > capacity_) {
      dropped = std::move(entries_.front());
      entries_.pop_front();
      ++dropped_;
    }
  }
  cv_.notify_all();
  return seq;
}

std::vector<JournalEntry> Journal::Entries(std::uint64_t afterSeq) const {
  qx::MutexLock lock(mu_);
  std::vector<JournalEntry> out;
  if (entries_.empty() || afterSeq >= entries_.back().seq) return out;
  const std::uint64_t first = entries_.front().seq;
  // With a first kept number of 101, afterSeq 150 gives index 50, the entry numbered 151. The
  // return above keeps this index within the deque.
  const std::size_t from = afterSeq < first ? 0 : static_cast<std::size_t>(afterSeq - first + 1);
  out.assign(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end());
  return out;
}

std::vector<JournalEntry> Journal::Entries(JournalKind kind) const {
  qx::MutexLock lock(mu_);
  std::vector<JournalEntry> out;
  for (const JournalEntry& e : entries_)
    if (e.kind == kind) out.push_back(e);
  return out;
}

std::optional<JournalEntry> Journal::WaitFor(const std::function<bool(const JournalEntry&)>& pred,
                                             std::uint32_t timeoutMs, std::uint64_t afterSeq) const {
  // One fixed deadline, so wake-ups by entries that do not match cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  qx::MutexLock lock(mu_);
  std::uint64_t checked = afterSeq;  // every kept entry up to this number was looked at
  // Resumes after the last number looked at, so pred sees an entry once at most. pred runs with
  // the mutex held and must not call back into the journal.
  auto look = [&]() QX_REQUIRES(mu_) -> std::optional<JournalEntry> {
    if (entries_.empty()) return std::nullopt;
    const std::uint64_t first = entries_.front().seq;
    for (std::size_t i = checked < first ? 0 : static_cast<std::size_t>(checked - first + 1); i < entries_.size();
         ++i) {
      const JournalEntry& e = entries_[i];
      checked = e.seq;
      if (pred(e)) return e;
    }
    return std::nullopt;
  };
  for (;;) {
    if (auto found = look()) return found;
    // An entry may have arrived just as the time ran out, hence a last look before giving up.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return look();
  }
}

std::uint64_t Journal::LastSeq() const {
  qx::MutexLock lock(mu_);
  return nextSeq_ - 1;
}

std::uint64_t Journal::Count(JournalKind kind) const {
  const auto k = static_cast<std::size_t>(kind);
  qx::MutexLock lock(mu_);
  return k < kJournalKinds ? counts_[k] : 0;
}

std::size_t Journal::Size() const {
  qx::MutexLock lock(mu_);
  return entries_.size();
}

std::uint64_t Journal::Dropped() const {
  qx::MutexLock lock(mu_);
  return dropped_;
}

void Journal::SetCapacity(std::size_t capacity) {
  std::deque<JournalEntry> old;  // destroyed outside the lock
  qx::MutexLock lock(mu_);
  capacity_ = capacity < 1 ? 1 : capacity;
  if (entries_.size() <= capacity_) return;
  // Ten entries cut to a capacity of 4 give an excess of 6: the six oldest move out and count as
  // dropped, while the per-kind counts stay.
  const std::size_t excess = entries_.size() - capacity_;
  old.insert(old.end(), std::make_move_iterator(entries_.begin()),
             std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(excess)));
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(excess));
  dropped_ += excess;
}

std::size_t Journal::Capacity() const {
  qx::MutexLock lock(mu_);
  return capacity_;
}

void Journal::Clear() {
  std::deque<JournalEntry> old;  // destroyed outside the lock
  qx::MutexLock lock(mu_);
  // nextSeq_ is left alone, so an afterSeq taken before the clearing remains usable.
  old.swap(entries_);
  dropped_ = 0;
  counts_.fill(0);
}

}  // namespace sim::host
