#include "sim/db/symbol_db_generator.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "sim/db/symbol_db_catalogue.h"

namespace sim::db {

namespace cat = catalogue;

namespace {

// splitmix64: the same sequence on every platform (the standard library's
// distributions differ between implementations).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::int64_t Below(std::int64_t n) {
    return n > 0 ? static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(n)) : 0;
  }
  std::int64_t Range(std::int64_t lo, std::int64_t hi) { return lo + Below(hi - lo + 1); }
  double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  bool Chance(double p) { return Unit() < p; }

 private:
  std::uint64_t state_;
};

// ---- Calendar ----

std::int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int doe = static_cast<int>(z - era * 146097);
  const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yoe + era * 400) + (*m <= 2);
}

std::int64_t DaysOfYmd(std::int32_t ymd) { return DaysFromCivil(ymd / 10000, ymd / 100 % 100, ymd % 100); }
std::int32_t YmdOfDays(std::int64_t days) {
  int y, m, d;
  CivilFromDays(days, &y, &m, &d);
  return y * 10000 + m * 100 + d;
}
int WeekdayOf(std::int64_t days) { return static_cast<int>(((days % 7) + 11) % 7); }  // 0 Sunday
bool IsBusinessDay(std::int64_t days) { return WeekdayOf(days) != 0 && WeekdayOf(days) != 6; }
int DaysInMonth(int y, int m) {
  return static_cast<int>(DaysFromCivil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) - DaysFromCivil(y, m, 1));
}
std::int64_t NthWeekday(int y, int m, int weekday, int n) {
  std::int64_t d = DaysFromCivil(y, m, 1);
  while (WeekdayOf(d) != weekday) ++d;
  return d + 7 * (n - 1);
}
std::int64_t LastWeekday(int y, int m, int weekday) {
  std::int64_t d = DaysFromCivil(y, m, DaysInMonth(y, m));
  while (WeekdayOf(d) != weekday) --d;
  return d;
}

// yyyymm <-> a month count.
int MonthIndex(int yyyymm) { return (yyyymm / 100) * 12 + yyyymm % 100 - 1; }
int MonthOfIndex(int index) { return (index / 12) * 100 + index % 12 + 1; }

std::int32_t ExpiryOf(cat::ExpiryRule rule, int yyyymm) {
  const int y = yyyymm / 100, m = yyyymm % 100;
  std::int64_t d = 0;
  switch (rule) {
    case cat::ExpiryRule::ThirdFriday:
      d = NthWeekday(y, m, 5, 3);
      break;
    case cat::ExpiryRule::SecondFriday:
      d = NthWeekday(y, m, 5, 2);
      break;
    case cat::ExpiryRule::ThirdWednesday:
      d = NthWeekday(y, m, 3, 3);
      break;
    case cat::ExpiryRule::Fifteenth:
      d = DaysFromCivil(y, m, 15);
      while (!IsBusinessDay(d)) ++d;
      break;
    case cat::ExpiryRule::PenultimateBusiness:
      d = DaysFromCivil(y, m, DaysInMonth(y, m));
      while (!IsBusinessDay(d)) --d;
      --d;
      while (!IsBusinessDay(d)) --d;
      break;
    case cat::ExpiryRule::PreviousMonth20: {
      const int pm = MonthOfIndex(MonthIndex(yyyymm) - 1);
      d = DaysFromCivil(pm / 100, pm % 100, 20);
      while (!IsBusinessDay(d)) --d;
      break;
    }
  }
  return YmdOfDays(d);
}

// ---- Text ----

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string WithoutBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

std::string Capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string Digits(std::int64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
  return buf;
}

// A compact JSON object of string members.
class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view value) {
    if (value.empty()) return *this;
    text_ += text_.empty() ? "{" : ",";
    Quote(key);
    text_ += ':';
    Quote(value);
    return *this;
  }
  std::string Text() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  void Quote(std::string_view s) {
    text_ += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') {
        text_ += '\\';
        text_ += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        text_ += "\\u00" + std::string(1, "0123456789abcdef"[(c >> 4) & 0xF]) + "0123456789abcdef"[c & 0xF];
      } else {
        text_ += c;
      }
    }
    text_ += '"';
  }
  std::string text_;
};

constexpr const char* kMonthLetters = "FGHJKMNQUVXZ";

std::string NativeMonth(cat::NativeStyle style, int yyyymm) {
  const int y = yyyymm / 100, m = yyyymm % 100;
  switch (style) {
    case cat::NativeStyle::ChinaYyMm:
      return Digits((y % 100) * 100 + m, 4);
    case cat::NativeStyle::ChinaYMm:
      return Digits((y % 10) * 100 + m, 3);
    case cat::NativeStyle::TaiwanLetter:
      return std::string(1, kMonthLetters[m - 1]) + Digits(y % 10, 1);
    case cat::NativeStyle::LetterYy:
      return std::string(1, kMonthLetters[m - 1]) + Digits(y % 100, 2);
  }
  return {};
}

std::int64_t RoundToTick(double price, std::int64_t tick) {
  const double scaled = price * static_cast<double>(kScale);
  const std::int64_t ticks = std::llround(scaled / static_cast<double>(tick));
  return std::max<std::int64_t>(1, ticks) * tick;
}

std::int64_t ScaledOf(const char* text) {
  std::int64_t v = 0;
  ParseScaled(text, &v);
  return v;
}

// The tick of a security at a price (scaled), by its exchange's ladder.
std::int64_t SecurityTick(cat::StockLadder ladder, SymbolKind kind, double price) {
  auto at = [](const char* t) { return ScaledOf(t); };
  switch (kind) {
    case SymbolKind::Index:
      return at("0.01");
    case SymbolKind::RepoBond:
      return at("0.005");
    case SymbolKind::Bond:
      return ladder == cat::StockLadder::Taiwan     ? at("0.05")
             : ladder == cat::StockLadder::HongKong ? at("0.01")
                                                    : at("0.001");
    default:
      break;
  }
  switch (ladder) {
    case cat::StockLadder::Cent:
      return kind == SymbolKind::Stock ? at("0.01") : at("0.001");
    case cat::StockLadder::Taiwan:
      if (kind != SymbolKind::Stock) return price < 50 ? at("0.01") : at("0.05");
      if (price < 10) return at("0.01");
      if (price < 50) return at("0.05");
      if (price < 100) return at("0.1");
      if (price < 500) return at("0.5");
      if (price < 1000) return at("1");
      return at("5");
    case cat::StockLadder::HongKong:
      if (price < 0.25) return at("0.001");
      if (price < 0.5) return at("0.005");
      if (price < 10) return at("0.01");
      if (price < 20) return at("0.02");
      if (price < 100) return at("0.05");
      if (price < 200) return at("0.1");
      if (price < 500) return at("0.2");
      return at("0.5");
    case cat::StockLadder::Singapore:
      if (price < 0.2) return at("0.001");
      if (price < 1) return at("0.005");
      return at("0.01");
  }
  return at("0.01");
}

const char* MainTypeOf(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Stock:
      return "STOCK";
    case SymbolKind::Index:
      return "INDEX";
    case SymbolKind::Bond:
      return "BOND";
    case SymbolKind::RepoBond:
      return "REPOBOND";
    case SymbolKind::Fund:
      return "FUND";
    case SymbolKind::FundT0:
      return "FUNDT0";
    default:
      return "";
  }
}

bool IsSecurity(SymbolKind kind) { return kind <= SymbolKind::FundT0; }

}  // namespace

const char* KindName(SymbolKind kind) noexcept {
  switch (kind) {
    case SymbolKind::Future:
      return "FUTURE";
    case SymbolKind::Continuous:
      return "CONTINUOUS";
    case SymbolKind::Spread:
      return "SPREAD";
    case SymbolKind::Option:
      return "OPTION";
    default:
      return MainTypeOf(kind);
  }
}

std::string FormatScaled(std::int64_t value) {
  std::string text = "0000000000" + std::to_string(value);
  text.insert(text.size() - 10, 1, '.');
  std::size_t last = text.find_last_not_of('0');
  text.erase(last == std::string::npos ? 0 : last + 1);
  last = text.find_last_not_of('.');
  text.erase(last == std::string::npos ? 0 : last + 1);
  const std::size_t first = text.find_first_not_of('0');
  text.erase(0, first == std::string::npos ? text.size() : first);
  if (text.empty()) return "0";
  if (text.front() == '.') text.insert(0, 1, '0');
  return text;
}

