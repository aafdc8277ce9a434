/*
 * Checks both directions of the topic text: BuildTopic turns a request into a topic and a class
 * name, and DecodeTopic reads a topic back into family, symbol type and data type. A long table
 * fixes the built text, a list of numbers must yield nothing, and a round trip ties builder and
 * decoder together. Smaller tests cover the number parser, the semicolon-separated extra
 * parameters that carry start, end and piecewise key, and the level a data type maps to.
 */
#include "subscribe/topics.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/utf.h"
#include "subscribe/symbols.h"

namespace qx::subscribe {
namespace {

TEST(ParseInt64, Table) {
  struct Case {
    // Leading blanks and one sign are skipped, then digits are read up to the first other
    // character, so -12x gives -12, while a blank after the sign gives 0. Twenty nines do not fit
    // in 64 bits and clamp to the maximum.
    const char16_t* text;
    std::int64_t value;
  } cases[] = {
      {u"20240131150000", 20240131150000},
      {u"  -12x", -12},
      {u"+7", 7},
      {u"", 0},
      {u"abc", 0},
      {u"- 5", 0},
      {u"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {u"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {u"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.text), c.value) << Utf16ToUtf8(c.text);
}

TEST(ParseExtParam, ItemsAndOverrides) {
  // The two numbers are defaults, kept when the text does not name the item.
  auto p = ParseExtParam(u"", 3, 4);
  EXPECT_EQ(p.start, 3);
  EXPECT_EQ(p.end, 4);
  EXPECT_TRUE(p.piecewise_key.empty());
  EXPECT_FALSE(p.ud_hot_month);

  // Items are found by key, not by place, and a start above the end is accepted as it is.
  p = ParseExtParam(u"EndTime=5;StartTime=12", 0, 0);
  EXPECT_EQ(p.start, 12);
  EXPECT_EQ(p.end, 5);
  EXPECT_EQ(ParseExtParam(u"EndTime=5;EndTime=7", 0, 0).end, 7);
  EXPECT_EQ(ParseExtParam(u"EndTime=20240131150000", 0, 9).end, 20240131150000);

  p = ParseExtParam(u"UDHotMonth;StartTime=100;EndTime=200;PiecewiseKey=W1;ExtendGreeks=X", 0, 0);
  EXPECT_TRUE(p.ud_hot_month);
  EXPECT_EQ(p.start, 100);
  EXPECT_EQ(p.end, 200);
  EXPECT_EQ(p.piecewise_key, u"W1");
  EXPECT_EQ(p.extend_greeks, u"X");

  // The value is read at the fixed position after the key name, and an item
  // is matched by the first key it contains.
  p = ParseExtParam(u"xStartTime=42;PiecewiseKey=;A=PiecewiseKey=Z", 1, 2);
  // Unreadable digits replace the default 1 with 0 rather than leaving it.
  EXPECT_EQ(p.start, 0);               // "=42" from position 10 reads no digits
  // In A=PiecewiseKey=Z the two extra characters in front shift the key, so position 13 lands on
  // its final y.
  EXPECT_EQ(p.piecewise_key, u"y=Z");  // the later item wins, cut at position 13
}

TEST(TopicLevel, Table) {
  // Pairs of data type and level. For ticks, ladders and DOGS the level is the tens part, so 12,
  // 510 and 810 all give 10, but bars 4 and 14 give 1 and 11, and the 700s stand for themselves.
  // Numbers match exactly: 11 and 701 give -1, not the level of a neighbour.
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {2, 0},    {500, 0},  {600, 0},  {800, 0},  {12, 10},   {510, 10},  {610, 10},  {810, 10},  {22, 20}, {520, 20},
      {620, 20}, {820, 20}, {32, 30},  {830, 30}, {700, 700}, {710, 710}, {720, 720}, {730, 730}, {4, 1},   {14, 11},
      {900, 0},  {1000, 0}, {1100, 0}, {1200, 0}, {1, -1},    {3, -1},    {11, -1},   {701, -1},
  };
  for (const auto& [type, level] : cases) EXPECT_EQ(TopicLevel(type), level) << type;
}

constexpr char16_t kFut[] = u"QX.F.CME.ES.202312";
constexpr char16_t kOpt[] = u"QX.O.TWF.TXO.202401.C.18500";
// The SP form makes tick and bar topics start with KSSP instead of KS, and ticks keep that prefix
// with a piecewise key too. Data type 8 yields a topic for it but none for the plain future.
constexpr char16_t kSp[] = u"QX.SP.CME.ES.202312";
// Bars of this symbol start with KSUD, but ticks use plain KS, and so do bars once a piecewise key
// is set.
constexpr char16_t kUdIndex[] = u"UD.AEQ.IDX";

struct TopicCase {
  std::int32_t data_type;
  const char16_t* symbol;
  std::int32_t security_type;
  // Written after the level as they are, even when negative, unless a piecewise key takes their
  // place: 1 and 2 at level 10 give OTM.10.1.2.
  std::int64_t start, end;
  // end_time shows up together with a piecewise key. only_cache is the last number before the
  // symbol in KS and OPT2 topics; the GT topic has no place for it, and ATM, DOGS and SS topics
  // carry a 0 there even when it is 1.
  std::int32_t end_time, only_cache;
  // Empty is written as REAL in OPT, OPT2 and Greeks topics. The value Volatility also moves type
  // 4 bars of a future to OPT2, but leaves type 5 on KS.D.
  const char16_t* greeks;
  // DOGS topics take it as well, behind the level, as in DOGS.10|E; OPT2 topics leave it out.
  const char16_t* extend;
  // Non-empty puts P, the key and end_time where start and end would stand: key K with end_time 7
  // gives PK.7, and the long end value of that row is gone. Types 3, 5 and 900 ignore the key and
  // keep start and end.
  const char16_t* key;
  // Forces the OPT2 form of bars for a symbol that is not an option, as for the future in the type
  // 14 and type 5 rows.
  bool underlying;
  const char16_t* topic;
  const char16_t* cls;
};

TEST(BuildTopic, EveryFormByDataTypeAndLevel) {
  const TopicCase cases[] = {
      // Quotes.
      {1, kFut, 2, 0, 0, 0, 0, u"", u"", u"", false, kFut, kClassFuture},
      {1, u"QX.O.TWF.TXO.202401.ATM", 8, 0, 0, 0, 0, u"", u"", u"", false, u"QX.O.TWF.TXO.202401.ATM", kClassGeneral},
      {1, u"MINE", 7, 0, 0, 0, 0, u"", u"", u"", false, u"MINE", u""},
      {7, u"UD.MINE", 7, 0, 0, 0, 0, u"", u"", u"", false, u"UD.MINE", kClassUserDefined},
      // Ticks at every level, spread and piecewise forms.
      {2, kFut, 2, 0, 0, 0, 1, u"", u"", u"", false, u"KS.0.0.0.1.QX.F.CME.ES.202312", kClassTimeAndSales},
      {12, kFut, 2, 0, 0, 0, 1, u"", u"", u"", false, u"KS.10.0.0.1.QX.F.CME.ES.202312", kClassTimeAndSales},
      {22, kFut, 2, 0, 0, 0, 1, u"", u"", u"", false, u"KS.20.0.0.1.QX.F.CME.ES.202312", kClassTimeAndSales},
      {32, kFut, 2, 1, 2, 0, 0, u"", u"", u"", false, u"KS.30.1.2.0.QX.F.CME.ES.202312", kClassTimeAndSales},
      {710, kFut, 2, 1, 2, 0, 0, u"", u"", u"", false, u"KS.710.1.2.0.QX.F.CME.ES.202312", kClassTimeAndSales},
      {2, kSp, 2, 1, 2, 0, 0, u"", u"", u"", false, u"KSSP.0.1.2.0.QX.SP.CME.ES.202312", kClassTimeAndSales},
      {2, kUdIndex, 7, 1, 2, 0, 0, u"", u"", u"", false, u"KS.0.1.2.0.UD.AEQ.IDX", kClassTimeAndSales},
      {2, kFut, 2, 20240101, 5, 5, 0, u"", u"", u"W1", false, u"KS.0.PW1.5.0.QX.F.CME.ES.202312", kClassTimeAndSales},
      {2, kFut, 2, 0, 20240131150000, 0, 0, u"", u"", u"", false, u"KS.0.0.20240131150000.0.QX.F.CME.ES.202312",
       kClassTimeAndSales},
      {2, kFut, 2, 0, 20240131150000, 7, 0, u"", u"", u"K", false, u"KS.0.PK.7.0.QX.F.CME.ES.202312",
       kClassTimeAndSales},
      {22, kSp, 2, 0, 0, 9, 1, u"", u"", u"K", false, u"KSSP.20.PK.9.1.QX.SP.CME.ES.202312", kClassTimeAndSales},
      // Price by volume has no piecewise form.
      {3, kFut, 2, 1, 2, 0, 1, u"", u"", u"K", false, u"KS.P.1.2.1.QX.F.CME.ES.202312", kClassPriceByVolume},
      // Bars: option chain form by security type, underlying list or "Volatility".
      {4, kFut, 2, 1, 2, 0, 0, u"", u"", u"", false, u"KS.1.1.2.0.QX.F.CME.ES.202312", kClassTechnicalAnalysis},
      {14, kSp, 2, 1, 2, 0, 0, u"", u"", u"", false, u"KSSP.11.1.2.0.QX.SP.CME.ES.202312", kClassTechnicalAnalysis},
      {4, kUdIndex, 7, 1, 2, 0, 0, u"", u"", u"", false, u"KSUD.1.1.2.0.UD.AEQ.IDX", kClassTechnicalAnalysis},
      {4, kUdIndex, 7, 1, 2, 3, 0, u"", u"", u"K", false, u"KS.1.PK.3.0.UD.AEQ.IDX", kClassTechnicalAnalysis},
      {4, kOpt, 3, 1, 2, 0, 1, u"", u"", u"", false, u"OPT2.1.1.2.REAL.1.QX.O.TWF.TXO.202401.C.18500",
       kClassTechnicalAnalysis},
      {14, kFut, 2, 1, 2, 0, 0, u"IV", u"X", u"", true, u"OPT2.11.1.2.IV.0.QX.F.CME.ES.202312",
       kClassTechnicalAnalysis},
      {4, kFut, 2, 1, 2, 3, 0, u"Volatility", u"", u"K", false, u"OPT2.1.PK.3.Volatility.0.QX.F.CME.ES.202312",
       kClassTechnicalAnalysis},
      {5, kFut, 2, 1, 2, 0, 0, u"Volatility", u"", u"", false, u"KS.D.1.2.0.QX.F.CME.ES.202312",
       kClassTechnicalAnalysis},
      {5, kFut, 2, 1, 2, 0, 0, u"", u"", u"", true, u"OPT2.D.1.2.REAL.0.QX.F.CME.ES.202312", kClassTechnicalAnalysis},
      {5, kOpt, 3, 1, 2, 0, 1, u"G", u"", u"K", false, u"OPT2.D.1.2.G.1.QX.O.TWF.TXO.202401.C.18500",
       kClassTechnicalAnalysis},
      {5, kSp, 2, 1, 2, 0, 0, u"", u"", u"", false, u"KSSP.D.1.2.0.QX.SP.CME.ES.202312", kClassTechnicalAnalysis},
      {5, kUdIndex, 7, 1, 2, 0, 0, u"", u"", u"", false, u"KSUD.D.1.2.0.UD.AEQ.IDX", kClassTechnicalAnalysis},
      {8, kSp, 2, 1, 2, 0, 1, u"", u"", u"", false, u"KSSP.DC.1.2.1.QX.SP.CME.ES.202312", kClassTechnicalAnalysis},
      {8, kFut, 2, 1, 2, 0, 1, u"", u"", u"", false, u"", u""},
      // Greeks: the extend text rides along only for 9, 19, 10 and 20.
      {6, kOpt, 3, 1, 2, 0, 0, u"", u"X", u"", false, u"OPT.REAL.QX.O.TWF.TXO.202401.C.18500", kClassOptionGreeks},
      {9, kOpt, 3, 1, 2, 0, 0, u"", u"X", u"", false, u"GK.REAL|X.1.2.QX.O.TWF.TXO.202401.C.18500",
       kClassTechnicalAnalysis},
      {19, kOpt, 3, 1, 2, 4, 0, u"IV", u"", u"K", false, u"GD.IV.PK.4.QX.O.TWF.TXO.202401.C.18500",
       kClassTechnicalAnalysis},
      {10, kOpt, 3, 1, 2, 0, 1, u"IV", u"", u"", false, u"GT.IV.1.2.QX.O.TWF.TXO.202401.C.18500", kClassTimeAndSales},
      {20, kOpt, 3, 1, 2, 4, 0, u"", u"Y", u"K", false, u"GS.REAL|Y.PK.4.QX.O.TWF.TXO.202401.C.18500",
       kClassTimeAndSales},
      // Ladders, DOGS and smile tables.
      {500, kFut, 2, 1, 2, 0, 1, u"", u"", u"", false, u"ATM.0.1.2.0.QX.F.CME.ES.202312", kClassGeneral},
      {520, kFut, 2, 1, 2, 6, 1, u"", u"", u"K", false, u"ATM.20.PK.6.0.QX.F.CME.ES.202312", kClassGeneral},
      {610, kFut, 2, 1, 2, 0, 0, u"", u"", u"", false, u"OTM.10.1.2.0.QX.F.CME.ES.202312", kClassGeneral},
      {600, kFut, 2, 1, 2, 6, 0, u"", u"", u"K", false, u"OTM.0.PK.6.0.QX.F.CME.ES.202312", kClassGeneral},
      {830, kFut, 2, 1, 2, 0, 1, u"", u"", u"", false, u"DOGS.30.1.2.0.QX.F.CME.ES.202312", kClassGeneral},
      {810, kFut, 2, 1, 2, 0, 0, u"", u"E", u"", false, u"DOGS.10|E.1.2.0.QX.F.CME.ES.202312", kClassGeneral},
      {800, kFut, 2, 1, 2, 6, 0, u"", u"", u"K", false, u"DOGS.0.PK.6.0.QX.F.CME.ES.202312", kClassGeneral},
      {900, kFut, 2, 1, 2, 0, 1, u"", u"", u"K", false, u"SS.0.1.2.0.QX.F.CME.ES.202312", kClassGeneral},
      {1000, kFut, 2, 1, 2, 0, 0, u"", u"", u"", false, u"SMILE.0.1.2.0.QX.F.CME.ES.202312", kClassGeneral},
      {1100, kFut, 2, 1, 2, 0, 0, u"", u"", u"", false, u"SMILED.0.1.2.0.QX.F.CME.ES.202312", kClassGeneral},
      {1200, kFut, 2, -1, 2, 0, 0, u"", u"", u"", false, u"SMILEHQ.0.-1.2.0.QX.F.CME.ES.202312", kClassGeneral},
  };
  for (const auto& c : cases) {
    TopicRequest r;
    r.data_type = c.data_type;
    r.symbol = c.symbol;
    r.security_type = c.security_type;
    r.start = c.start;
    r.end = c.end;
    r.end_time = c.end_time;
    r.only_cache = c.only_cache;
    r.greeks_type = c.greeks;
    r.extend_greeks = c.extend;
    r.piecewise_key = c.key;
    r.option_underlying = c.underlying;
    const TopicInfo t = BuildTopic(r);
    EXPECT_EQ(t.topic, c.topic) << "data type " << c.data_type << " " << Utf16ToUtf8(c.topic);
    EXPECT_EQ(t.class_name, c.cls) << "data type " << c.data_type;
  }
}

TEST(BuildTopic, DataTypesWithoutTopic) {
  // Many are direct neighbours of valid numbers, such as 11 beside 10 and 12 or 731 beside 730,
  // which shows that data types match exactly and not by range.
  for (std::int32_t type : {0,   -1,  11,  13,  15,  18,  21,  23,  31,  33,  499, 501, 509, 511, 521,  599, 601,
                            611, 621, 699, 701, 711, 721, 731, 799, 801, 811, 821, 831, 899, 901, 1001, 1300}) {
    TopicRequest r;
    r.data_type = type;
    r.symbol = kFut;
    // Symbol and type give topics in the table above, so the data type alone is the reason for the
    // empty result.
    r.security_type = 2;
    const TopicInfo t = BuildTopic(r);
    EXPECT_TRUE(t.topic.empty()) << type;
    EXPECT_TRUE(t.class_name.empty()) << type;
  }
}

TEST(DecodeTopic, FamiliesSymbolTypesAndDataTypes) {
  struct Case {
    const char16_t* topic;
    TopicFamily family;
    // Read from the letter after QX; an unknown letter such as Z gives 0, while the family is
    // still found. An option ending in ATM gives 8, a KSUD topic 2 and a plain UD quote 7.
    std::int32_t symbol_type;
    // Depends on family and level together: level 10 is 12 under KSSP, 610 under OTM and 810 under
    // DOGS. Text after a bar is not part of the level, so DOGS.30|X gives 830. An unknown level
    // gives 0, as in OPT2.7, without changing the family.
    std::int32_t data_type;
  };
  const Case cases[] = {
      {u"QX.S.TWSE.2330", TopicFamily::kQuote, 1, 1},
      {u"QX.F.CME.ES.202312", TopicFamily::kQuote, 2, 1},
      {u"QX.F2.CME.ES.202312^ES.202403", TopicFamily::kQuote, 2, 1},
      {u"QX.SPX.CME.ES", TopicFamily::kQuote, 2, 1},
      {u"QX.O.TWF.TXO.202312.C.17000", TopicFamily::kQuote, 3, 1},
      {u"QX.O.TWF.TXO.202401.ATM", TopicFamily::kQuote, 8, 1},
      {u"QX.X.Y", TopicFamily::kQuote, 0, 1},
      {u"OPT.REAL.QX.O.TWF.TXO.202312.C.17000", TopicFamily::kGreeks, 3, 6},
      {u"OPT.REAL.QX.S.TWSE.2330", TopicFamily::kGreeks, 1, 6},
      {u"OPT2.1.0.0.REAL.0.QX.O.TWF.TXO.202312.C.17000", TopicFamily::kOptionChain, 3, 4},
      {u"OPT2.D.0.0.REAL.0.QX.F.TWF.TXF", TopicFamily::kOptionChain, 2, 5},
      {u"OPT2.11.0.0.REAL.0.QX.O.TWF.TXO", TopicFamily::kOptionChain, 3, 14},
      {u"OPT2.7.0.0.REAL.0.QX.O.TWF.TXO", TopicFamily::kOptionChain, 3, 0},
      {u"KS.0.0.0.1.QX.F.CME.ES.202312", TopicFamily::kSeries, 2, 2},
      {u"KS.1.0.0.0.QX.S.TWSE.2330", TopicFamily::kSeries, 1, 4},
      {u"KS.D.0.0.0.QX.O.TWF.TXO.202312.C.1", TopicFamily::kSeries, 3, 5},
      {u"KS.P.0.0.0.QX.S.TWSE.2330", TopicFamily::kSeries, 1, 3},
      {u"KS.20.0.0.0.QX.S.TWSE.2330", TopicFamily::kSeries, 1, 22},
      {u"KS.710.0.0.0.QX.S.TWSE.2330", TopicFamily::kSeries, 1, 710},
      {u"KS.0.0.0.0.QX.Z.TWSE.2330", TopicFamily::kSeries, 0, 2},
      {u"KSSP.10.0.0.0.QX.SP.CME.ES", TopicFamily::kSeries, 2, 12},
      {u"KSSP.DC.0.0.0.QX.SP.CME.ES", TopicFamily::kSeries, 2, 8},
      {u"KSUD.D.0.0.0.UD.AEQ.X", TopicFamily::kSeries, 2, 5},
      {u"UD.MY.QUOTE", TopicFamily::kUserDefined, 7, 7},
      {u"GK.REAL.0.0.QX.O.TWF.TXO", TopicFamily::kGreeksSeries, 3, 9},
      {u"GD.REAL.0.0.QX.F.TWF.TXF", TopicFamily::kGreeksSeries, 2, 19},
      {u"GT.REAL.0.0.QX.S.TWSE.2330", TopicFamily::kGreeksTicks, 1, 10},
      {u"GS.REAL.0.0.QX.O.TWF.TXO", TopicFamily::kGreeksTicks, 3, 20},
      {u"ATM.0.0.0.0.QX.S.TWSE.2330", TopicFamily::kAtTheMoney, 1, 500},
      {u"ATM.20.0.0.0.QX.F.TWF.TXF", TopicFamily::kAtTheMoney, 2, 520},
      {u"OTM.10.0.0.0.QX.O.TWF.TXO", TopicFamily::kOutOfTheMoney, 3, 610},
      {u"DOGS.30|X.0.0.0.QX.O.TWF.TXO", TopicFamily::kDogs, 3, 830},
      {u"DOGS.10.0.0.0.QX.O.TWF.TXO", TopicFamily::kDogs, 3, 810},
      {u"SS.0.0.0.0.QX.O.TWF.TXO", TopicFamily::kSkew, 3, 900},
      {u"SMILED.0.0.0.0.QX.O.TWF.TXO", TopicFamily::kSmile, 3, 1100},
      {u"SMILEHQ.0.0.0.0.QX.F.TWF.TXO", TopicFamily::kSmile, 2, 1200},
      {u"NOPE.1.2", TopicFamily::kOther, 0, 0},
      {u"", TopicFamily::kOther, 0, 0},
  };
  for (const Case& c : cases) {
    const TopicKind k = DecodeTopic(c.topic);
    // Cast to int so that a mismatch prints as a plain number, since the test library has no
    // readable form for a scoped enum.
    EXPECT_EQ(static_cast<int>(k.family), static_cast<int>(c.family)) << Utf16ToUtf8(c.topic);
    EXPECT_EQ(k.symbol_type, c.symbol_type) << Utf16ToUtf8(c.topic);
    EXPECT_EQ(k.data_type, c.data_type) << Utf16ToUtf8(c.topic);
  }
}

// Every topic the builder makes decodes back to the data type it was built for.
TEST(DecodeTopic, InvertsBuildTopic) {
  for (std::int32_t dt : {1,  2,  12,  22,  32,  700, 710, 720, 730, 3,   4,   14,  5,   6,    9,    19,
                          10, 20, 500, 510, 520, 600, 610, 620, 800, 810, 820, 830, 900, 1000, 1100, 1200}) {
    TopicRequest r;
    r.data_type = dt;
    r.symbol = u"QX.S.TWSE.2330";
    r.security_type = 1;
    const TopicInfo info = BuildTopic(r);
    // Ends the test at the first empty topic, which would otherwise decode as kOther with data
    // type 0; the types after it are then not tried.
    ASSERT_FALSE(info.topic.empty()) << dt;
    const TopicKind k = DecodeTopic(info.topic);
    EXPECT_EQ(k.data_type, dt) << Utf16ToUtf8(info.topic);
    EXPECT_EQ(k.symbol_type, 1) << Utf16ToUtf8(info.topic);
  }
}

}  // namespace
}  // namespace qx::subscribe
