/*
 * Turns scenario JSON into a Scenario and merges one Scenario into another. ParseScenario lets
 * rapidjson build the document, then ParseRoot hands its sections to helpers that check member
 * names and value types while carrying the path of the member being read. A helper that meets bad
 * input throws Fail with that path, and ParseScenario turns it into the caller's error text, so no
 * partly filled result gets out. LoadScenarioFile feeds it a file, and DefaultScenario parses two
 * built-in texts and joins them with OverlayScenario. ScaledTick and ScenarioTick read and look up
 * tick sizes held as scaled integers.
 */
#include "sim/host/scenario.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "com/oleauto.h"
#include "common/utf.h"

namespace sim::host {

namespace {

using Json = rapidjson::Value;

// Parse failure carrying the path of the offending member.
struct Fail {
  // The finished text, path and reason together; ParseScenario passes it on unchanged.
  std::string message;
};

std::u16string U16(const Json& v) { return qx::Utf8ToUtf16(std::string_view(v.GetString(), v.GetStringLength())); }

// Being noreturn, it lets the value-returning helpers below end in a call to it without a dummy
// return. Fail has no base class, so a handler for std::exception does not catch it; call the
// helpers under ParseScenario's try.
[[noreturn]] void Throw(const std::string& path, const std::string& what) { throw Fail{path + ": " + what}; }

// Words for the "found ..." part of messages. An object is what remains once the other JSON types
// are ruled out.
const char* TypeName(const Json& v) {
  if (v.IsNull()) return "null";
  if (v.IsBool()) return "a boolean";
  if (v.IsNumber()) return "a number";
  if (v.IsString()) return "a string";
  if (v.IsArray()) return "an array";
  return "an object";
}

void ExpectObject(const Json& v, const std::string& path) {
  if (!v.IsObject()) Throw(path, std::string("expected an object, found ") + TypeName(v));
}

// Members of an object, each name checked against `allowed` and for duplicates.
void CheckMembers(const Json& v, const std::string& path, std::initializer_list<const char*> allowed) {
  ExpectObject(v, path);
  // rapidjson keeps duplicate members and a lookup by name finds the first, so without this set a
  // second definition would be dropped in silence.
  std::set<std::string> seen;
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    std::string name(it->name.GetString(), it->name.GetStringLength());
    if (!seen.insert(name).second) Throw(path, "duplicate member \"" + name + "\"");
    // An empty list means the names are free, as in a map of topics or field names. The duplicate
    // check above still applies to them.
    if (allowed.size() == 0) continue;
    bool ok = false;
    for (const char* a : allowed) ok = ok || name == a;
    if (!ok) Throw(path, "unknown member \"" + name + "\"");
  }
}

// An empty path yields the bare name, so no message starts with a dot; "connect" and "hostId" give
// "connect.hostId".
std::string Join(const std::string& path, const char* name) { return path.empty() ? name : path + "." + name; }
std::string Join(const std::string& path, const Json& name) {
  return Join(path, std::string(name.GetString(), name.GetStringLength()).c_str());
}

bool GetBool(const Json& v, const std::string& path) {
  if (!v.IsBool()) Throw(path, std::string("expected a boolean, found ") + TypeName(v));
  return v.GetBool();
}
std::u16string GetString(const Json& v, const std::string& path) {
  if (!v.IsString()) Throw(path, std::string("expected a string, found ") + TypeName(v));
  return U16(v);
}
// IsInt tests both type and range: 2147483648 is refused, and so is 5.0, which rapidjson holds as
// a double.
LONG GetInt32(const Json& v, const std::string& path) {
  if (!v.IsInt()) Throw(path, std::string("expected a 32-bit integer, found ") + TypeName(v));
  return v.GetInt();
}
std::uint32_t GetUInt32(const Json& v, const std::string& path) {
  if (!v.IsUint()) Throw(path, std::string("expected a non-negative integer, found ") + TypeName(v));
  return v.GetUint();
}
// Accepts a JSON integer or a string with its decimal text, so both 42 and "42" work. An integer
// above the signed 64-bit range fails IsInt64 and ends in the last Throw.
std::int64_t GetInt64(const Json& v, const std::string& path) {
  if (v.IsInt64()) return v.GetInt64();
  if (v.IsString()) {
    std::int64_t x = 0;
    if (SUCCEEDED(ParseInt64Text(U16(v), &x))) return x;
    Throw(path, "expected a decimal 64-bit integer text");
  }
  Throw(path, std::string("expected a 64-bit integer, found ") + TypeName(v));
}

// An index key of "numbers" / "strings".
LONG GetIndex(const Json& name, const std::string& path) {
  std::string s(name.GetString(), name.GetStringLength());
  std::int64_t x = 0;
  // JSON member names are strings, so the index has to be parsed out of the text. The upper bound
  // keeps the narrowing cast below lossless.
  if (s.empty() || FAILED(ParseInt64Text(qx::Utf8ToUtf16(s), &x)) || x < 0 || x > INT32_MAX)
    Throw(path, "\"" + s + "\" is not an index (0 or more)");
  return static_cast<LONG>(x);
}

// Declared ahead because arrays and values nest: ArrayValue calls ParseValue for mixed elements,
// and ParseValue calls ArrayValue.
Variant ParseValue(const Json& v, const std::string& path);

// Chooses one element type for the whole array: [1, 2] becomes 32-bit integers, [1, 2.5] doubles,
// ["a", "b"] strings. Anything else, such as [1, "a"] or [true], becomes an array of variants
// whose elements are parsed one by one. [1, 3000000000] becomes doubles, since the second element
// does not fit 32 bits.
Variant ArrayValue(const Json& v, const std::string& path) {
  // Starting from Size() > 0 makes all three flags false for [], which therefore becomes an empty
  // variant array instead of an empty integer array.
  bool allInt = v.Size() > 0, allNum = v.Size() > 0, allStr = v.Size() > 0;
  for (const Json& e : v.GetArray()) {
    allInt = allInt && e.IsInt();
    allNum = allNum && e.IsNumber();
    allStr = allStr && e.IsString();
  }
  SAFEARRAY* psa = nullptr;
  // Integers are tested before numbers because an all-integer array satisfies both flags; the
  // other order would turn [1, 2] into doubles.
  if (allInt) {
    std::vector<std::int32_t> xs;
    for (const Json& e : v.GetArray()) xs.push_back(e.GetInt());
    psa = SafeArrayFromVector(xs);
  } else if (allNum) {
    std::vector<double> xs;
    for (const Json& e : v.GetArray()) xs.push_back(e.GetDouble());
    psa = SafeArrayFromVector(xs);
  } else if (allStr) {
    std::vector<std::u16string> xs;
    for (const Json& e : v.GetArray()) xs.push_back(U16(e));
    psa = SafeArrayFromVector(xs);
  } else {
    psa = SafeArrayCreateVector(VT_VARIANT, 0, v.Size());
    if (psa) {
      LONG i = 0;
      for (const Json& e : v.GetArray()) {
        // The element's position goes into the path, so a bad value deep in nested arrays is
        // reported as, say, "p[2][0]".
        Variant item = ParseValue(e, path + "[" + std::to_string(i) + "]");
        SafeArrayPutElement(psa, &i, &item);
        ++i;
      }
    }
  }
  // One check serves all four ways of building the array.
  if (!psa) Throw(path, "out of memory");
  return Variant::FromArray(psa);
}

// The object form of a value names its type where plain JSON would pick another: {"type": "i8",
// "value": 5} gives a 64-bit integer although a bare 5 gives a 32-bit one. It is also how an empty
// value is written, as ParseValue refuses null.
Variant TypedValue(const Json& v, const std::string& path) {
  CheckMembers(v, path, {"type", "value"});
  if (!v.HasMember("type")) Throw(path, "missing member \"type\"");
  const std::u16string type = GetString(v["type"], Join(path, "type"));
  const bool has = v.HasMember("value");
  if (type == u"empty") {
    if (has) Throw(path, "an empty value takes no \"value\"");
    return Variant();
  }
  // Tested after the empty case, the one type that must come without a value.
  if (!has) Throw(path, "missing member \"value\"");
  const Json& x = v["value"];
  const std::string vp = Join(path, "value");
  if (type == u"i4") return Variant(static_cast<std::int32_t>(GetInt32(x, vp)));
  if (type == u"i8") return Variant(GetInt64(x, vp));
  if (type == u"r8") {
    // Integers pass as well, so "r8" with 5 gives the double 5.0.
    if (!x.IsNumber()) Throw(vp, std::string("expected a number, found ") + TypeName(x));
    return Variant(x.GetDouble());
  }
  if (type == u"bool") return Variant(GetBool(x, vp));
  if (type == u"str") return Variant(std::u16string_view(GetString(x, vp)));
  Throw(Join(path, "type"), "unknown type \"" + qx::Utf16ToUtf8(type) + "\" (i4, i8, r8, bool, str, empty)");
}

// The numeric tests run from narrow to wide, since each later one also accepts what the earlier
// ones do. 5 gives a 32-bit integer, 3000000000 a 64-bit one, 2.0 a double; an integer too large
// for signed 64 bits also ends as a double.
Variant ParseValue(const Json& v, const std::string& path) {
  if (v.IsString()) return Variant(std::u16string_view(U16(v)));
  if (v.IsBool()) return Variant(v.GetBool());
  if (v.IsInt()) return Variant(static_cast<std::int32_t>(v.GetInt()));
  if (v.IsInt64()) return Variant(static_cast<std::int64_t>(v.GetInt64()));
  if (v.IsNumber()) return Variant(v.GetDouble());
  if (v.IsArray()) return ArrayValue(v, path);
  if (v.IsObject()) return TypedValue(v, path);
  Throw(path, "null is not a value (use {\"type\": \"empty\"})");
}

// Members left out keep RecordDef's defaults. Fields and child records are appended in JSON order,
// and CheckMembers has already refused repeated names, so the lists hold no name twice. Child
// records recurse with the path extended, so an error names the full chain of records.
RecordDef ParseRecord(const Json& v, const std::string& path) {
  CheckMembers(v, path, {"dataId", "numbers", "strings", "fields", "records"});
  RecordDef r;
  if (v.HasMember("dataId")) r.dataId = GetString(v["dataId"], Join(path, "dataId"));
  if (v.HasMember("numbers")) {
    const std::string p = Join(path, "numbers");
    const Json& m = v["numbers"];
    // The empty list leaves the names open here; GetIndex then demands that they be indexes.
    CheckMembers(m, p, {});
    for (auto it = m.MemberBegin(); it != m.MemberEnd(); ++it)
      r.numbers[GetIndex(it->name, p)] = GetInt64(it->value, Join(p, it->name));
  }
  if (v.HasMember("strings")) {
    const std::string p = Join(path, "strings");
    const Json& m = v["strings"];
    CheckMembers(m, p, {});
    for (auto it = m.MemberBegin(); it != m.MemberEnd(); ++it)
      r.strings[GetIndex(it->name, p)] = GetString(it->value, Join(p, it->name));
  }
  if (v.HasMember("fields")) {
    const std::string p = Join(path, "fields");
    const Json& m = v["fields"];
    CheckMembers(m, p, {});
    for (auto it = m.MemberBegin(); it != m.MemberEnd(); ++it) {
      if (it->name.GetStringLength() == 0) Throw(p, "empty field name");
      r.fields.emplace_back(U16(it->name), ParseValue(it->value, Join(p, it->name)));
    }
  }
  if (v.HasMember("records")) {
    const std::string p = Join(path, "records");
    const Json& m = v["records"];
    CheckMembers(m, p, {});
    for (auto it = m.MemberBegin(); it != m.MemberEnd(); ++it) {
      if (it->name.GetStringLength() == 0) Throw(p, "empty record name");
      r.children.emplace_back(U16(it->name), ParseRecord(it->value, Join(p, it->name)));
    }
  }
  return r;
}

// Writes just the members present, so whatever *c held before stays for the rest; ParseRoot passes
// the fresh Scenario's connect part, which makes those the defaults.
void ParseConnect(const Json& v, const std::string& path, ConnectDef* c) {
  CheckMembers(
      v, path,
      {"accept", "refusal", "hostId", "loginParam", "autoLogin", "initDelayMs", "loginDelayMs", "completeLogin"});
  if (v.HasMember("accept")) c->accept = GetBool(v["accept"], Join(path, "accept"));
  if (v.HasMember("refusal")) c->refusal = GetString(v["refusal"], Join(path, "refusal"));
  if (v.HasMember("hostId")) c->hostId = GetString(v["hostId"], Join(path, "hostId"));
  // Takes a value of any form ParseValue knows, including arrays and typed objects, unlike the
  // fixed types of the members around it.
  if (v.HasMember("loginParam")) c->loginParam = ParseValue(v["loginParam"], Join(path, "loginParam"));
  if (v.HasMember("autoLogin")) c->autoLogin = GetBool(v["autoLogin"], Join(path, "autoLogin"));
  if (v.HasMember("initDelayMs")) c->initDelayMs = GetUInt32(v["initDelayMs"], Join(path, "initDelayMs"));
  if (v.HasMember("loginDelayMs")) c->loginDelayMs = GetUInt32(v["loginDelayMs"], Join(path, "loginDelayMs"));
  if (v.HasMember("completeLogin")) c->completeLogin = GetBool(v["completeLogin"], Join(path, "completeLogin"));
}

// Kind is the one required member. Answer and reply are independent: a rule may give either, both
// or neither.
AnswerRule ParseRule(const Json& v, const std::string& path) {
  CheckMembers(v, path, {"kind", "number", "match", "text", "value", "answer", "reply", "delayMs"});
  AnswerRule r;
  if (!v.HasMember("kind")) Throw(path, "missing member \"kind\"");
  const std::u16string kind = GetString(v["kind"], Join(path, "kind"));
  if (kind == u"command")
    r.kind = RuleKind::SendCommand;
  else if (kind == u"query")
    r.kind = RuleKind::Query;
  else if (kind == u"publish")
    r.kind = RuleKind::PublishTopic;
  else
    Throw(Join(path, "kind"), "unknown kind \"" + qx::Utf16ToUtf8(kind) + "\" (command, query, publish)");
  if (v.HasMember("number")) r.number = GetInt32(v["number"], Join(path, "number"));
  if (v.HasMember("text")) r.text = GetString(v["text"], Join(path, "text"));
  // The default depends on whether a text is given: with "text" the rule matches exactly, without
  // it the rule matches anything. An explicit "match" below overrides this, so it has to be read
  // afterwards.
  r.match = v.HasMember("text") ? MatchMode::Exact : MatchMode::Any;
  if (v.HasMember("match")) {
    const std::u16string m = GetString(v["match"], Join(path, "match"));
    if (m == u"any")
      r.match = MatchMode::Any;
    else if (m == u"exact")
      r.match = MatchMode::Exact;
    else if (m == u"prefix")
      r.match = MatchMode::Prefix;
    else
      Throw(Join(path, "match"), "unknown match \"" + qx::Utf16ToUtf8(m) + "\" (any, exact, prefix)");
  }
  if (v.HasMember("value")) r.value = GetString(v["value"], Join(path, "value"));
  if (v.HasMember("answer")) r.answer = ParseValue(v["answer"], Join(path, "answer"));
  if (v.HasMember("delayMs")) r.delayMs = GetUInt32(v["delayMs"], Join(path, "delayMs"));
  if (v.HasMember("reply")) {
    const std::string p = Join(path, "reply");
    const Json& rep = v["reply"];
    CheckMembers(rep, p, {"type", "value"});
    // A reply needs its type but may omit the value, which then keeps AnswerRule's default.
    if (!rep.HasMember("type")) Throw(p, "missing member \"type\"");
    r.replyType = GetInt32(rep["type"], Join(p, "type"));
    if (r.replyType == 0) Throw(Join(p, "type"), "a reply type must not be 0");
    if (rep.HasMember("value")) r.replyValue = ParseValue(rep["value"], Join(p, "value"));
  }
  return r;
}

void ParseMarket(const Json& v, const std::string& path, MarketDef* m) {
  CheckMembers(v, path, {"autoStart", "updatesPerSecond", "seed"});
  if (v.HasMember("autoStart")) m->autoStart = GetBool(v["autoStart"], Join(path, "autoStart"));
  if (v.HasMember("updatesPerSecond")) {
    const Json& r = v["updatesPerSecond"];
    const std::string p = Join(path, "updatesPerSecond");
    if (!r.IsNumber()) Throw(p, std::string("expected a number, found ") + TypeName(r));
    const double x = r.GetDouble();
    // Written as a negated range test so that a NaN, which fails both comparisons, is refused too.
    // Both ends are allowed, and a rate of 0 pauses the generator.
    if (!(x >= 0 && x <= 1e7)) Throw(p, "expected a rate from 0 to 10000000");
    m->updatesPerSecond = x;
  }
  if (v.HasMember("seed")) {
    const Json& x = v["seed"];
    // Covers the full unsigned 64-bit range, but takes no text form, unlike the numbers read by
    // GetInt64.
    if (!x.IsUint64()) Throw(Join(path, "seed"), std::string("expected a non-negative integer, found ") + TypeName(x));
    m->seed = x.GetUint64();
  }
}

// Range checks happen here, so code using a parsed SeriesDef can rely on them: a length from 1 to
// 10000000, a version from 0 to 2, a field count from 0 to 64.
SeriesDef ParseSeries(const Json& v, const std::string& path) {
  CheckMembers(v, path, {"topic", "length", "form", "version", "tradeTimeFormat", "fieldCount"});
  SeriesDef d;
  if (v.HasMember("topic")) {
    d.topic = GetString(v["topic"], Join(path, "topic"));
    // Leaving "topic" out keeps the default pattern, whereas an empty string is an error.
    if (d.topic.empty()) Throw(Join(path, "topic"), "empty pattern");
  }
  if (v.HasMember("length")) {
    const std::uint32_t n = GetUInt32(v["length"], Join(path, "length"));
    if (n < 1 || n > 10000000) Throw(Join(path, "length"), "expected a length from 1 to 10000000");
    d.length = n;
  }
  if (v.HasMember("form")) {
    const std::u16string f = GetString(v["form"], Join(path, "form"));
    if (f == u"section")
      d.form = PayloadForm::Section;
    else if (f == u"bytes")
      d.form = PayloadForm::ByteArray;
    else
      Throw(Join(path, "form"), "unknown form \"" + qx::Utf16ToUtf8(f) + "\" (section, bytes)");
  }
  if (v.HasMember("version")) {
    const LONG x = GetInt32(v["version"], Join(path, "version"));
    if (x < 0 || x > 2) Throw(Join(path, "version"), "expected a version from 0 to 2");
    d.version = x;
  }
  if (v.HasMember("tradeTimeFormat")) {
    const LONG x = GetInt32(v["tradeTimeFormat"], Join(path, "tradeTimeFormat"));
    if (x != 0 && x != 1) Throw(Join(path, "tradeTimeFormat"), "expected 0 or 1");
    d.tradeTimeFormat = x;
  }
  if (v.HasMember("fieldCount")) {
    const LONG x = GetInt32(v["fieldCount"], Join(path, "fieldCount"));
    if (x < 0 || x > 64) Throw(Join(path, "fieldCount"), "expected a field count from 0 to 64");
    d.fieldCount = x;
  }
  return d;
}

// Fills *s as it goes and may throw halfway, so the caller must pass a Scenario it can discard.
void ParseRoot(const Json& root, Scenario* s) {
  CheckMembers(
      root, "scenario",
      {"name", "connect", "permissions", "records", "instruments", "topics", "market", "series", "rules", "ticks"});
  if (root.HasMember("name")) s->name = GetString(root["name"], "name");
  if (root.HasMember("connect")) ParseConnect(root["connect"], "connect", &s->connect);
  // Shared by the permissions and records sections, because both end up in s->records. A
  // permission "X" is stored under "PERMISSIONS.X", so a record written with that full topic
  // clashes with it, which the check within a single object cannot see.
  std::set<std::u16string> topics;
  auto addRecord = [&](std::u16string topic, const Json& v, const std::string& path) {
    if (!topics.insert(topic).second) Throw(path, "topic \"" + qx::Utf16ToUtf8(topic) + "\" defined twice");
    s->records.emplace_back(std::move(topic), ParseRecord(v, path));
  };
  if (root.HasMember("permissions")) {
    const Json& m = root["permissions"];
    CheckMembers(m, "permissions", {});
    for (auto it = m.MemberBegin(); it != m.MemberEnd(); ++it) {
      if (it->name.GetStringLength() == 0) Throw("permissions", "empty permission name");
      addRecord(u"PERMISSIONS." + U16(it->name), it->value, Join("permissions", it->name));
    }
  }
  if (root.HasMember("records")) {
    const Json& m = root["records"];
    CheckMembers(m, "records", {});
    for (auto it = m.MemberBegin(); it != m.MemberEnd(); ++it) {
      if (it->name.GetStringLength() == 0) Throw("records", "empty topic");
      addRecord(U16(it->name), it->value, Join("records", it->name));
    }
  }
  if (root.HasMember("instruments")) {
    const Json& a = root["instruments"];
    if (!a.IsArray()) Throw("instruments", std::string("expected an array, found ") + TypeName(a));
    // Array elements have no member names for CheckMembers to compare, so repeated symbols need a
    // set of their own.
    std::set<std::u16string> symbols;
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
      const std::string p = "instruments[" + std::to_string(i) + "]";
      const Json& v = a[i];
      CheckMembers(v, p, {"symbol", "name", "kind", "record"});
      InstrumentDef ins;
      if (!v.HasMember("symbol")) Throw(p, "missing member \"symbol\"");
      ins.symbol = GetString(v["symbol"], Join(p, "symbol"));
      // Searching backwards from position 0 can match at the start alone, which makes this a
      // prefix test.
      if (ins.symbol.rfind(u"QX.", 0) != 0) Throw(Join(p, "symbol"), "a symbol identifier begins with \"QX.\"");
      if (!symbols.insert(ins.symbol).second) Throw(Join(p, "symbol"), "symbol defined twice");
      if (v.HasMember("name")) ins.name = GetString(v["name"], Join(p, "name"));
      if (v.HasMember("kind")) {
        ins.kind = GetString(v["kind"], Join(p, "kind"));
        // The list is checked only when "kind" is present; an omitted kind stays at its default,
        // which OverlayScenario treats as not given when empty.
        if (ins.kind != u"stock" && ins.kind != u"future" && ins.kind != u"option" && ins.kind != u"index")
          Throw(Join(p, "kind"), "unknown kind \"" + qx::Utf16ToUtf8(ins.kind) + "\" (stock, future, option, index)");
      }
      if (v.HasMember("record")) ins.record = ParseRecord(v["record"], Join(p, "record"));
      s->instruments.push_back(std::move(ins));
    }
  }
  if (root.HasMember("topics")) {
    const Json& t = root["topics"];
    CheckMembers(t, "topics", {"createUnknown", "refuse"});
    if (t.HasMember("createUnknown")) s->createUnknownTopics = GetBool(t["createUnknown"], "topics.createUnknown");
    if (t.HasMember("refuse")) {
      const Json& a = t["refuse"];
      if (!a.IsArray()) Throw("topics.refuse", std::string("expected an array, found ") + TypeName(a));
      for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
        std::u16string x = GetString(a[i], "topics.refuse[" + std::to_string(i) + "]");
        // A lone "*" is refused with the same message as an empty string. Longer patterns are
        // stored as written, with any "*" they contain.
        if (x.empty() || x == u"*") Throw("topics.refuse[" + std::to_string(i) + "]", "empty pattern");
        s->refusedTopics.push_back(std::move(x));
      }
    }
  }
  if (root.HasMember("market")) ParseMarket(root["market"], "market", &s->market);
  if (root.HasMember("series")) {
    const Json& a = root["series"];
    if (!a.IsArray()) Throw("series", std::string("expected an array, found ") + TypeName(a));
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
      s->series.push_back(ParseSeries(a[i], "series[" + std::to_string(i) + "]"));
  }
  if (root.HasMember("rules")) {
    const Json& a = root["rules"];
    if (!a.IsArray()) Throw("rules", std::string("expected an array, found ") + TypeName(a));
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
      s->rules.push_back(ParseRule(a[i], "rules[" + std::to_string(i) + "]"));
  }
  if (root.HasMember("ticks")) {
    const Json& o = root["ticks"];
    if (!o.IsObject()) Throw("ticks", std::string("expected an object, found ") + TypeName(o));
    for (auto it = o.MemberBegin(); it != o.MemberEnd(); ++it) {
      const std::string key(it->name.GetString(), it->name.GetStringLength());
      const std::string path = Join("ticks", key.c_str());
      std::int64_t tick = 0;
      // Tick sizes must be JSON strings such as "0.05": a JSON number fails in GetString. Parsing
      // the decimal text directly avoids the rounding of a binary double.
      if (!ScaledTick(GetString(it->value, path), &tick)) Throw(path, "expected a positive decimal tick size");
      s->ticks[qx::Utf8ToUtf16(key)] = tick;
    }
  }
}