bool ParseScaled(std::string_view text, std::int64_t* out) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (whole.empty() || whole.size() > 8 || frac.size() > 10) return false;
  if (dot != std::string_view::npos && frac.empty()) return false;
  std::int64_t v = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  std::int64_t f = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = i < frac.size() ? frac[i] : '0';
    if (c < '0' || c > '9') return false;
    f = f * 10 + (c - '0');
  }
  *out = v * kScale + f;
  return true;
}

// ---- The model ----

struct SymbolDatabase::Model {
  struct Security {
    std::string code;
    Names names;
    std::string spell;
  };
  // A futures or option product.
  struct Product {
    bool option = false;
    int def = 0;  // index into kFutures or kOptions
    int exchange = 0;
    std::string key;  // QX.F.CME.ES
    std::int64_t tick = 0;
    std::vector<int> months;  // yyyymm, ascending
    std::vector<std::int64_t> prices;
    std::vector<std::int32_t> monthRows;  // row of each month (futures)
  };
  struct Row {
    std::string symbol;
    SymbolKind kind = SymbolKind::Stock;
    bool retired = false;
    char callPut = 0;
    std::uint8_t exchange = 0;
    std::int16_t product = -1;
    std::int32_t security = -1;
    std::int32_t month = 0, month2 = 0;  // continuous: 1 HOT, 2 HOT2
    std::int32_t expiry = 0;
    std::int64_t strike = 0, tick = 0, price = 0;
    std::int32_t underlying = -1;
  };

  GeneratorOptions options;
  std::vector<Row> rows;
  std::vector<Security> securities;
  std::vector<Product> products;
  std::unordered_map<std::string_view, std::uint32_t> bySymbol;
  std::vector<HotMonth> hotMonths;
  std::size_t retired = 0;

  const cat::ExchangeDef& ExchangeOf(const Row& r) const { return cat::kExchanges[r.exchange]; }
  std::int32_t Find(std::string_view symbol) const {
    auto it = bySymbol.find(symbol);
    return it == bySymbol.end() ? -1 : static_cast<std::int32_t>(it->second);
  }
  void Add(Row row) {
    if (row.retired) ++retired;
    rows.push_back(std::move(row));
  }

  Instrument Build(const Row& r) const;
  // The information objects (SymbolInfo JsonString) of a security, a
  // product key and an exchange key ("QX.F.CME"), and the hours a product
  // trades.
  std::string BoardLot(const Row& r) const;
  std::string SecurityInfo(const Row& r) const;
  std::string ProductInfo(const Product& p) const;
  const char* ProductHours(const Product& p) const;
  bool ListsKind(int exchange, char type) const;
  std::string ExchangeInfo(int exchange, char type) const;
  Names ProductNames(const Product& p) const {
    if (p.option) {
      const cat::OptionDef& d = cat::kOptions[p.def];
      return {d.eng, d.cht, d.chs};
    }
    const cat::FutureDef& d = cat::kFutures[p.def];
    return {d.eng, d.cht, d.chs};
  }
  const char* ProductCode(const Product& p) const {
    return p.option ? cat::kOptions[p.def].code : cat::kFutures[p.def].code;
  }
};

namespace {

using Model = SymbolDatabase::Model;

const std::string& NameIn(const Names& n, cat::Lang lang) {
  return lang == cat::kEng ? n.eng : lang == cat::kCht ? n.cht : n.chs;
}

// ---- Securities ----

struct CodeSpace {
  std::int64_t lo, hi;
  int width;
  const char* prefix;
};

// Where the generated codes of a kind lie on an exchange.
std::vector<CodeSpace> CodeSpaces(std::string_view ex, SymbolKind kind) {
  using K = SymbolKind;
  if (ex == "SSE") {
    if (kind == K::Stock) return {{600000, 605999, 6, ""}, {688000, 688999, 6, ""}};
    if (kind == K::Index) return {{1, 999, 6, ""}};
    if (kind == K::Bond) return {{19000, 19999, 6, ""}, {110000, 113999, 6, ""}};
    if (kind == K::Fund) return {{510000, 511799, 6, ""}, {512000, 518999, 6, ""}};
    if (kind == K::FundT0) return {{511800, 511999, 6, ""}};
  } else if (ex == "SZSE") {
    if (kind == K::Stock) return {{1, 3999, 6, ""}, {300000, 301999, 6, ""}};
    if (kind == K::Index) return {{399001, 399999, 6, ""}};
    if (kind == K::Bond) return {{101000, 101999, 6, ""}, {123000, 128999, 6, ""}};
    if (kind == K::Fund) return {{159100, 159999, 6, ""}};
    if (kind == K::FundT0) return {{159001, 159099, 6, ""}};
  } else if (ex == "TWSE" || ex == "TPEX") {
    const bool main = ex == "TWSE";
    if (kind == K::Stock) return {{main ? 1101 : 3000, main ? 9958 : 8999, 4, ""}};
    if (kind == K::Index) return {{main ? 2 : 100, main ? 99 : 199, 4, "IX"}};
    if (kind == K::Bond) return {{main ? 10000 : 60000, main ? 59999 : 99999, 5, main ? "A" : "B"}};
    if (kind == K::Fund) return {{main ? 600 : 6000, main ? 999 : 6999, main ? 3 : 4, "00"}};
  } else if (ex == "HKEX") {
    if (kind == K::Stock) return {{1, 2799, 5, ""}, {3200, 3999, 5, ""}, {6000, 9999, 5, ""}};
    if (kind == K::Index) return {{1, 999, 3, "IX"}};
    if (kind == K::Bond) return {{4000, 5999, 5, ""}};
    if (kind == K::Fund) return {{2800, 3199, 5, ""}};
  } else if (ex == "SGX") {
    if (kind == K::Stock) return {{100, 999, 3, "S"}, {100, 999, 3, "C"}};
    if (kind == K::Index) return {{1, 999, 3, "IX"}};
    if (kind == K::Bond) return {{100, 999, 3, "N"}};
    if (kind == K::Fund) return {{100, 999, 3, "E"}};
  }
  return {{1, 99999, 5, "Z"}};
}

struct PriceRange {
  double lo, hi;
};

PriceRange PricesOf(cat::StockLadder ladder, SymbolKind kind) {
  using K = SymbolKind;
  switch (kind) {
    case K::Index:
      return {300, 15000};
    case K::Bond:
      return {95, 135};
    case K::RepoBond:
      return {1.2, 3.5};
    case K::FundT0:
      return {100, 100};
    default:
      break;
  }
  switch (ladder) {
    case cat::StockLadder::Cent:
      return kind == K::Stock ? PriceRange{2, 200} : PriceRange{0.5, 6};
    case cat::StockLadder::Taiwan:
      return kind == K::Stock ? PriceRange{8, 1200} : PriceRange{12, 150};
    case cat::StockLadder::HongKong:
      return kind == K::Stock ? PriceRange{0.1, 400} : PriceRange{5, 300};
    case cat::StockLadder::Singapore:
      return kind == K::Stock ? PriceRange{0.05, 40} : PriceRange{0.8, 30};
  }
  return {1, 100};
}

class SecurityMaker {
 public:
  SecurityMaker(Model& m, Rng& rng) : m_(m), rng_(rng) {}

  void Exchange(int ex, double scale, bool compact) {
    const cat::ExchangeDef& e = cat::kExchanges[ex];
    if (e.stocks == 0) return;
    used_.clear();
    stocks_.clear();
    for (int i = 0; i < cat::kNamedSecurityCount; ++i) {
      const cat::NamedSecurity& n = cat::kNamedSecurities[i];
      if (e.code != std::string_view(n.exchange)) continue;
      used_.insert(n.code);
      const auto kind = static_cast<SymbolKind>(n.kind);
      Add(ex, kind, n.code, {n.eng, n.cht, n.chs}, n.spell, n.price, false, 0);
    }
    auto count = [&](int full) { return full == 0 ? 0 : std::max<int>(compact ? 3 : 5, std::lround(full * scale)); };
    const int stocks = count(e.stocks);
    for (int i = 0; i < stocks; ++i) Stock(ex, false);
    for (int i = 0; i < std::max(1, stocks / 25); ++i) Stock(ex, true);  // delisted
    for (int i = 0, n = count(e.indices); i < n; ++i) Index(ex);
    const int bonds = count(e.bonds);
    for (int i = 0; i < bonds; ++i) Bond(ex, false);
    for (int i = 0; i < std::max(1, bonds / 20); ++i) Bond(ex, true);  // matured
    Repo(ex);
    for (int i = 0, n = count(e.funds); i < n; ++i) Fund(ex, SymbolKind::Fund);
    for (int i = 0, n = count(e.fundsT0); i < n; ++i) Fund(ex, SymbolKind::FundT0);
  }

