// The host's journal: everything the module sent through its bridges, in
// the order the host received it (registrations, subscriptions, publishes,
// commands, queries, log lines, connects, disconnects, and the answers the
// module gave to pushed events). Tests read it and wait on it.
//
// The journal is owned by the host engine (HostControl::GetJournal()).
// Entries are copies handed to the caller. All methods are thread-safe.
#pragma once

#include <cstdint>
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

class Journal {
 public:
  // Files a copy of e with the next sequence number; answers that number.
  std::uint64_t Append(JournalEntry e);
  // Entries with a sequence number above afterSeq, in order.
  std::vector<JournalEntry> Entries(std::uint64_t afterSeq = 0) const;
  std::vector<JournalEntry> Entries(JournalKind kind) const;
  // The first entry after afterSeq that satisfies pred, waiting up to
  // timeoutMs for one to arrive; nullopt on time-out.
  std::optional<JournalEntry> WaitFor(const std::function<bool(const JournalEntry&)>& pred, std::uint32_t timeoutMs,
                                      std::uint64_t afterSeq = 0) const;
  // Sequence number of the newest entry (0 when none was ever filed).
  std::uint64_t LastSeq() const;
  // Drops every entry; numbering continues.
  void Clear();

 private:
  mutable qx::Mutex mu_;
  mutable qx::CondVar cv_;
  std::vector<JournalEntry> entries_ QX_GUARDED_BY(mu_);
  std::uint64_t nextSeq_ QX_GUARDED_BY(mu_) = 1;
  std::uint64_t generation_ QX_GUARDED_BY(mu_) = 0;  // counts Clear calls
};

}  // namespace sim::host
