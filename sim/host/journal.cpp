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
  return "?";
}

std::uint64_t Journal::Append(JournalEntry e) {
  std::uint64_t seq;
  {
    qx::MutexLock lock(mu_);
    seq = e.seq = nextSeq_++;
    entries_.push_back(std::move(e));
  }
  cv_.notify_all();
  return seq;
}

std::vector<JournalEntry> Journal::Entries(std::uint64_t afterSeq) const {
  qx::MutexLock lock(mu_);
  std::vector<JournalEntry> out;
  for (const JournalEntry& e : entries_)
    if (e.seq > afterSeq) out.push_back(e);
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  qx::MutexLock lock(mu_);
  std::size_t checked = 0;  // entries_ only grows between Clear calls
  std::uint64_t generation = generation_;
  for (;;) {
    if (generation != generation_) {  // cleared meanwhile
      checked = 0;
      generation = generation_;
    }
    for (; checked < entries_.size(); ++checked) {
      const JournalEntry& e = entries_[checked];
      if (e.seq > afterSeq && pred(e)) return e;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; checked < entries_.size(); ++checked) {
        const JournalEntry& e = entries_[checked];
        if (e.seq > afterSeq && pred(e)) return e;
      }
      return std::nullopt;
    }
  }
}

std::uint64_t Journal::LastSeq() const {
  qx::MutexLock lock(mu_);
  return nextSeq_ - 1;
}

void Journal::Clear() {
  qx::MutexLock lock(mu_);
  entries_.clear();
  ++generation_;
}

}  // namespace sim::host
