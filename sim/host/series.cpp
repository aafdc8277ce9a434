/*
 * Makes up price histories for topics, publishes them into store records and keeps them moving
 * with trades. A topic is parsed into a kind and a symbol, its settings are resolved, and a seed
 * taken from a quote drives the generators whose output PublishLocked encodes and writes. Later
 * trades, real or made up by NextTrade, pass through ApplyTrade, which writes single items and
 * returns to a full publish once enough have gathered. Serve, OnTrade and the other entry points
 * take mu_, while Find, DropSections, PublishLocked and ApplyTrade count on it being held. Times
 * of day travel as HHMMSSmmm, even under names ending in Ms, except where MsOfDay has converted
 * them.
 */
#include "sim/host/series.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "com/variant.h"
#include "common/utf.h"
#include "include/qxquote/quote_fields.h"
#include "sim/host/seeded_random.h"
#include "sim/host/series_payload.h"

namespace sim::host {

namespace cs = ::qx::contracts::series;
using ::qx::contracts::series::_KBAR;

namespace {

// Marks a figure that has no value: SeedFromQuote replaces it with a default, and the item writers
// send it for item fields they have nothing for.
constexpr std::int64_t kAbsent = INT64_MIN;
constexpr std::int64_t kPct = kPriceScale / 100;  // 0.01
constexpr std::int64_t kDayMs = 86400000;

bool StartsWith(std::u16string_view s, std::u16string_view p) { return s.substr(0, p.size()) == p; }

// Rounds down to a multiple of tick, below zero as well, where plain division would round up: -7
// with tick 5 gives q = -1 and a remainder, so the answer is -10. The tick must not be zero.
std::int64_t FloorTo(std::int64_t p, std::int64_t tick) {
  const std::int64_t q = p / tick;
  return (p % tick != 0 && p < 0 ? q - 1 : q) * tick;
}

// HHMMSSmmm <-> milliseconds of the day.
std::int64_t MsOfDay(std::int64_t hhmmssmmm) {
  // For 93015250, s is 93015, which splits into 9 h, 30 min and 15 s, so the answer is 34215 *
  // 1000 + 250 = 34215250.
  const std::int64_t s = hhmmssmmm / 1000;
  return (s / 10000 * 3600 + s / 100 % 100 * 60 + s % 100) * 1000 + hhmmssmmm % 1000;
}
// Times outside the day are clamped and do not wrap, so anything past midnight becomes 235959999
// and a caller that adds to a late time never lands back in the morning.
std::int64_t ClockOf(std::int64_t ms) {
  ms = std::clamp<std::int64_t>(ms, 0, kDayMs - 1);
  const std::int64_t s = ms / 1000;
  return (s / 3600 * 10000 + s / 60 % 60 * 100 + s % 60) * 1000 + ms % 1000;
}

// Days since 1970-01-01 <-> yyyymmdd (proleptic Gregorian).
std::int64_t DaysOf(std::int32_t ymd) {
  std::int64_t y = ymd / 10000;
  const std::int64_t m = ymd / 100 % 100, d = ymd % 100;
  // Counts years from March, so that January and February belong to the year before and the leap
  // day falls at the very end of a year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 shifts the count so that 1970-01-01 is 0: era 4
  // gives 584388, the day within the era is 135080, and together they make 719468.
  return era * 146097 + doe - 719468;
}
// Inverse of DaysOf, working from the same March-based years; the last step moves January and
// February back into the calendar year they belong to.
std::int32_t DateOf(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
  return static_cast<std::int32_t>(y * 10000 + m * 100 + d);
}
bool Weekend(std::int64_t days) {
  // Sunday is 0 and Saturday 6. The added 7 keeps the remainder from going negative before 1970:
  // day -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
  const std::int64_t wd = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday (4)
  return wd == 0 || wd == 6;
}
// The weekday before / after a date.
std::int32_t PrevWeekday(std::int32_t ymd) {
  // Only Saturdays and Sundays are skipped, since no holiday calendar is consulted. The first step
  // is taken before the test, so the date passed in is never the answer, weekday or not.
  std::int64_t d = DaysOf(ymd) - 1;
  while (Weekend(d)) --d;
  return DateOf(d);
}
std::int32_t NextWeekday(std::int32_t ymd) {
  std::int64_t d = DaysOf(ymd) + 1;
  while (Weekend(d)) ++d;
  return DateOf(d);
}

// Answers the local date as yyyymmdd and the time as HHMMSSmmm, not as a count of milliseconds
// since midnight.
void LocalNow(std::int32_t* date, std::int64_t* timeMs) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  *date = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  *timeMs = (tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec) * 1000LL + ms;
}

// The session window in milliseconds of the day, ending at endMs when that
// falls inside it.
void Session(const SeriesSeed& seed, std::int64_t endMs, std::int64_t* open, std::int64_t* end) {
  *open = MsOfDay(seed.openTime * 1000);
  // The seed's times are HHMMSS, hence the factor 1000. The session lasts at least a minute, so
  // the span that the generators divide up is never empty or negative, even when the close is not
  // after the open.
  const std::int64_t close = std::max(*open + 60000, MsOfDay(seed.closeTime * 1000));
  // With a session from 09:00 to 13:30, a call at 10:15 ends the window at 10:15, while a call at
  // 08:00 or 18:00 gets the whole session up to 13:30.
  const std::int64_t e = MsOfDay(endMs);
  *end = e > *open && e < close ? e : close;
}

// A random walk on the tick grid pulled back towards where it began.
struct Walk {
  // The whole state of the walk. Every draw advances rng, so adding, removing or reordering a draw
  // in a generator changes all the values that follow it.
  std::uint64_t rng;
  std::int64_t tick, anchor, bid;
  Walk(std::uint64_t seed, std::int64_t last, std::int64_t t) : rng(seed), tick(t > 0 ? t : 1) {
    // The bid starts on the grid and stays on it, because each move is a whole number of ticks;
    // the max keeps it at one tick or more however low the last price is.
    bid = std::max(tick, FloorTo(last, tick));
    anchor = bid;
  }
  std::uint64_t Next() { return SplitMix(rng); }
  // Moves by up to `steps` ticks; answers the new bid.
  std::int64_t Step(std::int64_t steps = 1) {
    const std::uint64_t x = Next();
    // Remainders 0 to 2 move down, 3 to 6 stay and 7 to 9 move up, so without the pull below the
    // walk has no trend.
    std::int64_t move = static_cast<int>(x % 10) < 3 ? -1 : static_cast<int>(x % 10) < 7 ? 0 : 1;
    // Distance from the start in ticks. Past 30 * steps, a move further away is turned round: with
    // steps 1 the bid can reach 31 ticks above the anchor, where the next upward draw takes it
    // down to 30.
    const std::int64_t drift = (bid - anchor) / tick;
    if (drift > 30 * steps && move > 0) move = -1;
    if (drift < -30 * steps && move < 0) move = 1;
    bid = std::max(tick, bid + move * steps * tick);
    return bid;
  }
};

// Adds the option figures to a finished price bar. The close must already be set, as the
// theoretical value, time value and deposit derive from it; the intrinsic value is 0, so the whole
// price counts as time value.
_KBAR OptionFigures(_KBAR b, const SeriesSeed& seed, std::uint64_t x) {
  const std::int64_t wiggle = static_cast<std::int64_t>(x % 21) - 10;  // -10 .. 10 basis points
  // One unit of wiggle is a hundredth of kPct, so a seed of 20% moves between 19.90% and 20.10%.
  // The floor of kPct keeps biv, which lies kPct lower, from going negative.
  const std::int64_t iv = std::max<std::int64_t>(kPct, (seed.iv ? seed.iv : 20 * kPct) + wiggle * kPct / 100);
  b.iv = iv;
  b.biv = iv - kPct;
  b.siv = iv + kPct;
  b.delta = seed.delta + wiggle * kPct / 10;
  b.gamma = seed.gamma;
  b.vega = seed.vega;
  b.theta = seed.theta;
  b.rho = seed.rho;
  b.theoVal = b.close;
  b.timeValue = b.close;
  b.deposit = b.close * 2;
  b.intrinsic = 0;
  b.vix = 18 * kPct + wiggle * kPct / 10;
  b.vix1 = b.vix + kPct;
  b.vix2 = b.vix + 2 * kPct;
  b.hvW4 = iv - 2 * kPct;
  b.hvW8 = iv - kPct;
  b.hvW13 = iv;
  b.hvW26 = iv + kPct;
  b.hvW52 = iv + 2 * kPct;
  b.callOI = static_cast<std::int32_t>(1000 + (x >> 8) % 9000);
  b.callVol = static_cast<std::int32_t>(100 + (x >> 20) % 900);
  b.putOI = static_cast<std::int32_t>(1000 + (x >> 32) % 9000);
  b.putVol = static_cast<std::int32_t>(100 + (x >> 44) % 900);
  return b;
}

}  // namespace

