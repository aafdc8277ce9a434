// Scenario parsing: the shipped default, value forms, and strict errors.
#include "sim/host/scenario.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "com/variant.h"

namespace {

using sim::host::ParseScenario;
using sim::host::Scenario;

// Checks how scenario JSON becomes the typed settings of the simulated host, from the shipped
// default text down to single values, and how bad input is refused. The tests parse short literal
// texts, assert success with the parser's own message as the failure text, and then inspect the
// resulting struct. Further tests resolve tick sizes from parsed entries and lay one scenario over
// another. Records are looked up through a linear search that yields a pointer into the scenario
// itself, or null for an unknown topic, so the scenario must outlive the pointer. No test relies
// on state left by another.
const sim::host::RecordDef* Find(const Scenario& s, std::u16string_view topic) {
  for (const auto& [t, def] : s.records)
    if (t == topic) return &def;
  return nullptr;
}

TEST(ScenarioTest, DefaultHasEveryLoginTopicAndTheInstrumentKinds) {
  Scenario parsed;
  std::string error;
  // Both shipped texts are parsed here on their own, so a mistake in either fails with the
  // parser's message. The checks further down use the combined scenario instead, because neither
  // text has to hold every topic by itself.
  ASSERT_TRUE(ParseScenario(sim::host::DefaultScenarioText(), &parsed, &error)) << error;
  ASSERT_TRUE(ParseScenario(sim::host::DefaultReferenceText(), &parsed, &error)) << error;
  // The shipped text with the reference records laid onto it.
  const Scenario& s = sim::host::DefaultScenario();
  // Only the presence of these topics is required. Extra records do not fail the test, and a
  // missing one is reported by name because the expectation does not stop the loop.
  for (const char16_t* topic : {u"QUOTE.STATUS",
                                u"GREEKS.SETTINGS",
                                u"PERMISSIONS.NEXUM_VIP",
                                u"PERMISSIONS.COM",
                                u"VantoSystemTime",
                                u"PERMISSIONS.VantoAPI",
                                u"PERMISSIONS.EXCHANGES",
                                u"PERMISSIONS.BackAdjustment",
                                u"PERMISSIONS.General",
                                u"HOTMONTHTABLE",
                                u"QUTMONTHTABLE",
                                u"Contract.List.Name",
                                u"Contract.List",
                                u"CurrencyExchangeRate",
                                u"StatusInfo",
                                u"GeneralService",
                                u"Symbol.Search.Name",
                                u"STORAGE",
                                u"LOGIN.EXTEND",
                                u"NEXUM.APCONFIG",
                                u"HOTCHANGE.REQUEST",
                                u"EXPIREDATE.REQUEST",
                                u"CQYZ.REQUEST",
                                u"LISTEDDATE.REQUEST",
                                u"PERMISSIONS.UDHotMonth",
                                u"Security.Info"})
    EXPECT_NE(nullptr, Find(s, topic)) << std::string(topic, topic + std::char_traits<char16_t>::length(topic));
  // Comparing whole sets makes the check exact in both directions: a kind that no instrument uses
  // fails, and so does an instrument with a fourth kind or an empty one. Several instruments of
  // one kind count once.
  std::set<std::u16string> kinds;
  for (const auto& ins : s.instruments) kinds.insert(ins.kind);
  EXPECT_EQ((std::set<std::u16string>{u"stock", u"future", u"option"}), kinds);
  const auto* storage = Find(s, u"STORAGE");
  ASSERT_NE(nullptr, storage);
  // Has to be an assertion that stops the test, since the next line indexes the first child.
  ASSERT_EQ(1u, storage->children.size());
  EXPECT_EQ(u"Plumtart", storage->children[0].first);
  EXPECT_TRUE(s.connect.accept);
  EXPECT_FALSE(s.connect.completeLogin);  // tests and tools drive the end of the login themselves
  EXPECT_FALSE(s.rules.empty());
  // Parsed into a separate scenario, because the default leaves completeLogin off and so cannot
  // show that the member is read at all.
  Scenario complete;
  ASSERT_TRUE(ParseScenario(R"({"connect": {"completeLogin": true}})", &complete, &error)) << error;
  EXPECT_TRUE(complete.connect.completeLogin);
}

// Covers how a JSON value picks its variant type, both when the type is inferred from the value
// and when a "type" member states it.
TEST(ScenarioTest, ValuesKeepTheirTypes) {
  Scenario s;
  std::string error;
  // The numbers sit at the edges where a careless conversion shows. -9007199254740993 is -(2^53 +
  // 1), which a double cannot hold, so an integer that passed through floating point would come
  // back as ...992. 5000000000 exceeds the 32-bit maximum of 2147483647 and must widen to 64 bits.
  ASSERT_TRUE(ParseScenario(R"({
    "records": { "T": { "dataId": "D", "numbers": { "5": -9007199254740993 }, "strings": { "2": "two" },
      "fields": { "i": 7, "big": 5000000000, "r": 1.5, "b": true, "s": "x",
                  "ia": [1, 2], "ra": [1, 2.5], "sa": ["a", "b"], "va": [1, "a"],
                  "t8": { "type": "i8", "value": "9223372036854775807" }, "t4": { "type": "i4", "value": 3 },
                  "e": { "type": "empty" } },
      "records": { "child": { "fields": { "Version": "1" } } } } },
    "rules": [ { "kind": "query", "number": 1, "text": "p", "match": "prefix", "answer": "a",
                 "reply": { "type": 6, "value": 1 }, "delayMs": 25 } ] })",
                            &s, &error))
      << error;
  const auto* t = Find(s, u"T");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(u"D", t->dataId);
  EXPECT_EQ(-9007199254740993LL, t->numbers.at(5));
  EXPECT_EQ(u"two", t->strings.at(2));
  // Listed in the order of the JSON text, because fields are compared by position. Arrays take the
  // narrowest common element type: [1, 2.5] mixes integer and real and becomes an array of reals,
  // while [1, "a"] has no common type and becomes an array of variants.
  std::vector<std::pair<std::u16string, VARTYPE>> expected = {{u"i", VT_I4},
                                                              {u"big", VT_I8},
                                                              {u"r", VT_R8},
                                                              {u"b", VT_BOOL},
                                                              {u"s", VT_BSTR},
                                                              {u"ia", VT_ARRAY | VT_I4},
                                                              {u"ra", VT_ARRAY | VT_R8},
                                                              {u"sa", VT_ARRAY | VT_BSTR},
                                                              {u"va", VT_ARRAY | VT_VARIANT},
                                                              {u"t8", VT_I8},
                                                              {u"t4", VT_I4},
                                                              {u"e", VT_EMPTY}};
  // Guards the indexing in the loop: with fewer parsed fields than expected, t->fields[i] would
  // run past the end.
  ASSERT_EQ(expected.size(), t->fields.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].first, t->fields[i].first);
    EXPECT_EQ(expected[i].second, t->fields[i].second.vt) << i;
  }
  // Index 9 is "t8". Its value is written as a string in the JSON, and the largest 64-bit integer
  // must arrive without losing a digit.
  EXPECT_EQ(INT64_MAX, t->fields[9].second.llVal);
  ASSERT_EQ(1u, t->children.size());
  ASSERT_EQ(1u, s.rules.size());
  EXPECT_EQ(sim::host::MatchMode::Prefix, s.rules[0].match);
  EXPECT_EQ(25u, s.rules[0].delayMs);
  EXPECT_EQ(6, s.rules[0].replyType);
}

