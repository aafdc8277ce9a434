/*
 * Turns board events, rows and whole boards into text for the JSON, plain and terminal outputs.
 * JsonLine and PlainEventLine choose the form by event kind, while PlainQuoteLine and
 * TerminalFrame work from the rows the board holds. Prices and counts go through FormatPrice and
 * FormatCount, with "null" as the absent text in JSON. RefusalText is kept apart so that a refusal
 * can be worded alike wherever it is shown as text.
 */
#include "cli/render.h"

#include <cstdio>

namespace qxcli {
namespace {

std::string JsonPrice(std::int64_t v) { return FormatPrice(v, "null"); }
std::string JsonCount(std::int64_t v) { return FormatCount(v, "null"); }

// Writes all nine levels, absent ones as null, so that index i means the same level in a price
// array and its volume array.
std::string JsonLevels(const std::array<std::int64_t, 9>& values, bool prices) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += prices ? JsonPrice(values[i]) : JsonCount(values[i]);
  }
  return out + "]";
}

// printf into a std::string.
template <class... A>
std::string Format(const char* format, A... args) {
  // The first call only measures, the second writes. For "%d/%d" with 1 and 20, n is 4, the buffer
  // gets 5 bytes to hold the terminating zero, and pop_back leaves the 4 characters. The arguments
  // are used twice, so pointers from c_str() must stay valid for the whole call, as temporaries in
  // the caller's expression do.
  const int n = std::snprintf(nullptr, 0, format, args...);
  // Covers both a formatting error (negative) and an empty result.
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.pop_back();
  return out;
}

}  // namespace

// The objects are joined by hand, so text that comes from outside has to pass through JsonString
// to be quoted and escaped; numbers are written bare.
std::string JsonLine(const BoardEvent& e) {
  using K = BoardEvent::Kind;
  switch (e.kind) {
    case K::Quote: {
      const Snapshot& s = e.quote;
      std::string out = "{\"event\":\"quote\",\"symbol\":" + JsonString(s.symbol);
      out += ",\"symbolType\":" + std::to_string(s.symbolType) + ",\"dataType\":" + std::to_string(s.dataType);
      out += ",\"filledTime\":" + std::to_string(s.filledTime);
      out += ",\"last\":" + JsonPrice(s.last) + ",\"change\":" + JsonPrice(s.change);
      out += ",\"volume\":" + JsonCount(s.volume);
      out += ",\"open\":" + JsonPrice(s.open) + ",\"high\":" + JsonPrice(s.high) + ",\"low\":" + JsonPrice(s.low);
      out += ",\"reference\":" + JsonPrice(s.reference);
      out += ",\"bid\":" + JsonPrice(s.bid) + ",\"bidVolume\":" + JsonCount(s.bidVolume);
      out += ",\"ask\":" + JsonPrice(s.ask) + ",\"askVolume\":" + JsonCount(s.askVolume);
      out += ",\"bids\":" + JsonLevels(s.bids, true) + ",\"bidVolumes\":" + JsonLevels(s.bidVolumes, false);
      out += ",\"asks\":" + JsonLevels(s.asks, true) + ",\"askVolumes\":" + JsonLevels(s.askVolumes, false);
      // The update count belongs to the event, not to the snapshot the other members come from.
      out += ",\"updates\":" + std::to_string(e.updates) + "}";
      return out;
    }
    case K::Data:
      return "{\"event\":\"data\",\"symbolType\":" + std::to_string(e.quote.symbolType) +
             ",\"dataType\":" + std::to_string(e.quote.dataType) + "}";
    case K::Command:
      return "{\"event\":\"command\",\"msgType\":" + std::to_string(e.msgType) +
             ",\"msgCode\":" + std::to_string(e.msgCode) + ",\"text\":" + JsonString(e.text) + "}";
    case K::Subscribed:
      return "{\"event\":\"subscribed\",\"symbol\":" + JsonString(e.symbol) + ",\"code\":" + std::to_string(e.code) +
             ",\"meaning\":" + JsonString(ResultMeaning(e.code)) + "}";
    // An empty message is written as null, not as "", so a reader can tell that no text came with
    // the code.
    case K::Refusal:
      return "{\"event\":\"refusal\",\"symbol\":" + JsonString(e.symbol) + ",\"code\":" + std::to_string(e.code) +
             ",\"meaning\":" + JsonString(ResultMeaning(e.code)) +
             ",\"message\":" + (e.text.empty() ? std::string("null") : JsonString(e.text)) + "}";
  }
  // Reached only if the kind is none of the listed values, since each case above returns.
  return "{}";
}