// ---- topics and settings ------------------------------------------------------

SeriesTopic ParseSeriesTopic(std::u16string_view topic) {
  std::vector<std::u16string_view> f;
  std::size_t pos = 0;
  // Only fields followed by a dot are collected, so the last piece of the topic is never in f.
  // Seven are enough, as no topic form below has more than six fields before its symbol.
  while (f.size() < 7) {
    const std::size_t dot = topic.find(u'.', pos);
    if (dot == std::u16string_view::npos) break;
    f.push_back(topic.substr(pos, dot - pos));
    pos = dot + 1;
  }
  // Answers the rest of the topic after the given number of fields, dots included, because the
  // symbol contains dots itself. For "KS.1.a.b.c.QX.ABC" and 5 fields, at is 3 + 2 + 2 + 2 + 2 =
  // 11 and the rest is "QX.ABC". With too few fields the answer is empty, and the check at the end
  // rejects the topic.
  auto symbolAfter = [&](std::size_t fields) -> std::u16string_view {
    if (f.size() < fields) return {};
    std::size_t at = 0;
    for (std::size_t i = 0; i < fields; ++i) at += f[i].size() + 1;
    return topic.substr(at);
  };
  SeriesTopic t;
  if (f.empty()) return t;
  const std::u16string_view head = f[0];
  // Anything from a '|' onwards is cut off the level, so "1|x" counts as "1".
  const std::u16string_view level = f.size() > 1 ? f[1].substr(0, f[1].find(u'|')) : std::u16string_view();
  std::u16string_view symbol;
  if (head == u"KS" || head == u"KSSP" || head == u"KSUD") {
    symbol = symbolAfter(5);
    if (level == u"0" || level == u"10" || level == u"20" || level == u"30" || level == u"700" || level == u"710" ||
        level == u"720" || level == u"730") {
      t.kind = SeriesKind::Ticks;
    } else if (level == u"1" || level == u"11" || level == u"D" || level == u"DC") {
      t.kind = SeriesKind::Bars;
      t.daily = level == u"D" || level == u"DC";
    }
  } else if (head == u"OPT2") {
    symbol = symbolAfter(6);
    if (level == u"1" || level == u"11" || level == u"D") {
      t.kind = SeriesKind::OptionBars;
      t.daily = level == u"D";
    }
  } else if (head == u"GK" || head == u"GD" || head == u"GT" || head == u"GS") {
    symbol = symbolAfter(4);
    // For these heads the head alone decides the kind and whether bars are daily; the level is not
    // looked at.
    t.kind = head == u"GK" || head == u"GD" ? SeriesKind::StatsBars : SeriesKind::StatsTicks;
    t.daily = head == u"GD";
  } else if (head == u"OPT") {
    symbol = symbolAfter(2);
    t.kind = SeriesKind::Greeks;
  }
  // A symbol must have something after "QX.". Otherwise the whole result is the empty topic, even
  // when a kind has been found above.
  if (!StartsWith(symbol, u"QX.") || symbol.size() <= 3) return {};
  t.symbol = std::u16string(symbol);
  return t;
}

// Applies every matching definition in order, setting by setting, so a later one overrides an
// earlier one only in what it sets. A topic ending in '*' matches by prefix, and a lone "*"
// matches everything; general definitions therefore belong before specific ones.
SeriesSettings ResolveSeries(const std::vector<SeriesDef>& defs, std::u16string_view topic) {
  SeriesSettings s;
  for (const SeriesDef& d : defs) {
    const bool match = !d.topic.empty() && d.topic.back() == u'*'
                           ? StartsWith(topic, std::u16string_view(d.topic).substr(0, d.topic.size() - 1))
                           : topic == d.topic;
    if (!match) continue;
    if (d.length) s.length = *d.length;
    if (d.form) s.form = *d.form;
    if (d.version) s.version = *d.version;
    if (d.tradeTimeFormat) s.tradeTimeFormat = *d.tradeTimeFormat;
    if (d.fieldCount) s.fieldCount = *d.fieldCount;
  }
  return s;
}

// Reduces a quote to the figures the generators start from, with defaults that let a quote without
// any numbers still yield a usable series.
SeriesSeed SeedFromQuote(const RecordDef& quote, std::int32_t today) {
  using namespace ::qxquote;
  auto num = [&](LONG i, std::int64_t otherwise) {
    auto it = quote.numbers.find(i);
    // A missing number and one stored as kAbsent both take the default, but a stored 0 is kept.
    // That is why the volatility is checked for zero again where it is used.
    return it == quote.numbers.end() || it->second == kAbsent ? otherwise : it->second;
  };
  SeriesSeed s;
  s.type = static_cast<LONG>(num(kFieldSecurityType, kQuoteStock));
  s.last = std::max<std::int64_t>(1, num(kFieldLast, 100 * kPriceScale));
  s.tick = num(kFieldTickSize, 0);
  // Walk and NextTrade need a positive tick, so a missing, zero or negative one is replaced by the
  // default for the type and price. The type and last price have to be read first.
  if (s.tick <= 0) s.tick = DefaultTick(s.type, s.last);
  s.openInterest = std::max<std::int64_t>(0, num(kFieldOpenInterest, 0));
  // Session times are HHMMSS: 90000 is 09:00:00 and 133000 is 13:30:00.
  s.openTime = num(kFieldOpenTime, 90000);
  s.closeTime = num(kFieldCloseTime, 133000);
  s.iv = num(kFieldImpliedVolatility, 20 * kPct);
  s.delta = num(kFieldDelta, 50 * kPct);
  s.gamma = num(kFieldGamma, kPriceScale / 1000);
  s.vega = num(kFieldVega, 5 * kPriceScale);
  s.theta = num(kFieldTheta, -3 * kPriceScale);
  s.rho = num(kFieldRho, kPriceScale / 10);
  for (const auto& [name, value] : quote.fields)
    if (name == u"UNDERLYING") s.underlying = value.ToU16String();
  s.date = today;
  return s;
}

// ---- history -------------------------------------------------------------------

std::vector<SeriesTick> MakeTicks(std::u16string_view symbol, const SeriesSeed& seed, std::size_t count,
                                  std::int64_t endMs) {
  // Builds the ticks oldest first, all on the seed's date and within one session, with the volume
  // running up from zero.
  std::vector<SeriesTick> out(count);
  if (!count) return out;
  std::int64_t open = 0, end = 0;
  Session(seed, endMs, &open, &end);
  const double span = static_cast<double>(end - open);
  // The walk is seeded from the symbol and a constant that differs between the generators, so
  // ticks and bars of one symbol follow different random sequences.
  Walk w(Hash(symbol) ^ 0x5449434bull, seed.last, seed.tick);
  std::int64_t volume = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t bid = w.Step();
    const std::uint64_t x = w.Next();
    SeriesTick& t = out[i];
    t.date = seed.date;
    const double u = static_cast<double>(x & 0xFFFF) / 65536.0;
    // Tick i falls at a random point of the i-th of count equal slices, so times never run
    // backwards. From 09:00 to 13:30 with count 4 a slice is 4050000 ms; i = 1 and u = 0.5 give
    // 6075000 ms after the open, which is 10:41:15.
    t.timeMs = ClockOf(open + static_cast<std::int64_t>(span * (static_cast<double>(i) + u) / count));
    t.bid = bid;
    // One draw serves several figures by using different bits of x. The spread is one tick, or two
    // in one case out of eight, and the trade is then placed on the bid or the ask.
    t.ask = bid + (((x >> 16) & 7) == 0 ? 2 : 1) * w.tick;
    t.price = ((x >> 20) & 1) ? t.ask : t.bid;
    t.quantity = static_cast<std::int32_t>(1 + (x >> 24) % 10);
    volume += t.quantity;
    t.volume = volume;
    t.openInterest = seed.type == kQuoteStock ? 0 : seed.openInterest + static_cast<std::int64_t>((x >> 32) % 50);
  }
  return out;
}

