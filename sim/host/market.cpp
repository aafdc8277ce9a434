/*
 * Makes up plausible quotes and keeps them moving. CompleteQuote fills whatever a record
 * definition lacks with values drawn from the symbol, and SyntheticQuote does so from nothing but
 * a symbol and a tick. MarketGenerator walks live records: Run paces events by the clock, Step
 * picks a random book, and Event writes one trade or quote change as a single record update. Three
 * locks divide the work: lifeMu_ serialises Start and Stop, ctlMu_ guards rate and stop flag, and
 * stepMu_ guards the random state and the event in progress. booksMu_, taken inside stepMu_,
 * covers just the list of books.
 */
#include "sim/host/market.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "include/qxquote/quote_fields.h"
#include "sim/host/seeded_random.h"

namespace sim::host {

// The field numbers of the quote records the generator fills and walks.
using namespace ::qxquote;

namespace {

constexpr std::int64_t kNoValue = store::kNoValue;

bool StartsWith(std::u16string_view s, std::u16string_view prefix) noexcept {
  // substr clamps to the length of s, so a shorter string simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// The "."-separated fields of a symbol; the strike of an option is the rest
// after the call/put field (it may contain a "."), and a spread's fields end
// at its "^".
struct SymbolParts {
  std::u16string_view exchange, product, month, callPut, strike;
};

SymbolParts Split(std::u16string_view symbol) {
  const std::size_t caret = symbol.find(u'^');
  if (caret != std::u16string_view::npos) symbol = symbol.substr(0, caret);
  std::u16string_view f[6];
  std::size_t pos = 0;
  int n = 0;
  // The sixth field takes all that is left: "QX.O.TWF.TXO.202406.C.21000.5" ends in "C.21000.5",
  // split below into "C" and "21000.5". A shorter symbol such as "QX.S.TWSE.2330" leaves the later
  // parts empty. The parts are views into the symbol and must not outlive its text.
  for (; n < 6 && pos <= symbol.size(); ++n) {
    std::size_t dot = symbol.find(u'.', pos);
    if (n == 5 || dot == std::u16string_view::npos) dot = symbol.size();
    f[n] = symbol.substr(pos, dot - pos);
    pos = dot + 1;
  }
  // f[0] "QX", f[1] kind; an option's strike is everything after the call/put field
  SymbolParts p;
  p.exchange = f[2];
  p.product = f[3];
  p.month = f[4];
  if (n == 6) {
    const std::size_t dot = f[5].find(u'.');
    p.callPut = f[5].substr(0, dot);
    if (dot != std::u16string_view::npos) p.strike = f[5].substr(dot + 1);
  }
  return p;
}

// "21000", "1.25" -> scaled; kNoValue when it is no decimal number.
std::int64_t ParseScaled(std::u16string_view t) {
  // Signs, a second point and a text without digits all give kNoValue. Decimals finer than the
  // price scale are read but add nothing.
  if (t.empty()) return kNoValue;
  std::int64_t whole = 0, frac = 0, scale = kPriceScale;
  bool point = false, digit = false;
  for (char16_t c : t) {
    if (c == u'.' && !point) {
      point = true;
    } else if (c >= u'0' && c <= u'9') {
      digit = true;
      if (!point) {
        // Checked before the multiplication, which bounds the whole part however many digits
        // follow.
        if (whole > 900000000) return kNoValue;
        whole = whole * 10 + (c - u'0');
      } else if (scale > 1) {
        scale /= 10;
        frac += (c - u'0') * scale;
      }
    } else {
      return kNoValue;
    }
  }
  return digit ? whole * kPriceScale + frac : kNoValue;
}

std::int32_t ParseInt(std::u16string_view t) {
  std::int32_t x = 0;
  // Nine digits always fit 32 bits; anything longer or not numeric counts as 0, which the callers
  // treat as no month.
  if (t.empty() || t.size() > 9) return 0;
  for (char16_t c : t) {
    if (c < u'0' || c > u'9') return 0;
    x = x * 10 + (c - u'0');
  }
  return x;
}

std::u16string ExchangeName(std::u16string_view code) {
  struct Name {
    const char16_t* code;
    const char16_t* name;
  };
  static constexpr Name kNames[] = {
      {u"TWSE", u"Taiwan Stock Exchange"},  {u"TPEX", u"Taipei Exchange"},
      {u"TWF", u"Taiwan Futures Exchange"}, {u"CME", u"Chicago Mercantile Exchange"},
      {u"CBOT", u"Chicago Board of Trade"}, {u"NYMEX", u"New York Mercantile Exchange"},
      {u"COMEX", u"Commodity Exchange"},    {u"SGX", u"Singapore Exchange"},
      {u"HKEX", u"Hong Kong Exchanges"},    {u"EUREX", u"Eurex Exchange"},
  };
  for (const Name& n : kNames)
    if (code == n.code) return n.name;
  return std::u16string(code);
}

// Session open and close (HHMMSS) by exchange.
void SessionTimes(std::u16string_view exchange, std::int64_t* open, std::int64_t* close) {
  // 84500 stands for 08:45:00. An exchange not listed, or an empty one, gets 09:00 to 16:00.
  if (exchange == u"TWSE" || exchange == u"TPEX") {
    *open = 90000;
    *close = 133000;
  } else if (exchange == u"TWF") {
    *open = 84500;
    *close = 134500;
  } else if (exchange == u"CME" || exchange == u"CBOT" || exchange == u"NYMEX" || exchange == u"COMEX") {
    *open = 83000;
    *close = 150000;
  } else {
    *open = 90000;
    *close = 160000;
  }
}

// Day of the week, 0 Sunday (Sakamoto).
int Weekday(int y, int m, int d) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, so a leap day falls at the end of the counted
  // year.
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

// The third Wednesday of yyyymm as yyyymmdd; 0 for no month.
std::int32_t ThirdWednesday(std::int32_t yyyymm) {
  const int y = yyyymm / 100, m = yyyymm % 100;
  if (y < 1900 || m < 1 || m > 12) return 0;
  const int first = Weekday(y, m, 1);
  // The middle term is the distance from the 1st to the first Wednesday. 1 June 2024 is a Saturday
  // (6), so 202406 gives 1 + 4 + 14 = 19, that is 20240619.
  const int day = 1 + (3 - first + 7) % 7 + 14;
  return y * 10000 + m * 100 + day;
}

void LocalNow(std::int32_t* date, std::int64_t* timeMs) {
  const auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds come from the same reading, so they cannot straddle a second.
  // 09:05:07.250 becomes 90507250.
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  *date = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  *timeMs = (tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec) * 1000LL + ms;
}

std::int64_t FloorTo(std::int64_t p, std::int64_t tick) {
  // Division truncates towards zero, so a negative price off the grid needs one step more: -7 with
  // tick 5 gives -10, not -5. The tick must be positive.
  const std::int64_t q = p / tick;
  return (p % tick != 0 && p < 0 ? q - 1 : q) * tick;
}

bool HasField(const RecordDef& def, std::u16string_view name) {
  for (const auto& [n, v] : def.fields)
    if (n == name) return true;
  return false;
}

}  // namespace

bool IsQuoteTopic(std::u16string_view topic) noexcept { return QuoteTypeOf(topic) != 0; }

LONG QuoteTypeOf(std::u16string_view topic) noexcept {
  // The dots belong to the prefixes: "QX.F." does not match "QX.F2.", so both are listed. Spreads
  // ("QX.SP.") count as futures.
  if (StartsWith(topic, u"QX.S.")) return kQuoteStock;
  if (StartsWith(topic, u"QX.F.") || StartsWith(topic, u"QX.F2.") || StartsWith(topic, u"QX.SP.")) return kQuoteFuture;
  if (StartsWith(topic, u"QX.O.") || StartsWith(topic, u"QX.O2.")) return kQuoteOption;
  return 0;
}

std::int64_t DefaultTick(LONG type, std::int64_t price) noexcept {
  // The size of the price decides, so a negative price uses the same ladder. Upper bounds are
  // exclusive: a stock at 49.95 moves by 0.05, at 50 by 0.1.
  const std::int64_t p = price < 0 ? -price : price;
  const std::int64_t one = kPriceScale;
  switch (type) {
    case kQuoteStock:  // the price ladder of the Taiwanese markets
      if (p < 10 * one) return one / 100;
      if (p < 50 * one) return one / 20;
      if (p < 100 * one) return one / 10;
      if (p < 500 * one) return one / 2;
      if (p < 1000 * one) return one;
      return 5 * one;
    case kQuoteOption:
      if (p < 10 * one) return one / 10;
      if (p < 50 * one) return one / 2;
      return one;
    default:
      if (p < 10 * one) return one / 1000;
      if (p < 100 * one) return one / 100;
      if (p < 1000 * one) return one / 10;
      if (p < 10000 * one) return one / 4;
      return one;
  }
}

void CompleteQuote(std::u16string_view symbol, std::u16string_view name, RecordDef* def) {
  // Given values are never replaced; the rest is derived step by step, so the order matters: later
  // steps read back what earlier ones put. The draws start from a hash of the symbol, which makes
  // them repeatable, and adding or moving a draw changes every drawn value after it.
  if (!def) return;
  auto& n = def->numbers;
  auto has = [&](LONG i) { return n.count(i) != 0; };
  auto put = [&](LONG i, std::int64_t v) { n.emplace(i, v); };  // keeps a given value

  std::uint64_t h = Hash(symbol);
  auto rnd = [&](std::uint64_t range) { return range ? SplitMix(h) % range : 0; };

  const LONG type = has(kFieldSecurityType) ? static_cast<LONG>(n.at(kFieldSecurityType)) : QuoteTypeOf(symbol);
  put(kFieldSecurityType, type ? type : kQuoteStock);
  const SymbolParts parts = Split(symbol);
  const std::int64_t one = kPriceScale;

  // The last price: given, or between the given best prices, or yesterday's
  // close, or made up from the symbol.
  std::int64_t last;
  if (has(kFieldLast)) {
    last = n.at(kFieldLast);
  } else if (has(kFieldBid) && has(kFieldAsk)) {
    last = n.at(kFieldBid);
  } else if (has(kFieldBid) || has(kFieldAsk)) {
    last = has(kFieldBid) ? n.at(kFieldBid) : n.at(kFieldAsk);
  } else if (has(kFieldYClosedPrice)) {
    last = n.at(kFieldYClosedPrice);
  } else {
    // The ranges are 10.00 to 999.99 for a stock, 1.0 to 499.9 for an option and 100 to 29999 for
    // the rest.
    switch (type) {
      case kQuoteStock:
        last = static_cast<std::int64_t>(1000 + rnd(99000)) * (one / 100);
        break;
      case kQuoteOption:
        last = static_cast<std::int64_t>(10 + rnd(4990)) * (one / 10);
        break;
      default:
        last = static_cast<std::int64_t>(100 + rnd(29900)) * one;
        break;
    }
  }
  const std::int64_t tick =
      has(kFieldTickSize) && n.at(kFieldTickSize) > 0 ? n.at(kFieldTickSize) : DefaultTick(type, last);
  // Only a derived price is put on the tick grid, at one tick or more; a given one stays as it is.
  // A made-up stock price of 73.47 has tick 0.1 and becomes 73.4.
  if (!has(kFieldLast)) last = std::max(tick, FloorTo(last, tick));
  put(kFieldLast, last);
  put(kFieldTickSize, tick);

  // Looks for yesterday's close in what was given before drawing one within 20 ticks of the last
  // price. A last price of 100 with a given change of 2 means a close of 98.
  const std::int64_t yclose = has(kFieldYClosedPrice)     ? n.at(kFieldYClosedPrice)
                              : has(kFieldReferencePrice) ? n.at(kFieldReferencePrice)
                              : has(kFieldChange)
                                  ? last - n.at(kFieldChange)
                                  : std::max(tick, last + (static_cast<std::int64_t>(rnd(41)) - 20) * tick);
  put(kFieldYClosedPrice, yclose);
  put(kFieldReferencePrice, yclose);
  put(kFieldChange, last - yclose);
  const std::int64_t open = has(kFieldOpeningPrice)
                                ? n.at(kFieldOpeningPrice)
                                : std::max(tick, yclose + (static_cast<std::int64_t>(rnd(11)) - 5) * tick);
  put(kFieldOpeningPrice, open);
  // High and low start from the outer of last and open and move outward by up to five ticks, the
  // low stopping at one tick.
  put(kFieldHighPrice, std::max(last, open) + static_cast<std::int64_t>(rnd(6)) * tick);
  put(kFieldLowPrice, std::max(tick, std::min(last, open) - static_cast<std::int64_t>(rnd(6)) * tick));
  const std::int64_t ref = n.at(kFieldReferencePrice);
  if (type == kQuoteOption) {
    put(kFieldUpperLimitPrice, FloorTo(ref * 3, tick) + tick);
    put(kFieldLowerLimitPrice, tick);
  } else {
    // Ten per cent either way. The lower limit is floored and then raised a tick, so it lies above
    // the mark: reference 100 with tick 0.5 gives 110 and 90.5.
    put(kFieldUpperLimitPrice, FloorTo(ref + ref / 10, tick));
    put(kFieldLowerLimitPrice, FloorTo(ref - ref / 10, tick) + tick);
  }
  put(kFieldTradeQuantity, 1 + static_cast<std::int64_t>(rnd(10)));
  put(kFieldTradeVolume, 500 + static_cast<std::int64_t>(rnd(50000)));
  put(kFieldYTradeVolume, 500 + static_cast<std::int64_t>(rnd(50000)));
  put(kFieldFlagOfBuySell, 1 + static_cast<std::int64_t>(rnd(2)));

  std::int32_t today = 0;
  std::int64_t nowMs = 0;
  // The clock is read only when date or time is missing; when both are given, the zeros put below
  // have no effect.
  if (!has(kFieldTradeDate) || !has(kFieldTradeTime)) LocalNow(&today, &nowMs);
  put(kFieldTradeDate, today);
  put(kFieldTradeTime, nowMs);
  std::int64_t openTime = 0, closeTime = 0;
  SessionTimes(parts.exchange, &openTime, &closeTime);
  put(kFieldOpenTime, openTime);
  put(kFieldCloseTime, closeTime);

  // The book: a spread of one or two ticks around the last price, then nine
  // levels a tick apart on each side (none at or below zero).
  std::int64_t bid, ask;
  if (has(kFieldBid)) {
    bid = n.at(kFieldBid);
    // The ask is at least a tick above the given bid, and no lower than the last price.
    ask = has(kFieldAsk) ? n.at(kFieldAsk) : std::max(bid + tick, last);
  } else if (has(kFieldAsk)) {
    ask = n.at(kFieldAsk);
    bid = ask - tick;
  } else {
    // With last 100 and tick 1 the bid is 99 or 100 and the ask one or two above it, so the last
    // price lies within the book.
    bid = last - static_cast<std::int64_t>(rnd(2)) * tick;
    if (bid < tick) bid = tick;
    ask = bid + (1 + static_cast<std::int64_t>(rnd(2))) * tick;
    if (ask < last) ask = last;
  }
  put(kFieldBid, bid);
  put(kFieldAsk, ask);
  put(kFieldBidVolume, 1 + static_cast<std::int64_t>(rnd(200)));
  put(kFieldAskVolume, 1 + static_cast<std::int64_t>(rnd(200)));
  // The best level is held twice, in the best fields and as depth level 1, and both must agree.
  put(BidVolumeField(1), n.at(kFieldBidVolume));
  put(AskVolumeField(1), n.at(kFieldAskVolume));
  for (LONG i = 0; i < kDepthLevels; ++i) {
    // Bid levels that would reach zero are left out together with their volume: a bid of three
    // ticks fills levels 1 to 3 only.
    if (bid - i * tick > 0) put(BidField(1 + i), bid - i * tick);
    put(AskField(1 + i), ask + i * tick);
    if (i > 0) {
      if (bid - i * tick > 0) put(BidVolumeField(1 + i), 1 + static_cast<std::int64_t>(rnd(300)));
      put(AskVolumeField(1 + i), 1 + static_cast<std::int64_t>(rnd(300)));
    }
  }
  const std::int64_t volume = n.at(kFieldTradeVolume);
  put(kFieldTotalBidCount, volume / 4 + 1);
  put(kFieldTotalBidVolume, volume / 2);
  put(kFieldTotalAskCount, volume / 4 + 1);
  // The remainder rather than another half, so both sides add up to the volume: 7 splits into 3
  // and 4.
  put(kFieldTotalAskVolume, volume - volume / 2);

  if (type == kQuoteFuture || type == kQuoteOption) {
    const std::int64_t oi = 1000 + static_cast<std::int64_t>(rnd(100000));
    put(kFieldOpenInterest, oi);
    put(kFieldYOpenInterest, std::max<std::int64_t>(0, oi - 500 + static_cast<std::int64_t>(rnd(1000))));
    put(kFieldSettlementPrice, yclose);
  }
  if (type == kQuoteOption) {
    // Anything but "P" counts as a call. The side decides the sign of delta and rho, while theta
    // is negative for both.
    const bool call = parts.callPut != u"P";
    const std::int64_t strike = ParseScaled(parts.strike);
    if (strike != kNoValue) put(kFieldStrikePrice, strike);
    put(kFieldImpliedVolatility, (one / 100) * static_cast<std::int64_t>(15 + rnd(20)));  // 0.15 .. 0.35
    const std::int64_t delta = (one / 100) * static_cast<std::int64_t>(20 + rnd(60));     // 0.20 .. 0.80
    put(kFieldDelta, call ? delta : -delta);
    put(kFieldGamma, (one / 10000) * static_cast<std::int64_t>(1 + rnd(30)));
    put(kFieldVega, (one / 10) * static_cast<std::int64_t>(10 + rnd(200)));
    put(kFieldTheta, -(one / 10) * static_cast<std::int64_t>(10 + rnd(150)));
    const std::int64_t rho = (one / 100) * static_cast<std::int64_t>(1 + rnd(50));
    put(kFieldRho, call ? rho : -rho);
    put(kFieldTheory, last);
    put(kFieldTimeValue, last);  // the whole premium: the host quotes no underlying price
  }

  // Strings and keyed values.
  auto putText = [&](LONG i, std::u16string_view v) {
    if (!v.empty()) def->strings.emplace(i, std::u16string(v));
  };
  putText(kStringFieldExchange, parts.exchange);
  putText(kStringFieldExchangeName, ExchangeName(parts.exchange));
  putText(kStringFieldSecurity, parts.product);
  putText(kStringFieldSecurityName, name.empty() ? parts.product : name);
  // A month that is no number, such as "HOT", parses to 0; month text and expiry date are then
  // left out.
  const std::int32_t month = type == kQuoteStock ? 0 : ParseInt(parts.month);
  if (month > 0) putText(kStringFieldMonth, parts.month);
  auto putField = [&](std::u16string_view key, const Variant& v) {
    if (!HasField(*def, key)) def->fields.emplace_back(std::u16string(key), v);
  };
  putField(u"MCODE", Variant(std::int32_t{1}));
  putField(u"TradeTimeFormat", Variant(std::int32_t{1}));
  if (month > 0) {
    if (const std::int32_t expiry = ThirdWednesday(month)) putField(u"ExpiryDate", Variant(expiry));
  }
  if (type == kQuoteOption && !parts.product.empty() && !parts.month.empty()) {
    std::u16string product(parts.product);
    // The index option and its future have different product codes: "QX.O.TWF.TXO.202406.C.21000"
    // gets the underlying "QX.F.TWF.TXF.202406".
    if (parts.exchange == u"TWF" && product == u"TXO") product = u"TXF";
    putField(u"UNDERLYING", Variant(std::u16string_view(u"QX.F." + std::u16string(parts.exchange) + u"." + product +
                                                        u"." + std::u16string(parts.month))));
  }
}

RecordDef SyntheticQuote(std::u16string_view symbol, std::int64_t tick) {
  RecordDef def;
  // A positive tick counts as given and so overrides the price ladder.
  if (tick > 0) def.numbers[kFieldTickSize] = tick;
  CompleteQuote(symbol, {}, &def);
  return def;
}

// ---- MarketGenerator ----------------------------------------------------------

struct MarketGenerator::Book {
  std::u16string topic;
  std::shared_ptr<store::Record> rec;
  // Set by Init at the book's first successful event, so a record may be added before it holds
  // prices. From then on the walk goes by the values here and does not reread prices from the
  // record.
  bool ready = false;
  // anchor is the bid at which the walk began; the moves are pulled back towards it.
  std::int64_t tick = 0, last = 0, bid = 0, ask = 0, anchor = 0;
  std::int64_t yclose = kNoValue, high = 0, low = 0, volume = 0;
  std::int64_t upper = INT64_MAX, lower = 0;
  std::int64_t totals[4] = {0, 0, 0, 0};  // kFieldTotalBidCount .. kFieldTotalAskVolume
  std::int64_t bidSize[kDepthLevels] = {}, askSize[kDepthLevels] = {};
};

MarketGenerator::MarketGenerator() { Configure(20, 1); }

MarketGenerator::~MarketGenerator() { Stop(); }

void MarketGenerator::Configure(double updatesPerSecond, std::uint64_t seed) {
  {
    // The random state is shared with Step, hence its lock; it is released before SetRate takes
    // ctlMu_, so the two are not nested.
    qx::MutexLock lock(stepMu_);
    rng_ = seed;
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The offset is read once here, so a change to or from daylight saving time shows only after
    // the next Configure.
    utcOffsetMs_ = static_cast<std::int64_t>(tm.tm_gmtoff) * 1000;
  }
  SetRate(updatesPerSecond);
}

std::uint64_t MarketGenerator::Next() { return SplitMix(rng_); }

std::int64_t MarketGenerator::NowTime() const {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      utcOffsetMs_;
  std::int64_t day = ms % 86400000;
  // A remainder can be negative, and the digits below need a time of day from 0 up. 32707250 ms
  // after midnight is 09:05:07.250 and gives 90507250.
  if (day < 0) day += 86400000;
  const std::int64_t s = day / 1000;
  return (s / 3600 * 10000 + s / 60 % 60 * 100 + s % 60) * 1000 + day % 1000;
}

bool MarketGenerator::Running() const noexcept { return running_.load(std::memory_order_acquire); }

void MarketGenerator::SetRate(double updatesPerSecond) {
  // Such a rate is ignored and the old one stays; 0 is valid and pauses the events.
  if (!std::isfinite(updatesPerSecond) || updatesPerSecond < 0) return;
  {
    qx::MutexLock lock(ctlMu_);
    rate_ = updatesPerSecond;
    // The new generation number wakes Run out of either wait and makes it restart its count.
    ++rateGen_;
  }
  ctlCv_.notify_all();
}

double MarketGenerator::Rate() const {
  qx::MutexLock lock(ctlMu_);
  return rate_;
}

void MarketGenerator::Start() {
  qx::MutexLock life(lifeMu_);
  // A second Start while the thread exists does nothing. lifeMu_ keeps this check and the creation
  // of the thread together.
  if (thread_.joinable()) return;
  {
    qx::MutexLock lock(ctlMu_);
    stop_ = false;
  }
  running_.store(true, std::memory_order_release);
  thread_ = std::thread([this] { Run(); });
}

void MarketGenerator::Stop() {
  qx::MutexLock life(lifeMu_);
  if (!thread_.joinable()) return;
  {
    qx::MutexLock lock(ctlMu_);
    stop_ = true;
  }
  ctlCv_.notify_all();
  // ctlMu_ must be free here because Run needs it to see the flag. The join waits for the batch in
  // progress, so a trade observer running on the generator's thread must not call Stop.
  thread_.join();
  running_.store(false, std::memory_order_release);
}

void MarketGenerator::Run() {
  using Clock = std::chrono::steady_clock;
  qx::UniqueLock lock(ctlMu_);
  // Pacing compares the events owed since t0 with those done, so waits that run a little long even
  // out instead of adding up. At rate 20, 0.1 seconds after t0 two events are owed.
  Clock::time_point t0 = Clock::now();
  double done = 0;
  std::uint64_t gen = rateGen_;
  while (!stop_) {
    if (gen != rateGen_) {  // a new rate counts from now
      gen = rateGen_;
      t0 = Clock::now();
      done = 0;
    }
    const double rate = rate_;
    if (rate <= 0) {
      // A paused generator sleeps until the rate changes or it is stopped; the time spent here is
      // not made up, since the new generation resets t0.
      ctlCv_.wait(lock, [&]() QX_REQUIRES(ctlMu_) { return stop_ || gen != rateGen_; });
      continue;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    double due = rate * elapsed - done;
    if (due < 1) {
      // Sleeps until one whole event is due, 50 ms at most: at rate 20 with 0.4 owed, 0.6 / 20
      // gives 30 ms.
      const double wait = std::min(0.05, (1 - due) / rate);
      ctlCv_.wait_for(lock, std::chrono::duration<double>(wait),
                      [&]() QX_REQUIRES(ctlMu_) { return stop_ || gen != rateGen_; });
      continue;
    }
    // After a stall (a loaded machine) the backlog beyond a quarter second is dropped, not burst out.
    if (due > rate / 4 + 1) {
      // Raising done forgives the lost events. At rate 100, after a full second without any, done
      // becomes 75 and 25 remain to be made.
      done = rate * elapsed - rate / 4;
      due = rate / 4;
    }
    // Batches of about 5 ms of events, so the lock is rarely taken at high rates.
    const std::size_t n = static_cast<std::size_t>(std::min(due, std::max(1.0, rate / 200)));
    // Released for the batch, so SetRate, Rate and the stop request need not wait for the events.
    lock.unlock();
    Step(n);
    lock.lock();
    // Counts the events asked for, not those produced; otherwise a generator without books would
    // build up a backlog.
    done += static_cast<double>(n);
  }
}

std::size_t MarketGenerator::Step(std::size_t n) {
  std::size_t produced = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Taken per event, so that a caller's step and the thread's batches interleave.
    qx::MutexLock step(stepMu_);
    bool ok = false;
    // A picked book may have no price yet, so other picks get a chance. After eight failures the
    // whole step ends early and answers how many events were made.
    for (int attempt = 0; attempt < 8 && !ok; ++attempt) {
      std::shared_ptr<Book> b;
      {
        qx::MutexLock lock(booksMu_);
        if (books_.empty()) return produced;
        // The shared pointer keeps the book alive once booksMu_ is released; a book removed at
        // this moment may still receive this one event.
        b = books_[Next() % books_.size()];
      }
      ok = Event(*b);
    }
    if (!ok) break;  // nothing walkable was found
    ++produced;
  }
  return produced;
}

bool MarketGenerator::Init(Book& b) {
  store::Record& r = *b.rec;
  auto num = [&](std::int32_t i) { return r.Number(i).value_or(kNoValue); };
  std::int64_t last = num(kFieldLast), bid = num(kFieldBid), ask = num(kFieldAsk);
  // A last price or both best prices are needed. Otherwise the book stays not ready, and its next
  // event tries again.
  if (last == kNoValue && (bid == kNoValue || ask == kNoValue)) return false;
  if (last == kNoValue) last = bid;
  LONG type = static_cast<LONG>(num(kFieldSecurityType));
  if (type != kQuoteStock && type != kQuoteFuture && type != kQuoteOption) type = QuoteTypeOf(b.topic);
  std::int64_t tick = num(kFieldTickSize);
  if (tick == kNoValue || tick <= 0) tick = DefaultTick(type, last);
  b.tick = tick;
  b.last = last;
  if (bid == kNoValue) bid = last - tick;
  // Puts the book on the tick grid with a spread of one or two ticks, the only spreads the walk
  // uses. With tick 1 and bid 100, an ask of 102 stays and one of 105 becomes 101.
  bid = std::max(tick, FloorTo(bid, tick));
  if (ask == kNoValue || ask <= bid || ask - bid > 2 * tick) ask = bid + tick;
  ask = FloorTo(ask, tick);
  if (ask <= bid) ask = bid + tick;
  b.bid = bid;
  b.ask = ask;
  b.anchor = bid;
  b.yclose = num(kFieldYClosedPrice);
  b.high = std::max(last, num(kFieldHighPrice));
  const std::int64_t low = num(kFieldLowPrice);
  b.low = low == kNoValue ? last : std::min(last, low);
  b.volume = std::max<std::int64_t>(0, num(kFieldTradeVolume));
  const std::int64_t up = num(kFieldUpperLimitPrice), down = num(kFieldLowerLimitPrice);
  b.upper = up == kNoValue ? INT64_MAX / 2 : up;
  // Never below one tick, so a downward move cannot take the bid to zero.
  b.lower = down == kNoValue ? tick : std::max(tick, down);
  // Relies on the four total fields having consecutive numbers in the order bid count, bid volume,
  // ask count, ask volume.
  for (int i = 0; i < 4; ++i) b.totals[i] = std::max<std::int64_t>(0, num(kFieldTotalBidCount + i));
  for (int i = 0; i < kDepthLevels; ++i) {
    const std::int64_t bs = num(BidVolumeField(1 + i)), as = num(AskVolumeField(1 + i));
    b.bidSize[i] = bs > 0 ? bs : 1 + static_cast<std::int64_t>(Next() % 300);
    b.askSize[i] = as > 0 ? as : 1 + static_cast<std::int64_t>(Next() % 300);
  }
  b.ready = true;
  return true;
}

bool MarketGenerator::Event(Book& b) {
  if (!b.ready && !Init(b)) return false;
  // All fields of one event are written under this handle, between BeginUpdate and EndUpdate.
  const std::int32_t handle = b.rec->BeginUpdate();
  // About 40 of 100 events are trades, the others quote changes.
  const bool trade = Next() % 100 < 40;
  TradeEvent t;
  if (trade)
    Trade(b, handle, &t);
  else
    Quote(b, handle);
  b.rec->EndUpdate(handle);
  // Called after the update has ended, so the record already holds the trade. stepMu_ is still
  // held by Step: the observer must not call Step, Configure or SetTradeObserver, and a slow one
  // delays the walk.
  if (trade && observer_) {
    t.topic = b.topic;
    observer_(t);
  }
  return true;
}

void MarketGenerator::SetTradeObserver(std::function<void(const TradeEvent&)> observer) {
  // Waits for the event in progress, so the old observer is no longer called once this returns.
  qx::MutexLock lock(stepMu_);
  observer_ = std::move(observer);
}

void MarketGenerator::WriteSide(Book& b, bool bidSide, std::int32_t handle) {
  store::Record& r = *b.rec;
  const std::int64_t best = bidSide ? b.bid : b.ask;
  const std::int64_t* sizes = bidSide ? b.bidSize : b.askSize;
  // The writes below take the depth fields to follow directly after their best field, level 1 at
  // price0 + 1.
  const std::int32_t price0 = bidSide ? kFieldBid : kFieldAsk, size0 = bidSide ? kFieldBidVolume : kFieldAskVolume;
  r.SetNumber(price0, best, handle);
  r.SetNumber(size0, sizes[0], handle);
  for (std::int32_t i = 0; i < kDepthLevels; ++i) {
    const std::int64_t p = bidSide ? best - i * b.tick : best + i * b.tick;
    const bool present = p > 0;
    // A level without a positive price is cleared rather than skipped, or the value of an earlier,
    // higher book would remain.
    r.SetNumber(price0 + 1 + i, present ? p : kNoValue, handle);
    r.SetNumber(size0 + 1 + i, present ? sizes[i] : kNoValue, handle);
  }
}

// Moves both sides by `ticks`, staying inside the limits and above zero, and
// draws a spread of one or two ticks; false when the book cannot move so.
static bool ShiftBook(std::int64_t& bid, std::int64_t& ask, std::int64_t tick, std::int64_t lower, std::int64_t upper,
                      int ticks, bool wide) {
  const std::int64_t nb = bid + ticks * tick;
  const std::int64_t na = nb + (wide ? 2 : 1) * tick;
  // Refuses before anything is assigned, so the callers keep a valid book. Bid 100 moved up one
  // tick of 1 with a wide spread gives 101 and 103.
  if (nb < lower || na > upper) return false;
  bid = nb;
  ask = na;
  return true;
}

void MarketGenerator::Trade(Book& b, std::int32_t handle, TradeEvent* out) {
  store::Record& r = *b.rec;
  const std::uint64_t x = Next();
  // A step of the walk: down, none or up, pulled back towards where it began.
  const std::int64_t drift = (b.bid - b.anchor) / b.tick;
  // Down, none and up have 30, 40 and 30 per cent. More than 30 ticks above the anchor each up
  // turns into a down, making it 60 per cent down; below it the reverse holds.
  int move = static_cast<int>(x % 10) < 3 ? -1 : static_cast<int>(x % 10) < 7 ? 0 : 1;
  if (drift > 30 && move > 0) move = -1;
  if (drift < -30 && move < 0) move = 1;
  bool shifted = false;
  if (move != 0 && ShiftBook(b.bid, b.ask, b.tick, b.lower, b.upper, move, ((x >> 4) & 3) == 0)) {
    shifted = true;
    // After a move each level stands for another price, so its old size means nothing and is drawn
    // anew.
    for (int i = 0; i < kDepthLevels; ++i) {
      b.bidSize[i] = 1 + static_cast<std::int64_t>((Next() >> 7) % 300);
      b.askSize[i] = 1 + static_cast<std::int64_t>((Next() >> 7) % 300);
    }
  }
  const bool buy = ((x >> 8) & 1) != 0;
  const std::int64_t qty = 1 + static_cast<std::int64_t>((x >> 12) % 10);
  // A buy trades at the ask and a sale at the bid, both taken after the move above.
  b.last = buy ? b.ask : b.bid;
  b.volume += qty;
  const std::int64_t now = NowTime();
  r.SetNumber(kFieldTradeTime, now, handle);
  r.SetNumber(kFieldLast, b.last, handle);
  r.SetNumber(kFieldTradeQuantity, qty, handle);
  if (b.yclose != kNoValue) r.SetNumber(kFieldChange, b.last - b.yclose, handle);
  r.SetNumber(kFieldTradeVolume, b.volume, handle);
  r.SetNumber(kFieldFlagOfBuySell, buy ? 1 : 2, handle);
  if (b.last > b.high) {
    b.high = b.last;
    r.SetNumber(kFieldHighPrice, b.high, handle);
  }
  if (b.last < b.low) {
    b.low = b.last;
    r.SetNumber(kFieldLowPrice, b.low, handle);
  }
  // Buys add to the first pair of totals and sales to the second; adding t to the bid field
  // numbers reaches the matching ask fields.
  const int t = buy ? 0 : 2;
  b.totals[t] += 1;
  b.totals[t + 1] += qty;
  r.SetNumber(kFieldTotalBidCount + t, b.totals[t], handle);
  r.SetNumber(kFieldTotalBidVolume + t, b.totals[t + 1], handle);
  out->timeMs = now;
  out->bid = b.bid;
  out->ask = b.ask;
  out->price = b.last;
  out->quantity = qty;
  out->volume = b.volume;
  const std::int64_t oi = r.Number(kFieldOpenInterest).value_or(0);
  // The record may lack the number or hold kNoValue; the observer gets 0 in both cases.
  out->openInterest = oi == kNoValue ? 0 : oi;
  if (shifted) {
    WriteSide(b, true, handle);
    WriteSide(b, false, handle);
  } else {
    // The trade takes size from the best level it hit.
    std::int64_t& s = buy ? b.askSize[0] : b.bidSize[0];
    // A size of 20 hit by 8 leaves 12. One of 5 would be used up, so it is refilled with 1 to 300:
    // the best level never stands empty.
    s = s > qty ? s - qty : 1 + static_cast<std::int64_t>((x >> 20) % 300);
    r.SetNumber(buy ? kFieldAskVolume : kFieldBidVolume, s, handle);
    r.SetNumber(buy ? AskVolumeField(1) : BidVolumeField(1), s, handle);
  }
}

void MarketGenerator::Quote(Book& b, std::int32_t handle) {
  store::Record& r = *b.rec;
  const std::uint64_t x = Next();
  // One case in four moves the book, one changes the spread and two change sizes. A change stopped
  // by the limits falls through to the next kind, so an event writes something in any case.
  switch (x % 4) {
    case 0: {  // both sides move a tick
      const int move = ((x >> 2) & 1) ? 1 : -1;
      const std::int64_t drift = (b.bid - b.anchor) / b.tick;
      const int towards = drift > 30 ? -1 : drift < -30 ? 1 : move;
      if (ShiftBook(b.bid, b.ask, b.tick, b.lower, b.upper, towards, ((x >> 3) & 3) == 0)) {
        WriteSide(b, true, handle);
        WriteSide(b, false, handle);
        return;
      }
      [[fallthrough]];
    }
    case 1: {  // the spread widens to two ticks or narrows to one
      // Toggles between the two spreads by moving the ask alone; the bid stays.
      const bool wide = b.ask - b.bid == b.tick;
      const std::int64_t na = b.bid + (wide ? 2 : 1) * b.tick;
      if (na <= b.upper) {
        b.ask = na;
        WriteSide(b, false, handle);
        return;
      }
      [[fallthrough]];
    }
    default: {  // sizes change at one to three levels of one side
      const bool bidSide = ((x >> 2) & 1) != 0;
      std::int64_t* sizes = bidSide ? b.bidSize : b.askSize;
      const std::int32_t size0 = bidSide ? kFieldBidVolume : kFieldAskVolume;
      const int count = 1 + static_cast<int>((x >> 3) % 3);
      bool any = false;
      for (int k = 0; k < count; ++k) {
        // Each round uses other bits of the same draw. Two rounds may hit the same level, and the
        // later size then counts.
        const int level = static_cast<int>((x >> (6 + 4 * k)) % kDepthLevels);
        const std::int64_t price = bidSide ? b.bid - level * b.tick : b.ask + level * b.tick;
        if (price <= 0) continue;
        sizes[level] = 1 + static_cast<std::int64_t>((x >> (20 + 8 * k)) % 300);
        if (level == 0) r.SetNumber(size0, sizes[0], handle);
        r.SetNumber(size0 + 1 + level, sizes[level], handle);
        any = true;
      }
      if (!any) {  // only levels at or below zero were drawn: refresh the best
        sizes[0] = 1 + static_cast<std::int64_t>((x >> 44) % 300);
        r.SetNumber(size0, sizes[0], handle);
        r.SetNumber(size0 + 1, sizes[0], handle);
      }
    }
  }
}

void MarketGenerator::Add(std::u16string_view topic, std::shared_ptr<store::Record> record) {
  if (!record) return;
  qx::MutexLock lock(booksMu_);
  auto it = index_.find(std::u16string(topic));
  if (it != index_.end()) {
    // A different record under a known topic gets a new book in the same slot, so index_ stays
    // right and the walk begins again from that record.
    if (books_[it->second]->rec == record) return;  // already walked: keep its state
  }
  auto b = std::make_shared<Book>();
  b->topic = std::u16string(topic);
  b->rec = std::move(record);
  if (it != index_.end()) {
    books_[it->second] = std::move(b);
  } else {
    index_.emplace(b->topic, books_.size());
    books_.push_back(std::move(b));
  }
}

bool MarketGenerator::Contains(std::u16string_view topic) const {
  qx::MutexLock lock(booksMu_);
  return index_.count(std::u16string(topic)) != 0;
}

void MarketGenerator::Remove(std::u16string_view topic) {
  std::shared_ptr<Book> gone;  // released outside the lock
  qx::MutexLock lock(booksMu_);
  auto it = index_.find(std::u16string(topic));
  if (it == index_.end()) return;
  const std::size_t pos = it->second;
  gone = std::move(books_[pos]);
  index_.erase(it);
  // Filling the gap with the last book keeps books_ dense for Step's random pick. Removing slot 1
  // of 4 moves slot 3 there and corrects its index entry; the last book itself needs no move.
  if (pos + 1 != books_.size()) {
    books_[pos] = std::move(books_.back());
    index_[books_[pos]->topic] = pos;
  }
  books_.pop_back();
}

void MarketGenerator::Clear() {
  // Declared before the lock, so the books are released after it. Rate, random state and thread
  // are untouched: a running generator makes no events until a book is added.
  std::vector<std::shared_ptr<Book>> gone;
  qx::MutexLock lock(booksMu_);
  gone.swap(books_);
  index_.clear();
}

std::size_t MarketGenerator::Size() const {
  qx::MutexLock lock(booksMu_);
  return books_.size();
}

}  // namespace sim::host
