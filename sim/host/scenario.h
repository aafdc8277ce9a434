// A session of the simulated host as data: its records (system topics,
// permissions, nested records), instruments, connect behaviour and the
// answer rules of SendCommand, Query and PublishTopic; parsed from JSON.
//
// JSON form (every member optional unless noted; unknown members, duplicate
// members and values of the wrong type are errors):
//
//   { "name": "default",
//     "connect": { "accept": true, "refusal": "Login refused (-3)",
//                  "hostId": "...", "loginParam": <value>, "autoLogin": true,
//                  "initDelayMs": 0, "loginDelayMs": 0, "completeLogin": false },
//     "permissions": { "EXCHANGES": <record>, ... },   // topics "PERMISSIONS.<key>"
//     "records": { "<topic>": <record>, ... },
//     "instruments": [ { "symbol": "QX.S.TWSE.2330" (required), "name": "...",
//                        "kind": "stock" | "future" | "option" | "index",
//                        "record": <record> } ],
//     "topics": { "createUnknown": true, "refuse": ["EXACT", "PREFIX*"] },
//     "market": { "autoStart": false, "updatesPerSecond": 20, "seed": 1 },
//     "series": [ { "topic": "KS.*", "length": 100, "form": "section" | "bytes",
//                   "version": 1, "tradeTimeFormat": 0, "fieldCount": 8 } ],
//     "rules": [ <rule> ],
//     "ticks": { "<symbol or product key>": "0.25" } }
//
//   "ticks" gives the tick size of the market's quotes of symbols that the
//   scenario does not list: a symbol's own entry, else its product key's
//   (the first four parts, "QX.F.CME.ES"); a listed instrument's record says
//   its own (value #118).
//
//   "market" drives the generator of live quotes: autoStart starts it when
//   the scenario is loaded; updatesPerSecond is the total event rate across
//   all subscribed quote topics (a number from 0, which pauses, to 10^7);
//   seed (a non-negative integer) fixes the sequence of events.
//
//   "series" chooses how the host publishes the history of subscribed tick,
//   bar, statistics and greeks topics (sim/host/series.h): for the topics
//   that match "topic" (exact, or a prefix when it ends in "*"), "length"
//   history items (1 to 10000000), the payload as a named section or a
//   byte array, the "Version" (0 to 2) and the "TradeTimeFormat" of ticks
//   (0: HHMMSS, 1: HHMMSSmmm), and the fields per incremental item (0 to
//   64; 0 leaves "FieldCount" out). Each member comes from the last entry
//   that matches and sets it.
//
//   <record>: { "dataId": "...", "numbers": { "<index>": <integer> },
//               "strings": { "<index>": "<text>" },
//               "fields": { "<name>": <value> },            // keyed values
//               "records": { "<name>": <record> } }          // nested records
//   <value>:  a string, a boolean, an integer (VT_I4 when it fits, else
//             VT_I8), a real (VT_R8), an array of values (all integers: a
//             VT_I4 array; all numbers: VT_R8; all strings: VT_BSTR; else
//             VT_VARIANT), or a typed value { "type": "i4" | "i8" | "r8" |
//             "bool" | "str" | "empty", "value": ... } (i8 accepts a decimal
//             string for values beyond 2^53).
//   <rule>:   { "kind": "command" | "query" | "publish" (required),
//               "number": <integer>,            // command / query number, publish kind; absent = any
//               "match": "any" | "exact" | "prefix",   // on strParam (the topic for publish)
//               "text": "...", "value": "...",  // value: the VARIANT argument as text, exact
//               "answer": <value>,
//               "reply": { "type": 6, "value": <value> },   // also push a SystemCommand
//               "delayMs": 0 }                              // answer this much later
//
// Plain data; parse functions are pure and may be called on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/types.h"
#include "com/variant.h"

