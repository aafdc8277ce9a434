// Series of the simulated host: the history and live rows of subscribed tick,
// bar, statistics and greeks topics, published into their records in the
// byte layouts of contracts/series.h.
//
// Topics (symbol = the rest of the topic, a symbol identifier "QX....";
// "|..." after a level or greeks field is ignored):
//   ticks        KS|KSSP|KSUD.<0|10|20|30|7x0>.<start>.<end>.<cache>.<symbol>
//   bars         KS|KSSP|KSUD.<1|11|D|DC>.<start>.<end>.<cache>.<symbol>
//                (1, 11: one-minute bars; D, DC: daily bars)
//   option bars  OPT2.<1|11|D>.<start>.<end>.<greeks>.<cache>.<symbol>
//   statistics   GK|GD.<greeks>.<start>.<end>.<symbol> (bars; GD daily)
//                GT|GS.<greeks>.<start>.<end>.<symbol> (tick-shaped, by minute)
//   greeks       OPT.<greeks>.<symbol>
//
// A full publish (Status 2) is one update of the record with the keys
//   "Status" 2, "Version", "HistoryData" (the section name as text, or the
//   payload as a VT_ARRAY|VT_UI1), "HistoryDataLen" (VT_I8, the payload's
//   length), "IsMoreData" 0, "ItemCount" (items the host holds),
//   "FieldCount" (fields per incremental item), "TradeTimeFormat", and for
//   value tables "FieldInfo" ("name=slot,...") and, for statistics,
//   "FieldInfo2" ("index=slot,...").
// The payload by kind and "Version" (the form: a named section unless the
// settings say bytes; absent slots are INT64_MIN):
//   ticks        1: value table of 15 slots a row: 0 date, 1 time, 2 price,
//                3 quantity, 4 total volume, 5 bid, 6 ask, 9 open interest,
//                10 time; otherwise an archive array of Ticker2 (section)
//                or Ticker3 (bytes), time in the trade time format and the
//                precise time HHMMSSmmm
//   bars         1: value table of 19 slots a row: 0 date, 1 time, 2 close,
//                3 volume, 7 open, 8 high, 9 low, 10 up ticks, 11 up volume,
//                12 down ticks, 13 down volume, 14 open interest; option
//                bars 28 slots, 19 .. 27 "IV", "BIV", "SIV", "Delta",
//                "Gamma", "Vega", "Theta", "Rho", "TheoVal" ("FieldInfo"
//                names them); otherwise an archive array of _KBAR
//   statistics   2: value table of 43 slots a row, "FieldInfo" naming them
//                (e.g. "Volatility=2", "CPIV=42") and "FieldInfo2" giving
//                the item index of each; otherwise an archive array of _KBAR
//                in its statistics meaning
// Ticks and statistics carry every item in the payload. Bars carry all but
// the forming last bar, which is incremental item 0 of the record, so that a
// trade inside it can rewrite it.
//
// Live rows (Status 3, ticks and bars; statistics have none): each trade of
// the symbol (from the market generator, or HostControl::AppendSeries)
// appends a tick to its tick topics and updates the forming bar of its bar
// topics: a new item, or the last item rewritten with "ItemCount" unchanged. Item i of the record's incremental
// area is the record's values by index (i - base) * F + k, base being the
// items of the last full payload:
//   ticks, F 15  k 0 date, 1 time (in the trade time format), 2 bid, 3 ask,
//                4 price, 5 quantity, 6 total volume, 7 open interest,
//                8..13 absent, 14 time again
//   bars, F 18   k 0 date, 1 time (HHMMSS of the bar's start; 0 for days),
//                2 volume, 3 open, 4 high, 5 low, 6 close, 7 up ticks, 8 up
//                volume, 9 down ticks, 10 down volume, 11 unchanged volume,
//                12 open interest, 13..17 absent
// The settings may ask for another F ("fieldCount"): the fields above
// k < F are written (absent beyond them), and with 0 "FieldCount" is left
// out and items take the readers' defaults, 8 (ticks) and 11 (bars).
// Option-bar records also hold the option figures of the last bar by key
// ("ImpVol", "BIV", "SIV", "Delta", "Gamma", "Vega", "Theta", "Rho",
// "TheoVal", "VIX", "HV-w4" .. "HV-w52", "VIX1", "VIX2" and the 32-bit
// "CallOI", "CallVol", "PutOI", "PutVol"). After kRepublishAfter incremental
// items the next trade republishes everything as a fresh full payload.
//
// Greeks records: "MCODE" 1, "Status" 2, "GreeksData" (section name) and
// "GreeksDataLen" (VT_I4), and the figures by key. The greeks array is an
// archive array of 64-bit values holding, in this order, "ImpVol", "BIV",
// "SIV", "Delta", "Gamma", "Vega", "Theta", "Rho", "TheoVal", "ExtVal",
// "IntVal", "Margin", "PreImpVol", "YCloseOtmIV", "MIV", "YCloseImpVol",
// "YSettPriceIV", "UndVol", "VIX", "HV-w4", "HV-w8", "HV-w13", "HV-w26",
// "HV-w52"; the record also holds "Last", "Vol", "Bid", "Ask", "OI",
// "PreOI", "UndOI", "TradingDay", "TradingHours" (HHMMSSmmm) and
// "UnderlyingAsset" (text). Trades of the option update "Last", "Bid",
// "Ask", "Vol" and "TradingHours" (Status stays 2).
//
// Content is deterministic, seeded by the symbol: prices on the tick grid
// around the symbol's quote (bid < ask, the trade at one of them), a growing
// total volume, ticks spread over today's session up to now (the whole
// session outside it), bars over the same price range.
//
// Each full publish of a section makes a new section; the newest two of a
// topic are kept. The free functions are pure; SeriesEngine is thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/series.h"
#include "platform/lock.h"
#include "sim/host/market.h"
#include "sim/host/scenario.h"
#include "sim/store/engine.h"

