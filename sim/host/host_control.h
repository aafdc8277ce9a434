// The control interface of the simulated host, for tests and the
// command-line tool: load a scenario, define records and their fields,
// decide how Connect is answered, push system commands and topic messages
// to the bridges, update records (one notification per update), create
// named shared-memory sections, set answer rules, run the market generator
// of live quotes, drive the series of tick, bar, statistics and greeks
// topics, and read the journal and the platform log.
//
// One host per process (Control()); every bridge instance of the process is
// one session of it. All methods are thread-safe and may be called from any
// thread, including from a sink while an event is delivered. Returned
// values are copies owned by the caller; Record() shares the live record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/types.h"
#include "com/variant.h"
#include "sim/host/host_link.h"
#include "sim/host/hot_change.h"
#include "sim/host/journal.h"
#include "sim/host/scenario.h"
#include "sim/host/series.h"
#include "sim/store/engine.h"

namespace sim::host {

// Session argument of the Send functions: every connected session.
constexpr std::uint32_t kAllSessions = 0;

// The records a host that completes the login (ConnectDef::completeLogin)
// updates, in this order, once a session's login command was answered: the
// exchange permissions, the general permissions (on which the module opens
// its local databases), then the services' statuses.
inline constexpr std::u16string_view kLoginRecords[] = {u"PERMISSIONS.EXCHANGES", u"PERMISSIONS.General",
                                                        u"StatusInfo"};

// One item of a record update.
struct FieldUpdate {
  enum class Kind { Number, String, Field };
  Kind kind = Kind::Field;
  LONG index = 0;       // Number, String
  std::u16string name;  // Field (keyed value)
  Variant value;        // VT_EMPTY removes the item

  static FieldUpdate Number(LONG index, std::int64_t value);
  static FieldUpdate String(LONG index, std::u16string_view value);
  static FieldUpdate Field(std::u16string_view name, const Variant& value);
};

class HostControl {
 public:
  HostControl();
  ~HostControl();
  HostControl(const HostControl&) = delete;
  HostControl& operator=(const HostControl&) = delete;

  // ---- scenario and reset
  // Replaces records, instruments, connect behaviour, topic policy and rules
  // (rules added since are dropped). Sessions stay open.
  void LoadScenario(const Scenario& scenario);
  // Parse errors leave the host unchanged and answer false with *error.
  bool LoadScenarioText(std::string_view json, std::string* error);
  bool LoadScenarioFile(const std::string& path, std::string* error);
  // Back to the default scenario (or the given one) with an empty journal,
  // log and section list, both at their default capacities. Sessions stay open and keep their connect state.
  void Reset();
  void Reset(const Scenario& scenario);
  std::vector<InstrumentDef> Instruments() const;

  // ---- records
  // Creates (or replaces) the record of a topic with the def's content;
  // answers its cookie (0 on failure). A replaced record's cookie is revoked.
  DWORD DefineRecord(std::u16string_view topic, const RecordDef& def);
  bool RemoveRecord(std::u16string_view topic);
  // 0 / null when the host holds no record of the topic.
  DWORD Cookie(std::u16string_view topic) const;
  std::shared_ptr<sim::store::Record> Record(std::u16string_view topic) const;
  std::vector<std::u16string> Topics() const;
  // Applies the items inside one update of the topic's record (one
  // notification to its listeners). False when there is no such record or
  // an item was refused (the others are still applied).
  bool UpdateRecord(std::u16string_view topic, const std::vector<FieldUpdate>& items);

  // ---- Connect
  void SetConnectBehaviour(const ConnectDef& def);
  ConnectDef GetConnectBehaviour() const;
  void AcceptConnect();
  void RefuseConnect(std::u16string_view text);
  // SubscribeTopic of a topic that matches (exact, or a prefix when the
  // pattern ends in "*") answers 0.
  void RefuseTopic(std::u16string_view pattern);
  // SubscribeTopic and UnsubscribeTopic of a matching topic (as RefuseTopic)
  // do not return until ReleaseHeldTopics (or Reset): a host that hangs in
  // the call.
  void HoldTopic(std::u16string_view pattern);
  void ReleaseHeldTopics();
  // Calls waiting in a hold now.
  std::size_t HeldCalls() const;

  // ---- sessions
  std::vector<std::uint32_t> Sessions() const;           // open sessions
  std::vector<std::uint32_t> ConnectedSessions() const;  // accepted and not disconnected
  std::vector<std::u16string> Subscriptions(std::uint32_t session) const;

  // ---- pushed events: one ticket per target session, in session order
  std::vector<Ticket> SendSystemInit(std::uint32_t session = kAllSessions);  // SystemCommand(1, 1, "")
  std::vector<Ticket> SendLogin(std::uint32_t session = kAllSessions);  // SystemCommand(1, 2, host id, login parameter)
  std::vector<Ticket> SendSystemCommand(LONG type, LONG code, std::u16string_view text, const VARIANT& param,
                                        std::uint32_t session = kAllSessions);
  std::vector<Ticket> SendSetTopic(std::u16string_view topic, LONG msgType, LONG lParam, std::u16string_view strParam,
                                   const VARIANT& param, std::uint32_t session = kAllSessions);