namespace {

// The (date, HHMMSS start) of `count` consecutive one-minute bars ending in
// the minute of `end`, going back across sessions over weekdays.
std::vector<std::pair<std::int32_t, std::int32_t>> Minutes(const SeriesSeed& seed, std::size_t count,
                                                           std::int64_t endMs) {
  std::int64_t open = 0, end = 0;
  Session(seed, endMs, &open, &end);
  // Minutes are counted from midnight. The end is exclusive, hence the -1: a window ending at
  // 10:15:00 has 10:14 as its last bar, and one ending at 13:30:00 has 13:29.
  const std::int64_t first = open / 60000, last = std::max(first, (end - 1) / 60000);
  std::vector<std::pair<std::int32_t, std::int32_t>> out(count);
  std::int32_t date = seed.date;
  std::int64_t m = last;
  // Filled from the back so that the newest bar comes last. The key is the start of the minute as
  // HHMMSS: minute 614 becomes 101400, the form in which ApplyTrade compares it with a trade's
  // minute.
  for (std::size_t i = count; i-- > 0;) {
    out[i] = {date, static_cast<std::int32_t>(ClockOf(m * 60000) / 1000)};
    if (--m < first) {
      m = last == first ? first : MsOfDay(seed.closeTime * 1000) / 60000 - 1;
      // Keeps the minute inside the session when the seed's close is not after its open.
      if (m < first) m = first;
      date = PrevWeekday(date);
    }
  }
  return out;
}

// Dates oldest first. The last entry is today as given, whatever day of the week it is; only the
// earlier ones are moved to weekdays.
std::vector<std::int32_t> Days(std::int32_t today, std::size_t count) {
  std::vector<std::int32_t> out(count);
  std::int32_t d = today;
  for (std::size_t i = count; i-- > 0;) {
    out[i] = d;
    d = PrevWeekday(d);
  }
  return out;
}

// The (date, time) of each of `count` bars ending now: whole days (time 0)
// or minutes of the session.
std::vector<std::pair<std::int32_t, std::int32_t>> BarKeys(const SeriesSeed& seed, std::size_t count, bool daily,
                                                           std::int64_t endMs) {
  if (!daily) return Minutes(seed, count, endMs);
  std::vector<std::pair<std::int32_t, std::int32_t>> keys;
  for (std::int32_t d : Days(seed.date, count)) keys.emplace_back(d, 0);
  return keys;
}

}  // namespace

// Builds bars oldest first by running 3 to 22 made-up trades through each, so that high, low,
// volume and the tick counts agree with one another. The walk carries on from bar to bar, which
// makes each bar open near the previous close.
std::vector<_KBAR> MakeBars(std::u16string_view symbol, const SeriesSeed& seed, std::size_t count, bool daily,
                            bool options, std::int64_t endMs) {
  std::vector<_KBAR> out(count);
  if (!count) return out;
  const std::vector<std::pair<std::int32_t, std::int32_t>> keys = BarKeys(seed, count, daily, endMs);
  Walk w(Hash(symbol) ^ 0x4241525full ^ (daily ? 1 : 0), seed.last, seed.tick);
  // A day moves in steps of about 0.3% of the price, a minute in ticks.
  const std::int64_t steps = daily ? std::max<std::int64_t>(1, seed.last / 300 / w.tick) : 1;
  for (std::size_t i = 0; i < count; ++i) {
    _KBAR b{};
    b.date = keys[i].first;
    b.time = keys[i].second;
    const std::int64_t trades = 3 + static_cast<std::int64_t>(w.Next() % 20);
    // The first trade of a bar is compared with the bid the walk stands at, so it too counts as
    // up, down or unchanged, and the three volumes add up to the bar's volume.
    std::int64_t prev = w.bid;
    b.open = b.high = b.low = b.close = prev;
    for (std::int64_t k = 0; k < trades; ++k) {
      const std::uint64_t x = w.Next();
      const std::int64_t p = w.Step(steps) + (((x >> 3) & 1) ? w.tick : 0);
      const std::int32_t qty = static_cast<std::int32_t>((1 + (x >> 8) % 10) * (daily ? 50 : 1));
      // The bar's own prices start at its first trade, replacing the bid that was filled in above.
      if (k == 0) b.open = b.high = b.low = p;
      b.high = std::max(b.high, p);
      b.low = std::min(b.low, p);
      b.close = p;
      b.volume += qty;
      if (p > prev) {
        ++b.upTicks;
        b.upVolume += qty;
      } else if (p < prev) {
        ++b.downTicks;
        b.downVolume += qty;
      } else {
        b.unchVolume += qty;
      }
      prev = p;
    }
    b.oi = seed.type == kQuoteStock ? 0 : seed.openInterest + static_cast<std::int64_t>(w.Next() % 50);
    // Option bars take one more draw here than plain bars, so from the second bar on their prices
    // differ from those of plain bars with the same symbol and seed.
    if (options) b = OptionFigures(b, seed, w.Next());
    out[i] = b;
  }
  return out;
}

// Builds rows of volatility statistics in the bar structure, reusing price and volume members for
// unrelated figures. The quoted name beside a member is what it stands for here, and StatsRow
// relies on exactly this assignment: b.high holds "25DCIV" and goes to slot 5, b.open holds
// "10DCIV" and goes to slot 7.
std::vector<_KBAR> MakeStatsBars(std::u16string_view symbol, const SeriesSeed& seed, std::size_t count, bool daily,
                                 std::int64_t endMs) {
  std::vector<_KBAR> out(count);
  if (!count) return out;
  const std::vector<std::pair<std::int32_t, std::int32_t>> keys = BarKeys(seed, count, daily, endMs);
  std::uint64_t rng = Hash(symbol) ^ 0x47524bull ^ (daily ? 1 : 0);
  std::int64_t vol = seed.iv > 0 ? seed.iv : 20 * kPct;
  const std::int64_t anchor = vol;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t x = SplitMix(rng);
    std::int64_t move = static_cast<std::int64_t>(x % 11) - 5;  // basis points
    // Once the volatility is more than 5 points from where it began, a move further away is
    // reversed. The reversed value also feeds "CTR" and "PTR" below.
    if (vol - anchor > 5 * kPct && move > 0) move = -move;
    if (anchor - vol > 5 * kPct && move < 0) move = -move;
    vol = std::max<std::int64_t>(5 * kPct, vol + move * kPct / 100);
    _KBAR b{};
    b.date = keys[i].first;                                           // trading day
    b.time = keys[i].second;                                          // trading hours
    b.iv = vol;                                                       // "Volatility"
    b.biv = 50 * kPct;                                                // "Calld"
    b.siv = -50 * kPct;                                               // "Putd"
    b.open = vol + 3 * kPct;                                          // "10DCIV"
    b.high = vol + 1 * kPct;                                          // "25DCIV"
    b.low = vol + 2 * kPct;                                           // "25DPIV"
    b.close = vol + 4 * kPct;                                         // "10DPIV"
    b.upTicks = static_cast<std::int32_t>(10 + (x >> 8) % 90);        // "CKUpCnt"
    b.upVolume = static_cast<std::int32_t>(100 + (x >> 16) % 900);    // "CKUpVol"
    b.downTicks = static_cast<std::int32_t>(10 + (x >> 24) % 90);     // "CKDnCnt"
    b.downVolume = static_cast<std::int32_t>(100 + (x >> 32) % 900);  // "CKDnVol"
    b.pkUpCnt = static_cast<std::int32_t>(5 + (x >> 40) % 50);        // "PKUpCnt"
    b.unchVolume = static_cast<std::int32_t>(50 + (x >> 44) % 500);   // "PKUpVol"
    b.intrinsic = 5 + static_cast<std::int64_t>((x >> 48) % 50);      // "PKDnCnt"
    b.volume = 50 + static_cast<std::int64_t>((x >> 52) % 500);       // "PKDnVol"
    b.delta = seed.delta;
    b.gamma = seed.gamma;
    b.vega = seed.vega;
    b.theta = seed.theta;
    b.rho = seed.rho;
    b.straddleC = 2 * vol;              // "25DCStraddle"
    b.straddleP = 2 * vol + kPct;       // "25DPStraddle"
    b.vix1 = vol / 2;                   // "25DCTV"
    b.vix2 = vol / 2 + kPct / 2;        // "25DPTV"
    b.hvW4 = 80 * kPct + move * kPct;   // "CTR"
    b.hvW8 = 120 * kPct - move * kPct;  // "PTR"
    b.hvW13 = vol + kPct / 2;           // "FIV"
    b.hvW26 = vol + kPct;               // "25FCIV"
    b.hvW52 = vol + 2 * kPct;           // "25FPIV"
    b.callOI = static_cast<std::int32_t>(20000 + (x >> 4) % 10000);
    b.callVol = static_cast<std::int32_t>(2000 + (x >> 12) % 1000);
    b.putOI = static_cast<std::int32_t>(20000 + (x >> 20) % 10000);
    b.putVol = static_cast<std::int32_t>(2000 + (x >> 28) % 1000);
    out[i] = b;
  }
  return out;
}

