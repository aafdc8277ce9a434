#include "cli/bar_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qxcli {
namespace {

// The price span of one bar; `priced` false when it has no price at all.
struct Candle {
  bool priced = false;
  std::int64_t high = 0, low = 0, top = 0, bottom = 0;
  bool rising = true;
};

Candle CandleOf(const BarRow& b) {
  Candle c;
  std::int64_t values[4];
  int n = 0;
  for (std::int64_t v : {b.open, b.high, b.low, b.close})
    if (v != kNoValue) values[n++] = v;
  if (n == 0) return c;
  c.priced = true;
  c.high = *std::max_element(values, values + n);
  c.low = *std::min_element(values, values + n);
  const std::int64_t open = b.open != kNoValue ? b.open : b.close != kNoValue ? b.close : c.low;
  const std::int64_t close = b.close != kNoValue ? b.close : open;
  c.top = std::max(open, close);
  c.bottom = std::min(open, close);
  c.rising = close >= open;
  return c;
}

// Decimals of the axis labels: at least two, enough to tell one row from
// the next, at most six.
int LabelDecimals(std::int64_t high, std::int64_t low, int rows) {
  int decimals = 2;
  if (high == low) {
    const std::string text = FormatPrice(high);
    const std::size_t dot = text.find('.');
    return dot == std::string::npos ? 2 : std::min<int>(6, static_cast<int>(text.size() - dot - 1));
  }
  const double step = static_cast<double>(high - low) / std::max(1, rows - 1);
  while (decimals < 6 && step < std::pow(10.0, 10 - decimals)) ++decimals;
  return decimals;
}

std::string Label(std::int64_t value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value) / static_cast<double>(kPriceScale));
  return text;
}

std::string Pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string TimeLabel(const BarRow& b, bool daily) {
  char text[16];
  if (daily)
    std::snprintf(text, sizeof text, "%02d-%02d", b.date / 100 % 100, b.date % 100);
  else
    std::snprintf(text, sizeof text, "%02d:%02d", b.time / 10000 % 100, b.time / 100 % 100);
  return text;
}

}  // namespace

std::vector<std::string> ChartLines(const std::vector<BarRow>& bars, const ChartStyle& style,
                                    const std::string& title) {
  const int width = std::max(20, style.width);
  const int height = std::max(6, style.height);
  const int rows = height - 3;  // title, axis and time labels around the plot
  const bool term = style.terminal;

  // The axis width depends on the labels, the labels on the visible bars and
  // those on the axis width: settle it in a few rounds (it only shrinks the
  // bar count, so the labels can only get narrower).
  std::size_t axis = 8;
  std::size_t first = 0, visible = 0;
  std::int64_t high = 0, low = 0;
  bool priced = false;
  int decimals = 2;
  for (int round = 0; round < 3; ++round) {
    const int plot = width - static_cast<int>(axis) - 2;
    visible = std::min<std::size_t>(bars.size(), static_cast<std::size_t>(std::max(1, (plot - 1) / 2)));
    first = bars.size() - visible;
    priced = false;
    for (std::size_t i = first; i < bars.size(); ++i) {
      const Candle c = CandleOf(bars[i]);
      if (!c.priced) continue;
      high = priced ? std::max(high, c.high) : c.high;
      low = priced ? std::min(low, c.low) : c.low;
      priced = true;
    }
    if (!priced) break;
    decimals = LabelDecimals(high, low, rows);
    const std::size_t need = std::max(Label(high, decimals).size(), Label(low, decimals).size());
    if (need <= axis) break;
    axis = need;
  }
  const int plotWidth = width - static_cast<int>(axis) - 2;

  auto rowOf = [&](std::int64_t p) {
    if (high == low) return rows / 2;
    const double r = static_cast<double>(high - p) * (rows - 1) / static_cast<double>(high - low);
    return std::clamp(static_cast<int>(std::lround(r)), 0, rows - 1);
  };

  // cells[r][c]: one visible character (with its colour) per plot cell.
  std::vector<std::vector<std::string>> cells(static_cast<std::size_t>(rows),
                                              std::vector<std::string>(static_cast<std::size_t>(plotWidth), " "));
  for (std::size_t k = 0; k < visible; ++k) {
    const Candle c = CandleOf(bars[first + k]);
    if (!c.priced) continue;
    const std::size_t col = 2 * k + 1;
    const int rHigh = rowOf(c.high), rLow = rowOf(c.low), rTop = rowOf(c.top), rBottom = rowOf(c.bottom);
    for (int r = rHigh; r <= rLow; ++r) {
      const bool body = r >= rTop && r <= rBottom;
      std::string glyph = term ? (body ? "\u2588" : "\u2502") : (body ? (c.rising ? "O" : "#") : "|");
      if (term) glyph = (c.rising ? "\x1b[32m" : "\x1b[31m") + glyph + "\x1b[0m";
      cells[static_cast<std::size_t>(r)][col] = glyph;
    }
  }
  if (!priced) {
    const std::string note = bars.empty() ? "no bars yet" : "no prices yet";
    for (std::size_t i = 0; i < note.size() && static_cast<int>(i + 1) < plotWidth; ++i)
      cells[static_cast<std::size_t>(rows / 2)][i + 1] = std::string(1, note[i]);
  }

  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(height));
  lines.push_back(title.substr(0, static_cast<std::size_t>(width)));
  for (int r = 0; r < rows; ++r) {
    // Every third row and the bottom one, without crowding the bottom label.
    const bool labelled = priced && (high == low ? r == rows / 2 : (r % 3 == 0 && r + 2 < rows) || r == rows - 1);
    std::string line;
    if (labelled) {
      const std::int64_t value =
          high == low
              ? high
              : high - static_cast<std::int64_t>(std::llround(static_cast<double>(high - low) * r / (rows - 1)));
      line = Pad(Label(value, decimals), axis) + (term ? " \u2524" : " +");
    } else {
      line = std::string(axis, ' ') + (term ? " \u2502" : " |");
    }
    for (const std::string& cell : cells[static_cast<std::size_t>(r)]) line += cell;
    // No trailing blanks: a line ends with its last mark.
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
  }

  // The axis with a mark under each labelled bar, then the labels: one every
  // four bars (eight columns: a five-character label and a gap), counted from
  // the newest bar, whose label is moved left when it would not fit.
  const std::size_t labelWidth = 5, every = 4;
  std::vector<bool> marked(static_cast<std::size_t>(plotWidth), false);
  std::string labels(static_cast<std::size_t>(plotWidth), ' ');
  std::size_t limit = labels.size() + 1;  // labels end before this column
  for (std::size_t k = visible; k-- > 0;) {
    if ((visible - 1 - k) % every != 0 || labels.size() < labelWidth) continue;
    const std::size_t col = 2 * k + 1;
    const std::size_t start = std::min(col, labels.size() - labelWidth);
    if (start + labelWidth >= limit) continue;
    labels.replace(start, labelWidth, TimeLabel(bars[first + k], style.daily));
    marked[col] = true;
    limit = start;
  }
  std::string axisLine = std::string(axis, ' ') + (term ? " \u2514" : " +");
  for (int c = 0; c < plotWidth; ++c)
    axisLine += marked[static_cast<std::size_t>(c)] ? (term ? "\u252c" : "+") : (term ? "\u2500" : "-");
  lines.push_back(std::move(axisLine));
  std::string labelLine = std::string(axis + 2, ' ') + labels;
  while (!labelLine.empty() && labelLine.back() == ' ') labelLine.pop_back();
  lines.push_back(std::move(labelLine));
  return lines;
}

}  // namespace qxcli