namespace sim::host {

enum class SeriesKind { None, Ticks, Bars, OptionBars, StatsBars, StatsTicks, Greeks };

struct SeriesTopic {
  SeriesKind kind = SeriesKind::None;
  bool daily = false;     // bars of days ("D", "DC", "GD")
  std::u16string symbol;  // "QX...."
};

// The kind and symbol of a topic; kind None for any other topic.
SeriesTopic ParseSeriesTopic(std::u16string_view topic);

// Defaults of the settings.
inline constexpr std::uint32_t kDefaultTickHistory = 3000;
inline constexpr std::uint32_t kDefaultBarHistory = 300;
inline constexpr LONG kDefaultTradeTimeFormat = 1;
// Incremental items after which a trade republishes the whole series.
inline constexpr std::int64_t kRepublishAfter = 4000;
// Fields per incremental item and slots per value-table row.
inline constexpr std::int64_t kTickItemFields = 15;
inline constexpr std::int64_t kBarItemFields = 18;
inline constexpr std::int64_t kTickTableSlots = 15;
inline constexpr std::int64_t kBarTableSlots = 19;
inline constexpr std::int64_t kOptionBarTableSlots = 28;
inline constexpr std::int64_t kStatsTableSlots = 43;

// One tick as the host holds it.
struct SeriesTick {
  std::int32_t date = 0;
  std::int64_t timeMs = 0;  // HHMMSSmmm
  std::int64_t bid = 0, ask = 0, price = 0;
  std::int32_t quantity = 0;
  std::int64_t volume = 0, openInterest = 0;
};

// What a series starts from: the symbol's quote.
struct SeriesSeed {
  LONG type = 1;  // 1 stock, 2 future, 3 option
  std::int64_t last = 0, tick = 0, openInterest = 0;
  std::int64_t openTime = 90000, closeTime = 133000;                        // HHMMSS
  std::int64_t iv = 0, delta = 0, gamma = 0, vega = 0, theta = 0, rho = 0;  // options
  std::int32_t date = 0;                                                    // today
  std::u16string underlying;                                                // an option's "UNDERLYING"
};
SeriesSeed SeedFromQuote(const RecordDef& quote, std::int32_t today);

// History makers (pure; the same symbol and seed give the same items).
// endMs: the moment (HHMMSSmmm) the history ends at when inside the session.
std::vector<SeriesTick> MakeTicks(std::u16string_view symbol, const SeriesSeed& seed, std::size_t count,
                                  std::int64_t endMs);
std::vector<qx::contracts::series::_KBAR> MakeBars(std::u16string_view symbol, const SeriesSeed& seed,
                                                   std::size_t count, bool daily, bool options, std::int64_t endMs);
std::vector<qx::contracts::series::_KBAR> MakeStatsBars(std::u16string_view symbol, const SeriesSeed& seed,
                                                        std::size_t count, bool daily, std::int64_t endMs);

// The resolved settings of one topic.
struct SeriesSettings {
  std::uint32_t length = 0;  // 0: the kind's default
  PayloadForm form = PayloadForm::Section;
  LONG version = 0;
  LONG tradeTimeFormat = kDefaultTradeTimeFormat;
  LONG fieldCount = -1;  // -1: kTickItemFields / kBarItemFields
};
// Each member from the last definition matching the topic that sets it.
SeriesSettings ResolveSeries(const std::vector<SeriesDef>& defs, std::u16string_view topic);

// The payload bytes of a series in a form and version, and the record keys
// that describe a value table (empty otherwise).
struct EncodedPayload {
  std::vector<std::uint8_t> bytes;
  std::u16string fieldInfo, fieldInfo2;
};
EncodedPayload EncodeTicks(const std::vector<SeriesTick>& ticks, std::size_t count, PayloadForm form, LONG version,
                           LONG tradeTimeFormat);
EncodedPayload EncodeBars(SeriesKind kind, const std::vector<qx::contracts::series::_KBAR>& bars, std::size_t count,
                          LONG version);

// The series of the host's subscribed topics. The engine writes into the
// records it serves; named sections are made and removed through the
// callbacks, which it calls with its lock held (they must not call back).
class SeriesEngine {
 public:
  struct Sections {
    std::function<bool(const std::u16string& name, const std::vector<std::uint8_t>& bytes)> create;
    std::function<bool(const std::u16string& name)> remove;
  };
  explicit SeriesEngine(Sections sections);
  ~SeriesEngine();
  SeriesEngine(const SeriesEngine&) = delete;
  SeriesEngine& operator=(const SeriesEngine&) = delete;