// ---- payloads ------------------------------------------------------------------

namespace {

// Format 1 keeps the milliseconds and any other value drops them: 93015250 stays as it is or
// becomes 93015.
std::int64_t TimeIn(LONG format, std::int64_t timeMs) { return format == 1 ? timeMs : timeMs / 1000; }

// Builds an archive from a count followed by n raw element images. T must be trivially copyable,
// since its bytes are the format.
template <class T, class Fill>
std::vector<std::uint8_t> ArchiveOf(std::size_t n, Fill&& fill) {
  std::vector<std::uint8_t> out;
  payload::AppendCount(out, n);
  const std::size_t at = out.size();
  out.resize(at + n * sizeof(T));
  for (std::size_t i = 0; i < n; ++i) {
    T e{};
    fill(i, e);
    // Each element is filled in a local and copied over, because the position after the count need
    // not be aligned for T.
    std::memcpy(out.data() + at + i * sizeof(T), &e, sizeof(T));
  }
  return out;
}

// Shared by the two tick layouts, which name these members alike. The chosen format affects only
// time, as preciseTime keeps the milliseconds in either case.
template <class T>
void FillTick(T& e, const SeriesTick& t, LONG format) {
  e.date = t.date;
  e.time = static_cast<std::int32_t>(TimeIn(format, t.timeMs));
  e.bid = t.bid;
  e.ask = t.ask;
  e.price = t.price;
  e.quantity = t.quantity;
  e.volume = t.volume;
  e.preciseTime = t.timeMs;
  e.openInterest = t.openInterest;
}

struct Slot {
  const char16_t* name;
  int slot;
};
// Statistics rows: the names the readers know and their slots.
constexpr Slot kStatsSlots[] = {
    {u"TradingDay", 0}, {u"TradingHours", 1},  {u"Volatility", 2},    {u"Calld", 3},    {u"Putd", 4},
    {u"25DCIV", 5},     {u"25DPIV", 6},        {u"10DCIV", 7},        {u"10DPIV", 8},   {u"CallVol", 9},
    {u"PutVol", 10},    {u"CallOI", 11},       {u"PutOI", 12},        {u"CKUpCnt", 13}, {u"CKUpVol", 14},
    {u"CKDnCnt", 15},   {u"CKDnVol", 16},      {u"PKUpCnt", 17},      {u"PKUpVol", 18}, {u"PKDnCnt", 19},
    {u"PKDnVol", 20},   {u"Delta", 21},        {u"Gamma", 22},        {u"Theta", 23},   {u"Vega", 24},
    {u"Rho", 25},       {u"CTR", 26},          {u"PTR", 27},          {u"FIV", 28},     {u"25FCIV", 29},
    {u"25FPIV", 30},    {u"25DCStraddle", 31}, {u"25DPStraddle", 32}, {u"25DCTV", 33},  {u"25DPTV", 34},
    {u"CPIV", 42},
};
// Option-bar rows beyond the price bar.
constexpr Slot kOptionSlots[] = {{u"IV", 19},   {u"BIV", 20},   {u"SIV", 21}, {u"Delta", 22},  {u"Gamma", 23},
                                 {u"Vega", 24}, {u"Theta", 25}, {u"Rho", 26}, {u"TheoVal", 27}};

// Writes one statistics row. The position in v is the slot number, so the order has to match slots
// 0 to 34 of kStatsSlots; note that theta comes before vega here, the other way round from the
// option slots.
void StatsRow(payload::ValueTableWriter& w, std::size_t r, const _KBAR& b) {
  const std::int64_t v[] = {b.date,     b.time,      b.iv,         b.biv,       b.siv,        b.high,      b.low,
                            b.open,     b.close,     b.callVol,    b.putVol,    b.callOI,     b.putOI,     b.upTicks,
                            b.upVolume, b.downTicks, b.downVolume, b.pkUpCnt,   b.unchVolume, b.intrinsic, b.volume,
                            b.delta,    b.gamma,     b.theta,      b.vega,      b.rho,        b.hvW4,      b.hvW8,
                            b.hvW13,    b.hvW26,     b.hvW52,      b.straddleC, b.straddleP,  b.vix1,      b.vix2};
  for (std::size_t k = 0; k < std::size(v); ++k) w.Set(r, static_cast<std::int64_t>(k), v[k]);
  // "CPIV" stands apart from the run at slot 42, so it is set on its own.
  w.Set(r, 42, b.iv * 100);
}

// Writes one price-bar row; slots not named here are left as the writer made them. Open interest
// must stay in slot 14, because EncodeBars announces it to readers as "OI=14".
void BarRow(payload::ValueTableWriter& w, std::size_t r, const _KBAR& b, bool options) {
  w.Set(r, 0, b.date);
  w.Set(r, 1, b.time);
  w.Set(r, 2, b.close);
  w.Set(r, 3, b.volume);
  w.Set(r, 7, b.open);
  w.Set(r, 8, b.high);
  w.Set(r, 9, b.low);
  w.Set(r, 10, b.upTicks);
  w.Set(r, 11, b.upVolume);
  w.Set(r, 12, b.downTicks);
  w.Set(r, 13, b.downVolume);
  w.Set(r, 14, b.oi);
  if (!options) return;
  // Has to keep the order of kOptionSlots, which supplies the slot for each value by position.
  const std::int64_t v[] = {b.iv, b.biv, b.siv, b.delta, b.gamma, b.vega, b.theta, b.rho, b.theoVal};
  for (std::size_t k = 0; k < std::size(v); ++k) w.Set(r, kOptionSlots[k].slot, v[k]);
}

}  // namespace

EncodedPayload EncodeTicks(const std::vector<SeriesTick>& ticks, std::size_t count, PayloadForm form, LONG version,
                           LONG tradeTimeFormat) {
  // The count is capped so that the encoders below never read past the items there are.
  count = std::min(count, ticks.size());
  EncodedPayload p;
  // Version 1 gives a value table whatever the form. For other versions the form picks the element
  // layout, Ticker2 for a section and Ticker3 otherwise.
  if (version == 1) {
    payload::ValueTableWriter w(kTickTableSlots, count);
    for (std::size_t r = 0; r < count; ++r) {
      const SeriesTick& t = ticks[r];
      const std::int64_t time = TimeIn(tradeTimeFormat, t.timeMs);
      w.Set(r, 0, t.date);
      w.Set(r, 1, time);
      w.Set(r, 2, t.price);
      w.Set(r, 3, t.quantity);
      w.Set(r, 4, t.volume);
      w.Set(r, 5, t.bid);
      w.Set(r, 6, t.ask);
      w.Set(r, 9, t.openInterest);
      w.Set(r, 10, time);
    }
    p.bytes = w.Take();
  } else if (form == PayloadForm::Section) {
    p.bytes =
        ArchiveOf<cs::Ticker2>(count, [&](std::size_t i, cs::Ticker2& e) { FillTick(e, ticks[i], tradeTimeFormat); });
  } else {
    p.bytes =
        ArchiveOf<cs::Ticker3>(count, [&](std::size_t i, cs::Ticker3& e) { FillTick(e, ticks[i], tradeTimeFormat); });
  }
  return p;
}

