// The pure parts of qxquote ticks and bars: the command line, the tick and
// bar texts, and the chart.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/bar_chart.h"
#include "cli/options.h"
#include "cli/series_follower.h"
#include "cli/series_format.h"

namespace qxcli {
namespace {

constexpr std::int64_t P = kPriceScale;  // 1.0

TEST(CommandLineParse, CommandsOptionsAndTheirErrors) {
  CommandLine cl = ParseCommandLine({"ticks", "--json", "QX.F.TWF.TXF.202406", "--count", "3", "--history", "0"});
  EXPECT_TRUE(cl.error.empty()) << cl.error;
  EXPECT_EQ(cl.command, CommandLine::Command::Ticks);
  EXPECT_EQ(cl.output, CommandLine::Output::Json);
  EXPECT_EQ(cl.symbols, std::vector<std::string>{"QX.F.TWF.TXF.202406"});
  EXPECT_EQ(cl.count, 3u);
  EXPECT_EQ(cl.history, 0);

  cl = ParseCommandLine({"--seconds", "2.5", "bars", "--daily", "QX.S.TWSE.2330"});
  EXPECT_TRUE(cl.error.empty()) << cl.error;
  EXPECT_EQ(cl.command, CommandLine::Command::Bars);
  EXPECT_TRUE(cl.daily);
  EXPECT_DOUBLE_EQ(cl.seconds, 2.5);
  EXPECT_EQ(cl.history, -1);

  // The command word counts only in first place: later it is a symbol.
  cl = ParseCommandLine({"QX.S.TWSE.2330", "ticks"});
  EXPECT_TRUE(cl.error.empty()) << cl.error;
  EXPECT_EQ(cl.command, CommandLine::Command::Live);
  EXPECT_EQ(cl.symbols.size(), 2u);

  EXPECT_EQ(ParseCommandLine({"--rate", "0", "--help", "--bogus"}).command, CommandLine::Command::Help);

  const std::vector<std::vector<std::string>> bad{
      {"ticks"},                                     // no symbol
      {"bars", "QX.S.TWSE.2330", "QX.S.TWSE.2317"},  // two symbols
      {"ticks", "QX.S.TWSE.2330", "--daily"},        // --daily is for bars
      {"ticks", "QX.S.TWSE.2330", "--depth", "X"},   // --depth is for the live table
      {"QX.S.TWSE.2330", "--count", "5"},            // --count is for series
      {"ticks", "QX.S.TWSE.2330", "--count", "0"},
      {"ticks", "QX.S.TWSE.2330", "--count", "-1"},
      {"ticks", "QX.S.TWSE.2330", "--count", "2x"},
      {"ticks", "QX.S.TWSE.2330", "--history", "-1"},
      {"ticks", "QX.S.TWSE.2330", "--count"},
      {"--seconds", "0"},
      {"--seconds", "1e10"},
      {"--rate", "-3"},
      {"--bogus"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    EXPECT_FALSE(ParseCommandLine(args).error.empty()) << joined;
  }
}

TEST(SeriesFormat, DatesAndTimes) {
  EXPECT_EQ(FormatDate(20240603), "2024-06-03");
  EXPECT_EQ(FormatDate(0), "-");
  EXPECT_EQ(FormatDate(20241301), "20241301");  // no such month: shown as it came
  EXPECT_EQ(FormatPreciseTime(93015123456), "09:30:15.123456");
  EXPECT_EQ(FormatPreciseTime(134500000000), "13:45:00.000000");
  EXPECT_EQ(FormatPreciseTime(0), "00:00:00.000000");
  EXPECT_EQ(FormatPreciseTime(-1), "-");
  EXPECT_EQ(FormatBarTime(93100), "09:31");
  EXPECT_EQ(FormatBarTime(93130), "09:31:30");
}

TEST(SeriesFormat, TickAndBarAsLinesAndJson) {
  TickRow t;
  t.index = 7;
  t.date = 20240603;
  t.time = 93015;
  t.preciseTime = 93015123000;
  t.price = 845 * P + P / 2;
  t.bid = 845 * P;
  t.quantity = 3;
  t.volume = 1200;  // ask stays absent
  EXPECT_EQ(PlainTickLine(t), "2024-06-03 09:30:15.123000 price 845.50 qty 3 bid 845.00 ask - vol 1200");
  rapidjson::Document d;
  const std::string tj = TickJson("QX.S.TWSE.2330", t, ItemPhase::Live);
  ASSERT_FALSE(d.Parse(tj.c_str()).HasParseError()) << tj;
  EXPECT_STREQ(d["event"].GetString(), "tick");
  EXPECT_STREQ(d["phase"].GetString(), "live");
  EXPECT_EQ(d["index"].GetInt(), 7);
  EXPECT_STREQ(d["time"].GetString(), "09:30:15.123000");
  EXPECT_EQ(d["preciseTime"].GetInt64(), 93015123000);
  EXPECT_DOUBLE_EQ(d["price"].GetDouble(), 845.5);
  EXPECT_TRUE(d["ask"].IsNull());
  EXPECT_EQ(d["volume"].GetInt(), 1200);

  BarRow b;
  b.index = 2;
  b.date = 20240603;
  b.time = 93100;
  b.open = 845 * P;
  b.high = 846 * P;
  b.low = 844 * P + P / 4;
  b.close = 845 * P + P / 2;
  b.volume = 120;
  EXPECT_EQ(PlainBarLine(b, false, ItemPhase::Live), "2024-06-03 09:31 O 845.00 H 846.00 L 844.25 C 845.50 V 120");
  EXPECT_EQ(PlainBarLine(b, true, ItemPhase::Changed), "changed 2024-06-03 O 845.00 H 846.00 L 844.25 C 845.50 V 120");
  const std::string bj = BarJson("QX.S.TWSE.2330", b, ItemPhase::Changed);
  ASSERT_FALSE(d.Parse(bj.c_str()).HasParseError()) << bj;
  EXPECT_STREQ(d["phase"].GetString(), "changed");
  EXPECT_DOUBLE_EQ(d["low"].GetDouble(), 844.25);
  EXPECT_EQ(d["time"].GetInt(), 93100);

  const std::string ej = JsonEvent("error", {{"text", "say \"no\"\n"}});
  ASSERT_FALSE(d.Parse(ej.c_str()).HasParseError()) << ej;
  EXPECT_STREQ(d["text"].GetString(), "say \"no\"\n");
}

// Visible characters of a chart line: colour sequences dropped, UTF-8
// sequences counted once.
std::size_t VisibleWidth(const std::string& line) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  }
  return n;
}

BarRow Bar(int minute, double open, double high, double low, double close) {
  BarRow b;
  b.index = minute;
  b.date = 20240603;
  b.time = 90000 + minute / 60 * 10000 + minute % 60 * 100;
  b.open = static_cast<std::int64_t>(open * P);
  b.high = static_cast<std::int64_t>(high * P);
  b.low = static_cast<std::int64_t>(low * P);
  b.close = static_cast<std::int64_t>(close * P);
  b.volume = 10;
  return b;
}

// The plot column of bar k (0 = the oldest visible one) in a line.
char Cell(const std::string& line, std::size_t axisEnd, std::size_t k) {
  const std::size_t at = axisEnd + 2 * k + 1;
  return at < line.size() ? line[at] : ' ';
}

TEST(BarChart, CandlesSpanTheirPricesOnTheScale) {
  // A rising bar from the lowest to the highest price, a falling one in the
  // middle, and a flat one.
  const std::vector<BarRow> bars{Bar(0, 100, 110, 100, 110), Bar(1, 106, 107, 103, 104), Bar(2, 105, 105, 105, 105)};
  ChartStyle style;
  style.width = 60;
  style.height = 14;
  const std::vector<std::string> lines = ChartLines(bars, style, "QX.S.TWSE.2330");
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "QX.S.TWSE.2330");
  const std::size_t rows = 11;
  const std::size_t axisEnd = lines[1].find('+') + 1;  // the top row carries a label
  ASSERT_NE(axisEnd, 0u);
  EXPECT_EQ(lines[1].substr(0, axisEnd - 2).find("110.00"), axisEnd - 2 - 6) << lines[1];
  EXPECT_NE(lines[rows].find("100.00"), std::string::npos) << lines[rows];
  std::string first, second, third;
  for (std::size_t r = 1; r <= rows; ++r) {
    first += Cell(lines[r], axisEnd, 0);
    second += Cell(lines[r], axisEnd, 1);
    third += Cell(lines[r], axisEnd, 2);
  }
  EXPECT_EQ(first, std::string(rows, 'O'));  // the rising body fills the scale
  // The falling bar: wick 107-106, body 106-104, wick 104-103 (a row is 1.0).
  EXPECT_EQ(second, "   |###|   ");
  EXPECT_EQ(third, "     O     ");
  EXPECT_EQ(lines[rows + 1].find("+-"), axisEnd - 1) << lines[rows + 1];
  EXPECT_NE(lines[rows + 2].find("09:02"), std::string::npos) << lines[rows + 2];  // the newest bar has its label
  for (const std::string& l : lines) EXPECT_LE(l.size(), 60u) << l;
}

