// The fixed catalogue behind the symbol database generator: exchanges with
// their hours, calendars and security counts, the futures and option
// products, the named securities other products refer to (indices and funds
// under index futures and options), and the syllables and industry words that
// made-up security names are built from.
#pragma once

#include <cstdint>

namespace sim::db::catalogue {

// How a contract month's last trading day is found.
enum class ExpiryRule : std::uint8_t {
  ThirdFriday,
  SecondFriday,
  ThirdWednesday,
  Fifteenth,            // the 15th, or the next weekday
  PenultimateBusiness,  // the second-last weekday of the month
  PreviousMonth20,      // the weekday on or before the 20th of the month before
};

// Contract months as a bit set, bit m-1 for month m.
constexpr std::uint16_t kMonthly = 0xFFF;
constexpr std::uint16_t kQuarterly = (1 << 2) | (1 << 5) | (1 << 8) | (1 << 11);
constexpr std::uint16_t kEvenMonths = (1 << 1) | (1 << 3) | (1 << 5) | (1 << 7) | (1 << 9) | (1 << 11);
constexpr std::uint16_t kOddMonths = (1 << 0) | (1 << 2) | (1 << 4) | (1 << 6) | (1 << 8) | (1 << 10);
constexpr std::uint16_t kGrainMonths = (1 << 2) | (1 << 4) | (1 << 6) | (1 << 8) | (1 << 11);  // 3 5 7 9 12
constexpr std::uint16_t kSoyMonths = (1 << 0) | (1 << 2) | (1 << 4) | (1 << 6) | (1 << 7) | (1 << 8) | (1 << 10);
constexpr std::uint16_t kMealMonths = kSoyMonths | (1 << 11);                     // 1 3 5 7 8 9 11 12
constexpr std::uint16_t kSoftMonths = (1 << 2) | (1 << 4) | (1 << 6) | (1 << 9);  // 3 5 7 10

// How instrument codes of an exchange are written natively.
enum class NativeStyle : std::uint8_t { ChinaYyMm, ChinaYMm, TaiwanLetter, LetterYy };

// Tick ladders of stock exchanges (price-dependent).
enum class StockLadder : std::uint8_t { Cent, Taiwan, HongKong, Singapore };

enum Lang : std::uint8_t { kEng = 0, kCht = 1, kChs = 2 };

struct ExchangeDef {
  const char* code;
  const char* eng;
  const char* cht;
  const char* chs;
  Lang lang;  // the language of the Name column
  const char* currency;
  const char* timeZone;  // hours from UTC
  const char* regionEng;
  const char* regionCht;
  const char* regionChs;
  // Trading hours in the host's clock, "hh:mm~hh:mm;..."; reset time hh:mm.
  const char* stockHours;
  const char* futureHours;
  const char* resetTime;
  ExpiryRule expiry;
  NativeStyle native;
  StockLadder ladder;
  // Securities at full size (200,000 rows); zero for derivatives exchanges.
  int stocks, indices, bonds, funds, fundsT0;
  int boardLot;
};

struct FutureDef {
  const char* exchange;
  const char* code;
  const char* eng;
  const char* cht;
  const char* chs;
  const char* tick;
  const char* multiplier;
  double price;
  std::uint16_t months;
  int active;              // listed months from today on
  int retired;             // expired months kept
  const char* underlying;  // a security identifier, or ""
  const char* spreadTick;  // "" when the product lists no calendar spreads
};

struct OptionDef {
  const char* exchange;
  const char* code;
  // A futures product of the same exchange ("ES"), or a security identifier
  // ("QX.S.SSE.510050").
  const char* on;
  const char* eng;
  const char* cht;
  const char* chs;
  const char* tick;
  const char* strikeStep;
  const char* multiplier;
  std::uint16_t months;
  int active;
  int retired;
  double weight;      // relative width of the strike ladder
  const char* style;  // "A" American, "E" European
  bool ownName;       // false: the information object has no names (weekly series)
};

// A security that products refer to, listed with a fixed code and name.
struct NamedSecurity {
  const char* exchange;
  const char* code;
  std::uint8_t kind;  // SymbolKind
  const char* eng;
  const char* cht;
  const char* chs;
  const char* spell;  // initials of the Chinese reading
  double price;
};

struct Syllable {
  const char* chs;
  const char* cht;
  const char* pinyin;
};

struct Industry {
  const char* eng;
  const char* cht;
  const char* chs;
  const char* spell;  // initials of the Chinese reading
};

extern const ExchangeDef kExchanges[];
extern const int kExchangeCount;
extern const FutureDef kFutures[];
extern const int kFutureCount;
extern const OptionDef kOptions[];
extern const int kOptionCount;
extern const NamedSecurity kNamedSecurities[];
extern const int kNamedSecurityCount;
extern const Syllable kSyllables[];
extern const int kSyllableCount;
extern const Industry kIndustries[];
extern const int kIndustryCount;

}  // namespace sim::db::catalogue