// Encodes the first count bars, as a value table for version 2 of statistics and version 1 of
// price bars, and as a raw array of bars otherwise. Only the tables come with field info, as their
// slots have to be named to the reader.
EncodedPayload EncodeBars(SeriesKind kind, const std::vector<_KBAR>& bars, std::size_t count, LONG version) {
  count = std::min(count, bars.size());
  EncodedPayload p;
  const bool stats = kind == SeriesKind::StatsBars || kind == SeriesKind::StatsTicks;
  const bool options = kind == SeriesKind::OptionBars;
  if (stats && version == 2) {
    payload::ValueTableWriter w(kStatsTableSlots, count);
    for (std::size_t r = 0; r < count; ++r) StatsRow(w, r, bars[r]);
    p.bytes = w.Take();
    // Yields "TradingDay=0,TradingHours=1,..." up to "CPIV=42".
    for (const Slot& s : kStatsSlots) {
      if (!p.fieldInfo.empty()) p.fieldInfo += u',';
      p.fieldInfo += s.name + std::u16string(u"=") + qx::Utf8ToUtf16(std::to_string(s.slot));
    }
    // GetItem2 indexes: 0..4 as the slots, 6..35 one slot lower (5 is computed).
    for (int index = 0; index <= 35; ++index) {
      // The finished text runs "0=0" to "4=4" and then "6=5" to "35=34".
      if (index == 5) continue;
      if (!p.fieldInfo2.empty()) p.fieldInfo2 += u',';
      p.fieldInfo2 += qx::Utf8ToUtf16(std::to_string(index) + "=" + std::to_string(index < 5 ? index : index - 1));
    }
  } else if (!stats && version == 1) {
    payload::ValueTableWriter w(options ? kOptionBarTableSlots : kBarTableSlots, count);
    for (std::size_t r = 0; r < count; ++r) BarRow(w, r, bars[r], options);
    p.bytes = w.Take();
    p.fieldInfo = u"OI=14";
    if (options)
      for (const Slot& s : kOptionSlots)
        p.fieldInfo += u"," + std::u16string(s.name) + u"=" + qx::Utf8ToUtf16(std::to_string(s.slot));
  } else {
    p.bytes = payload::ArchiveArray(bars.data(), count);
  }
  return p;
}

// ---- the engine ------------------------------------------------------------------

struct SeriesEngine::Series {
  std::u16string topic;
  SeriesTopic t;
  // The record is shared with whoever passed it to Serve, and holding it here keeps it alive for
  // as long as the topic is served.
  std::shared_ptr<store::Record> rec;
  SeriesSettings settings;
  SeriesSeed seed;
  std::vector<SeriesTick> ticks;
  std::vector<_KBAR> bars;
  // Item i of the series sits in the record at incremental position i - base, so base must change
  // together with each full payload and go to zero on a reset.
  std::int64_t base = 0;  // items in the last full payload
  // Names of the sections created for this topic, oldest first; PublishLocked keeps at most two.
  std::deque<std::u16string> sections;
  std::uint64_t rng = 0;  // live items made by the host itself

  bool TickKind() const { return t.kind == SeriesKind::Ticks; }
  bool BarKind() const { return t.kind == SeriesKind::Bars || t.kind == SeriesKind::OptionBars; }
  std::size_t Items() const { return TickKind() ? ticks.size() : bars.size(); }
  // Fields per incremental item: ours, the readers' defaults (8, 11) when
  // "FieldCount" is left out, or as set.
  LONG ItemFields() const {
    if (settings.fieldCount < 0) return TickKind() ? kTickItemFields : kBarItemFields;
    // Readers with the default of 8 get a tick up to its open interest; with 11 they get a bar up
    // to downVolume, without unchVolume and open interest.
    if (settings.fieldCount == 0) return TickKind() ? 8 : 11;
    return settings.fieldCount;
  }
  // A length of 0 stands for the default of the kind, so it cannot be used to ask for an empty
  // history.
  std::size_t Length() const {
    if (settings.length) return settings.length;
    return TickKind() ? kDefaultTickHistory : kDefaultBarHistory;
  }
};

SeriesEngine::SeriesEngine(Sections sections) : sections_(std::move(sections)) {}

// Clear passes the section names still held to the remove callback, so they do not outlast the
// engine's own record of them.
SeriesEngine::~SeriesEngine() { Clear(); }

// Definitions are read only in Serve, so topics already being served keep the settings they have.
void SeriesEngine::SetDefinitions(std::vector<SeriesDef> defs) {
  qx::MutexLock lock(mu_);
  defs_ = std::move(defs);
}

// Goes to the end of the list and so overrides earlier definitions that match the same topic.
void SeriesEngine::AddDefinition(const SeriesDef& def) {
  qx::MutexLock lock(mu_);
  defs_.push_back(def);
}

// The caller must hold mu_ and may use the pointer only while holding it, as Drop and Clear
// destroy the series it points to.
SeriesEngine::Series* SeriesEngine::Find(std::u16string_view topic) {
  auto it = series_.find(topic);
  return it == series_.end() ? nullptr : it->second.get();
}

const SeriesEngine::Series* SeriesEngine::Find(std::u16string_view topic) const {
  auto it = series_.find(topic);
  return it == series_.end() ? nullptr : it->second.get();
}

namespace {

// Replaces the whole history with a fresh one ending now, in the length the settings ask for, so
// the settings and seed must be in place first. It does not touch the record; the caller has to
// publish afterwards. Greeks have no items and leave both lists empty.
void MakeHistory(SeriesEngine::Series& s) {
  std::int32_t today = 0;
  std::int64_t now = 0;
  LocalNow(&today, &now);
  s.seed.date = today;
  s.ticks.clear();
  s.bars.clear();
  const std::size_t n = s.Length();
  switch (s.t.kind) {
    case SeriesKind::Ticks:
      s.ticks = MakeTicks(s.t.symbol, s.seed, n, now);
      break;
    case SeriesKind::Bars:
    case SeriesKind::OptionBars:
      s.bars = MakeBars(s.t.symbol, s.seed, n, s.t.daily, s.t.kind == SeriesKind::OptionBars, now);
      break;
    case SeriesKind::StatsBars:
    case SeriesKind::StatsTicks:
      s.bars = MakeStatsBars(s.t.symbol, s.seed, n, s.t.daily, now);
      break;
    default:
      break;
  }
  // Restarts the sequence of made-up live trades along with the history.
  s.rng = Hash(s.t.symbol) ^ 0x4c495645ull;
}

// The greeks figures of a greeks record, in the order of the greeks array.
struct GreeksFigure {
  const char16_t* key;
  std::int64_t value;
};

// PublishLocked writes these values twice, as a plain array and under their keys. The array
// carries no names, so inserting or moving an entry shifts the positions readers count on.
std::vector<GreeksFigure> GreeksFigures(const SeriesEngine::Series& s) {
  const SeriesSeed& q = s.seed;
  const std::int64_t iv = q.iv > 0 ? q.iv : 20 * kPct;
  return {
      {u"ImpVol", iv},
      {u"BIV", iv - kPct},
      {u"SIV", iv + kPct},
      {u"Delta", q.delta},
      {u"Gamma", q.gamma},
      {u"Vega", q.vega},
      {u"Theta", q.theta},
      {u"Rho", q.rho},
      {u"TheoVal", q.last},
      {u"ExtVal", q.last},
      {u"IntVal", 0},
      {u"Margin", q.last * 2},
      {u"PreImpVol", iv - kPct / 2},
      {u"YCloseOtmIV", iv - kPct},
      {u"MIV", iv + kPct / 2},
      {u"YCloseImpVol", iv - kPct / 4},
      {u"YSettPriceIV", iv - kPct / 3},
      {u"UndVol", 25 * kPct},
      {u"VIX", 18 * kPct},
      {u"HV-w4", iv - 2 * kPct},
      {u"HV-w8", iv - kPct},
      {u"HV-w13", iv},
      {u"HV-w26", iv + kPct},
      {u"HV-w52", iv + 2 * kPct},
  };
}

}  // namespace

