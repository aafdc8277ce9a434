// The host's journal: everything the module sent through its bridges, in
// the order the host received it (registrations, subscriptions, publishes,
// commands, queries, log lines, connects, disconnects, and the answers the
// module gave to pushed events). Tests read it and wait on it.
//
// The journal is owned by the host engine (HostControl::GetJournal()).
// Entries are copies handed to the caller. All methods are thread-safe.
//
// It keeps the newest Capacity() entries, as a platform's log file keeps what
// was written and not the process's memory: an older entry makes room for a
// new one. Sequence numbers and the per-kind counts go on across the dropped
// ones, so a reader can tell how much it missed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "com/types.h"
#include "com/variant.h"
#include "platform/lock.h"

namespace sim::host {

enum class JournalKind {
  SessionOpened,  // a bridge instance was created
  SessionClosed,  // a bridge instance was destroyed
  Connect,        // text host address, strParam system name, appKey, number connect type
  Disconnect,
  RegisterTopic,          // text name, number kind, result cookie
  SubscribeTopic,         // text topic, result cookie
  UnsubscribeTopic,       // text topic
  GetTopicRecord,         // text topic, result cookie
  PublishTopic,           // text topic, number kind, param lParam, strParam, value
  SendCommand,            // number command, param, strParam, value
  Query,                  // number query, param, strParam, value
  WriteLog,               // text
  SystemCommandAnswered,  // a SystemCommand event reached the sinks: number type, param code, text, value, result
  SetTopicAnswered,       // a SetTopic event reached the sinks: text topic, number msgType, param lParam, strParam
};

// A readable name of a kind ("SubscribeTopic").
const char* JournalKindName(JournalKind kind) noexcept;

struct JournalEntry {
  std::uint64_t seq = 0;  // 1, 2, ... in arrival order; never reused
  JournalKind kind = JournalKind::WriteLog;
  std::uint32_t session = 0;   // the bridge connection
  std::uint32_t threadId = 0;  // platform thread id of the call (or of the event delivery)
  std::u16string text;         // see JournalKind
  std::u16string strParam;
  std::u16string appKey;
  LONG number = 0;
  LONG param = 0;
  Variant value;   // copy of the VARIANT argument (VT_EMPTY when none)
  Variant result;  // what the host answered (or the sinks' answer)
};

// The number of JournalKind values (SetTopicAnswered is the last).
inline constexpr std::size_t kJournalKinds = static_cast<std::size_t>(JournalKind::SetTopicAnswered) + 1;

class Journal {
 public:
  // Entries kept unless SetCapacity says otherwise: far more than any test
  // files between a Reset and its checks, a few megabytes of memory.
  static constexpr std::size_t kDefaultCapacity = 32768;

  // Files a copy of e with the next sequence number; answers that number.
  // The oldest kept entry is dropped when the journal is full.
  std::uint64_t Append(JournalEntry e);
  // Kept entries with a sequence number above afterSeq, in order.
  std::vector<JournalEntry> Entries(std::uint64_t afterSeq = 0) const;
  std::vector<JournalEntry> Entries(JournalKind kind) const;
  // The first kept entry after afterSeq that satisfies pred, waiting up to
  // timeoutMs for one to arrive; nullopt on time-out. An entry dropped before
  // the waiter looked at it is not seen (a waiter falls that far behind only
  // when Capacity() entries arrive between two of its looks).
  std::optional<JournalEntry> WaitFor(const std::function<bool(const JournalEntry&)>& pred, std::uint32_t timeoutMs,
                                      std::uint64_t afterSeq = 0) const;
  // Sequence number of the newest entry (0 when none was ever filed).
  std::uint64_t LastSeq() const;
  // Entries of a kind filed since the last Clear, kept or dropped.
  std::uint64_t Count(JournalKind kind) const;
  // Entries kept now, and entries dropped to make room since the last Clear.
  std::size_t Size() const;
  std::uint64_t Dropped() const;
  // At least 1; a smaller capacity drops the oldest entries at once.
  void SetCapacity(std::size_t capacity);
  std::size_t Capacity() const;
  // Drops every entry and zeroes the counts; numbering continues.
  void Clear();

 private:
  mutable qx::Mutex mu_;
  mutable qx::CondVar cv_;
  // Sequence numbers are consecutive: entries_[i].seq == entries_.front().seq + i.
  std::deque<JournalEntry> entries_ QX_GUARDED_BY(mu_);
  std::size_t capacity_ QX_GUARDED_BY(mu_) = kDefaultCapacity;
  std::uint64_t nextSeq_ QX_GUARDED_BY(mu_) = 1;
  std::uint64_t dropped_ QX_GUARDED_BY(mu_) = 0;
  std::array<std::uint64_t, kJournalKinds> counts_ QX_GUARDED_BY(mu_){};
};

}  // namespace sim::host
