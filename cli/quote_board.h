// QuoteBoard: what qxquote has seen, shared between the module's event thread
// (which copies values in) and the main thread (which draws). Holds the
// newest snapshot and the update count of every symbol, the recent command
// messages, and a queue of events for the line-oriented outputs.
// Every member is thread-safe; returned values are copies owned by the caller.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/format.h"

namespace qxcli {

// One reading of a snapshot quote object. Absent values are kNoValue.
struct Snapshot {
  std::string symbol;
  std::int32_t symbolType = 0;
  std::int32_t dataType = 0;
  std::int32_t filledTime = 0;
  std::int64_t last = kNoValue;
  std::int64_t change = kNoValue;
  std::int64_t volume = kNoValue;
  std::int64_t open = kNoValue;
  std::int64_t high = kNoValue;
  std::int64_t low = kNoValue;
  std::int64_t reference = kNoValue;
  std::int64_t bid = kNoValue;
  std::int64_t bidVolume = kNoValue;
  std::int64_t ask = kNoValue;
  std::int64_t askVolume = kNoValue;
  // Depth levels 1 to 9.
  std::array<std::int64_t, 9> bids{kNoValue, kNoValue, kNoValue, kNoValue, kNoValue,
                                   kNoValue, kNoValue, kNoValue, kNoValue};
  std::array<std::int64_t, 9> bidVolumes = bids;
  std::array<std::int64_t, 9> asks = bids;
  std::array<std::int64_t, 9> askVolumes = bids;
};

struct BoardEvent {
  enum class Kind {
    Quote,       // OnQuoteData with a snapshot object: `quote`
    Data,        // OnQuoteData with another object: quote.symbolType/dataType
    Command,     // OnCommandMsg: msgType, msgCode, text
    Subscribed,  // SubQuote accepted: symbol, code
    Refusal,     // SubQuote refused: symbol, code, text (the message, may be empty)
  };
  Kind kind = Kind::Command;
  Snapshot quote;
  std::uint64_t updates = 0;  // Quote: updates of the symbol so far
  std::int32_t msgType = 0;
  std::int32_t msgCode = 0;
  std::int32_t code = 0;
  std::string symbol;
  std::string text;
};

struct BoardRow {
  Snapshot snapshot;
  std::uint64_t updates = 0;
};

struct CommandMessage {
  std::uint64_t seq = 0;  // 1, 2, ... in arrival order
  std::int32_t msgType = 0;
  std::int32_t msgCode = 0;
  std::string text;
};

class QuoteBoard {
 public:
  // keepEvents: queue every event for TakeEvents (line outputs); the
  // terminal table needs only the rows.
  explicit QuoteBoard(bool keepEvents) : keepEvents_(keepEvents) {}

  void AddQuote(const Snapshot& s);
  void AddData(std::int32_t symbolType, std::int32_t dataType);
  void AddCommand(std::int32_t msgType, std::int32_t msgCode, std::string text);
  // Events produced by the main thread, queued behind those already there.
  void AddLocal(BoardEvent e);

  std::vector<BoardEvent> TakeEvents();
  // The row of a symbol; false when no quote of it arrived yet.
  bool Row(const std::string& symbol, BoardRow* out) const;
  std::vector<CommandMessage> RecentCommands() const;  // oldest first, a few
  std::uint64_t LastCommandSeq() const;

  // Waits (at most ms) for a command message after `afterSeq` that satisfies
  // pred; true with *out when one came.
  bool WaitCommand(std::uint64_t afterSeq, const std::function<bool(const CommandMessage&)>& pred, std::uint32_t ms,
                   CommandMessage* out = nullptr);

 private:
  static constexpr std::size_t kRecentCommands = 6;
  const bool keepEvents_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, BoardRow> rows_;
  std::vector<CommandMessage> commands_;  // every command message, for WaitCommand
  std::deque<BoardEvent> events_;
};

}  // namespace qxcli