std::string Price(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

TEST(BarChart, KeepsToItsSizeAndShowsTheNewestBars) {
  struct Case {
    std::size_t bars;
    int width, height;
    bool terminal;
  } cases[] = {
      {3, 80, 24, false}, {200, 80, 24, false}, {200, 80, 24, true},
      {1, 20, 6, true},   {50, 5, 2, false},    {500, 240, 60, true},
  };
  for (const Case& c : cases) {
    // Each bar flat at its own price, rising by 1.0: the newest is the highest.
    std::vector<BarRow> bars;
    for (std::size_t i = 0; i < c.bars; ++i) {
      const double v = 100.0 + static_cast<double>(i);
      bars.push_back(Bar(static_cast<int>(i), v, v, v, v));
    }
    ChartStyle style;
    style.width = c.width;
    style.height = c.height;
    style.terminal = c.terminal;
    const std::vector<std::string> lines = ChartLines(bars, style, std::string(300, 'T'));
    const std::string what = std::to_string(c.bars) + " bars in " + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + (c.terminal ? " terminal" : " ascii");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(std::max(6, c.height))) << what;
    for (const std::string& l : lines)
      EXPECT_LE(VisibleWidth(l), static_cast<std::size_t>(std::max(20, c.width))) << what;
    const std::size_t fit = std::min(c.bars, static_cast<std::size_t>(std::max(20, c.width) - 11) / 2);
    const double newest = 100.0 + static_cast<double>(c.bars - 1), oldest = newest - static_cast<double>(fit - 1);
    if (fit > 1) {
      EXPECT_NE(lines[1].find(Price(newest)), std::string::npos) << what << "\n" << lines[1];
      EXPECT_NE(lines[lines.size() - 3].find(Price(oldest)), std::string::npos) << what << "\n"
                                                                                << lines[lines.size() - 3];
    }
    // A terminal chart colours its rising candles green and uses no ASCII marks.
    std::string all;
    for (const std::string& l : lines) all += l;
    EXPECT_EQ(all.find("\x1b[32m") != std::string::npos, c.terminal) << what;
    EXPECT_EQ(all.find('O') != std::string::npos, !c.terminal) << what;
  }
}