// Merges by key while keeping order: a key already in `to` gets the new value at its old position,
// a new key goes to the end. Laying (b,9),(c,3) over (a,1),(b,2) gives (a,1),(b,9),(c,3). The
// search is linear for each item.
template <class Key, class Value>
void Assign(std::vector<std::pair<Key, Value>>& to, const std::vector<std::pair<Key, Value>>& from) {
  for (const std::pair<Key, Value>& item : from) {
    auto it = std::find_if(to.begin(), to.end(), [&](const auto& p) { return p.first == item.first; });
    if (it == to.end()) {
      to.push_back(item);
    } else {
      it->second = item.second;
    }
  }
}

// Lays one record over another entry by entry; `from` wins and nothing is removed. An empty dataId
// counts as not given, so an overlay cannot clear one. A field is replaced whole, but a child
// record present on both sides is merged by recursion, keeping the entries the overlay does not
// mention.
void Overlay(const RecordDef& from, RecordDef* to) {
  if (!from.dataId.empty()) to->dataId = from.dataId;
  for (const auto& [index, value] : from.numbers) to->numbers[index] = value;
  for (const auto& [index, value] : from.strings) to->strings[index] = value;
  Assign(to->fields, from.fields);
  for (const NamedRecordDef& child : from.children) {
    auto it = std::find_if(to->children.begin(), to->children.end(),
                           [&](const NamedRecordDef& c) { return c.first == child.first; });
    if (it == to->children.end()) {
      to->children.push_back(child);
    } else {
      Overlay(child.second, &it->second);
    }
  }
}

}  // namespace