 private:
  struct Pair {
    int a, b;
  };

  std::string Code(int ex, SymbolKind kind) {
    const auto spaces = CodeSpaces(cat::kExchanges[ex].code, kind);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const CodeSpace& s = spaces[rng_.Below(static_cast<std::int64_t>(spaces.size()))];
      std::string code = s.prefix + Digits(rng_.Range(s.lo, s.hi), s.width);
      if (used_.insert(code).second) return code;
    }
    // A crowded space (larger sizes than the exchange has codes for): the
    // first free code of the first range, then codes past its end.
    const CodeSpace& s = spaces[0];
    for (std::int64_t v = s.lo;; ++v) {
      std::string code = s.prefix + Digits(v, s.width);
      if (used_.insert(code).second) return code;
    }
  }

  Pair Syllables() {
    const int a = static_cast<int>(rng_.Below(cat::kSyllableCount));
    int b = static_cast<int>(rng_.Below(cat::kSyllableCount - 1));
    if (b >= a) ++b;
    return {a, b};
  }

  double Price(int ex, SymbolKind kind) {
    const PriceRange r = PricesOf(cat::kExchanges[ex].ladder, kind);
    if (r.lo == r.hi) return r.lo;
    return std::exp(std::log(r.lo) + rng_.Unit() * (std::log(r.hi) - std::log(r.lo)));
  }

  std::int32_t Add(int ex, SymbolKind kind, const std::string& code, Names names, std::string spell, double price,
                   bool retired, std::int32_t expiry, std::int32_t underlying = -1) {
    const cat::ExchangeDef& e = cat::kExchanges[ex];
    Model::Row r;
    r.symbol = std::string("QX.S.") + e.code + "." + code;
    r.kind = kind;
    r.retired = retired;
    r.exchange = static_cast<std::uint8_t>(ex);
    r.security = static_cast<std::int32_t>(m_.securities.size());
    r.tick = SecurityTick(e.ladder, kind, price);
    r.price = RoundToTick(price, r.tick);
    r.expiry = expiry;
    r.underlying = underlying;
    m_.securities.push_back({code, std::move(names), std::move(spell)});
    m_.Add(std::move(r));
    return static_cast<std::int32_t>(m_.rows.size() - 1);
  }

  void Stock(int ex, bool delisted) {
    const Pair p = Syllables();
    const cat::Industry& ind = cat::kIndustries[rng_.Below(cat::kIndustryCount)];
    const cat::Syllable &a = cat::kSyllables[p.a], &b = cat::kSyllables[p.b];
    Names n{Capitalised(a.pinyin) + b.pinyin + " " + ind.eng, std::string(a.cht) + b.cht + ind.cht,
            std::string(a.chs) + b.chs + ind.chs};
    std::string spell = std::string(1, a.pinyin[0]) + b.pinyin[0] + ind.spell;
    const std::int32_t row = Add(ex, SymbolKind::Stock, Code(ex, SymbolKind::Stock), std::move(n), std::move(spell),
                                 Price(ex, SymbolKind::Stock), delisted, 0);
    if (!delisted) stocks_.push_back({row, p});
  }

  void Index(int ex) {
    const Pair p = Syllables();
    const cat::Industry& ind = cat::kIndustries[rng_.Below(cat::kIndustryCount)];
    const cat::Syllable &a = cat::kSyllables[p.a], &b = cat::kSyllables[p.b];
    Names n{Capitalised(a.pinyin) + b.pinyin + " " + ind.eng + " Index", std::string(a.cht) + b.cht + ind.cht + "指數",
            std::string(a.chs) + b.chs + ind.chs + "指数"};
    std::string spell = std::string(1, a.pinyin[0]) + b.pinyin[0] + ind.spell + "zs";
    Add(ex, SymbolKind::Index, Code(ex, SymbolKind::Index), std::move(n), std::move(spell),
        Price(ex, SymbolKind::Index), false, 0);
  }

  void Bond(int ex, bool matured) {
    const std::int64_t today = DaysOfYmd(m_.options.today);
    std::int64_t due = matured ? today - rng_.Range(1, 700) : today + rng_.Range(30, 3650);
    while (!IsBusinessDay(due)) ++due;
    if (matured && due >= today) due = today - 3;
    const std::int32_t expiry = YmdOfDays(due);
    // Most bonds are convertibles of a listed stock; the rest government issues.
    if (!stocks_.empty() && rng_.Chance(0.6)) {
      const auto& s = stocks_[rng_.Below(static_cast<std::int64_t>(stocks_.size()))];
      const cat::Syllable &a = cat::kSyllables[s.second.a], &b = cat::kSyllables[s.second.b];
      Names n{Capitalised(a.pinyin) + b.pinyin + " Convertible", std::string(a.cht) + b.cht + "轉債",
              std::string(a.chs) + b.chs + "转债"};
      std::string spell = std::string(1, a.pinyin[0]) + b.pinyin[0] + "zz";
      Add(ex, SymbolKind::Bond, Code(ex, SymbolKind::Bond), std::move(n), std::move(spell), Price(ex, SymbolKind::Bond),
          matured, expiry, s.first);
      return;
    }
    const std::string series = Digits((expiry / 10000) % 100, 2) + Digits(rng_.Range(1, 40), 2);
    Names n{"Treasury " + series, "國債" + series, "国债" + series};
    Add(ex, SymbolKind::Bond, Code(ex, SymbolKind::Bond), std::move(n), "gz" + series, 99 + rng_.Unit() * 4, matured,
        expiry);
  }

  void Repo(int ex) {
    struct Term {
      int sse, szse, days;
    };
    static constexpr Term kTerms[] = {{204001, 131810, 1},  {204002, 131811, 2},  {204003, 131800, 3},
                                      {204004, 131809, 4},  {204007, 131801, 7},  {204014, 131802, 14},
                                      {204028, 131803, 28}, {204091, 131805, 91}, {204182, 131806, 182}};
    const std::string_view code = cat::kExchanges[ex].code;
    if (code != "SSE" && code != "SZSE") return;
    for (const Term& t : kTerms) {
      const std::string c = Digits(code == "SSE" ? t.sse : t.szse, 6);
      used_.insert(c);
      const std::string d = std::to_string(t.days);
      Add(ex, SymbolKind::RepoBond, c,
          {"Treasury Repo " + d + "-Day", "國債逆回購" + d + "天", "国债逆回购" + d + "天"}, "gznhg" + d,
          Price(ex, SymbolKind::RepoBond), false, 0);
    }
  }

  void Fund(int ex, SymbolKind kind) {
    const Pair p = Syllables();
    const cat::Syllable &a = cat::kSyllables[p.a], &b = cat::kSyllables[p.b];
    Names n;
    std::string spell = std::string(1, a.pinyin[0]) + b.pinyin[0];
    if (kind == SymbolKind::FundT0) {
      n = {Capitalised(a.pinyin) + b.pinyin + " Money Market Fund", std::string(a.cht) + b.cht + "貨幣基金",
           std::string(a.chs) + b.chs + "货币基金"};
      spell += "hbjj";
    } else {
      const cat::Industry& ind = cat::kIndustries[rng_.Below(cat::kIndustryCount)];
      n = {Capitalised(a.pinyin) + b.pinyin + " " + ind.eng + " ETF", std::string(a.cht) + b.cht + ind.cht + "ETF",
           std::string(a.chs) + b.chs + ind.chs + "ETF"};
      spell += std::string(ind.spell) + "etf";
    }
    Add(ex, kind, Code(ex, kind), std::move(n), std::move(spell), Price(ex, kind), false, 0);
  }