TEST(BarChart, BarsWithoutPricesAndFallingCandles) {
  ChartStyle style;
  style.terminal = true;
  auto text = [&](const std::vector<BarRow>& bars) {
    std::string all;
    for (const std::string& l : ChartLines(bars, style, "t")) all += l + "\n";
    return all;
  };
  EXPECT_NE(text({}).find("no bars yet"), std::string::npos);
  EXPECT_NE(text({BarRow{}}).find("no prices yet"), std::string::npos);
  // Only a close: drawn as a flat candle at that price.
  BarRow closeOnly;
  closeOnly.close = 845 * P;
  const std::string one = text({BarRow{}, closeOnly});
  EXPECT_NE(one.find("845.00"), std::string::npos) << one;
  EXPECT_NE(one.find("\x1b[32m"), std::string::npos) << one;
  const std::string falling = text({Bar(0, 110, 111, 99, 100)});
  EXPECT_NE(falling.find("\x1b[31m"), std::string::npos) << falling;
  EXPECT_EQ(falling.find("\x1b[32m"), std::string::npos) << falling;
}

// Labels that must tell neighbouring rows apart get more decimals.
TEST(BarChart, FinePricesGetMoreDecimals) {
  ChartStyle style;
  style.height = 12;
  const std::vector<BarRow> bars{Bar(0, 0.1800, 0.1825, 0.1800, 0.1825), Bar(1, 0.1825, 0.1830, 0.1810, 0.1810)};
  const std::vector<std::string> lines = ChartLines(bars, style, "t");
  EXPECT_NE(lines[1].find("0.1830"), std::string::npos) << lines[1];
  EXPECT_NE(lines[9].find("0.1800"), std::string::npos) << lines[9];
}

}  // namespace
}  // namespace qxcli

