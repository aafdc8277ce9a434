/*
 * Builds the dotted "QX." identifiers from a request's separate fields and cuts identifiers and
 * topics into the keys used for permission, whitelist and reference data lookups. BuildSymbol is
 * the way in for requests: it joins the fields by security type, or classifies a ready symbol by
 * its prefix, and then applies the length limit. The key functions split their input with
 * DotFields and reassemble the fields they need. Apart from the locked cache at the end, the
 * functions keep no state and depend only on their arguments.
 */
#include "subscribe/symbols.h"

#include <string_view>
#include <vector>

#include "common/format.h"
#include "common/string_util.h"
#include "subscribe/input_limits.h"

namespace qx::subscribe {
namespace {

using std::u16string;
using std::u16string_view;

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool BeginsWith(u16string_view text, u16string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool Contains(u16string_view text, u16string_view part) { return text.find(part) != u16string_view::npos; }

// Fields of a dot-separated text; Field() of a missing index is empty.
SymbolInfo Unchanged(const SymbolFields& f) { return {f.symbol, f.security_type, u16string()}; }

}  // namespace

// Empty parts are kept, so positions stay fixed: "A..B" gives three parts with an empty middle
// one, and an empty text gives one empty part.
DotFields::DotFields(std::u16string_view text) {
  for (std::size_t begin = 0;;) {
    const std::size_t dot = text.find(u'.', begin);
    parts_.push_back(text.substr(begin, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - begin));
    if (dot == std::u16string_view::npos) return;
    begin = dot + 1;
  }
}

u16string QuoteClassForSecurityType(std::int32_t security_type) {
  switch (security_type) {
    case kSecurityStock:
      return kClassStock;
    case kSecurityFuture:
      return kClassFuture;
    case kSecurityOption:
      return kClassOption;
    case kSecurityGeneral:
      return kClassGeneral;
    default:
      return u16string();
  }
}

// The strike counts in units of 1/10,000,000,000: 15000000000 becomes "1.5", 5000000000 becomes
// "0.5" and 0 becomes "0".
u16string FormatStrike(std::int64_t strike) {
  u16string text = FormatW(u"0000000000%lld", strike);
  // The leading zeros guarantee more than ten characters, so the position cannot fall below zero
  // even for a strike of one digit.
  text.insert(text.size() - 10, 1, u'.');
  auto last = text.find_last_not_of(u'0');
  // The point is already in place and stops this trim, so the zeros of a whole number such as 100
  // survive.
  text.erase(last == u16string::npos ? 0 : last + 1);
  last = text.find_last_not_of(u'.');
  text.erase(last == u16string::npos ? 0 : last + 1);
  text.erase(0, text.find_first_not_of(u'0') == u16string::npos ? text.size() : text.find_first_not_of(u'0'));
  if (text.empty()) return u"0";
  if (text.front() == u'.') text.insert(0, 1, u'0');
  return text;
}

// Only the letters a to z are raised. "call" and "c" both give C, while unknown text comes back in
// upper case instead of being refused.
u16string NormalizeCallPut(U16Arg call_put) {
  u16string upper(call_put);
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  if (upper == u"CALL") return u"C";
  if (upper == u"PUT") return u"P";
  return upper;
}

// Each prefix ends in its dot, which keeps "QX.F." from matching "QX.F2." symbols. The ".ATM" test
// applies to options only, and a symbol with no known prefix counts as user-defined with an empty
// class.
SymbolInfo ClassifySymbol(U16Arg symbol) {
  u16string s(symbol);
  if (BeginsWith(symbol, u"QX.S.")) return {s, kSecurityStock, kClassStock};
  if (BeginsWith(symbol, u"QX.F.") || BeginsWith(symbol, u"QX.F2.") || BeginsWith(symbol, u"QX.SP."))
    return {s, kSecurityFuture, kClassFuture};
  if (!BeginsWith(symbol, u"QX.O.") && !BeginsWith(symbol, u"QX.O2.")) return {s, kSecurityUserDefined, u""};
  if (Contains(symbol, u".ATM")) return {s, kSecurityGeneral, kClassGeneral};
  return {s, kSecurityOption, kClassOption};
}

namespace {

// When a required field is missing, the client's own symbol and type are returned with an empty
// class; that symbol may be empty, so callers must test it.
SymbolInfo BuildSymbolForm(const SymbolFields& f) {
  switch (f.security_type) {
    case kSecurityStock:
      if (f.security.empty() || f.exchange.empty()) return Unchanged(f);
      return {FormatW(u"QX.S.%s.%s", f.exchange, f.security), kSecurityStock, kClassStock};
    case kSecurityFuture: {
      if (f.security.empty() || f.exchange.empty()) return Unchanged(f);
      u16string id;
      // The second month decides the form: EX, AB, H5 and M5 give "QX.F2.EX.AB.H5^AB.M5", without
      // M5 "QX.F.EX.AB.H5", and without both months "QX.F.EX.AB".
      if (!f.month2.empty())
        id = FormatW(u"QX.F2.%s.%s.%s^%s.%s", f.exchange, f.security, f.month, f.security, f.month2);
      else if (!f.month.empty())
        id = FormatW(u"QX.F.%s.%s.%s", f.exchange, f.security, f.month);
      else
        id = FormatW(u"QX.F.%s.%s", f.exchange, f.security);
      return {id, kSecurityFuture, kClassFuture};
    }
    case kSecurityOption: {
      if (f.security.empty() || f.exchange.empty() || f.month.empty() || f.call_put.empty() || f.strike_price <= 0)
        return Unchanged(f);
      const u16string cp = NormalizeCallPut(f.call_put);
      const u16string strike = FormatStrike(f.strike_price);
      u16string id;
      // A second call/put value selects the two-leg form. A strike such as 1.5 adds a dot of its
      // own, so fields after it have no fixed index; the permission and whitelist keys read only
      // the first four.
      if (!f.call_put2.empty())
        id = FormatW(u"QX.O2.%s.%s.%s.%s.%s^%s.%s.%s.%s", f.exchange, f.security, f.month, cp, strike, f.security,
                     f.month2, NormalizeCallPut(f.call_put2), FormatStrike(f.strike_price2));
      else
        id = FormatW(u"QX.O.%s.%s.%s.%s.%s", f.exchange, f.security, f.month, cp, strike);
      return {id, kSecurityOption, kClassOption};
    }
    case kSecurityClassify:
      if (f.symbol.empty()) return Unchanged(f);
      return ClassifySymbol(f.symbol);
    default:
      return Unchanged(f);
  }
}

}  // namespace

// The limit is tested on the joined result. An identifier of exactly kMaxSymbolLength passes; a
// longer one comes back empty instead of being cut, since a cut one could name another instrument.
SymbolInfo BuildSymbol(const SymbolFields& f) {
  SymbolInfo info = BuildSymbolForm(f);
  if (info.symbol.size() > kMaxSymbolLength) return {u16string(), f.security_type, u16string()};
  return info;
}

bool IsExchangeSpread(U16Arg symbol) { return Contains(symbol, u"QX.SP."); }
bool IsUserDefinedIndex(U16Arg symbol) { return Contains(symbol, u"UD.AEQ."); }
bool IsUserDefinedQuote(U16Arg symbol) { return BeginsWith(symbol, u"UD."); }
bool IsUserDefinedHotMonth(U16Arg symbol) {
  const auto pos = symbol.find(u".HOT_");
  // Something must stand before the marker: "AB.HOT_1" matches, ".HOT_1" does not.
  return pos != u16string_view::npos && pos >= 1;
}
bool IsStockPlaceholder(U16Arg symbol) { return BeginsWith(symbol, u"QX.S.unknow"); }
bool HasBackAdjustMarker(U16Arg text) { return Contains(text, u"/Q"); }

// Without a marker, find returns npos and substr keeps the whole text.
u16string CutBackAdjustMarker(U16Arg text) { return u16string(text.substr(0, text.find(u"/Q"))); }

// "QX.F.EX.AB/Q.H5" gives "QX.F.EX" and "QX.F.EX.AB": an exchange key and a product key without
// the marker.
KeyPair PermissionKeys(U16Arg symbol) {
  const DotFields f(symbol);
  return {FormatW(u"QX.%s.%s", f[1], f[2]), FormatW(u"QX.%s.%s.%s", f[1], f[2], CutBackAdjustMarker(f[3]))};
}

KeyPair SpreadPermissionKeys(U16Arg symbol) {
  const DotFields f(symbol);
  return {FormatW(u"QX.F.%s", f[2]), FormatW(u"QX.F.%s.%s", f[2], CutBackAdjustMarker(f[3]))};
}

u16string UnderlyingListKey(U16Arg symbol) {
  const DotFields f(symbol);
  return FormatW(u"%s.%s", f[2], f[3]);
}

// Unlike the permission keys, these keep the symbol's own first field and any back-adjust marker.
KeyPair WhitelistKeys(U16Arg symbol) {
  const DotFields f(symbol);
  return {FormatW(u"%s.%s.%s", f[0], f[1], f[2]), FormatW(u"%s.%s.%s.%s", f[0], f[1], f[2], f[3])};
}

u16string PriceChangeKey(U16Arg quote_topic) {
  const DotFields f(quote_topic);
  return FormatW(u"QX.%s.%s", f[1], f[2]);
}

// The kind and exchange are read two fields further on than in PriceChangeKey; the key has the
// same form.
u16string VolatilityChangeKey(U16Arg greeks_topic) {
  const DotFields f(greeks_topic);
  return FormatW(u"QX.%s.%s", f[3], f[4]);
}

u16string ConvertDataCoreSymbol(U16Arg input) {
  const DotFields f(input);
  // Other kinds, F2 and O2 included, are cut to four fields; F and O keep what follows.
  if (f[1] != u"F" && f[1] != u"O") return FormatW(u"QX.%s.%s.%s", f[1], f[2], f[3]);
  const u16string old_part = FormatW(u"%s.%s.%s.%s", f[0], f[1], f[2], f[3]);
  const u16string_view product = f[3];
  u16string new_part;
  // A "_U" ending moves to the exchange field: "QX.F.EX.AB_U.H5" becomes "QX.F.U_EX.AB.H5".
  if (product.size() >= 2 && product.substr(product.size() - 2) == u"_U")
    new_part = FormatW(u"QX.%s.U_%s.%s", f[1], f[2], product.substr(0, product.size() - 2));
  else
    new_part = FormatW(u"QX.%s.%s.%s", f[1], f[2], f[3]);
  return ReplaceAll(input, old_part, new_part);
}

std::u16string DataCoreSymbolCache::Convert(U16Arg input) {
  {
    qx::MutexLock guard(lock_);
    // The hit is copied into the return value while the lock is still held. On a miss the
    // conversion runs unlocked; two threads may both do it, with equal results.
    if (const std::u16string* hit = cache_.Find(input)) return *hit;
  }
  std::u16string result = ConvertDataCoreSymbol(input);
  qx::MutexLock guard(lock_);
  cache_.SetAt(input, result);
  return result;
}

}  // namespace qx::subscribe
