// A seeded generator of the simulated platform's reference data: the symbol
// database (stocks, indices, bonds, funds, futures with their continuous
// rows and calendar spreads, and option chains over the strike ladders of
// several months, on eighteen exchanges; retired contracts and delisted
// securities kept with Status "0"), the holiday database and the
// back-adjustment database.
//
// The same options always give the same model and the same files (on one
// build of the C library: prices go through its exp and log). The model
// is what the host engine asks (LookupInstrument) so that its market quotes
// and records agree with the database: names, tick sizes, expiry dates,
// underlyings and reference prices on the tick grid.
//
// Identifiers follow the platform's forms: QX.S.<exchange>.<code>,
// QX.F.<exchange>.<product>.<yyyymm> (and .HOT/.HOT2 for the continuous
// rows), QX.F2.<exchange>.<product>.<yyyymm>^<product>.<yyyymm>, and
// QX.O.<exchange>.<product>.<yyyymm>.<C|P>.<strike> with the strike in the
// module's strike text ("18500", "1.25").
//
// Prices, strikes and tick sizes are scaled by 10^10. A SymbolDatabase is
// immutable after Generate; its methods may be called on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim::db {

constexpr std::int64_t kScale = 10000000000;  // 1.0

// What a SymbolSearch row is. The first six are Type "S" with the MainType
// of their name; Future, Continuous and Spread are Type "F"; Option is "O".
enum class SymbolKind : std::uint8_t { Stock, Index, Bond, RepoBond, Fund, FundT0, Future, Continuous, Spread, Option };
constexpr int kSymbolKinds = 10;
// "STOCK", "INDEX", ..., "FUTURE", "CONTINUOUS", "SPREAD", "OPTION".
const char* KindName(SymbolKind kind) noexcept;

struct Names {
  std::string eng, cht, chs;
};

// One instrument of the model, as LookupInstrument answers it.
struct Instrument {
  std::string symbol;
  SymbolKind kind = SymbolKind::Stock;
  std::string exchange;
  std::string product;  // the security code for Type "S"
  std::string month;    // yyyymm; "HOT"/"HOT2" for continuous rows; empty for Type "S"
  std::string month2;   // second leg of a spread
  char callPut = 0;     // 'C' or 'P' for options
  std::int64_t strike = 0;
  std::string name;    // the Name column: the exchange's own language
  Names names;         // the SymbolName columns
  std::string native;  // the Instrument column: the exchange's own code ("ESM24"); empty for Type "S"
  std::int64_t tickSize = 0;
  std::string tickText;             // as the instrument information holds it ("0.25")
  std::int64_t referencePrice = 0;  // a multiple of tickSize
  std::string multiplier;
  std::string currency;
  std::string expiry;      // yyyymmdd, empty when none
  std::string underlying;  // identifier, empty when none
  bool retired = false;    // expired or delisted: Status "0"
};

// A product's current and next hot contract, as the host's hot-month table
// names them (QX.F.CME.ES.HOT -> QX.F.CME.ES.202406), and for futures its
// QUT contracts, the first two quarterly months from the hot month on (empty
// for options and when none is listed).
struct HotMonth {
  std::string productKey;  // QX.F.CME.ES or QX.O.TWF.TXO
  std::string hot, hot2;   // full identifiers
  std::string qut, qut2;
};

struct GeneratorOptions {
  std::uint64_t seed = 1;
  // SymbolSearch rows to aim at; the catalogue of exchanges and products is
  // fixed, the number of securities and the width of the strike ladders scale.
  std::int64_t rows = 200000;
  // The trading date the contracts are listed around (yyyymmdd): months
  // expired before it are retired.
  std::int32_t today = 20240517;
};

class SymbolDatabase {
 public:
  static std::shared_ptr<const SymbolDatabase> Generate(const GeneratorOptions& options);
  ~SymbolDatabase();
  SymbolDatabase(const SymbolDatabase&) = delete;
  SymbolDatabase& operator=(const SymbolDatabase&) = delete;

  const GeneratorOptions& options() const noexcept;
  std::size_t size() const noexcept;       // SymbolSearch rows
  Instrument At(std::size_t index) const;  // in table order
  // The instrument of an identifier of the model; false when there is none.
  bool LookupInstrument(std::string_view symbol, Instrument* out) const;
  std::vector<std::size_t> CountByKind() const;  // indexed by SymbolKind
  std::size_t RetiredCount() const noexcept;
  std::vector<std::string> Exchanges() const;  // sorted
  const std::vector<HotMonth>& HotMonths() const noexcept;
  // The information object (a JSON object of strings, as SymbolInfo holds
  // it) of a security identifier, a product key (QX.F.CME.ES) or an exchange
  // key (QX.F.CME); empty for anything else.
  std::string InformationText(std::string_view key) const;

  // Writes the symbol database to `path` (a temporary file beside it, then
  // renamed over it): every table the reference data reads, in one
  // transaction with prepared statements, then the indexes.
  bool WriteSymbolDb(const std::string& path, std::string* error) const;
  // Holiday(Date, Type, ExchangeList): the closed days of each exchange over
  // the year before to the year after `today`, and the weekend days traded.
  bool WriteHolidayDb(const std::string& path, std::string* error) const;
  // CQYZ(Symbol, Date, V179..V183) and TimeStamp(Symbol, DateTime): yearly
  // dividend records of part of the stocks.
  bool WriteBackAdjustmentDb(const std::string& path, std::string* error) const;

  struct Model;

 private:
  explicit SymbolDatabase(std::unique_ptr<Model> model);
  std::unique_ptr<Model> model_;
};

// The strike text of a scaled value, as symbol identifiers carry it:
// 185000000000000 -> "18500", 12500000000 -> "1.25", 0 -> "0".
std::string FormatScaled(std::int64_t value);
// "0.25" -> 2500000000; false on anything but digits with at most one "."
// and at most ten decimals.
bool ParseScaled(std::string_view text, std::int64_t* out);

}  // namespace sim::db