  Model& m_;
  Rng& rng_;
  std::unordered_set<std::string> used_;
  std::vector<std::pair<std::int32_t, Pair>> stocks_;  // listed stocks of the exchange
};

int ExchangeIndex(std::string_view code) {
  for (int i = 0; i < cat::kExchangeCount; ++i)
    if (code == cat::kExchanges[i].code) return i;
  return -1;
}

// Listed months of a cycle around today: `retired` expired ones, then `active`
// ones not yet expired, ascending.
std::vector<int> MonthsAround(std::uint16_t cycle, cat::ExpiryRule rule, std::int32_t today, int active, int retired) {
  const int now = MonthIndex(today / 100);
  std::vector<int> past, future;
  for (int i = now + 1; static_cast<int>(past.size()) < retired && i > now - 120; --i) {
    const int month = MonthOfIndex(i);
    if ((cycle >> (month % 100 - 1) & 1) && ExpiryOf(rule, month) < today) past.push_back(month);
  }
  for (int i = now; static_cast<int>(future.size()) < active && i < now + 240; ++i) {
    const int month = MonthOfIndex(i);
    if ((cycle >> (month % 100 - 1) & 1) && ExpiryOf(rule, month) >= today) future.push_back(month);
  }
  std::reverse(past.begin(), past.end());
  past.insert(past.end(), future.begin(), future.end());
  return past;
}

void MakeFutures(Model& m, bool compact) {
  const std::int32_t today = m.options.today;
  for (int i = 0; i < cat::kFutureCount; ++i) {
    const cat::FutureDef& d = cat::kFutures[i];
    const int ex = ExchangeIndex(d.exchange);
    const cat::ExchangeDef& e = cat::kExchanges[ex];
    Model::Product p;
    p.def = i;
    p.exchange = ex;
    p.key = std::string("QX.F.") + d.exchange + "." + d.code;
    p.tick = ScaledOf(d.tick);
    const int active = compact ? std::min(d.active, 3) : d.active;
    const int retired = compact ? std::min(d.retired, 1) : d.retired;
    p.months = MonthsAround(d.months, e.expiry, today, active, retired);
    const auto firstActive = static_cast<int>(
        std::find_if(p.months.begin(), p.months.end(), [&](int mo) { return ExpiryOf(e.expiry, mo) >= today; }) -
        p.months.begin());
    for (std::size_t k = 0; k < p.months.size(); ++k)
      p.prices.push_back(RoundToTick(d.price * (1.0 + 0.004 * (static_cast<int>(k) - firstActive)), p.tick));
    const auto productIndex = static_cast<std::int16_t>(m.products.size());
    const std::int32_t indexRow = d.underlying[0] ? m.Find(d.underlying) : -1;

    // The hot month: the first listed month not expiring within three days.
    int hot = firstActive;
    if (hot < static_cast<int>(p.months.size()) &&
        DaysOfYmd(ExpiryOf(e.expiry, p.months[hot])) - DaysOfYmd(today) < 3 &&
        hot + 1 < static_cast<int>(p.months.size()))
      ++hot;
    const int hot2 = std::min<int>(hot + 1, static_cast<int>(p.months.size()) - 1);
    auto contract = [&](int k) { return p.key + "." + std::to_string(p.months[k]); };
    if (hot < static_cast<int>(p.months.size())) {
      // The QUT months: the first two quarterly months from the hot month on.
      std::string qut[2];
      for (int k = hot, n = 0; k < static_cast<int>(p.months.size()) && n < 2; ++k)
        if (p.months[k] % 100 % 3 == 0) qut[n++] = contract(k);
      m.hotMonths.push_back({p.key, contract(hot), contract(hot2), qut[0], qut[1]});
    }

    for (int word = 1; word <= 2; ++word) {
      Model::Row r;
      r.symbol = p.key + (word == 1 ? ".HOT" : ".HOT2");
      r.kind = SymbolKind::Continuous;
      r.exchange = static_cast<std::uint8_t>(ex);
      r.product = productIndex;
      r.month = word;
      r.tick = p.tick;
      r.price = p.prices.empty() ? p.tick : p.prices[word == 1 ? hot : hot2];
      r.underlying = indexRow;
      m.Add(std::move(r));
    }
    for (std::size_t k = 0; k < p.months.size(); ++k) {
      Model::Row r;
      r.symbol = contract(static_cast<int>(k));
      r.kind = SymbolKind::Future;
      r.retired = static_cast<int>(k) < firstActive;
      r.exchange = static_cast<std::uint8_t>(ex);
      r.product = productIndex;
      r.month = p.months[k];
      r.expiry = ExpiryOf(e.expiry, p.months[k]);
      r.tick = p.tick;
      r.price = p.prices[k];
      r.underlying = indexRow;
      p.monthRows.push_back(static_cast<std::int32_t>(m.rows.size()));
      m.Add(std::move(r));
    }
    if (d.spreadTick[0]) {
      const std::int64_t spreadTick = ScaledOf(d.spreadTick);
      const int n = static_cast<int>(p.months.size());
      const int last = std::min(n, firstActive + (compact ? 2 : 6));
      for (int a = firstActive; a < last; ++a) {
        for (int gap = 1; gap <= (compact ? 1 : 2); ++gap) {
          const int b = a + gap;
          if (b >= last) continue;
          Model::Row r;
          r.symbol = std::string("QX.F2.") + d.exchange + "." + d.code + "." + std::to_string(p.months[a]) + "^" +
                     d.code + "." + std::to_string(p.months[b]);
          r.kind = SymbolKind::Spread;
          r.exchange = static_cast<std::uint8_t>(ex);
          r.product = productIndex;
          r.month = p.months[a];
          r.month2 = p.months[b];
          r.expiry = ExpiryOf(e.expiry, p.months[a]);
          r.tick = spreadTick;
          r.price = (p.prices[b] - p.prices[a]) / spreadTick * spreadTick;
          m.Add(std::move(r));
        }
      }
    }
    m.products.push_back(std::move(p));
  }
}

// Where an option product's chain stands: its months, each month's
// underlying row and price.
struct ChainPlan {
  int def;
  int exchange;
  std::vector<int> months;
  std::vector<std::int32_t> underlyingRows;
  std::vector<double> underlyingPrices;
  double price;  // of the product's underlying today
  double step;
  int maxHalfWidth;
  int halfWidth = 1;
};