  // Settings definitions (the scenario's, then those added).
  void SetDefinitions(std::vector<SeriesDef> defs);
  void AddDefinition(const SeriesDef& def);

  // Serves the series topic's record from now on and publishes its history
  // (full, Status 2). quote: the symbol's quote (seed of prices); members set
  // in `form` override the topic's settings. False for a topic that is no
  // series topic or is served already.
  bool Serve(std::u16string_view topic, std::shared_ptr<store::Record> record, const RecordDef& quote,
             const SeriesDef& form = {});
  bool Serves(std::u16string_view topic) const;
  // Stops serving (its sections are removed); false when it was not served.
  bool Drop(std::u16string_view topic);
  // Drops everything (sections included).
  void Clear();

  // Full publish now; members set in `form` override the topic's settings
  // from now on (a new length makes a new history).
  bool Publish(std::u16string_view topic, const SeriesDef& form);
  // n live items on the caller's thread, continuing the series: ticks n
  // trades, bars n new bars; answers how many were appended.
  std::size_t Append(std::u16string_view topic, std::size_t n);
  // One trade inside the forming last bar (bars: the last item rewritten).
  bool ReviseLastBar(std::u16string_view topic);
  bool SendReset(std::u16string_view topic);        // Status 4; the host's items and sections go
  bool SendAcknowledge(std::u16string_view topic);  // Status 5
  std::vector<std::u16string> SectionNames(std::u16string_view topic) const;
  bool RemoveNewestSection(std::u16string_view topic);
  bool ReplaceNewestSection(std::u16string_view topic, const std::vector<std::uint8_t>& bytes);

  // A trade of the market generator (TradeEvent::topic is the symbol).
  void OnTrade(const TradeEvent& trade);

  struct Series;

 private:
  bool PublishLocked(Series& s) QX_REQUIRES(mu_);
  void ApplyTrade(Series& s, const SeriesTick& t) QX_REQUIRES(mu_);
  void DropSections(Series& s) QX_REQUIRES(mu_);
  Series* Find(std::u16string_view topic) QX_REQUIRES(mu_);
  const Series* Find(std::u16string_view topic) const QX_REQUIRES(mu_);

  const Sections sections_;
  mutable qx::Mutex mu_;
  std::vector<SeriesDef> defs_ QX_GUARDED_BY(mu_);
  std::map<std::u16string, std::unique_ptr<Series>, std::less<>> series_ QX_GUARDED_BY(mu_);
  std::multimap<std::u16string, std::u16string, std::less<>> bySymbol_ QX_GUARDED_BY(mu_);
  std::uint64_t sectionSeq_ QX_GUARDED_BY(mu_) = 0;
};

}  // namespace sim::host
