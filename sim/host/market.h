// Live quotes of the simulated host: what a quote record holds (the seed of a
// subscribed quote topic, from a scenario instrument or made up from the
// symbol alone) and the market generator that walks the subscribed quote
// records with trades and quote changes, one store update per event.
//
// Field numbers are those of include/qxquote/quote_fields.h, which the
// module's snapshot objects read. A quote record gets every value field named
// there that its security type has (the greeks for options; open interest and
// settlement for futures and options), the nine depth levels of each side,
// and the strings exchange code, exchange name, security, name and month. The
// trade time carries milliseconds (keyed "TradeTimeFormat" 1); the buy/sell
// flag is 1 for a buy at the ask, 2 for a sell at the bid. Prices are scaled
// by 10^10.
//
// The free functions are pure and may be called on any thread. A
// MarketGenerator is owned by the host engine; its methods are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "com/types.h"
#include "platform/lock.h"
#include "sim/host/scenario.h"
#include "sim/store/engine.h"

namespace sim::host {

constexpr std::int64_t kPriceScale = 10000000000;  // 1.0

// Security types of quote records (value #0).
enum QuoteType : LONG { kQuoteStock = 1, kQuoteFuture = 2, kQuoteOption = 3 };

// True for a symbol identifier of a stock, future, spread or option (the
// topic of a quote subscription): "QX.S.", "QX.F.", "QX.F2.", "QX.SP.",
// "QX.O.", "QX.O2.".
bool IsQuoteTopic(std::u16string_view topic) noexcept;
// The security type of a quote topic; 0 when it is none.
LONG QuoteTypeOf(std::u16string_view topic) noexcept;
// The tick size a quote of this type uses around this price (both scaled).
std::int64_t DefaultTick(LONG type, std::int64_t price) noexcept;

// Fills what a quote record's def leaves out, keeping everything it gives:
// prices around its last (or best bid/ask, or yesterday's close), nine depth
// levels one tick apart, sizes, totals, session times, strings from the
// symbol, and the keyed "MCODE", "TradeTimeFormat", "ExpiryDate" (futures,
// options) and "UNDERLYING" (options). name: the instrument's name (string #9
// when the def has none). Missing prices and sizes are derived from the
// symbol only, so the same symbol always gives the same quote; a missing
// trade date and time are today's and now (local clock).
void CompleteQuote(std::u16string_view symbol, std::u16string_view name, RecordDef* def);
// A plausible instrument for any quote topic: CompleteQuote of an empty def,
// on `tick` when it is above 0 (the scenario's, see ScenarioTick).
RecordDef SyntheticQuote(std::u16string_view symbol, std::int64_t tick = 0);

// One trade the generator made, as it wrote it to the record of `topic`.
struct TradeEvent {
  std::u16string_view topic;
  std::int64_t timeMs = 0;  // HHMMSSmmm, local
  std::int64_t bid = 0, ask = 0, price = 0;
  std::int64_t quantity = 0, volume = 0;  // this trade, the day's total
  std::int64_t openInterest = 0;          // the record's, 0 without one
};

// The market generator. While started, a thread of its own produces events
// at the configured total rate across the records it walks; Step produces
// events on the caller's thread (with or without the thread). Each event is
// a trade (last, quantity, volume, high/low, change, time, flag, totals and
// possibly the book) or a quote change (depth only), written to the record
// in one BeginUpdate..EndUpdate, so listeners get one notification listing
// the changed fields. The sequence of events is determined by the seed and
// the order in which records were added.
//
// A record is walked from its own content the first time an event picks it:
// a record without a last price or a best bid/ask is skipped. The generator
// keeps a shared reference to each record it walks until removed.
class MarketGenerator {
 public:
  MarketGenerator();
  ~MarketGenerator();  // stops the thread
  MarketGenerator(const MarketGenerator&) = delete;
  MarketGenerator& operator=(const MarketGenerator&) = delete;

  // Rate and seed; restarts the random sequence. Does not start or stop.
  void Configure(double updatesPerSecond, std::uint64_t seed);
  // Starts the thread; no effect while it runs. Stop waits for it to end.
  // Neither may be called on the generator's own thread (nothing there does).
  void Start();
  void Stop();
  bool Running() const noexcept;
  // Total events per second across all walked records; 0 pauses the thread.
  // Negative or non-finite rates are ignored.
  void SetRate(double updatesPerSecond);
  double Rate() const;
  // Produces up to n events now; answers how many were produced (fewer only
  // when no walked record can take an event).
  std::size_t Step(std::size_t n);
  // Called after each trade's update, on the thread that made it (the
  // generator's or a Step caller's), one trade at a time; it must not call
  // Step. An empty function removes it.
  void SetTradeObserver(std::function<void(const TradeEvent&)> observer);

  // Walks record under topic (replacing a record already walked under it).
  void Add(std::u16string_view topic, std::shared_ptr<store::Record> record);
  bool Contains(std::u16string_view topic) const;
  void Remove(std::u16string_view topic);
  void Clear();
  std::size_t Size() const;

 private:
  struct Book;
  // Book states belong to the producer: these run under stepMu_.
  bool Event(Book& b) QX_REQUIRES(stepMu_);
  bool Init(Book& b) QX_REQUIRES(stepMu_);
  void Trade(Book& b, std::int32_t handle, TradeEvent* out) QX_REQUIRES(stepMu_);
  void Quote(Book& b, std::int32_t handle) QX_REQUIRES(stepMu_);
  void WriteSide(Book& b, bool bid, std::int32_t handle) QX_REQUIRES(stepMu_);
  std::uint64_t Next() QX_REQUIRES(stepMu_);
  std::int64_t NowTime() const QX_REQUIRES(stepMu_);
  void Run();

  // Event generation (random state, book states): one producer at a time.
  qx::Mutex stepMu_;
  std::uint64_t rng_ QX_GUARDED_BY(stepMu_) = 0;
  std::int64_t utcOffsetMs_ QX_GUARDED_BY(stepMu_) = 0;
  std::function<void(const TradeEvent&)> observer_ QX_GUARDED_BY(stepMu_);

  // The walked records; held only to pick or change the list.
  mutable qx::Mutex booksMu_;
  std::vector<std::shared_ptr<Book>> books_ QX_GUARDED_BY(booksMu_);
  std::unordered_map<std::u16string, std::size_t> index_ QX_GUARDED_BY(booksMu_);

  // Thread control.
  qx::Mutex lifeMu_;  // Start / Stop
  mutable qx::Mutex ctlMu_;
  qx::CondVar ctlCv_;
  double rate_ QX_GUARDED_BY(ctlMu_) = 20;
  std::uint64_t rateGen_ QX_GUARDED_BY(ctlMu_) = 0;
  bool stop_ QX_GUARDED_BY(ctlMu_) = false;
  std::thread thread_ QX_GUARDED_BY(lifeMu_);
  std::atomic<bool> running_{false};
};

}  // namespace sim::host