namespace {

// The incremental values of one item.
void WriteTickItem(store::Record& r, std::int64_t at, const SeriesTick& t, LONG format, LONG fields, std::int32_t h) {
  const std::int64_t time = TimeIn(format, t.timeMs);
  // Follows the readers' field order; a value set at another position would be read as a different
  // field.
  const std::int64_t v[kTickItemFields] = {t.date,     time,     t.bid,          t.ask,   t.price,
                                           t.quantity, t.volume, t.openInterest, kAbsent, kAbsent,
                                           kAbsent,    kAbsent,  kAbsent,        kAbsent, time};
  // Items lie one after another in blocks of fields: item 2 with 8 fields takes numbers 16 to 23.
  // A smaller field count cuts the item short, and a larger one is padded with kAbsent so that the
  // next item still starts where expected.
  for (LONG k = 0; k < fields; ++k)
    r.SetNumber(static_cast<std::int32_t>(at * fields + k), k < kTickItemFields ? v[k] : kAbsent, h);
}

void WriteBarItem(store::Record& r, std::int64_t at, const _KBAR& b, bool options, LONG fields, std::int32_t h) {
  const std::int64_t v[kBarItemFields] = {b.date,  b.time,    b.volume,   b.open,      b.high,       b.low,
                                          b.close, b.upTicks, b.upVolume, b.downTicks, b.downVolume, b.unchVolume,
                                          b.oi,    kAbsent,   kAbsent,    kAbsent,     kAbsent,      kAbsent};
  for (LONG k = 0; k < fields; ++k)
    r.SetNumber(static_cast<std::int32_t>(at * fields + k), k < kBarItemFields ? v[k] : kAbsent, h);
  if (!options) return;
  const GreeksFigure keyed[] = {
      {u"ImpVol", b.iv},  {u"BIV", b.biv},     {u"SIV", b.siv},      {u"Delta", b.delta},     {u"Gamma", b.gamma},
      {u"Vega", b.vega},  {u"Theta", b.theta}, {u"Rho", b.rho},      {u"TheoVal", b.theoVal}, {u"VIX", b.vix},
      {u"HV-w4", b.hvW4}, {u"HV-w8", b.hvW8},  {u"HV-w13", b.hvW13}, {u"HV-w26", b.hvW26},    {u"HV-w52", b.hvW52},
      {u"VIX1", b.vix1},  {u"VIX2", b.vix2},
  };
  // The keys carry no item number, so each write replaces the last and the record holds the option
  // figures of the most recently written bar only.
  for (const GreeksFigure& f : keyed) r.SetHashInt64(f.key, f.value, h);
  r.SetHashInt32(u"CallOI", b.callOI, h);
  r.SetHashInt32(u"CallVol", b.callVol, h);
  r.SetHashInt32(u"PutOI", b.putOI, h);
  r.SetHashInt32(u"PutVol", b.putVol, h);
}

}  // namespace

// Only the sections go; the record may still name one, so callers that keep the record must clear
// its data key themselves, as SendReset does.
void SeriesEngine::DropSections(Series& s) {
  for (const std::u16string& name : s.sections) sections_.remove(name);
  s.sections.clear();
}

// Encodes the whole series and writes it to the record as a full publish, with mu_ held. It
// answers false only when a section cannot be created; the record and base are then as before, so
// a tick series past its limit tries again on the next trade.
bool SeriesEngine::PublishLocked(Series& s) {
  store::Record& r = *s.rec;
  const std::size_t items = s.Items();
  std::size_t carried = items;                // items in the payload
  // With 300 bars the payload holds 299 and base becomes 299, so the last bar is item 0 and can be
  // rewritten by later trades without a new payload. Ticks and statistics go into the payload in
  // full.
  if (s.BarKind() && carried > 0) --carried;  // the forming bar goes as incremental item 0
  std::vector<std::uint8_t> bytes;
  EncodedPayload enc;
  if (s.t.kind == SeriesKind::Greeks) {
    const std::vector<GreeksFigure> figures = GreeksFigures(s);
    std::vector<std::int64_t> values;
    for (const GreeksFigure& f : figures) values.push_back(f.value);
    enc.bytes = payload::ArchiveArray(values);
  } else if (s.TickKind()) {
    enc = EncodeTicks(s.ticks, carried, s.settings.form, s.settings.version, s.settings.tradeTimeFormat);
  } else {
    enc = EncodeBars(s.t.kind, s.bars, carried, s.settings.version);
  }
  // Taken here because the byte buffer is emptied before the record is written.
  const std::int64_t length = static_cast<std::int64_t>(enc.bytes.size());
  Variant data;
  // Greeks go through a section whatever form is set. The process id and a running number give
  // each publish a new name, so an earlier section is not overwritten.
  if (s.t.kind == SeriesKind::Greeks || s.settings.form == PayloadForm::Section) {
    const std::u16string name =
        qx::Utf8ToUtf16("QXSimSeries_" + std::to_string(::getpid()) + "_" + std::to_string(++sectionSeq_));
    if (!sections_.create(name, enc.bytes)) return false;
    s.sections.push_back(name);
    // The previous section is kept beside the new one, so a reader that has just picked up the old
    // name can still open it.
    while (s.sections.size() > 2) {
      sections_.remove(s.sections.front());
      s.sections.pop_front();
    }
    data = Variant(std::u16string_view(name));
  } else {
    data = Variant::FromArray(SafeArrayFromVector(enc.bytes));
  }
  enc.bytes = {};

  const std::int32_t h = r.BeginUpdate();
  if (s.t.kind == SeriesKind::Greeks) {
    // The readiness keys go last (readers see values while an update is written).
    r.SetHash(cs::kKeyGreeksData, data, h);
    r.SetHashInt32(cs::kKeyGreeksDataLen, static_cast<std::int32_t>(length), h);
    for (const GreeksFigure& f : GreeksFigures(s)) r.SetHashInt64(f.key, f.value, h);
    const std::int64_t tick = s.seed.tick;
    r.SetHashInt64(u"Last", s.seed.last, h);
    r.SetHashInt64(u"Bid", std::max(tick, s.seed.last - tick), h);
    r.SetHashInt64(u"Ask", s.seed.last + tick, h);
    r.SetHashInt64(u"Vol", 0, h);
    r.SetHashInt64(u"OI", s.seed.openInterest, h);
    r.SetHashInt64(u"PreOI", s.seed.openInterest, h);
    r.SetHashInt64(u"UndOI", s.seed.openInterest * 3, h);
    r.SetHashInt32(u"TradingDay", s.seed.date, h);
    std::int32_t today = 0;
    std::int64_t now = 0;
    LocalNow(&today, &now);
    r.SetHashInt64(u"TradingHours", now, h);
    r.SetHashString(u"UnderlyingAsset", s.seed.underlying, h);
    r.SetHashInt32(u"Status", 2, h);
    r.SetHashInt32(u"MCODE", 1, h);
    r.EndUpdate(h);
    s.base = 0;
    return true;
  }
  const LONG fields = s.ItemFields();
  // Readers see values while an update is written: everything a reader needs
  // goes first, then the count, and the status last, so a look at a fresh
  // record finds it either not ready or complete.
  s.base = static_cast<std::int64_t>(carried);
  if (carried < items)  // the forming bar
    WriteBarItem(r, 0, s.bars.back(), s.t.kind == SeriesKind::OptionBars, fields, h);
  r.SetHashInt32(cs::kKeyVersion, s.settings.version, h);
  r.SetHashInt64(cs::kKeyHistoryDataLen, length, h);
  r.SetHash(cs::kKeyHistoryData, data, h);
  r.SetHashInt32(cs::kKeyIsMoreData, 0, h);
  // The items are still laid out with 8 or 11 fields in this case; ItemFields and this key have to
  // agree or readers would split the numbers at the wrong places.
  if (s.settings.fieldCount == 0)
    r.SetHash(cs::kKeyFieldCount, Variant(), h);  // the reader's default applies
  else
    r.SetHashInt32(cs::kKeyFieldCount, fields, h);
  r.SetHashInt32(cs::kKeyTradeTimeFormat, s.settings.tradeTimeFormat, h);
  // Field info that does not apply is overwritten with an empty value, as an earlier publish in
  // another version may have left names behind.
  const Variant none;
  if (enc.fieldInfo.empty())
    r.SetHash(cs::kKeyFieldInfo, none, h);
  else
    r.SetHashString(cs::kKeyFieldInfo, enc.fieldInfo, h);
  if (enc.fieldInfo2.empty())
    r.SetHash(cs::kKeyFieldInfo2, none, h);
  else
    r.SetHashString(cs::kKeyFieldInfo2, enc.fieldInfo2, h);
  r.SetHashInt32(cs::kKeyItemCount, static_cast<std::int32_t>(items), h);
  r.SetHashInt32(cs::kKeyStatus, 2, h);
  r.EndUpdate(h);
  return true;
}