  // ---- shared memory: sections live until removed or Reset
  bool CreateSection(const std::u16string& name, const std::vector<std::uint8_t>& bytes);
  bool RemoveSection(const std::u16string& name);

  // ---- series (what each record holds: sim/host/series.h)
  // A subscribed tick, bar, statistics or greeks topic whose record the host
  // makes (SubscribeTopic of a topic without a record) is served: its
  // history is published at once (Status 2) and, while the market runs,
  // trades of its symbol add live rows (Status 3); its symbol is walked by
  // the market even when no session subscribes the quote. Records a
  // scenario or DefineRecord gives stay as given. The form of each topic
  // comes from the scenario's "series" entries and those added here (later
  // ones win, member by member).
  void AddSeriesDefinition(const SeriesDef& def);
  bool ServesSeries(std::u16string_view topic) const;
  // A full publish now (Status 2) of everything the host holds, members set
  // in `form` overriding the topic's settings from now on (a new length
  // makes a new history). A series topic the host holds a record of but
  // does not serve yet is served from now on. False otherwise.
  bool PublishSeries(std::u16string_view topic, const SeriesDef& form = {});
  // Live rows now, on the calling thread, continuing the series: n ticks of
  // a tick topic, n new bars of a bar topic (Status 3 each); answers how many
  // (0 for other topics).
  std::size_t AppendSeries(std::u16string_view topic, std::size_t items);
  // A trade inside the forming last bar: the last item rewritten, "ItemCount"
  // unchanged.
  bool ReviseLastBar(std::u16string_view topic);
  // Status 4: the host drops the topic's items and sections; live rows start
  // again from item 0.
  bool ResetSeries(std::u16string_view topic);
  // Status 5 alone (acknowledged without data); nothing else changes.
  bool AcknowledgeSeries(std::u16string_view topic);
  // The topic's sections, oldest first (the newest two are kept; all go
  // with Reset).
  std::vector<std::u16string> SeriesSections(std::u16string_view topic) const;
  // The newest section (the one the record names) disappears, or gets these
  // bytes under the same name (e.g. fewer than "HistoryDataLen" says).
  bool RemoveSeriesSection(std::u16string_view topic);
  bool ReplaceSeriesSection(std::u16string_view topic, const std::vector<std::uint8_t>& bytes);

  // ---- answer rules of SendCommand, Query and PublishTopic (newest first)
  void AddRule(const AnswerRule& rule);
  void ClearRules();

  // ---- hot-change files (sim/host/hot_change.h)
  // A published "HOTCHANGE.REQUEST" with lParam 0 makes the host write the
  // product's two files under the data root and answer the session, as
  // `behaviour` says (late, never, without files). Reset restores the default.
  void SetHotChangeBehaviour(const HotChangeBehaviour& behaviour);
  HotChangeBehaviour GetHotChangeBehaviour() const;
  // Writes the files of product `name` now, as a request would.
  bool WriteHotChangeFiles(std::u16string_view name);

  // ---- market generator (sim/host/market.h)
  // A subscribed quote topic (a symbol identifier, see IsQuoteTopic) gets a
  // quote record: a scenario instrument's, completed, or while the market
  // runs a synthetic one made from the symbol; otherwise an empty record.
  // The generator walks the subscribed quote records and the quote record of
  // each served series' symbol (made, when missing, from the instrument or
  // the symbol), each event one update of one record; its trades also go to
  // the series of their symbol. LoadScenario and Reset stop it, apply the
  // scenario's "market" settings and start it again when they say autoStart.
  void StartMarket();
  void StopMarket();  // waits for the generator's thread to end
  bool MarketRunning() const;
  // Total events per second (0 pauses the running generator; a negative or
  // non-finite rate is ignored).
  void SetMarketRate(double perSecond);
  double MarketRate() const;
  // Produces up to `events` events now, on the calling thread, running or
  // not; answers how many were produced (fewer when no subscribed quote
  // record holds a price).
  std::size_t StepMarket(std::size_t events);
  // The quote topics the generator walks (series symbols included).
  std::size_t MarketTopicCount() const;

  // ---- journal and log
  // Both keep only their newest entries (Journal::kDefaultCapacity entries,
  // kDefaultLogCapacity lines unless set), as a platform's log is a file
  // rather than memory; Reset empties both.
  Journal& GetJournal();
  static constexpr std::size_t kDefaultLogCapacity = 32768;
  // The kept lines, oldest first.
  std::vector<std::u16string> LogLines() const;
  // Lines written since the last Reset, kept or not; lines kept now.
  std::uint64_t LogLinesWritten() const;
  std::size_t LogLinesKept() const;
  // At least 1; a smaller capacity drops the oldest lines at once.
  void SetLogCapacity(std::size_t lines);
  // The file WriteLog lines are appended to; empty: no file. Until set, a
  // dated file in the installation's Logs folder (see SetDefaultLogFolder).
  void SetLogFile(const std::u16string& path);
  std::u16string LogFile() const;

  struct Impl;
  struct Access;

 private:
  friend struct Access;
  std::unique_ptr<Impl> impl_;
};

// The process-wide host.
HostControl& Control();

}  // namespace sim::host
