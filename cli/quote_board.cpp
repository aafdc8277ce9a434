/*
 * Keeps the latest quotes, the full list of command messages and an optional event queue behind
 * one mutex. The Add methods store copies, TakeEvents drains the queue, and WaitCommand sleeps
 * until a fitting command message is added. Only AddCommand signals the condition variable, since
 * waiters look at nothing but commands_.
 */
#include "cli/quote_board.h"

#include <chrono>
#include <utility>

namespace qxcli {

void QuoteBoard::AddQuote(const Snapshot& s) {
  std::lock_guard lock(mu_);
  // The first quote of a symbol creates its row with 0 updates, so the count it reports is 1.
  BoardRow& row = rows_[s.symbol];
  row.snapshot = s;
  ++row.updates;
  if (keepEvents_) {
    BoardEvent e;
    e.kind = BoardEvent::Kind::Quote;
    e.quote = s;
    e.updates = row.updates;
    events_.push_back(std::move(e));
  }
}

void QuoteBoard::AddData(std::int32_t symbolType, std::int32_t dataType) {
  if (!keepEvents_) return;
  BoardEvent e;
  e.kind = BoardEvent::Kind::Data;
  e.quote.symbolType = symbolType;
  e.quote.dataType = dataType;
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

void QuoteBoard::AddCommand(std::int32_t msgType, std::int32_t msgCode, std::string text) {
  {
    std::lock_guard lock(mu_);
    // Messages are never removed, so the one with sequence number n sits at index n - 1.
    // LastCommandSeq and WaitCommand depend on this.
    CommandMessage m{commands_.size() + 1, msgType, msgCode, text};
    commands_.push_back(m);
    if (keepEvents_) {
      BoardEvent e;
      e.kind = BoardEvent::Kind::Command;
      e.msgType = msgType;
      e.msgCode = msgCode;
      e.text = std::move(text);
      events_.push_back(std::move(e));
    }
  }
  cv_.notify_all();
}

void QuoteBoard::AddLocal(BoardEvent e) {
  std::lock_guard lock(mu_);
  if (keepEvents_) events_.push_back(std::move(e));
}

std::vector<BoardEvent> QuoteBoard::TakeEvents() {
  std::lock_guard lock(mu_);
  std::vector<BoardEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

bool QuoteBoard::Row(const std::string& symbol, BoardRow* out) const {
  std::lock_guard lock(mu_);
  auto it = rows_.find(symbol);
  if (it == rows_.end()) return false;
  *out = it->second;
  return true;
}

std::vector<CommandMessage> QuoteBoard::RecentCommands() const {
  std::lock_guard lock(mu_);
  const std::size_t from = commands_.size() > kRecentCommands ? commands_.size() - kRecentCommands : 0;
  return {commands_.begin() + static_cast<std::ptrdiff_t>(from), commands_.end()};
}

std::uint64_t QuoteBoard::LastCommandSeq() const {
  std::lock_guard lock(mu_);
  return commands_.size();
}

bool QuoteBoard::WaitCommand(std::uint64_t afterSeq, const std::function<bool(const CommandMessage&)>& pred,
                             std::uint32_t ms, CommandMessage* out) {
  std::unique_lock lock(mu_);
  const CommandMessage* found = nullptr;
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    // afterSeq doubles as the first index to test: after 3, index 3 holds message 4. Messages that
    // arrived before the call are therefore found without waiting. pred runs with mu_ held and
    // must not call back into the board.
    for (std::size_t i = afterSeq; i < commands_.size(); ++i)
      if (pred(commands_[i])) {
        found = &commands_[i];
        return true;
      }
    return false;
  });
  // The lock is still held here, so a new message cannot reallocate commands_ under `found`.
  if (found && out) *out = *found;
  return found != nullptr;
}

}  // namespace qxcli