// Takes one trade into the series and the record, with mu_ held. Greeks only have their price keys
// updated, a tick series gains a row, and a bar series changes its last bar or starts another.
void SeriesEngine::ApplyTrade(Series& s, const SeriesTick& t) {
  store::Record& r = *s.rec;
  if (s.t.kind == SeriesKind::Greeks) {
    const std::int32_t h = r.BeginUpdate();
    r.SetHashInt64(u"Last", t.price, h);
    r.SetHashInt64(u"Bid", t.bid, h);
    r.SetHashInt64(u"Ask", t.ask, h);
    r.SetHashInt64(u"Vol", t.volume, h);
    r.SetHashInt64(u"TradingHours", t.timeMs, h);
    r.EndUpdate(h);
    return;
  }
  if (s.TickKind()) {
    SeriesTick tick = t;
    // The running total continues this series' own history; the total that came with the trade
    // counts from somewhere else and would make the volume jump.
    tick.volume = (s.ticks.empty() ? 0 : s.ticks.back().volume) + t.quantity;
    s.ticks.push_back(tick);
    const std::int64_t i = static_cast<std::int64_t>(s.ticks.size()) - 1;
    // Once the positions after the payload are used up, everything is published again, this tick
    // included; base then equals the number of ticks, and the next one starts at position 0.
    if (i - s.base >= kRepublishAfter) {
      PublishLocked(s);
      return;
    }
    // Readers see values while an update is written: the row goes first, then
    // the count that announces it, then the status.
    const std::int32_t h = r.BeginUpdate();
    WriteTickItem(r, i - s.base, tick, s.settings.tradeTimeFormat, s.ItemFields(), h);
    r.SetHashInt32(cs::kKeyItemCount, static_cast<std::int32_t>(i + 1), h);
    r.SetHashInt32(cs::kKeyStatus, 3, h);
    r.EndUpdate(h);
    return;
  }
  if (!s.BarKind()) return;  // statistics carry no live rows
  // Drops the seconds: 93015250 / 100000 * 100 = 93000, the same form as the bar times made by
  // Minutes. Daily bars use 0 as their time, so only the date tells them apart.
  const std::int32_t minute = static_cast<std::int32_t>(t.timeMs / 100000 * 100);
  const std::int32_t key = s.t.daily ? 0 : minute;
  const bool same = !s.bars.empty() && s.bars.back().date == t.date && s.bars.back().time == key;
  if (same) {
    _KBAR& b = s.bars.back();
    // The trade is compared with the close before it is overwritten below; doing it later would
    // count every trade as unchanged.
    if (t.price > b.close) {
      ++b.upTicks;
      b.upVolume += static_cast<std::int32_t>(t.quantity);
    } else if (t.price < b.close) {
      ++b.downTicks;
      b.downVolume += static_cast<std::int32_t>(t.quantity);
    } else {
      b.unchVolume += static_cast<std::int32_t>(t.quantity);
    }
    b.high = std::max(b.high, t.price);
    b.low = std::min(b.low, t.price);
    b.close = t.price;
    b.volume += t.quantity;
    b.theoVal = b.timeValue = b.close;
  } else {
    _KBAR b{};
    if (!s.bars.empty()) b = s.bars.back();  // keeps the option figures and open interest
    b.date = t.date;
    b.time = key;
    b.open = b.high = b.low = b.close = t.price;
    b.volume = t.quantity;
    // The counters copied from the previous bar must start again. The first trade has nothing to
    // compare with inside its bar, so its quantity counts as unchanged.
    b.upTicks = b.downTicks = b.upVolume = b.downVolume = 0;
    b.unchVolume = static_cast<std::int32_t>(t.quantity);
    // Zero is taken as not supplied, so the open interest of the bar before stays.
    if (t.openInterest) b.oi = t.openInterest;
    b.theoVal = b.timeValue = b.close;
    s.bars.push_back(b);
    // The publish sends the bar just begun as item 0 and the ones before it in the payload, so
    // there is no row left to write here.
    if (static_cast<std::int64_t>(s.bars.size()) - 1 - s.base >= kRepublishAfter) {
      PublishLocked(s);
      return;
    }
  }
  // Reached for a changed bar and a new one alike. A changed bar rewrites its own position and
  // leaves the item count as it was.
  const std::int64_t i = static_cast<std::int64_t>(s.bars.size()) - 1;
  const std::int32_t h = r.BeginUpdate();
  WriteBarItem(r, i - s.base, s.bars.back(), s.t.kind == SeriesKind::OptionBars, s.ItemFields(), h);
  r.SetHashInt32(cs::kKeyItemCount, static_cast<std::int32_t>(i + 1), h);
  r.SetHashInt32(cs::kKeyStatus, 3, h);
  r.EndUpdate(h);
}

// Starts serving a topic into the given record. It refuses a topic it cannot parse, a null record
// and a topic already served; the last rule keeps one entry per topic in both maps.
bool SeriesEngine::Serve(std::u16string_view topic, std::shared_ptr<store::Record> record, const RecordDef& quote,
                         const SeriesDef& form) {
  const SeriesTopic t = ParseSeriesTopic(topic);
  if (t.kind == SeriesKind::None || !record) return false;
  qx::MutexLock lock(mu_);
  if (Find(topic)) return false;
  auto s = std::make_unique<Series>();
  s->topic = std::u16string(topic);
  s->t = t;
  s->rec = std::move(record);
  s->settings = ResolveSeries(defs_, topic);
  // What the caller passes overrides the definitions. All of it has to be settled before
  // MakeHistory, which reads the length, and PublishLocked, which reads the rest.
  if (form.length) s->settings.length = *form.length;
  if (form.form) s->settings.form = *form.form;
  if (form.version) s->settings.version = *form.version;
  if (form.tradeTimeFormat) s->settings.tradeTimeFormat = *form.tradeTimeFormat;
  if (form.fieldCount) s->settings.fieldCount = *form.fieldCount;
  std::int32_t today = 0;
  std::int64_t now = 0;
  LocalNow(&today, &now);
  s->seed = SeedFromQuote(quote, today);
  MakeHistory(*s);
  PublishLocked(*s);
  // Indexes the topic by symbol for OnTrade. This comes first because the next statement gives s
  // away.
  bySymbol_.emplace(s->t.symbol, s->topic);
  series_.emplace(s->topic, std::move(s));
  return true;
}

bool SeriesEngine::Serves(std::u16string_view topic) const {
  qx::MutexLock lock(mu_);
  return Find(topic) != nullptr;
}

bool SeriesEngine::Drop(std::u16string_view topic) {
  // Declared before the lock so that it is destroyed after the lock is released; the series, and
  // with it possibly the last reference to the record, then goes without mu_ held.
  std::unique_ptr<Series> gone;
  qx::MutexLock lock(mu_);
  auto it = series_.find(topic);
  if (it == series_.end()) return false;
  gone = std::move(it->second);
  series_.erase(it);
  auto range = bySymbol_.equal_range(gone->t.symbol);
  for (auto i = range.first; i != range.second; ++i)
    if (i->second == topic) {
      bySymbol_.erase(i);
      // The erased iterator cannot be advanced, and a topic has just one entry, so the loop ends
      // here.
      break;
    }
  DropSections(*gone);
  return true;
}

void SeriesEngine::Clear() {
  qx::MutexLock lock(mu_);
  for (auto& [topic, s] : series_) DropSections(*s);
  series_.clear();
  bySymbol_.clear();
}

