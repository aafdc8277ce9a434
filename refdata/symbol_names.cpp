/*
 * Turns instrument identifiers into names and finds the futures contract behind an option's
 * underlying. Database names come from one column lookup and share a single cache, which both the
 * symbol lookup and the contract check fill; only names that were found enter it. The check for a
 * futures underlying relies on that contract lookup to decide whether a candidate exists. Display
 * names take another path: they are built from the product's information object and the
 * identifier's own parts, without the cache.
 */
#include "refdata/symbol_names.h"

#include <vector>

#include "common/format.h"

namespace qx::refdata {
namespace {

bool Contains(std::u16string_view s, std::u16string_view part) { return s.find(part) != std::u16string_view::npos; }

// Counts dots plus one, so an empty text still has one part.
std::size_t CountParts(std::u16string_view s) {
  std::size_t n = 1;
  for (char16_t c : s) n += c == u'.';
  return n;
}

}  // namespace

std::optional<std::u16string> SymbolNames::GetSymbolName(std::u16string_view keyword) {
  std::u16string resolved(keyword);
  std::u16string_view marker;  // the word that replaces the month part of a resolved name
  std::size_t markerAt = std::u16string_view::npos;
  // These forms skip the month lookup even when they contain ".HOT" or ".QUT", and are looked up
  // as they stand.
  const bool plainContract = Contains(keyword, u"QX.F.U_") || (Contains(keyword, u"QX.O.") && CountParts(keyword) == 6);
  if (!plainContract && (Contains(keyword, u".HOT") || Contains(keyword, u".QUT"))) {
    const bool hot = Contains(keyword, u".HOT");
    const bool second = Contains(keyword, hot ? u".HOT2" : u".QUT2");
    if (!IsPlainIdentifier(keyword)) return std::nullopt;
    resolved = info_.Get(hot ? (second ? u"HotMonth2" : u"HotMonth") : (second ? u"QutMonth2" : u"QutMonth"), keyword);
    // No contract behind the marker gives nullopt, which callers can tell from the empty string of
    // a contract without a name.
    if (resolved.empty()) return std::nullopt;
    marker = hot ? (second ? u"HOT2" : u"HOT") : (second ? u"QUT2" : u"QUT");
    // This offset is measured in keyword but applied to resolved below, so both must have the same
    // text before the month.
    markerAt = keyword.find(hot ? u"HOT" : u"QUT");
  }
  std::u16string name;
  if (names_.Lookup(keyword, name)) return name;
  name = store_.FirstField(resolved, u"Name", u"SymbolSearch");
  // An empty name is not cached, so the next call asks the database again.
  if (name.empty()) {
    Log(qx::FormatW(u"GetSymbolName empty key:%s(%s)", resolved, keyword));
    return name;
  }
  if (markerAt != std::u16string_view::npos && markerAt < resolved.size()) {
    // With keyword "QX.F.AB.CD.HOT" the marker sits at 11; resolved "QX.F.AB.CD.202401" gives
    // month "202401", and a name "CD202401" becomes "CDHOT".
    const std::u16string month = resolved.substr(markerAt, resolved.find(u'.', markerAt) - markerAt);
    // An empty month must be excluded: find would match it at 0 and put the marker in front of the
    // name.
    const std::size_t at = month.empty() ? std::u16string::npos : name.find(month);
    if (at != std::u16string::npos) name.replace(at, month.size(), marker);
  }
  Log(qx::FormatW(u"GetSymbolName key:%s(%s) => %s", resolved, keyword, name));
  names_.SetAt(keyword, name);
  return name;
}

std::u16string SymbolNames::ContractName(std::u16string_view id) {
  std::u16string name;
  if (names_.Lookup(id, name)) return name;
  name = store_.FirstField(id, u"Name", u"SymbolSearch");
  // The second look skips the store and the log line when another thread cached this id during the
  // database read.
  if (!name.empty() && !names_.Contains(id)) {
    names_.SetAt(id, name);
    Log(qx::FormatW(u"GetSymbolName key:%s => %s", id, name));
  }
  return name;
}

std::u16string SymbolNames::GetRealUnderlyingF(std::u16string_view option, std::u16string_view underlying,
                                               std::u16string_view month) {
  if (underlying.empty() || month.empty() || !Contains(underlying, u"QX.F")) return std::u16string(underlying);
  std::u16string candidate = qx::FormatW(u"%s.%s", underlying, month);
  if (Contains(month, u"HOT"))
    candidate = host_.MonthTableField(RefDataHost::MonthTable::kHot, candidate);
  else if (Contains(month, u"QUT"))
    candidate = host_.MonthTableField(RefDataHost::MonthTable::kQut, candidate);
  // An empty month-table answer or a contract without a name falls through to the constructed
  // form.
  if (!candidate.empty() && IsPlainIdentifier(candidate) && !ContractName(candidate).empty()) return candidate;

  // No such contract: the option product's own futures form.
  std::vector<std::u16string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = underlying.find(u'.', start);
    parts.push_back(underlying.substr(start, dot == std::u16string_view::npos ? dot : dot - start));
    if (dot == std::u16string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 4) return std::u16string(underlying);
  std::u16string_view exchange = parts[2];
  // Without this, an underlying that already has "U_" would miss the bare product key and get the
  // prefix twice in the answer.
  if (exchange.starts_with(u"U_")) exchange.remove_prefix(2);
  const std::u16string product = qx::FormatW(u"%s.%s", exchange, parts[3]);
  std::u16string optionProduct;
  if (!host_.LookupFutureOption(product, &optionProduct) || optionProduct.empty()) optionProduct = product;
  // The month goes in as passed, so "HOT" stays "HOT" here, and the result is not checked for a
  // name.
  std::u16string answer = qx::FormatW(u"QX.F.U_%s.%s", optionProduct, month);
  Log(qx::FormatW(u"GetRealUnderlyingF:strSymbol=%s, strRet=%s", option, answer));
  return answer;
}

std::u16string SymbolNames::GetDisplayName(std::u16string_view identifier) {
  std::vector<std::u16string_view> parts;
  std::size_t start = 0;
  while (parts.size() < 6) {
    const std::size_t dot = identifier.find(u'.', start);
    parts.push_back(
        identifier.substr(start, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - start));
    if (dot == std::u16string_view::npos) {
      // Moving start to the end keeps the tail empty for an identifier of exactly six parts.
      start = identifier.size();
      break;
    }
    start = dot + 1;
  }
  if (parts.size() < 4) return std::u16string(identifier);
  std::u16string_view tail = parts.size() == 6 ? identifier.substr(start) : std::u16string_view();
  // Text from the first "#" on is dropped, but only in what follows the sixth part.
  tail = tail.substr(0, tail.find(u'#'));
  const std::u16string_view type = parts[1], exchange = parts[2], product = parts[3];
  const std::u16string_view fifth = parts.size() > 4 ? parts[4] : std::u16string_view();
  const std::u16string_view sixth = parts.size() > 5 ? parts[5] : std::u16string_view();

  const std::u16string field = u"Name." + culture_();
  const std::u16string productId = qx::FormatW(u"QX.%s.%s.%s", type, exchange, product);
  Log(qx::FormatW(u"GetDisplayName: %s, %s, %s", identifier, productId, field));
  std::u16string name = info_.Get(field, productId);
  // A TWF product without its own name borrows that of its base: type F, product "AB1" asks for
  // "QX.F.TWF.ABF", and "Name(x)" becomes "Name1(x)".
  if (name.empty() && exchange == u"TWF" && product.size() >= 2) {
    const std::u16string base =
        qx::FormatW(type == u"O" ? u"QX.O.%s.%sO" : u"QX.F.%s.%sF", exchange, product.substr(0, 2));
    name = info_.Get(field, base);
    if (!name.empty()) {
      std::u16string_view suffix;
      // The last character selects a suffix only from the fourth position on; in a three-character
      // product it is the third character, handled below.
      if (product.size() > 3) {
        switch (product.back()) {
          case u'K':
            suffix = u"W1";
            break;
          case u'L':
            suffix = u"W2";
            break;
          case u'M':
            suffix = u"W4";
            break;
          case u'N':
            suffix = u"W5";
            break;
          default:
            break;
        }
      }
      if (product.size() > 2 && std::u16string_view(&product[2], 1) != type) {
        const std::size_t paren = name.find(u'(');
        if (paren != std::u16string::npos) name.insert(paren, 1, product[2]);
      }
      name += suffix;
    }
  }
  if (name.empty()) return std::u16string(identifier);
  // Parts are joined without dots: name "N" with "202401", "C" and tail "18000" gives
  // "N202401C18000".
  return name + std::u16string(fifth) + std::u16string(sixth) + std::u16string(tail);
}

}  // namespace qx::refdata