std::vector<ChainPlan> PlanChains(const Model& m, bool compact) {
  std::vector<ChainPlan> plans;
  const std::int32_t today = m.options.today;
  for (int i = 0; i < cat::kOptionCount; ++i) {
    const cat::OptionDef& d = cat::kOptions[i];
    ChainPlan plan;
    plan.def = i;
    plan.exchange = ExchangeIndex(d.exchange);
    const cat::ExchangeDef& e = cat::kExchanges[plan.exchange];
    plan.months = MonthsAround(d.months, e.expiry, today, compact ? std::min(d.active, 2) : d.active,
                               compact ? std::min(d.retired, 1) : d.retired);
    plan.step = static_cast<double>(ScaledOf(d.strikeStep)) / kScale;
    const Model::Product* fut = nullptr;
    if (std::string_view(d.on).rfind("QX.", 0) != 0) {
      const std::string key = std::string("QX.F.") + d.exchange + "." + d.on;
      for (const auto& p : m.products)
        if (p.key == key) fut = &p;
    }
    for (int month : plan.months) {
      if (fut) {
        std::size_t k = 0;
        while (k + 1 < fut->months.size() && fut->months[k] < month) ++k;
        plan.underlyingRows.push_back(fut->monthRows[k]);
        plan.underlyingPrices.push_back(static_cast<double>(fut->prices[k]) / kScale);
      } else {
        const std::int32_t row = m.Find(d.on);
        plan.underlyingRows.push_back(row);
        plan.underlyingPrices.push_back(row >= 0 ? static_cast<double>(m.rows[row].price) / kScale : plan.step * 20);
      }
    }
    plan.price = plan.underlyingPrices.empty() ? plan.step * 20 : plan.underlyingPrices.back();
    plan.maxHalfWidth = std::max(1, static_cast<int>(0.7 * plan.price / plan.step));
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Ladder widths that make the chains add up to about `target` rows.
void SizeChains(std::vector<ChainPlan>& plans, std::int64_t target) {
  auto total = [&](double k) {
    std::int64_t sum = 0;
    for (auto& p : plans) {
      p.halfWidth = std::clamp<int>(static_cast<int>(std::lround(cat::kOptions[p.def].weight * k)), 1, p.maxHalfWidth);
      sum += static_cast<std::int64_t>(p.months.size()) * 2 * (2 * p.halfWidth + 1);
    }
    return sum;
  };
  double lo = 0, hi = 10000;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    (total(mid) < target ? lo : hi) = mid;
  }
  total(hi);
}

void MakeOptions(Model& m, std::vector<ChainPlan>& plans) {
  const std::int32_t today = m.options.today;
  for (const ChainPlan& plan : plans) {
    const cat::OptionDef& d = cat::kOptions[plan.def];
    const cat::ExchangeDef& e = cat::kExchanges[plan.exchange];
    Model::Product p;
    p.option = true;
    p.def = plan.def;
    p.exchange = plan.exchange;
    p.key = std::string("QX.O.") + d.exchange + "." + d.code;
    p.tick = ScaledOf(d.tick);
    p.months = plan.months;
    const auto productIndex = static_cast<std::int16_t>(m.products.size());
    const std::int64_t step = ScaledOf(d.strikeStep);
    int hot = -1;
    for (std::size_t k = 0; k < plan.months.size(); ++k) {
      const int month = plan.months[k];
      const std::int32_t expiry = ExpiryOf(e.expiry, month);
      const bool retired = expiry < today;
      if (!retired && hot < 0) hot = static_cast<int>(k);
      const double s = plan.underlyingPrices[k];
      const double days = std::max<double>(1, static_cast<double>(DaysOfYmd(expiry) - DaysOfYmd(today)));
      const std::int64_t center = std::max<std::int64_t>(1, std::llround(s / plan.step)) * step;
      p.prices.push_back(center);
      for (int w = -plan.halfWidth; w <= plan.halfWidth; ++w) {
        const std::int64_t strike = center + w * step;
        if (strike <= 0) continue;
        const double kx = static_cast<double>(strike) / kScale;
        for (char cp : {'C', 'P'}) {
          const double intrinsic = std::max(0.0, cp == 'C' ? s - kx : kx - s);
          const double time =
              retired ? 0 : s * 0.02 * std::sqrt(days / 30.0) * std::exp(-std::fabs(kx - s) / (0.08 * s + 1e-9));
          Model::Row r;
          r.symbol = p.key + "." + std::to_string(month) + "." + cp + "." + FormatScaled(strike);
          r.kind = SymbolKind::Option;
          r.retired = retired;
          r.callPut = cp;
          r.exchange = static_cast<std::uint8_t>(plan.exchange);
          r.product = productIndex;
          r.month = month;
          r.expiry = expiry;
          r.strike = strike;
          r.tick = p.tick;
          r.price = RoundToTick(intrinsic + time, p.tick);
          r.underlying = plan.underlyingRows[k];
          m.Add(std::move(r));
        }
      }
    }
    if (hot >= 0) {
      const auto contract = [&](int k) { return p.key + "." + std::to_string(plan.months[k]); };
      const int hot2 = std::min<int>(hot + 1, static_cast<int>(plan.months.size()) - 1);
      m.hotMonths.push_back({p.key, contract(hot), contract(hot2), {}, {}});
    }
    m.products.push_back(std::move(p));
  }
}

}  // namespace

// ---- SymbolDatabase ----

SymbolDatabase::SymbolDatabase(std::unique_ptr<Model> model) : model_(std::move(model)) {}
SymbolDatabase::~SymbolDatabase() = default;

std::shared_ptr<const SymbolDatabase> SymbolDatabase::Generate(const GeneratorOptions& options) {
  auto m = std::make_unique<Model>();
  m->options = options;
  const std::int64_t target = std::max<std::int64_t>(options.rows, 1);
  const double scale = static_cast<double>(target) / 200000.0;
  const bool compact = target < 50000;
  Rng rng(options.seed);
  m->rows.reserve(static_cast<std::size_t>(target + target / 10 + 1000));

  SecurityMaker securities(*m, rng);
  for (int ex = 0; ex < cat::kExchangeCount; ++ex) securities.Exchange(ex, scale, compact);
  // Products find the securities they refer to (index futures, ETF options).
  for (std::size_t i = 0; i < m->rows.size(); ++i) m->bySymbol[m->rows[i].symbol] = static_cast<std::uint32_t>(i);
  MakeFutures(*m, compact);
  auto plans = PlanChains(*m, compact);
  SizeChains(plans, target - static_cast<std::int64_t>(m->rows.size()));
  MakeOptions(*m, plans);

  m->bySymbol.clear();
  m->bySymbol.reserve(m->rows.size());
  for (std::size_t i = 0; i < m->rows.size(); ++i) m->bySymbol[m->rows[i].symbol] = static_cast<std::uint32_t>(i);
  return std::shared_ptr<const SymbolDatabase>(new SymbolDatabase(std::move(m)));
}

const GeneratorOptions& SymbolDatabase::options() const noexcept { return model_->options; }
std::size_t SymbolDatabase::size() const noexcept { return model_->rows.size(); }
std::size_t SymbolDatabase::RetiredCount() const noexcept { return model_->retired; }
const std::vector<HotMonth>& SymbolDatabase::HotMonths() const noexcept { return model_->hotMonths; }

Instrument SymbolDatabase::At(std::size_t index) const { return model_->Build(model_->rows.at(index)); }

bool SymbolDatabase::LookupInstrument(std::string_view symbol, Instrument* out) const {
  const std::int32_t row = model_->Find(symbol);
  if (row < 0) return false;
  if (out) *out = model_->Build(model_->rows[row]);
  return true;
}

std::vector<std::size_t> SymbolDatabase::CountByKind() const {
  std::vector<std::size_t> counts(kSymbolKinds, 0);
  for (const auto& r : model_->rows) ++counts[static_cast<int>(r.kind)];
  return counts;
}

std::vector<std::string> SymbolDatabase::Exchanges() const {
  std::set<std::string> seen;
  for (const auto& r : model_->rows) seen.insert(model_->ExchangeOf(r).code);
  return {seen.begin(), seen.end()};
}

Instrument SymbolDatabase::Model::Build(const Row& r) const {
  const cat::ExchangeDef& e = ExchangeOf(r);
  Instrument in;
  in.symbol = r.symbol;
  in.kind = r.kind;
  in.exchange = e.code;
  in.callPut = r.callPut;
  in.strike = r.strike;
  in.tickSize = r.tick;
  in.tickText = FormatScaled(r.tick);
  in.referencePrice = r.price;
  in.currency = e.currency;
  in.retired = r.retired;
  if (r.expiry) in.expiry = std::to_string(r.expiry);
  if (r.underlying >= 0) in.underlying = rows[r.underlying].symbol;
  if (r.security >= 0) {
    const Security& s = securities[r.security];
    in.product = s.code;
    in.names = s.names;
    in.multiplier = "1";
  } else {
    const Product& p = products[r.product];
    in.product = ProductCode(p);
    in.multiplier = p.option ? cat::kOptions[p.def].multiplier : cat::kFutures[p.def].multiplier;
    if (p.option && in.underlying.empty()) in.underlying = cat::kOptions[p.def].on;
    const Names base = ProductNames(p);
    const std::string code = in.product;
    std::string tail;
    switch (r.kind) {
      case SymbolKind::Continuous:
        in.month = r.month == 1 ? "HOT" : "HOT2";
        in.native = code;
        tail = " " + in.month;
        in.names = {base.eng + tail, base.cht + tail, base.chs + tail};
        break;
      case SymbolKind::Spread:
        in.month = std::to_string(r.month);
        in.month2 = std::to_string(r.month2);
        in.native = code + NativeMonth(e.native, r.month) + "-" + code + NativeMonth(e.native, r.month2);
        tail = " " + in.month + "/" + in.month2;
        in.names = {base.eng + tail, base.cht + tail, base.chs + tail};
        break;
      case SymbolKind::Option: {
        in.month = std::to_string(r.month);
        const std::string strike = FormatScaled(r.strike);
        const bool call = r.callPut == 'C';
        const bool china = e.native == cat::NativeStyle::ChinaYyMm || e.native == cat::NativeStyle::ChinaYMm;
        in.native = code + NativeMonth(e.native, r.month) +
                    (china ? std::string("-") + r.callPut + "-" : std::string(1, r.callPut)) + strike;
        in.names = {base.eng + " " + in.month + (call ? " Call " : " Put ") + strike,
                    base.cht + " " + in.month + (call ? " 買權 " : " 賣權 ") + strike,
                    base.chs + " " + in.month + (call ? " 认购 " : " 认沽 ") + strike};
        break;
      }
      default:
        in.month = std::to_string(r.month);
        in.native = code + NativeMonth(e.native, r.month);
        tail = " " + in.month;
        in.names = {base.eng + tail, base.cht + tail, base.chs + tail};
        break;
    }
  }
  in.name = NameIn(in.names, e.lang);
  return in;
}