namespace qxcli {
namespace {

// A series held in a vector: what a delivered object would report.
class FakeSeries : public SeriesSource<BarRow> {
 public:
  std::int32_t count = 0;  // reported count; kAcknowledgedCount or more than held allowed
  std::vector<BarRow> bars;
  std::int32_t Count() override { return count; }
  std::optional<BarRow> Item(std::int32_t i) override {
    if (i < 0 || static_cast<std::size_t>(i) >= bars.size()) return std::nullopt;
    return bars[static_cast<std::size_t>(i)];
  }
  void Set(std::int32_t n) {
    bars.clear();
    for (std::int32_t i = 0; i < n; ++i) bars.push_back(Bar(i, 100, 101, 99, 100.5));
    count = n;
  }
};

// "H3 L4 C2": phase letter and bar index of each item of a step.
std::string Shown(const SeriesFollower<BarRow>::Step& step) {
  std::string out;
  for (const auto& [bar, phase] : step.items) {
    if (!out.empty()) out += ' ';
    out += phase == ItemPhase::History ? 'H' : phase == ItemPhase::Live ? 'L' : 'C';
    out += std::to_string(bar.index);
  }
  return out;
}

TEST(SeriesFollower, HistoryThenLiveItemsResetsAndAcknowledgements) {
  FakeSeries s;
  SeriesFollower<BarRow> f({2, 0, true});  // the newest two history bars; bars may change in place
  s.count = kAcknowledgedCount;
  auto step = f.Follow(s);
  EXPECT_TRUE(step.acknowledged);
  EXPECT_FALSE(step.historyShown);
  EXPECT_FALSE(f.Follow(s).acknowledged);  // said once

  s.Set(5);
  step = f.Follow(s);
  EXPECT_TRUE(step.historyShown);
  EXPECT_EQ(Shown(step), "H3 H4");
  EXPECT_EQ(f.Rows().size(), 2u);

  // The forming bar changes, then two more bars come (the shown last one unchanged).
  s.bars[4].close += P;
  s.bars[4].high += P;
  EXPECT_EQ(Shown(f.Follow(s)), "C4");
  EXPECT_EQ(f.Rows().back(), s.bars[4]);
  EXPECT_EQ(Shown(f.Follow(s)), "");  // nothing new
  s.bars.push_back(Bar(5, 100, 100, 100, 100));
  s.bars.push_back(Bar(6, 100, 100, 100, 100));
  s.count = 7;
  EXPECT_EQ(Shown(f.Follow(s)), "L5 L6");

  // A count beyond the items held shows what is held and tries the rest later.
  s.count = 9;
  EXPECT_EQ(Shown(f.Follow(s)), "");
  s.bars.push_back(Bar(7, 100, 100, 100, 100));
  EXPECT_EQ(Shown(f.Follow(s)), "L7");

  // The count drops: the series starts again, all of it live now.
  s.Set(2);
  step = f.Follow(s);
  EXPECT_TRUE(step.reset);
  EXPECT_EQ(Shown(step), "L0 L1");
  EXPECT_EQ(f.Rows().size(), 2u);
  s.Set(0);
  step = f.Follow(s);
  EXPECT_TRUE(step.reset);
  EXPECT_TRUE(f.Rows().empty());
}

TEST(SeriesFollower, TheCountOfLiveItemsEndsTheRun) {
  FakeSeries s;
  s.Set(4);
  SeriesFollower<BarRow> f({-1, 3, true});
  EXPECT_EQ(Shown(f.Follow(s)), "H0 H1 H2 H3");  // the history does not count
  EXPECT_FALSE(f.CountReached());
  s.bars[3].close += P;
  s.bars.push_back(Bar(4, 100, 100, 100, 100));
  s.bars.push_back(Bar(5, 100, 100, 100, 100));
  s.bars.push_back(Bar(6, 100, 100, 100, 100));
  s.count = 7;
  EXPECT_EQ(Shown(f.Follow(s)), "C3 L4 L5");  // the rewrite counts; the run stops at three
  EXPECT_TRUE(f.CountReached());
  EXPECT_EQ(Shown(f.Follow(s)), "");

  // Ticks never look back at the last item.
  SeriesFollower<BarRow> ticks({-1, 0, false});
  s.Set(2);
  EXPECT_EQ(Shown(ticks.Follow(s)), "H0 H1");
  s.bars[1].close += P;
  EXPECT_EQ(Shown(ticks.Follow(s)), "");
  EXPECT_TRUE(ticks.Rows().empty());  // nothing kept
}

}  // namespace
}  // namespace qxcli