// Each text is meant to fail for one reason, and the message must carry the path to the offending
// member: dots between names, brackets around array indexes.
TEST(ScenarioTest, ErrorsNameThePlaceAndTheReason) {
  struct Case {
    const char* json;
    // Matched anywhere in the message, so wording around this part may change without breaking the
    // case.
    const char* expected;  // a part of the message
  };
  // Columns count from 1: the first text has 10 characters and ends too early, so the error is at
  // column 11. An entry X under "permissions" defines the topic PERMISSIONS.X, which is why it
  // collides with a record of that name. Tick sizes are bounded at both ends: 0.00000000001 is
  // finer than the smallest step of 10 decimals, 100000000 is too large, and the 20-digit value
  // exceeds even an unsigned 64-bit integer, so it must be refused rather than wrap round to
  // something plausible.
  const Case cases[] = {
      {"{ \"name\": ", "JSON error at line 1, column 11"},
      {"{}\n{}", "JSON error at line 2"},
      {"[]", "scenario: expected an object"},
      {R"({"nmae": "x"})", "scenario: unknown member \"nmae\""},
      {R"({"name": "a", "name": "b"})", "duplicate member \"name\""},
      {R"({"connect": {"accept": "yes"}})", "connect.accept: expected a boolean"},
      {R"({"connect": {"initDelayMs": -1}})", "connect.initDelayMs: expected a non-negative integer"},
      {R"({"connect": {"completeLogin": 1}})", "connect.completeLogin: expected a boolean"},
      {R"({"permissions": {"COM": {"fields": {"K": null}}}})", "permissions.COM.fields.K: null is not a value"},
      {R"({"records": {"A": {"numbers": {"x": 1}}}})", "records.A.numbers: \"x\" is not an index"},
      {R"({"records": {"A": {"strings": {"0": 5}}}})", "records.A.strings.0: expected a string"},
      {R"({"records": {"A": {"records": {"c": {"bogus": 1}}}}})", "records.A.records.c: unknown member \"bogus\""},
      {R"({"permissions": {"X": {}}, "records": {"PERMISSIONS.X": {}}})", "topic \"PERMISSIONS.X\" defined twice"},
      {R"({"records": {"A": {"fields": {"v": {"type": "i9", "value": 1}}}}})", "records.A.fields.v.type: unknown type"},
      {R"({"records": {"A": {"fields": {"v": {"type": "i8", "value": "12x"}}}}})",
       "records.A.fields.v.value: expected a decimal"},
      {R"({"instruments": [{"name": "n"}]})", "instruments[0]: missing member \"symbol\""},
      {R"({"instruments": [{"symbol": "S.TWSE.1"}]})", "instruments[0].symbol: a symbol identifier begins with"},
      {R"({"instruments": [{"symbol": "QX.S.A.1", "kind": "bond"}]})", "instruments[0].kind: unknown kind"},
      {R"({"rules": [{"number": 1}]})", "rules[0]: missing member \"kind\""},
      {R"({"rules": [{"kind": "ask"}]})", "rules[0].kind: unknown kind \"ask\""},
      {R"({"rules": [{"kind": "query", "match": "regex"}]})", "rules[0].match: unknown match"},
      {R"({"rules": [{"kind": "query", "reply": {"type": 0}}]})", "rules[0].reply.type: a reply type must not be 0"},
      {R"({"topics": {"refuse": ["*"]}})", "topics.refuse[0]: empty pattern"},
      {R"({"market": []})", "market: expected an object"},
      {R"({"market": {"autostart": true}})", "market: unknown member \"autostart\""},
      {R"({"market": {"autoStart": 1}})", "market.autoStart: expected a boolean"},
      {R"({"market": {"updatesPerSecond": "fast"}})", "market.updatesPerSecond: expected a number"},
      {R"({"market": {"updatesPerSecond": -1}})", "market.updatesPerSecond: expected a rate from 0"},
      {R"({"market": {"updatesPerSecond": 2e7}})", "market.updatesPerSecond: expected a rate from 0"},
      {R"({"market": {"seed": -1}})", "market.seed: expected a non-negative integer"},
      {R"({"market": {"seed": 1.5}})", "market.seed: expected a non-negative integer"},
      {R"({"ticks": []})", "ticks: expected an object"},
      {R"({"ticks": {"QX.F.CME.ES": 0.25}})", "ticks.QX.F.CME.ES: expected a string"},
      {R"({"ticks": {"QX.F.CME.ES": "0"}})", "ticks.QX.F.CME.ES: expected a positive decimal tick size"},
      {R"({"ticks": {"QX.F.CME.ES": "1.2.5"}})", "ticks.QX.F.CME.ES: expected a positive decimal tick size"},
      {R"({"ticks": {"QX.F.CME.ES": "0.00000000001"}})", "ticks.QX.F.CME.ES: expected a positive decimal tick size"},
      {R"({"ticks": {"QX.F.CME.ES": "-1"}})", "ticks.QX.F.CME.ES: expected a positive decimal tick size"},
      {R"({"ticks": {"QX.F.CME.ES": "100000000"}})", "ticks.QX.F.CME.ES: expected a positive decimal tick size"},
      {R"({"ticks": {"QX.F.CME.ES": "99999999999999999999"}})",
       "ticks.QX.F.CME.ES: expected a positive decimal tick size"},
      {R"({"ticks": {"QX.F.CME.ES": ""}})", "ticks.QX.F.CME.ES: expected a positive decimal tick size"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message left by the previous one cannot satisfy the search.
    Scenario s;
    std::string error;
    EXPECT_FALSE(ParseScenario(c.json, &s, &error)) << c.json;
    EXPECT_NE(std::string::npos, error.find(c.expected)) << c.json << " -> " << error;
  }
}

TEST(ScenarioTest, MarketSettingsAndTheirDefaults) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(ParseScenario(sim::host::DefaultScenarioText(), &s, &error)) << error;
  EXPECT_FALSE(s.market.autoStart);  // tests count the events they make
  // The seed is 2^64 - 1, beyond both a signed 64-bit integer and the exact range of a double, so
  // it passes only if it is read as unsigned. The rate 0.5 has an exact binary form, which allows
  // the plain equality check below.
  ASSERT_TRUE(ParseScenario(R"({"market": {"autoStart": true, "updatesPerSecond": 0.5, "seed": 18446744073709551615}})",
                            &s, &error))
      << error;
  EXPECT_TRUE(s.market.autoStart);
  EXPECT_EQ(0.5, s.market.updatesPerSecond);
  EXPECT_EQ(UINT64_MAX, s.market.seed);
  // Reuses the scenario that was just given other market settings. An empty object must bring back
  // the defaults, so parsing replaces these settings rather than adding to them; layering is the
  // job of OverlayScenario.
  ASSERT_TRUE(ParseScenario("{}", &s, &error)) << error;
  EXPECT_FALSE(s.market.autoStart);
  EXPECT_EQ(20.0, s.market.updatesPerSecond);
  EXPECT_EQ(1u, s.market.seed);
}