// ---- SQLite files ----

namespace {

class Db {
 public:
  ~Db() {
    for (auto* s : statements_) sqlite3_finalize(s);
    if (db_) sqlite3_close(db_);
  }
  bool Create(const std::string& path, std::string* error) {
    error_ = error;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      return Fail("cannot create " + path);
    return Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536; BEGIN;");
  }
  bool Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    const std::string text = message ? message : "error";
    sqlite3_free(message);
    return Fail(text + " in " + sql.substr(0, 60));
  }
  // A prepared INSERT of `columns` values into `table`.
  sqlite3_stmt* Insert(const std::string& table, int columns) {
    std::string sql = "INSERT INTO " + table + " VALUES (";
    for (int i = 0; i < columns; ++i) sql += i ? ",?" : "?";
    sql += ")";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      Fail(sqlite3_errmsg(db_));
      return nullptr;
    }
    statements_.push_back(st);
    return st;
  }
  // Binds the values and runs the statement once; SQLite reads the values
  // only while it steps.
  bool Row(sqlite3_stmt* st, std::initializer_list<std::string_view> values) {
    int i = 1;
    for (std::string_view v : values) sqlite3_bind_text(st, i++, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE || Fail(sqlite3_errmsg(db_));
  }
  bool Finish() {
    for (auto* s : statements_) sqlite3_finalize(s);
    statements_.clear();
    if (!Exec("COMMIT;")) return false;
    const int rc = sqlite3_close(db_);
    db_ = nullptr;
    return rc == SQLITE_OK || Fail("close failed");
  }

 private:
  bool Fail(const std::string& why) {
    if (error_) *error_ = why;
    return false;
  }
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  std::string* error_ = nullptr;
};

// Writes through a temporary file beside `path`, renamed over it at the end.
template <class Fill>
bool WriteFile(const std::string& path, std::string* error, Fill fill) {
  const std::string temp = path + ".tmp";
  bool ok = false;
  {
    Db db;
    ok = db.Create(temp, error) && fill(db) && db.Finish();
  }
  std::error_code ec;
  if (ok) {
    std::filesystem::rename(temp, path, ec);
    if (ec && error) *error = "rename failed: " + ec.message();
    ok = !ec;
  }
  if (!ok) std::filesystem::remove(temp, ec);
  return ok;
}

std::string TicksPerPoint(std::int64_t tick) {
  if (tick > 0 && tick <= kScale && kScale % tick == 0) return std::to_string(kScale / tick);
  return "1";
}

const char* TypeOf(SymbolKind kind) { return IsSecurity(kind) ? "S" : kind == SymbolKind::Option ? "O" : "F"; }

const char* TypeNumOf(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Continuous:
      return "1";
    case SymbolKind::Future:
      return "2";
    case SymbolKind::Spread:
      return "3";
    case SymbolKind::Option:
      return "4";
    default:
      return "0";
  }
}

}  // namespace

std::string SymbolDatabase::Model::BoardLot(const Row& r) const {
  if (r.kind == SymbolKind::Index || !IsSecurity(r.kind)) return IsSecurity(r.kind) ? "" : "1";
  const cat::ExchangeDef& e = ExchangeOf(r);
  return std::to_string(r.kind == SymbolKind::Bond && e.ladder == cat::StockLadder::Cent ? 10 : e.boardLot);
}

std::string SymbolDatabase::Model::SecurityInfo(const Row& r) const {
  const Instrument in = Build(r);
  JsonObject j;
  j.Add("TickSize", in.tickText)
      .Add("TicksPerPoint", TicksPerPoint(r.tick))
      .Add("Multiplier.GQ2", "1")
      .Add("Currency", in.currency)
      .Add("BoardLot", BoardLot(r))
      .Add("Name.ENG", in.names.eng)
      .Add("Name.CHT", in.names.cht)
      .Add("Name.CHS", in.names.chs)
      .Add("Underlying", r.kind == SymbolKind::Bond ? in.underlying : "");
  return j.Text();
}

namespace {
// The exchange of a security identifier ("QX.S.SSE.510050" -> SSE), or -1.
int ExchangeOfSecurity(std::string_view symbol) {
  if (symbol.size() < 6) return -1;
  return ExchangeIndex(symbol.substr(5, symbol.find('.', 5) - 5));
}
}  // namespace

const char* SymbolDatabase::Model::ProductHours(const Product& p) const {
  // Options on a security trade the security's hours.
  if (p.option) {
    const int ux = ExchangeOfSecurity(cat::kOptions[p.def].on);
    if (std::string_view(cat::kOptions[p.def].on).rfind("QX.", 0) == 0 && ux >= 0 && cat::kExchanges[ux].stockHours[0])
      return cat::kExchanges[ux].stockHours;
  }
  return cat::kExchanges[p.exchange].futureHours;
}

std::string SymbolDatabase::Model::ProductInfo(const Product& p) const {
  const cat::ExchangeDef& e = cat::kExchanges[p.exchange];
  const Names n = ProductNames(p);
  const bool china = e.native == cat::NativeStyle::ChinaYyMm || e.native == cat::NativeStyle::ChinaYMm;
  JsonObject j;
  j.Add("TickSize", FormatScaled(p.tick)).Add("TicksPerPoint", TicksPerPoint(p.tick));
  if (p.option) {
    const cat::OptionDef& d = cat::kOptions[p.def];
    const bool onFuture = std::string_view(d.on).rfind("QX.", 0) != 0;
    const std::string futureKey = onFuture ? std::string("QX.F.") + d.exchange + "." + d.on : "";
    j.Add("Multiplier.GQ2", d.multiplier)
        .Add("Denominator", "1")
        .Add("Currency", e.currency)
        .Add("OrderType", "LMT;MKT")
        .Add("Duration", "ROD;IOC;FOK")
        .Add("Position", china ? "OPEN;CLOSE;CLOSETODAY" : "AUTO")
        .Add("OptionStyle", d.style)
        .Add("StrikeStep", d.strikeStep)
        .Add("OpenCloseTime", ProductHours(p))
        .Add("ResetTime", e.resetTime)
        .Add("Underlying", onFuture ? futureKey : d.on)
        .Add("Underlying.F", futureKey);
    if (d.ownName) j.Add("Name.ENG", n.eng).Add("Name.CHT", n.cht).Add("Name.CHS", n.chs);
    return j.Text();
  }
  const cat::FutureDef& d = cat::kFutures[p.def];
  const int ux = d.underlying[0] ? ExchangeOfSecurity(d.underlying) : -1;
  j.Add("Multiplier.GQ2", d.multiplier)
      .Add("Denominator", "1")
      .Add("Weight", "1")
      .Add("Currency", e.currency)
      .Add("OrderType", "LMT;MKT")
      .Add("Duration", "ROD;IOC;FOK")
      .Add("Position", std::string_view(e.code) == "SHFE" ? "OPEN;CLOSE;CLOSETODAY"
                       : china                            ? "OPEN;CLOSE"
                                                          : "AUTO")
      .Add("PriceExpression", "1")
      .Add("OpenCloseTime", ProductHours(p))
      .Add("ResetTime", e.resetTime)
      .Add("Underlying", d.underlying)
      .Add("Underlying.OpenCloseTime", ux >= 0 ? cat::kExchanges[ux].stockHours : "")
      .Add("SP_TickSize", d.spreadTick)
      .Add("Name.ENG", n.eng)
      .Add("Name.CHT", n.cht)
      .Add("Name.CHS", n.chs);
  return j.Text();
}

