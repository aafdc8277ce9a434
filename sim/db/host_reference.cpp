/*
 * Composes a JSON scenario text by string appends. Product months, search names, security
 * information and tick sizes are gathered as ordered name/value pairs, and the instrument list is
 * built as text in the same pass that looks up each requested symbol. The compiled catalogue then
 * adds the option map and the ticks. All pieces are joined at the end, so an unknown instrument
 * returns before *out is touched.
 */
#include "sim/db/host_reference.h"

#include <set>
#include <string_view>
#include <utility>

#include "sim/db/symbol_db_catalogue.h"

namespace sim::db {

namespace cat = catalogue;

namespace {

void Quote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

// {"key": "value", ...} of string members, in the order given.
std::string Members(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // The opening brace is one character, so a longer text already holds a member and needs a
    // comma.
    if (out.size() > 1) out += ',';
    Quote(out, key);
    out += ':';
    Quote(out, value);
  }
  return out + "}";
}

std::string Fields(const std::vector<std::pair<std::string, std::string>>& members) {
  return "{\"fields\":" + Members(members) + "}";
}

std::string TickText(const char* catalogueTick) {
  std::int64_t tick = 0;
  // Parsing and formatting again gives the tick one uniform spelling; text that ParseScaled
  // refuses becomes an empty string.
  return ParseScaled(catalogueTick, &tick) ? FormatScaled(tick) : std::string();
}

// QX.F.CME.ES.202406 -> QX.F.CME.ES; a security identifier is its own key.
std::string ProductKey(const std::string& symbol) {
  std::size_t pos = 0;
  for (int dots = 0; dots < 4; ++dots) {
    pos = symbol.find('.', pos);
    if (pos == std::string::npos) return symbol;
    ++pos;
  }
  // pos is one past the fourth dot: 12 in the example above, so 11 characters are kept.
  return symbol.substr(0, pos - 1);
}

}  // namespace

bool HostReferenceScenario(const SymbolDatabase& db, const std::vector<std::string>& instruments, std::string* out,
                           std::string* error) {
  std::vector<std::pair<std::string, std::string>> hot, qut, searchNames, securityInfo, ticks;
  for (const HotMonth& h : db.HotMonths()) {
    hot.emplace_back(h.productKey + ".HOT", h.hot);
    hot.emplace_back(h.productKey + ".HOT2", h.hot2);
    // The HOT pair is written for every product, the QUT names only when they have a value.
    if (!h.qut.empty()) qut.emplace_back(h.productKey + ".QUT", h.qut);
    if (!h.qut2.empty()) qut.emplace_back(h.productKey + ".QUT2", h.qut2);
  }

  std::string list = "[";
  std::set<std::string> infoKeys;
  for (const std::string& symbol : instruments) {
    Instrument in;
    if (!db.LookupInstrument(symbol, &in)) {
      if (error) *error = "not a symbol of the database: " + symbol;
      return false;
    }
    if (!in.native.empty()) searchNames.emplace_back(symbol, in.native);
    const std::string key = ProductKey(symbol);
    // Several months of one product share a key; the set keeps the first, so no member name is
    // repeated.
    if (infoKeys.insert(key).second) securityInfo.emplace_back(key, db.InformationText(key));
    if (list.size() > 1) list += ',';
    list += "{\"symbol\":";
    Quote(list, symbol);
    list += ",\"name\":";
    Quote(list, in.name);
    list += ",\"record\":{\"numbers\":{\"118\":" + std::to_string(in.tickSize) + "},\"strings\":{\"9\":";
    Quote(list, in.name);
    list += "}}}";
  }
  list += "]";

  // The first option product on each futures product of its exchange.
  std::string futOpt;
  std::set<std::string> mapped;
  for (int i = 0; i < cat::kOptionCount; ++i) {
    const cat::OptionDef& d = cat::kOptions[i];
    // The rest of the loop puts the option's own exchange in front of `on`, which fits a bare code
    // but not a full "QX." symbol.
    if (std::string_view(d.on).rfind("QX.", 0) == 0) continue;
    const std::string future = std::string(d.exchange) + "." + d.on;
    // Catalogue order decides which option a future gets, because later ones fail this insert.
    if (!mapped.insert(future).second) continue;
    if (!futOpt.empty()) futOpt += ',';
    futOpt += future + ":" + d.exchange + "." + d.code;
  }

  for (int i = 0; i < cat::kFutureCount; ++i) {
    const cat::FutureDef& d = cat::kFutures[i];
    ticks.emplace_back(std::string("QX.F.") + d.exchange + "." + d.code, TickText(d.tick));
    // An empty spreadTick means that the product gets no QX.F2 entry.
    if (d.spreadTick[0]) ticks.emplace_back(std::string("QX.F2.") + d.exchange + "." + d.code, TickText(d.spreadTick));
  }
  for (int i = 0; i < cat::kOptionCount; ++i) {
    const cat::OptionDef& d = cat::kOptions[i];
    ticks.emplace_back(std::string("QX.O.") + d.exchange + "." + d.code, TickText(d.tick));
  }
  for (int i = 0; i < cat::kNamedSecurityCount; ++i) {
    const cat::NamedSecurity& s = cat::kNamedSecurities[i];
    Instrument in;
    // A named security that the database lacks is skipped, unlike a requested instrument, which
    // fails the call.
    if (db.LookupInstrument(std::string("QX.S.") + s.exchange + "." + s.code, &in))
      ticks.emplace_back(in.symbol, in.tickText);
  }

  std::string text = "{\"records\":{";
  text += "\"HOTMONTHTABLE\":" + Fields(hot);
  text += ",\"QUTMONTHTABLE\":" + Fields(qut);
  text += ",\"Symbol.Search.Name\":" + Fields(searchNames);
  text += ",\"Security.Info\":" + Fields(securityInfo);
  text += "},\"instruments\":" + list;
  text +=
      ",\"rules\":[{\"kind\":\"query\",\"number\":105,\"match\":\"exact\",\"text\":\"PERMISSIONS.OptionDataServer\","
      "\"value\":\"FutOptMap\",\"answer\":";
  Quote(text, futOpt);
  text += "}],\"ticks\":" + Members(ticks) + "}\n";
  *out = std::move(text);
  return true;
}

}  // namespace sim::db