// Changes the settings that are given and publishes again. An empty form simply sends the present
// items once more in a new payload.
bool SeriesEngine::Publish(std::u16string_view topic, const SeriesDef& form) {
  qx::MutexLock lock(mu_);
  Series* s = Find(topic);
  if (!s) return false;
  if (form.form) s->settings.form = *form.form;
  if (form.version) s->settings.version = *form.version;
  if (form.tradeTimeFormat) s->settings.tradeTimeFormat = *form.tradeTimeFormat;
  if (form.fieldCount) s->settings.fieldCount = *form.fieldCount;
  // Only a different length makes a new history, and that discards trades added since the last
  // one; a change of form, version or field count re-encodes the same items.
  if (form.length && *form.length != s->settings.length) {
    s->settings.length = *form.length;
    MakeHistory(*s);
  }
  return PublishLocked(*s);
}

namespace {

// The next trade the host makes up for a series: after the last item, a
// little later (ticks) or in the next bar's period (bars; `sameBar`: inside
// the last bar).
SeriesTick NextTrade(SeriesEngine::Series& s, bool sameBar) {
  SeriesTick t;
  const std::uint64_t x = SplitMix(s.rng);
  const std::int64_t tick = s.seed.tick;
  std::int64_t ref = s.seed.last;
  // At most one of the two lists is filled, so the price continues from the last tick or bar, or
  // from the seed's last price when there is none, as after a reset.
  if (!s.ticks.empty()) ref = s.ticks.back().bid;
  if (!s.bars.empty()) ref = s.bars.back().close;
  const std::int64_t move = static_cast<std::int64_t>(x % 3) - 1;
  t.bid = std::max(tick, FloorTo(ref, tick) + move * tick);
  t.ask = t.bid + tick;
  t.price = ((x >> 2) & 1) ? t.ask : t.bid;
  t.quantity = static_cast<std::int32_t>(1 + (x >> 8) % 10);
  t.openInterest = s.seed.type == kQuoteStock ? 0 : s.seed.openInterest;
  if (s.TickKind()) {
    const SeriesTick* last = s.ticks.empty() ? nullptr : &s.ticks.back();
    t.date = last ? last->date : s.seed.date;
    // The step of 1 to 500 ms is added to milliseconds of the day, not to the clock digits, which
    // would not carry: 200 ms after 93059900 is 93100100.
    const std::int64_t ms =
        last ? MsOfDay(last->timeMs) + 1 + static_cast<std::int64_t>((x >> 16) % 500) : MsOfDay(s.seed.openTime * 1000);
    t.timeMs = ClockOf(ms);
    t.volume = (last ? last->volume : 0) + t.quantity;
    return t;
  }
  const _KBAR* last = s.bars.empty() ? nullptr : &s.bars.back();
  if (!last) {
    t.date = s.seed.date;
    // A first minute bar begins on the full minute, so an open of 90030 becomes 90000000, while a
    // daily bar takes the open time as it is.
    t.timeMs = s.t.daily ? s.seed.openTime * 1000 : s.seed.openTime / 100 * 100000;
    return t;
  }
  t.date = last->date;
  if (s.t.daily) {
    if (!sameBar) t.date = NextWeekday(last->date);
    t.timeMs = s.seed.openTime * 1000;
    return t;
  }
  // Bars continue minute by minute without regard to the session's close; only at midnight do they
  // move on to the next weekday.
  std::int64_t minute = MsOfDay(static_cast<std::int64_t>(last->time) * 1000);
  if (!sameBar) {
    minute += 60000;
    if (minute >= kDayMs) {
      minute = 0;
      t.date = NextWeekday(last->date);
    }
  }
  // Half a minute in lies well inside the bar, and ApplyTrade cuts it back to the bar's start:
  // 13:30:30 belongs to the bar 133000.
  t.timeMs = ClockOf(minute + 30000);
  return t;
}

}  // namespace

std::size_t SeriesEngine::Append(std::u16string_view topic, std::size_t n) {
  qx::MutexLock lock(mu_);
  Series* s = Find(topic);
  if (!s || !(s->TickKind() || s->BarKind())) return 0;
  // One at a time, because NextTrade continues from the item that ApplyTrade has just stored.
  // Greeks and statistics are turned away above with 0.
  for (std::size_t i = 0; i < n; ++i) ApplyTrade(*s, NextTrade(*s, false));
  return n;
}

// The made-up trade has the date and minute of the last bar, so ApplyTrade takes its branch for an
// existing bar and no bar is added.
bool SeriesEngine::ReviseLastBar(std::u16string_view topic) {
  qx::MutexLock lock(mu_);
  Series* s = Find(topic);
  if (!s || !s->BarKind() || s->bars.empty()) return false;
  ApplyTrade(*s, NextTrade(*s, true));
  return true;
}

// Empties the series but goes on serving it. With base back at 0, the next trade becomes item 0
// with no payload before it.
bool SeriesEngine::SendReset(std::u16string_view topic) {
  qx::MutexLock lock(mu_);
  Series* s = Find(topic);
  if (!s) return false;
  s->ticks.clear();
  s->bars.clear();
  s->base = 0;
  DropSections(*s);
  store::Record& r = *s->rec;
  const std::int32_t h = r.BeginUpdate();
  // Goes before the keys it withdraws, since readers see values while an update is written and
  // should meet the reset status before the empty data.
  r.SetHashInt32(cs::kKeyStatus, 4, h);
  r.SetHash(cs::kKeyHistoryData, Variant(), h);
  r.SetHashInt64(cs::kKeyHistoryDataLen, 0, h);
  r.SetHashInt32(cs::kKeyItemCount, 0, h);
  r.EndUpdate(h);
  return true;
}

// Changes nothing but the status; items, payload and base stay, and the next trade or publish sets
// the status again.
bool SeriesEngine::SendAcknowledge(std::u16string_view topic) {
  qx::MutexLock lock(mu_);
  Series* s = Find(topic);
  if (!s) return false;
  s->rec->SetHashInt32(cs::kKeyStatus, 5);
  return true;
}

// Answers copies, oldest first, that stay valid after the lock is released even if the sections
// are dropped.
std::vector<std::u16string> SeriesEngine::SectionNames(std::u16string_view topic) const {
  qx::MutexLock lock(mu_);
  const Series* s = Find(topic);
  if (!s) return {};
  return {s->sections.begin(), s->sections.end()};
}

// Takes the section away while the record goes on naming it. The name leaves the list even when
// the removal fails, so false can mean either that there was no section or that it could not be
// removed.
bool SeriesEngine::RemoveNewestSection(std::u16string_view topic) {
  qx::MutexLock lock(mu_);
  Series* s = Find(topic);
  if (!s || s->sections.empty()) return false;
  const bool ok = sections_.remove(s->sections.back());
  s->sections.pop_back();
  return ok;
}

// Passes the name already in use to create with other contents; the record, including its data
// length, is not updated to match.
bool SeriesEngine::ReplaceNewestSection(std::u16string_view topic, const std::vector<std::uint8_t>& bytes) {
  qx::MutexLock lock(mu_);
  Series* s = Find(topic);
  if (!s || s->sections.empty()) return false;
  return sections_.create(s->sections.back(), bytes);
}

// Feeds one real trade to each series of its symbol; trade.topic is looked up as a symbol, not as
// a series topic. The local date is used as the trade's date, and its time is taken to be
// HHMMSSmmm.
void SeriesEngine::OnTrade(const TradeEvent& trade) {
  qx::MutexLock lock(mu_);
  auto range = bySymbol_.equal_range(trade.topic);
  if (range.first == range.second) return;
  std::int32_t today = 0;
  std::int64_t now = 0;
  LocalNow(&today, &now);
  SeriesTick t;
  t.date = today;
  t.timeMs = trade.timeMs;
  t.bid = trade.bid;
  t.ask = trade.ask;
  t.price = trade.price;
  t.quantity = static_cast<std::int32_t>(trade.quantity);
  t.volume = trade.volume;
  t.openInterest = trade.openInterest;
  // ApplyTrade changes series and records but neither map, so the range stays valid throughout the
  // loop.
  for (auto it = range.first; it != range.second; ++it)
    if (Series* s = Find(it->second)) ApplyTrade(*s, t);
}

}  // namespace sim::host
