// The three outputs of qxquote, built from QuoteBoard contents: one JSON
// object per event, plain text lines, and the refreshing terminal table.
// Pure functions of their arguments (the board is read under its own lock);
// the main thread calls them and writes the text. Results are owned by the
// caller.
#pragma once

#include <string>
#include <vector>

#include "cli/quote_board.h"

namespace qxcli {

// One event as a JSON object on one line (no trailing newline). Prices are
// decimal numbers, absent values null.
std::string JsonLine(const BoardEvent& e);

// One event as a readable line, or empty for events the plain output shows
// only through PlainQuoteLine (quotes).
std::string PlainEventLine(const BoardEvent& e);

// The periodic line of one symbol: "QX.S.TWSE.2330 last 845.00 chg 5.00 ...".
std::string PlainQuoteLine(const std::string& symbol, const BoardRow& row);

// A refusal as the readable text the plain and terminal outputs show.
std::string RefusalText(const std::string& symbol, std::int32_t code, const std::string& message);

// A full frame of the terminal table (ANSI: cursor home, lines cleared to
// their end, the rest of the screen cleared): the quote table of `symbols`,
// the nine-level depth of `depthSymbol`, the notes (refusals) and the recent
// command messages, and a status line.
std::string TerminalFrame(const QuoteBoard& board, const std::vector<std::string>& symbols,
                          const std::string& depthSymbol, const std::vector<std::string>& notes,
                          const std::string& status);

}  // namespace qxcli