bool SymbolDatabase::Model::ListsKind(int exchange, char type) const {
  if (type == 'S') return cat::kExchanges[exchange].stocks > 0;
  for (const auto& p : products)
    if (p.exchange == exchange && p.option == (type == 'O')) return true;
  return false;
}

std::string SymbolDatabase::Model::ExchangeInfo(int exchange, char type) const {
  const cat::ExchangeDef& e = cat::kExchanges[exchange];
  JsonObject j;
  j.Add("Currency", e.currency)
      .Add("TimeZone", e.timeZone)
      .Add("Name.ENG", e.eng)
      .Add("Name.CHT", e.cht)
      .Add("Name.CHS", e.chs);
  if (type == 'S') j.Add("TickSize", "0.01").Add("OpenCloseTime", e.stockHours).Add("ResetTime", e.resetTime);
  return j.Text();
}

std::string SymbolDatabase::InformationText(std::string_view key) const {
  const Model& m = *model_;
  const std::int32_t row = m.Find(key);
  if (row >= 0) return IsSecurity(m.rows[row].kind) ? m.SecurityInfo(m.rows[row]) : std::string();
  for (const auto& p : m.products)
    if (p.key == key) return m.ProductInfo(p);
  // QX.<S|F|O>.<exchange>
  if (key.size() > 5 && key.substr(0, 3) == "QX." && key[4] == '.' &&
      (key[3] == 'S' || key[3] == 'F' || key[3] == 'O')) {
    const int ex = ExchangeIndex(key.substr(5));
    if (ex >= 0 && m.ListsKind(ex, key[3])) return m.ExchangeInfo(ex, key[3]);
  }
  return {};
}

bool SymbolDatabase::WriteSymbolDb(const std::string& path, std::string* error) const {
  const Model& m = *model_;
  return WriteFile(path, error, [&](Db& db) {
    if (!db.Exec("CREATE TABLE SymbolSearch (Symbol TEXT, Name TEXT, Product TEXT, Type TEXT, MainType TEXT, "
                 "Status TEXT, TypeNum TEXT, ExpDate TEXT, SearchID TEXT, SearchName TEXT, Underlying TEXT, "
                 "Instrument TEXT, Spell TEXT, Exchange TEXT, BUnit TEXT, SUnit TEXT, BULimit TEXT, SULimit TEXT);"
                 "CREATE TABLE SymbolName (Symbol TEXT, ENG TEXT, CHT TEXT, CHS TEXT);"
                 "CREATE TABLE SymbolInfo (Symbol TEXT, JsonString TEXT);"
                 "CREATE TABLE TradingHours (Symbol TEXT, OpenCloseTime TEXT, ResetTime TEXT);"
                 "CREATE TABLE TradingDate (Symbol TEXT, TradeDate TEXT);"
                 "CREATE TABLE ContractList (Symbol TEXT, Path TEXT, Lang TEXT);"))
      return false;
    sqlite3_stmt* search = db.Insert("SymbolSearch", 18);
    sqlite3_stmt* names = db.Insert("SymbolName", 4);
    sqlite3_stmt* info = db.Insert("SymbolInfo", 2);
    sqlite3_stmt* hours = db.Insert("TradingHours", 3);
    sqlite3_stmt* dates = db.Insert("TradingDate", 2);
    sqlite3_stmt* lists = db.Insert("ContractList", 3);
    if (!search || !names || !info || !hours || !dates || !lists) return false;

    std::int64_t tradeDay = DaysOfYmd(m.options.today);
    while (!IsBusinessDay(tradeDay)) ++tradeDay;
    const std::string tradeDate = std::to_string(YmdOfDays(tradeDay));

    for (const Model::Row& r : m.rows) {
      const Instrument in = m.Build(r);
      const cat::ExchangeDef& e = m.ExchangeOf(r);
      std::string searchId, spell, bunit, sunit, limit;
      if (IsSecurity(r.kind)) {
        const Model::Security& s = m.securities[r.security];
        searchId = s.code;
        spell = s.spell;
        if (r.kind != SymbolKind::Index) {
          bunit = m.BoardLot(r);
          sunit = e.ladder == cat::StockLadder::Cent ? "1" : bunit;
          limit = "1000000";
        }
      } else {
        const Model::Product& p = m.products[r.product];
        const std::string code = m.ProductCode(p);
        spell = Lower(code);
        bunit = sunit = "1";
        limit = r.kind == SymbolKind::Option ? "200" : "1000";
        switch (r.kind) {
          case SymbolKind::Spread:
            searchId = code + "." + in.month + "^" + in.month2;
            break;
          case SymbolKind::Option:
            searchId = code + "." + in.month + "." + r.callPut + "." + FormatScaled(r.strike);
            break;
          default:
            searchId = code + "." + in.month;
            break;
        }
      }
      if (!db.Row(search, {in.symbol, in.name, in.product, TypeOf(r.kind), MainTypeOf(r.kind), r.retired ? "0" : "1",
                           TypeNumOf(r.kind), in.expiry, searchId, WithoutBlanks(in.name), in.underlying, in.native,
                           spell, in.exchange, bunit, sunit, limit, limit}))
        return false;
      // Option names come from their product's names; every other row may be
      // an underlying, whose name a search shows in the user's language.
      if (r.kind != SymbolKind::Option && !db.Row(names, {in.symbol, in.names.eng, in.names.cht, in.names.chs}))
        return false;
      if (r.security >= 0 && (!db.Row(info, {in.symbol, m.SecurityInfo(r)}) || !db.Row(dates, {in.symbol, tradeDate})))
        return false;
    }

    // Product keys: names, information objects, hours, trading dates and
    // contract-list paths.
    for (const Model::Product& p : m.products) {
      const cat::ExchangeDef& e = cat::kExchanges[p.exchange];
      const Names n = m.ProductNames(p);
      const char* hoursText = m.ProductHours(p);
      const char* category[3] = {p.option ? "Options" : "Futures", p.option ? "期權" : "期貨",
                                 p.option ? "期权" : "期货"};
      if (!db.Row(names, {p.key, n.eng, n.cht, n.chs}) || !db.Row(info, {p.key, m.ProductInfo(p)}) ||
          !db.Row(hours, {p.key, hoursText, e.resetTime}) || !db.Row(dates, {p.key, tradeDate}) ||
          !db.Row(lists, {p.key, std::string(e.regionEng) + "/" + category[0] + "/" + e.code + "/" + n.eng, "ENG"}) ||
          !db.Row(lists, {p.key, std::string(e.regionCht) + "/" + category[1] + "/" + e.code + "/" + n.cht, "CHT"}) ||
          !db.Row(lists, {p.key, std::string(e.regionChs) + "/" + category[2] + "/" + e.code + "/" + n.chs, "CHS"}))
        return false;
    }

    // Exchange keys: QX.S.<exchange> for security exchanges, QX.F.<exchange>
    // and QX.O.<exchange> for derivatives exchanges.
    for (int i = 0; i < cat::kExchangeCount; ++i) {
      const cat::ExchangeDef& e = cat::kExchanges[i];
      for (const char type : {'S', 'F', 'O'}) {
        if (!m.ListsKind(i, type)) continue;
        const std::string key = std::string("QX.") + type + "." + e.code;
        if (!db.Row(names, {key, e.eng, e.cht, e.chs}) || !db.Row(info, {key, m.ExchangeInfo(i, type)})) return false;
        if (type == 'S' && (!db.Row(hours, {key, e.stockHours, e.resetTime}) || !db.Row(dates, {key, tradeDate}) ||
                            !db.Row(lists, {key, std::string(e.regionEng) + "/Stocks/" + e.code, "ENG"}) ||
                            !db.Row(lists, {key, std::string(e.regionCht) + "/股票/" + e.code, "CHT"}) ||
                            !db.Row(lists, {key, std::string(e.regionChs) + "/股票/" + e.code, "CHS"})))
          return false;
      }
    }

    // Equality look-ups by Symbol use plain indexes; the searches' prefix
    // matches (LIKE 'x%', case-insensitive) use NOCASE ones.
    return db.Exec(
        "CREATE INDEX SymbolSearch_Symbol ON SymbolSearch (Symbol);"
        "CREATE INDEX SymbolSearch_Product ON SymbolSearch (Product COLLATE NOCASE);"
        "CREATE INDEX SymbolSearch_SearchID ON SymbolSearch (SearchID COLLATE NOCASE);"
        "CREATE INDEX SymbolSearch_Instrument ON SymbolSearch (Instrument COLLATE NOCASE);"
        "CREATE INDEX SymbolName_Symbol ON SymbolName (Symbol);"
        "CREATE INDEX SymbolInfo_Symbol ON SymbolInfo (Symbol);"
        "CREATE INDEX TradingHours_Symbol ON TradingHours (Symbol);"
        "CREATE INDEX TradingDate_Symbol ON TradingDate (Symbol);"
        "CREATE INDEX ContractList_Symbol ON ContractList (Symbol);"
        "ANALYZE;");
  });
}

