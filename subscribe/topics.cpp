/*
 * Turns a subscription request into the text that names it, and reads such a text back into
 * family, symbol type and data type. BuildTopic gets a pattern from BuildTopicForm, which switches
 * on the data type and takes its level number from TopicLevel, and then drops results that are too
 * long. DecodeTopic works backwards from the first two dot-separated pieces and from the kind
 * inside the embedded symbol. The two directions are separate tables, so a new data type or head
 * has to be entered in both or its events come back with type 0. No state is kept between calls.
 */
#include "subscribe/topics.h"

#include <limits>
#include <string_view>

#include "common/format.h"
#include "common/string_util.h"
#include "subscribe/input_limits.h"
#include "subscribe/symbols.h"

namespace qx::subscribe {
namespace {

using std::u16string;
using std::u16string_view;

bool Contains(u16string_view text, u16string_view part) { return text.find(part) != u16string_view::npos; }

// "KS", "KSSP" or (where a "KSUD" form exists) "KSUD" by the symbol.
const char16_t* SeriesPrefix(u16string_view symbol, bool allow_user_index) {
  // The spread test comes first, so a symbol that passes both tests gets "KSSP".
  if (IsExchangeSpread(symbol)) return u"KSSP";
  if (allow_user_index && IsUserDefinedIndex(symbol)) return u"KSUD";
  return u"KS";
}

}  // namespace

// Digits are collected on the negative side, because the negative range reaches one further than
// the positive one; the sign is applied at the end. For example " -12x" gives -12, and "+-5" gives
// 0 because just one sign is consumed.
std::int64_t ParseInt64(U16Arg text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r' ||
                             text[i] == u'\v' || text[i] == u'\f'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Accumulate as a negative number so the most negative value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const int digit = text[i] - u'0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which for negative numbers is exactly the smallest value that still fits: with digit 8
    // the limit is -922337203685477580, so the most negative number is accepted, while digit 9
    // moves the limit to -922337203685477579 and the same prefix overflows.
    if (value < (kMin + digit) / 10) {
      overflow = true;
      break;
    }
    value = value * 10 - digit;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  if (negative) return value;
  // The text 9223372036854775808 without a minus reaches kMin without setting overflow; negating
  // it would overflow, so it saturates here.
  return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

// Items that match none of the keys are ignored. A time item without digits, such as "EndTime=",
// sets 0 instead of leaving the property's value in place.
ExtParams ParseExtParam(U16Arg ext_param, std::int32_t start_time, std::int32_t end_time) {
  ExtParams out;
  out.start = start_time;
  out.end = end_time;
  for (const u16string& item : SplitString(ext_param, u";")) {
    const u16string_view v = item;
    if (Contains(v, u"PiecewiseKey="))
      out.piecewise_key = u16string(v.substr(13));
    else if (Contains(v, u"ExtendGreeks="))
      out.extend_greeks = u16string(v.substr(13));
    else if (Contains(v, u"UDHotMonth"))
      out.ud_hot_month = true;
    else if (Contains(v, u"StartTime="))
      out.start = ParseInt64(v.substr(10));
    else if (Contains(v, u"EndTime="))
      out.end = ParseInt64(v.substr(8));
  }
  return out;
}

// SeriesDataType is the reverse for "KS" topics: data type 4 becomes level 1 and is read back as
// 4. Types 700 to 730 are their own level, so the reverse needs no entry for them. Types whose
// form has a letter or no level at all, such as 3 and 5, give -1.
std::int32_t TopicLevel(std::int32_t data_type) {
  switch (data_type) {
    case 2:
    case 500:
    case 600:
    case 800:
      return 0;
    case 12:
    case 510:
    case 610:
    case 810:
      return 10;
    case 22:
    case 520:
    case 620:
    case 820:
      return 20;
    case 32:
    case 830:
      return 30;
    case 700:
    case 710:
    case 720:
    case 730:
      return data_type;
    case 4:
      return 1;
    case 14:
      return 11;
    case 900:
    case 1000:
    case 1100:
    case 1200:
      return 0;
    default:
      return -1;
  }
}

namespace {

// In the piecewise forms "P<key>" and the EndTime property take the places of start and end, so an
// ExtParam override of the end has no effect there. The number of pieces stays the same as long as
// the key has no dot, which DecodeTopic relies on when it looks for the kind at a fixed position.
TopicInfo BuildTopicForm(const TopicRequest& r) {
  const u16string& y = r.symbol;
  const std::int64_t b = r.start;
  const std::int64_t e = r.end;
  const std::int32_t c = r.only_cache;
  const std::int32_t e32 = r.end_time;
  const u16string& k = r.piecewise_key;
  const bool piecewise = !k.empty();
  const std::int32_t level = TopicLevel(r.data_type);
  const u16string greeks = r.greeks_type.empty() ? u16string(u"REAL") : r.greeks_type;
  // The "|" joins both names into one dot-separated piece, e.g. "REAL|X", so the pieces after it
  // keep their positions.
  const u16string greeks_ext = r.extend_greeks.empty() ? greeks : FormatW(u"%s|%s", greeks, r.extend_greeks);

  switch (r.data_type) {
    case 1:
      return {y, QuoteClassForSecurityType(r.security_type)};
    case 7:
      return {y, kClassUserDefined};
    case 2:
    case 12:
    case 22:
    case 32:
    case 700:
    case 710:
    case 720:
    case 730: {
      const char16_t* prefix = SeriesPrefix(y, false);
      if (piecewise) return {FormatW(u"%s.%d.P%s.%d.%d.%s", prefix, level, k, e32, c, y), kClassTimeAndSales};
      // Data type 2 with zero times and cache flag for QX.S.TWSE.2330 gives
      // "KS.0.0.0.0.QX.S.TWSE.2330".
      return {FormatW(u"%s.%d.%lld.%lld.%d.%s", prefix, level, b, e, c, y), kClassTimeAndSales};
    }
    case 3:
      return {FormatW(u"KS.P.%lld.%lld.%d.%s", b, e, c, y), kClassPriceByVolume};
    case 4:
    case 14: {
      // A greeks type of "Volatility" selects the OPT2 form even for a symbol that is neither an
      // option nor in the underlying list; for data type 5 below it does not.
      const bool chain = r.security_type == kSecurityOption || r.option_underlying || r.greeks_type == u"Volatility";
      if (chain) {
        if (piecewise)
          return {FormatW(u"OPT2.%d.P%s.%d.%s.%d.%s", level, k, e32, greeks, c, y), kClassTechnicalAnalysis};
        return {FormatW(u"OPT2.%d.%lld.%lld.%s.%d.%s", level, b, e, greeks, c, y), kClassTechnicalAnalysis};
      }
      if (piecewise)
        return {FormatW(u"%s.%d.P%s.%d.%d.%s", SeriesPrefix(y, false), level, k, e32, c, y), kClassTechnicalAnalysis};
      return {FormatW(u"%s.%d.%lld.%lld.%d.%s", SeriesPrefix(y, true), level, b, e, c, y), kClassTechnicalAnalysis};
    }
    case 5:
      if (r.security_type == kSecurityOption || r.option_underlying)
        return {FormatW(u"OPT2.D.%lld.%lld.%s.%d.%s", b, e, greeks, c, y), kClassTechnicalAnalysis};
      return {FormatW(u"%s.D.%lld.%lld.%d.%s", SeriesPrefix(y, true), b, e, c, y), kClassTechnicalAnalysis};
    case 8:
      // This form exists for exchange spreads alone; other symbols get an empty topic, which
      // callers must read as "no subscription".
      if (!IsExchangeSpread(y)) return {};
      return {FormatW(u"KSSP.DC.%lld.%lld.%d.%s", b, e, c, y), kClassTechnicalAnalysis};
    case 6:
      return {FormatW(u"OPT.%s.%s", greeks, y), kClassOptionGreeks};
    case 9:
    case 19:
    case 10:
    case 20: {
      const char16_t* head = r.data_type == 9 ? u"GK" : r.data_type == 19 ? u"GD" : r.data_type == 10 ? u"GT" : u"GS";
      const char16_t* cls = (r.data_type == 9 || r.data_type == 19) ? kClassTechnicalAnalysis : kClassTimeAndSales;
      if (piecewise) return {FormatW(u"%s.%s.P%s.%d.%s", head, greeks_ext, k, e32, y), cls};
      return {FormatW(u"%s.%s.%lld.%lld.%s", head, greeks_ext, b, e, y), cls};
    }
    // From here on the cache flag of the request is not used: the topics carry a fixed 0 in its
    // place.
    case 500:
    case 510:
    case 520:
    case 600:
    case 610:
    case 620: {
      const char16_t* head = r.data_type < 600 ? u"ATM" : u"OTM";
      if (piecewise) return {FormatW(u"%s.%d.P%s.%d.0.%s", head, level, k, e32, y), kClassGeneral};
      return {FormatW(u"%s.%d.%lld.%lld.0.%s", head, level, b, e, y), kClassGeneral};
    }
    case 800:
    case 810:
    case 820:
    case 830: {
      // An extension shares the level's piece, e.g. "10|X"; DecodeTopic cuts it off at the "|".
      const u16string x = r.extend_greeks.empty() ? FormatW(u"%d", level) : FormatW(u"%d|%s", level, r.extend_greeks);
      if (piecewise) return {FormatW(u"DOGS.%s.P%s.%d.0.%s", x, k, e32, y), kClassGeneral};
      return {FormatW(u"DOGS.%s.%lld.%lld.0.%s", x, b, e, y), kClassGeneral};
    }
    // These four have no piecewise form, so a piecewise key in the request is ignored and start
    // and end are written.
    case 900:
    case 1000:
    case 1100:
    case 1200: {
      const char16_t* head = r.data_type == 900    ? u"SS"
                             : r.data_type == 1000 ? u"SMILE"
                             : r.data_type == 1100 ? u"SMILED"
                                                   : u"SMILEHQ";
      return {FormatW(u"%s.%d.%lld.%lld.0.%s", head, level, b, e, y), kClassGeneral};
    }
    default:
      return {};
  }
}

}  // namespace

TopicInfo BuildTopic(const TopicRequest& r) {
  TopicInfo info = BuildTopicForm(r);
  // Class and topic are dropped together, so a caller never sees a class without its topic.
  if (info.topic.size() > kMaxTopicLength) return {};
  return info;
}

namespace {

// 1 stock, 2 future, 3 option: by the kind inside a series or greeks topic.
std::int32_t PositionRule(std::u16string_view t) {
  // The search covers the whole topic, because the symbol starts at a different piece in each
  // form. Stock is tested before future, and a topic with neither marker counts as option.
  const std::size_t s = t.find(u".S.");
  if (s != std::u16string_view::npos && s >= 1) return 1;
  if (t.find(u".F.") != std::u16string_view::npos || t.find(u".F2.") != std::u16string_view::npos) return 2;
  return 3;
}

std::int32_t KindCode(std::u16string_view kind) {
  if (kind == u"S") return 1;
  if (kind == u"F" || kind == u"F2") return 2;
  if (kind == u"O" || kind == u"O2") return 3;
  return 0;
}

// Data type of a "KS" level code; other codes read as a decimal integer.
std::int32_t SeriesDataType(std::u16string_view level) {
  if (level == u"1") return 4;
  if (level == u"D") return 5;
  if (level == u"0") return 2;
  if (level == u"P") return 3;
  if (level == u"10") return 12;
  if (level == u"11") return 14;
  if (level == u"20") return 22;
  if (level == u"30") return 32;
  const std::int64_t v = ParseInt64(level);
  // The range is checked before narrowing, so a level too large for 32 bits reads as unknown (0)
  // instead of wrapping to some other data type.
  return v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()
             ? 0
             : static_cast<std::int32_t>(v);
}

}  // namespace

TopicKind DecodeTopic(U16Arg topicArg) {
  const std::u16string_view t = topicArg;
  const DotFields fields(t);
  const std::u16string_view f = fields[0];
  const std::u16string_view l = fields[1];
  TopicKind k;
  if (f == u"QX") {
    k.family = TopicFamily::kQuote;
    k.data_type = 1;
    if (l == u"S")
      k.symbol_type = 1;
    else if (l == u"F" || l == u"F2" || l.substr(0, 2) == u"SP")
      k.symbol_type = 2;
    else if (l == u"O" || l == u"O2")
      k.symbol_type = t.find(u".ATM") != std::u16string_view::npos ? 8 : 3;
  } else if (f == u"OPT") {
    k = {TopicFamily::kGreeks, PositionRule(t), 6};
  } else if (f == u"OPT2") {
    k = {TopicFamily::kOptionChain, PositionRule(t), l == u"1" ? 4 : l == u"D" ? 5 : l == u"11" ? 14 : 0};
  } else if (f == u"KS") {
    // The symbol follows five pieces (head, level, start, end, cache flag), so in
    // "KS.0.0.0.0.QX.S.TWSE.2330" piece 5 is "QX" and piece 6 is the kind "S".
    k = {TopicFamily::kSeries, KindCode(fields[6]), SeriesDataType(l)};
  } else if (f == u"KSSP" || f == u"KSUD") {
    // "DC" is handled here because SeriesDataType does not know it and would return 0.
    k = {TopicFamily::kSeries, 2, l == u"DC" ? 8 : SeriesDataType(l)};
  } else if (f == u"UD") {
    k = {TopicFamily::kUserDefined, 7, 7};
  } else if (f == u"GK" || f == u"GD") {
    k = {TopicFamily::kGreeksSeries, PositionRule(t), f == u"GK" ? 9 : 19};
  } else if (f == u"GT" || f == u"GS") {
    k = {TopicFamily::kGreeksTicks, PositionRule(t), f == u"GT" ? 10 : 20};
  } else if (f == u"ATM" || f == u"OTM") {
    // The level is added to the base: "OTM.20..." gives 600 + 20 = 620. A level other than 10 or
    // 20 gives the base itself.
    const std::int32_t base = f == u"ATM" ? 500 : 600;
    k = {f == u"ATM" ? TopicFamily::kAtTheMoney : TopicFamily::kOutOfTheMoney, PositionRule(t),
         base + (l == u"10"   ? 10
                 : l == u"20" ? 20
                              : 0)};
  } else if (f == u"DOGS") {
    const std::u16string_view lv = l.substr(0, l.find(u'|'));
    k = {TopicFamily::kDogs, PositionRule(t), lv == u"10" ? 810 : lv == u"20" ? 820 : lv == u"30" ? 830 : 800};
  } else if (f == u"SS") {
    k = {TopicFamily::kSkew, PositionRule(t), 900};
  } else if (f == u"SMILE" || f == u"SMILED" || f == u"SMILEHQ") {
    k = {TopicFamily::kSmile, PositionRule(t), f == u"SMILE" ? 1000 : f == u"SMILED" ? 1100 : 1200};
  }
  return k;
}

}  // namespace qx::subscribe