namespace sim::host {

struct NamedRecordDef;

// One store record's initial content.
struct RecordDef {
  std::u16string dataId;
  std::map<LONG, std::int64_t> numbers;                    // value items by index
  std::map<LONG, std::u16string> strings;                  // string items by index
  std::vector<std::pair<std::u16string, Variant>> fields;  // keyed (hash) items, in order
  std::vector<NamedRecordDef> children;                    // nested records by name
};

// A nested record and its name. Not a std::pair: a pair needs RecordDef
// complete where RecordDef declares its children.
struct NamedRecordDef {
  template <class Name, class Def>
  NamedRecordDef(Name&& name, Def&& def) : first(std::forward<Name>(name)), second(std::forward<Def>(def)) {}
  std::u16string first;  // the name
  RecordDef second;
};

struct InstrumentDef {
  std::u16string symbol;  // symbol identifier, "QX.F.CME.ES.202312"
  std::u16string name;
  std::u16string kind;  // "stock", "future", "option", "index" or empty
  RecordDef record;     // seeds the records of subscribed topics that end in the symbol
};

enum class MatchMode { Any, Exact, Prefix };
enum class RuleKind { SendCommand, Query, PublishTopic };

// Answer of one operation. A rule applies when its number (if set) equals
// the command/query number, its text matches strParam (PublishTopic: the
// topic) by mode, and its value (if set) equals the VARIANT argument read as
// text. The newest applicable rule wins.
struct AnswerRule {
  RuleKind kind = RuleKind::SendCommand;
  std::optional<LONG> number;
  MatchMode match = MatchMode::Any;
  std::u16string text;
  std::optional<std::u16string> value;
  Variant answer;
  // When replyType is not 0, the caller's bridge also receives
  // SystemCommand(replyType, param, text, replyValue), text being the
  // VARIANT argument as text (strParam when that is empty): the shape of a
  // general-query result.
  LONG replyType = 0;
  Variant replyValue;
  // The host waits this long before it answers (a slow host, for tests).
  std::uint32_t delayMs = 0;
};

struct ConnectDef {
  bool accept = true;
  std::u16string refusal = u"Login refused (-3)";
  std::u16string hostId = u"SIMUSER";
  Variant loginParam;     // pvParam of the login command
  bool autoLogin = true;  // send system init and login after an accepted Connect
  std::uint32_t initDelayMs = 0;
  std::uint32_t loginDelayMs = 0;
  // Once the login command is answered, the host finishes the login as a
  // platform does: one update each of the exchange permissions (whose first
  // update brings "System Connected"), the general permissions (the module
  // opens its local databases) and the services' statuses (kLoginRecords,
  // host_control.h). Off, a test or tool sends these itself.
  bool completeLogin = false;
};

// The market generator's settings.
struct MarketDef {
  bool autoStart = false;
  double updatesPerSecond = 20;
  std::uint64_t seed = 1;
};

// How the host publishes the series of matching topics; unset members come
// from an earlier matching definition or the defaults of sim/host/series.h.
enum class PayloadForm { Section, ByteArray };
struct SeriesDef {
  std::u16string topic = u"*";  // exact, or a prefix when it ends in "*"
  std::optional<std::uint32_t> length = std::nullopt;
  std::optional<PayloadForm> form = std::nullopt;
  std::optional<LONG> version = std::nullopt;
  std::optional<LONG> tradeTimeFormat = std::nullopt;
  std::optional<LONG> fieldCount = std::nullopt;  // 0 leaves "FieldCount" out
};

struct Scenario {
  std::u16string name;
  ConnectDef connect;
  std::vector<std::pair<std::u16string, RecordDef>> records;  // by topic, permissions included
  std::vector<InstrumentDef> instruments;
  std::vector<AnswerRule> rules;
  bool createUnknownTopics = true;            // SubscribeTopic of a new topic makes a record
  std::vector<std::u16string> refusedTopics;  // SubscribeTopic answers 0; "X*" is a prefix
  MarketDef market;
  std::vector<SeriesDef> series;                 // in order; later entries win
  std::map<std::u16string, std::int64_t> ticks;  // scaled by 10^10
};

constexpr std::int64_t kTickScale = 10000000000;  // 1.0
// "0.25" -> 2500000000: digits with at most one "." and ten decimals, above 0
// and below 10^8.
bool ScaledTick(std::u16string_view text, std::int64_t* out);

// The tick size `ticks` gives a symbol: its own entry, else its product
// key's ("QX.F.CME.ES" of "QX.F.CME.ES.202406"); 0 when none.
std::int64_t ScenarioTick(const std::map<std::u16string, std::int64_t>& ticks, std::u16string_view symbol);

// Lays `over` onto `base`: records and instruments of the same topic or
// symbol get its numbers, strings, fields and nested records (and its name
// and kind when given), others are added; its rules come after (so win) and
// its ticks replace.
void OverlayScenario(const Scenario& over, Scenario* base);

// Parses a scenario. On failure answers false and *error says where and
// why ("connect.accept: expected a boolean"); *out is then unspecified.
bool ParseScenario(std::string_view json, Scenario* out, std::string* error);
bool LoadScenarioFile(const std::string& path, Scenario* out, std::string* error);

// The shipped default scenario (sim/scenarios/default.json), built in.
std::string_view DefaultScenarioText() noexcept;
// The reference records derived at build time from the model of the
// installation's symbol database (sim/db/host_reference.h).
std::string_view DefaultReferenceText() noexcept;
// The default scenario, parsed, with the reference records laid onto it.
const Scenario& DefaultScenario();

}  // namespace sim::host