// On failure *out is untouched and *error says why; on success *error is empty. A null error is
// allowed, a null out is reported as a failure.
bool ParseScenario(std::string_view json, Scenario* out, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  error->clear();
  if (!out) {
    *error = "no scenario to fill";
    return false;
  }
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());  // anything after the document is an error
  if (doc.HasParseError()) {
    const std::size_t offset = doc.GetErrorOffset();
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < json.size(); ++i) {
      if (json[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    *error = "JSON error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
             rapidjson::GetParseError_En(doc.GetParseError());
    return false;
  }
  try {
    // Built in a local and moved out after ParseRoot returns, which is what keeps *out unchanged
    // when a Fail is thrown.
    Scenario s;
    ParseRoot(doc, &s);
    *out = std::move(s);
    return true;
  } catch (const Fail& f) {
    *error = f.message;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
  }
  return false;
}

// Converts plain decimal text to an integer scaled by kTickScale. For "0.05" the decimals 0 and 5
// are weighted 10^9 and 10^8, giving 500000000. ".5" and "5." are accepted; a sign, an exponent,
// spaces, a lone point and zero are not. *out is written on success only.
bool ScaledTick(std::u16string_view text, std::int64_t* out) {
  std::int64_t whole = 0, fraction = 0, scale = kTickScale;
  bool point = false, digits = false;
  for (char16_t c : text) {
    if (c == u'.' && !point) {
      point = true;
      continue;
    }
    // A second point also ends here, because the branch above takes just the first.
    if (c < u'0' || c > u'9') return false;
    digits = true;
    if (!point) {
      // Tested before the digit is added, so eight digits pass: 9999999 may still grow to
      // 99999999, and a ninth digit is refused. Leading zeros do not count towards this.
      if (whole >= 10000000) return false;  // the value stays below 10^8: scaled, it fits 64 bits
      whole = whole * 10 + (c - u'0');
    } else {
      // Ten decimals bring the scale down to 1. An eleventh is refused even when it is a zero.
      if (scale == 1) return false;  // more than ten decimals
      scale /= 10;
      fraction += (c - u'0') * scale;
    }
  }
  const std::int64_t value = whole * kTickScale + fraction;
  // The digits flag rejects "" and ".", the value test rejects "0" and "0.00".
  if (!digits || value <= 0) return false;
  *out = value;
  return true;
}

// Tries the whole symbol first, then its first four dot-separated parts, so an entry for one
// symbol overrides that of its group. "QX.F.A.B.C" falls back to the key "QX.F.A.B". Answers 0
// when neither is listed; parsed ticks are positive, so 0 cannot be mistaken for one.
std::int64_t ScenarioTick(const std::map<std::u16string, std::int64_t>& ticks, std::u16string_view symbol) {
  if (ticks.empty()) return 0;
  auto it = ticks.find(std::u16string(symbol));
  if (it == ticks.end()) {
    std::size_t end = 0;
    for (int parts = 0; parts < 4; ++parts) {
      // From the second round on, the search starts one past the dot just found; otherwise it
      // would find the same dot again. After four rounds `end` is at the fourth dot, and a symbol
      // with fewer dots has no group to look up.
      end = symbol.find(u'.', end + (parts > 0));
      if (end == std::u16string_view::npos) return 0;
    }
    it = ticks.find(std::u16string(symbol.substr(0, end)));
  }
  return it == ticks.end() ? 0 : it->second;
}

// Merges records, instruments, rules and ticks into *base, with `over` winning where both define
// an entry. The name, connect, market, series and topic settings of `over` are not carried over.
// New records and instruments go after the existing ones.
void OverlayScenario(const Scenario& over, Scenario* base) {
  for (const std::pair<std::u16string, RecordDef>& record : over.records) {
    auto it = std::find_if(base->records.begin(), base->records.end(),
                           [&](const auto& r) { return r.first == record.first; });
    if (it == base->records.end()) {
      base->records.push_back(record);
    } else {
      Overlay(record.second, &it->second);
    }
  }
  for (const InstrumentDef& ins : over.instruments) {
    auto it = std::find_if(base->instruments.begin(), base->instruments.end(),
                           [&](const InstrumentDef& b) { return b.symbol == ins.symbol; });
    if (it == base->instruments.end()) {
      base->instruments.push_back(ins);
      continue;
    }
    // An empty name or kind means the overlay did not give one, so the base keeps its own.
    if (!ins.name.empty()) it->name = ins.name;
    if (!ins.kind.empty()) it->kind = ins.kind;
    Overlay(ins.record, &it->record);
  }
  // Rules have no key to merge by: they are appended behind the base's rules, and equal ones are
  // kept twice.
  base->rules.insert(base->rules.end(), over.rules.begin(), over.rules.end());
  for (const auto& [key, tick] : over.ticks) base->ticks[key] = tick;
}

// Adds the file's path to whichever error arises, parse errors included. On success *error is left
// as it was, unlike with ParseScenario.
bool LoadScenarioFile(const std::string& path, Scenario* out, std::string* error) {
  // Binary mode keeps line ends untranslated, so the reported position counts the file's own
  // bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path + ": cannot open the file";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string inner;
  if (ParseScenario(text.str(), out, &inner)) return true;
  if (error) *error = path + ": " + inner;
  return false;
}

// The lambda runs once, on the first call; the language makes that initialisation thread-safe, and
// later calls return the same object. The reference stays valid until static objects are destroyed
// at exit.
const Scenario& DefaultScenario() {
  static const Scenario scenario = [] {
    Scenario s;
    std::string error;
    Scenario reference;
    if (!ParseScenario(DefaultScenarioText(), &s, &error) ||
        !ParseScenario(DefaultReferenceText(), &reference, &error)) {
      // A broken built-in scenario is a build fault; an empty session keeps the host usable.
      std::fprintf(stderr, "default scenario: %s\n", error.c_str());
      return Scenario();
    }
    // The reference text is laid over the default one, so its values win where both define the
    // same record field, instrument or tick.
    OverlayScenario(reference, &s);
    return s;
  }();
  return scenario;
}

}  // namespace sim::host