std::string RefusalText(const std::string& symbol, std::int32_t code, const std::string& message) {
  std::string out =
      "refused " + symbol + ": code " + std::to_string(code) + " (" + std::string(ResultMeaning(code)) + ")";
  if (!message.empty()) out += ": " + message;
  return out;
}

std::string PlainEventLine(const BoardEvent& e) {
  using K = BoardEvent::Kind;
  switch (e.kind) {
    case K::Command:
      return Format("message %d/%d: %s", e.msgType, e.msgCode, e.text.c_str());
    case K::Subscribed:
      return "subscribed " + e.symbol;
    case K::Refusal:
      return RefusalText(e.symbol, e.code, e.text);
    // Listed without a line of their own, so both kinds give the empty string.
    case K::Quote:
    case K::Data:
      break;
  }
  return {};
}

std::string PlainQuoteLine(const std::string& symbol, const BoardRow& row) {
  const Snapshot& s = row.snapshot;
  return symbol + " last " + FormatPrice(s.last) + " chg " + FormatPrice(s.change) + " vol " + FormatCount(s.volume) +
         " bid " + FormatPrice(s.bid) + " x " + FormatCount(s.bidVolume) + " ask " + FormatPrice(s.ask) + " x " +
         FormatCount(s.askVolume) + " updates " + std::to_string(row.updates);
}

std::string TerminalFrame(const QuoteBoard& board, const std::vector<std::string>& symbols,
                          const std::string& depthSymbol, const std::vector<std::string>& notes,
                          const std::string& status) {
  const char* eol = "\x1b[K\n";  // clear what an earlier, longer frame left on the line
  // Moves the cursor home without clearing the screen: the new frame is written over the old one,
  // which avoids a blank moment between frames.
  std::string out = "\x1b[H";
  // The column widths repeat those of the row format below; change both together or the headings
  // drift.
  out += Format("\x1b[1m%-28s %12s %10s %10s %12s %7s %12s %7s %8s\x1b[0m", "Symbol", "Last", "Change", "Volume", "Bid",
                "Size", "Ask", "Size", "Updates");
  out += eol;
  for (const std::string& symbol : symbols) {
    BoardRow row;
    const bool seen = board.Row(symbol, &row);
    const Snapshot& s = row.snapshot;
    // The kNoValue test has to come before the sign test, or the marker for an absent change would
    // be coloured as a real number. Rises are green, falls red; unseen, absent and zero stay
    // plain.
    const char* colour = !seen || s.change == kNoValue || s.change == 0 ? "" : s.change > 0 ? "\x1b[32m" : "\x1b[31m";
    // The colour codes stand outside the padded fields, because printf would count their bytes as
    // width. The reset follows the change column, so only last and change are coloured.
    out += Format("%-28s %s%12s %10s\x1b[0m %10s %12s %7s %12s %7s %8llu", symbol.c_str(), colour,
                  FormatPrice(s.last).c_str(), FormatPrice(s.change).c_str(), FormatCount(s.volume).c_str(),
                  FormatPrice(s.bid).c_str(), FormatCount(s.bidVolume).c_str(), FormatPrice(s.ask).c_str(),
                  FormatCount(s.askVolume).c_str(), static_cast<unsigned long long>(row.updates));
    out += eol;
  }
  out += eol;
  if (!depthSymbol.empty()) {
    BoardRow row;
    board.Row(depthSymbol, &row);
    const Snapshot& s = row.snapshot;
    out += Format("\x1b[1mDepth of %s\x1b[0m", depthSymbol.c_str());
    out += eol;
    out += Format("%5s %9s %12s | %-12s %-9s", "Level", "Bid size", "Bid", "Ask", "Ask size");
    out += eol;
    // One index serves all four arrays, which have nine levels each; the level shown is i + 1, so
    // 1 to 9.
    for (std::size_t i = 0; i < s.bids.size(); ++i) {
      out +=
          Format("%5zu %9s %12s | %-12s %-9s", i + 1, FormatCount(s.bidVolumes[i]).c_str(),
                 FormatPrice(s.bids[i]).c_str(), FormatPrice(s.asks[i]).c_str(), FormatCount(s.askVolumes[i]).c_str());
      out += eol;
    }
    out += eol;
  }
  for (const std::string& note : notes) out += "\x1b[33m" + note + "\x1b[0m" + eol;
  for (const CommandMessage& m : board.RecentCommands())
    out += Format("message %d/%d: %s", m.msgType, m.msgCode, m.text.c_str()) + eol;
  out += status + eol;
  // Clears from the cursor to the end of the screen, removing the rows of a taller earlier frame.
  // It must stay last, after the status line.
  out += "\x1b[J";
  return out;
}

}  // namespace qxcli
