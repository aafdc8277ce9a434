// The bar chart of qxquote bars: candles of the newest bars that fit, scaled
// to the given size, with a price axis on the left and time labels below.
// Two styles: the terminal one (box-drawing characters, rising candles
// green and falling ones red) and a plain ASCII one for pipes and files.
// A pure function of its arguments; any thread.
#pragma once

#include <string>
#include <vector>

#include "cli/series_format.h"

namespace qxcli {

struct ChartStyle {
  int width = 80;         // columns of every line (at least 20 are used)
  int height = 24;        // lines of the chart (at least 6 are used)
  bool terminal = false;  // box drawing and colour; otherwise ASCII only
  bool daily = false;     // time labels are dates (MM-DD) rather than hh:mm
};

// The chart as `height` lines, none wider than `width` characters (colour
// sequences of the terminal style do not count). Line 0 is `title`, cut to
// the width; then the plot rows (highest price at the top), the axis and
// the time labels. Each bar takes two columns, a gap and its candle (wick
// from low to high, body from open to close; ASCII '|' wick, 'O' rising or
// unchanged body, '#' falling body). Bars without a price leave their
// column empty; with no priced bar at all the plot says so.
std::vector<std::string> ChartLines(const std::vector<BarRow>& bars, const ChartStyle& style, const std::string& title);

}  // namespace qxcli