TEST(ScenarioTest, TicksAnswerASymbolsOwnEntryElseItsProductKeys) {
  Scenario s;
  std::string error;
  // Tick sizes are stored as integers in units of 10^-10: "0.25" becomes 2500000000 and
  // "0.0000000001" becomes 1. The text ".1" shows that the digit before the point may be left out.
  ASSERT_TRUE(ParseScenario(R"({"ticks": {"QX.F.CME.ES": "0.25", "QX.S.TWSE.2330": "1", "QX.O.TWF.TXO": ".1",
                                          "QX.F.CME.ES.202409": "0.0000000001", "QX.S.SSE": "0.01"}})",
                            &s, &error))
      << error;
  struct Case {
    const char16_t* symbol;
    // In units of 10^-10; 0 means that no entry applies, which is unambiguous because the parser
    // refuses a tick size of zero.
    std::int64_t tick;
  };
  // A symbol without its own entry falls back to its first four dotted parts, so
  // QX.O.TWF.TXO.202406.C.21000 takes the tick of QX.O.TWF.TXO. Parts are compared whole: ESX does
  // not match ES although the text begins the same.
  const Case cases[] = {
      {u"QX.F.CME.ES.202406", 2500000000},
      {u"QX.F.CME.ES.202409", 1},  // its own entry first
      {u"QX.F.CME.ES", 2500000000},
      {u"QX.O.TWF.TXO.202406.C.21000", 1000000000},
      {u"QX.S.TWSE.2330", 10000000000},
      {u"QX.S.SSE.600000", 0},  // a three-part key is no product key
      {u"QX.F.CME.ESX.202406", 0},
      {u"QX.F.CME", 0},
      {u"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.tick, sim::host::ScenarioTick(s.ticks, c.symbol))
        << std::string(c.symbol, c.symbol + std::char_traits<char16_t>::length(c.symbol));
}

// The two scenarios overlap on purpose in a record, a nested record, an instrument, a rule and a
// tick, and each also differs somewhere, so keeping, replacing and adding are all visible.
TEST(ScenarioTest, AnOverlayMergesRecordsAndInstrumentsAndAddsRulesAndTicks) {
  Scenario base, over;
  std::string error;
  ASSERT_TRUE(ParseScenario(R"({
      "records": {"A": {"numbers": {"1": 1, "2": 2}, "fields": {"keep": "k", "swap": "old"},
                        "records": {"c": {"fields": {"x": "1"}}}}},
      "instruments": [{"symbol": "QX.S.TWSE.2330", "name": "old", "kind": "stock",
                       "record": {"numbers": {"3": 845}}}],
      "rules": [{"kind": "query", "number": 1, "answer": "base"}],
      "ticks": {"QX.F.CME.ES": "0.5"}})",
                            &base, &error))
      << error;
  ASSERT_TRUE(ParseScenario(R"({
      "records": {"A": {"numbers": {"2": 20}, "fields": {"swap": "new", "add": "a"},
                        "records": {"c": {"fields": {"y": "2"}}}},
                  "B": {"fields": {"b": "1"}}},
      "instruments": [{"symbol": "QX.S.TWSE.2330", "name": "new", "record": {"numbers": {"118": 10}}},
                      {"symbol": "QX.F.CME.ES.202406"}],
      "rules": [{"kind": "query", "number": 1, "answer": "over"}],
      "ticks": {"QX.F.CME.ES": "0.25", "QX.O.CME.ES": "0.05"}})",
                            &over, &error))
      << error;
  // The overlay comes first and is only read; the base is changed in place.
  sim::host::OverlayScenario(over, &base);
  // Looked up after the merge, since the pointer leads into base.records, which the overlay adds
  // to.
  const auto* a = Find(base, u"A");
  ASSERT_NE(nullptr, a);
  // Numbers merge key by key: 1 survives from the base, and 2 goes from 2 to 20.
  EXPECT_EQ((std::map<LONG, std::int64_t>{{1, 1}, {2, 20}}), a->numbers);
  ASSERT_EQ(3u, a->fields.size());
  EXPECT_EQ(u"keep", a->fields[0].first);
  EXPECT_EQ(u"new", a->fields[1].second.ToU16String()) << "a field of the same name is replaced in place";
  EXPECT_EQ(u"add", a->fields[2].first);
  ASSERT_EQ(1u, a->children.size());
  EXPECT_EQ(2u, a->children[0].second.fields.size()) << "nested records merge too";
  EXPECT_NE(nullptr, Find(base, u"B"));
  // Instruments are matched by symbol: QX.S.TWSE.2330 is in both and stays one entry, while the
  // future is appended.
  ASSERT_EQ(2u, base.instruments.size());
  EXPECT_EQ(u"new", base.instruments[0].name);
  EXPECT_EQ(u"stock", base.instruments[0].kind) << "kept when the overlay gives none";
  EXPECT_EQ((std::map<LONG, std::int64_t>{{3, 845}, {118, 10}}), base.instruments[0].record.numbers);
  // Rules are not matched up. Both have the same kind and number, yet both stay, so their order
  // decides.
  ASSERT_EQ(2u, base.rules.size());
  EXPECT_EQ(u"over", base.rules.back().answer.ToU16String()) << "the overlay's rules come last, so they win";
  // The shared key changes from 5000000000 to 2500000000, while the option key with the same
  // product name is a separate entry.
  EXPECT_EQ(2500000000, base.ticks.at(u"QX.F.CME.ES"));
  EXPECT_EQ(500000000, base.ticks.at(u"QX.O.CME.ES"));
}

TEST(ScenarioTest, MissingFileIsAnError) {
  Scenario s;
  std::string error;
  EXPECT_FALSE(sim::host::LoadScenarioFile("/nonexistent/scenario.json", &s, &error));
  EXPECT_NE(std::string::npos, error.find("cannot open"));
}

}  // namespace