namespace {

// Easter Sunday (Gregorian), as days.
std::int64_t EasterOf(int y) {
  const int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31, day = (h + l - 7 * m + 114) % 31 + 1;
  return DaysFromCivil(y, month, day);
}

// The lunar new year's day of 2018-2032.
std::int64_t LunarNewYear(int y) {
  static constexpr int kDays[] = {20180216, 20190205, 20200125, 20210212, 20220201, 20230122, 20240210, 20250129,
                                  20260217, 20270206, 20280126, 20290213, 20300203, 20310123, 20320211};
  const int i = std::clamp(y - 2018, 0, 14);
  return DaysOfYmd(kDays[i] - (2018 + i - y) * 10000);
}

}  // namespace

bool SymbolDatabase::WriteHolidayDb(const std::string& path, std::string* error) const {
  const int year = model_->options.today / 10000;
  std::map<std::int64_t, std::vector<std::string>> closed, traded;
  auto close = [&](std::int64_t day, std::initializer_list<const char*> exchanges) {
    if (!IsBusinessDay(day)) return;
    for (const char* ex : exchanges) closed[day].push_back(std::string("KEL.") + ex);
  };
  auto run = [&](std::int64_t from, int days, std::initializer_list<const char*> exchanges) {
    for (int i = 0; i < days; ++i) close(from + i, exchanges);
  };
  const std::initializer_list<const char*> china = {"SSE", "SZSE", "CFFEX", "SHFE", "DCE", "CZCE"};
  const std::initializer_list<const char*> taiwan = {"TWSE", "TPEX", "TWF"};
  const std::initializer_list<const char*> us = {"CME", "CBOT", "NYMEX", "COMEX", "ICE"};
  for (int y = year - 1; y <= year + 1; ++y) {
    const std::int64_t lny = LunarNewYear(y), easter = EasterOf(y);
    auto day = [&](int m, int d) { return DaysFromCivil(y, m, d); };
    run(day(1, 1), 1, china);
    run(lny - 1, 8, china);
    run(day(4, 4), 2, china);
    run(day(5, 1), 3, china);
    run(day(10, 1), 7, china);
    run(day(1, 1), 1, taiwan);
    run(lny - 2, 6, taiwan);
    run(day(2, 28), 1, taiwan);
    run(day(4, 4), 2, taiwan);
    run(day(5, 1), 1, taiwan);
    run(day(10, 10), 1, taiwan);
    // A Saturday worked before the long new-year break.
    std::int64_t saturday = lny - 8;
    while (WeekdayOf(saturday) != 6) --saturday;
    for (const char* ex : taiwan) traded[saturday].push_back(std::string("KEL.") + ex);
    run(day(1, 1), 1, {"HKEX", "SGX"});
    run(lny, 3, {"HKEX"});
    run(lny, 2, {"SGX"});
    run(easter - 2, 1, {"HKEX", "EUREX", "CME", "CBOT", "NYMEX", "COMEX", "ICE"});
    run(easter + 1, 1, {"HKEX", "EUREX"});
    run(day(5, 1), 1, {"HKEX", "SGX", "EUREX"});
    run(day(7, 1), 1, {"HKEX"});
    run(day(8, 9), 1, {"SGX"});
    run(day(10, 1), 1, {"HKEX"});
    run(day(12, 24), 1, {"EUREX"});
    run(day(12, 25), 2, {"HKEX", "EUREX"});
    run(day(12, 25), 1, {"SGX"});
    run(day(12, 31), 1, {"EUREX", "OSE"});
    run(day(1, 1), 3, {"OSE"});
    run(day(1, 1), 1, {"EUREX"});
    run(day(2, 11), 1, {"OSE"});
    run(day(4, 29), 1, {"OSE"});
    run(day(5, 3), 3, {"OSE"});
    run(day(11, 3), 1, {"OSE"});
    run(day(11, 23), 1, {"OSE"});
    run(day(1, 1), 1, us);
    run(NthWeekday(y, 1, 1, 3), 1, us);
    run(NthWeekday(y, 2, 1, 3), 1, us);
    run(LastWeekday(y, 5, 1), 1, us);
    run(day(6, 19), 1, us);
    run(day(7, 4), 1, us);
    run(NthWeekday(y, 9, 1, 1), 1, us);
    run(NthWeekday(y, 11, 4, 4), 1, us);
    run(day(12, 25), 1, us);
  }
  return WriteFile(path, error, [&](Db& db) {
    if (!db.Exec("CREATE TABLE Holiday (Date TEXT, Type TEXT, ExchangeList TEXT);")) return false;
    sqlite3_stmt* st = db.Insert("Holiday", 3);
    if (!st) return false;
    std::set<std::int64_t> days;
    for (const auto& [d, _] : closed) days.insert(d);
    for (const auto& [d, _] : traded) days.insert(d);
    for (std::int64_t d : days) {
      for (auto* list : {&closed, &traded}) {
        auto it = list->find(d);
        if (it == list->end()) continue;
        std::vector<std::string> keys = it->second;
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::string joined;
        for (const auto& k : keys) joined += (joined.empty() ? "" : "|") + k;
        if (!db.Row(st, {std::to_string(YmdOfDays(d)), list == &closed ? "-" : "+", joined})) return false;
      }
    }
    return db.Exec("CREATE INDEX Holiday_Date ON Holiday (Date);");
  });
}

bool SymbolDatabase::WriteBackAdjustmentDb(const std::string& path, std::string* error) const {
  const Model& m = *model_;
  Rng rng(m.options.seed ^ 0xC0FFEE);
  const int year = m.options.today / 10000;
  // .NET ticks (100 ns since 0001-01-01) of today's midnight: when the data was
  // last refreshed.
  const std::int64_t ticks = (DaysOfYmd(m.options.today) - DaysFromCivil(1, 1, 1)) * 864000000000LL;
  return WriteFile(path, error, [&](Db& db) {
    if (!db.Exec("CREATE TABLE CQYZ (Symbol TEXT, Date TEXT, V179 TEXT, V180 TEXT, V181 TEXT, V182 TEXT, V183 TEXT);"
                 "CREATE TABLE TimeStamp (Symbol TEXT, DateTime TEXT);"))
      return false;
    sqlite3_stmt* cqyz = db.Insert("CQYZ", 7);
    sqlite3_stmt* stamp = db.Insert("TimeStamp", 2);
    if (!cqyz || !stamp) return false;
    for (const Model::Row& r : m.rows) {
      if (r.kind != SymbolKind::Stock || r.retired || !rng.Chance(0.4)) continue;
      // One event a year in the dividend season: a cash dividend (V179, per
      // share, scaled) and now and then bonus shares (V180, per share, scaled).
      const int month = static_cast<int>(rng.Range(5, 8)), dom = static_cast<int>(rng.Range(1, 28));
      for (int y = year - 2; y <= year + 1; ++y) {
        std::int64_t day = DaysFromCivil(y, month, dom);
        while (!IsBusinessDay(day)) ++day;
        const std::int64_t cash = r.price / 100 * rng.Range(1, 5) / r.tick * r.tick;
        const std::int64_t bonus = rng.Chance(0.2) ? kScale / 10 * rng.Range(1, 3) : 0;
        if (!db.Row(cqyz, {r.symbol, std::to_string(YmdOfDays(day)), std::to_string(cash), std::to_string(bonus), "0",
                           "0", "0"}))
          return false;
      }
      if (!db.Row(stamp, {r.symbol, std::to_string(ticks)})) return false;
    }
    return db.Exec("CREATE INDEX CQYZ_Symbol ON CQYZ (Symbol); CREATE INDEX TimeStamp_Symbol ON TimeStamp (Symbol);");
  });
}

}  // namespace sim::db
