// Parsing of series topics and strike texts, shared by the series objects.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "data/series/series_base.h"

namespace {

using qx::data::series::ParseSeriesTopic;
using qx::data::series::StrikeFromText;

// The second argument is the number of fields between the end and the symbol. Here 1 skips the
// lone "1" after the end, so the symbol begins at "QX". The strike 17000 carries ten implied
// decimals: 17000 * 10^10.
TEST(SeriesTopic, TickTopicFieldsAndSymbol) {
  const auto t = ParseSeriesTopic(u"KS.0|EXT.20240102.20240131150000.1.QX.O.TWF.TXO.202401.C.17000", 1);
  EXPECT_EQ(t.prefix, u"KS");
  EXPECT_EQ(t.level, u"0");
  EXPECT_EQ(t.typeSuffix, u"EXT");
  EXPECT_EQ(t.startText, u"20240102");
  EXPECT_EQ(t.startTime, 20240102);
  // The end does not fit 32 bits: the number saturates, the text keeps it all.
  EXPECT_EQ(t.endText, u"20240131150000");
  EXPECT_EQ(t.endTime, INT32_MAX);
  EXPECT_TRUE(t.piecewiseKey.empty());
  EXPECT_EQ(t.symbol, u"QX.O.TWF.TXO.202401.C.17000");
  EXPECT_EQ(t.kind, u"O");
  EXPECT_EQ(t.exchange, u"TWF");
  EXPECT_EQ(t.security, u"TXO");
  EXPECT_EQ(t.month, u"202401");
  EXPECT_EQ(t.callPut, u"C");
  EXPECT_EQ(t.strike, 170000000000000);
}

TEST(SeriesTopic, PiecewiseStartSkippedFieldsAndShortTopics) {
  // Two fields, "REAL" and "0", are skipped. A start beginning with "P" gives a piecewise key
  // without that letter and a start time of 0. The strike's own dot must not end it: "1" and "25"
  // stay together as "1.25".
  const auto opt = ParseSeriesTopic(u"OPT2.1.PKEY7.93000.REAL.0.QX.O.CME.ES.202403.P.1.25", 2);
  EXPECT_EQ(opt.piecewiseKey, u"KEY7");
  EXPECT_EQ(opt.startTime, 0);
  EXPECT_EQ(opt.endTime, 93000);
  EXPECT_EQ(opt.symbol, u"QX.O.CME.ES.202403.P.1.25");
  EXPECT_EQ(opt.strikeText, u"1.25");
  EXPECT_EQ(opt.strike, 12500000000);

  const auto stats = ParseSeriesTopic(u"GT.REAL.0.0.QX.F.CME.ES.202403", 0);
  EXPECT_EQ(stats.symbol, u"QX.F.CME.ES.202403");
  EXPECT_EQ(stats.kind, u"F");
  EXPECT_TRUE(stats.callPut.empty());
  EXPECT_EQ(stats.strike, 0);

  // A topic that ends early leaves its later fields empty.
  const auto cut = ParseSeriesTopic(u"KS.1", 1);
  EXPECT_EQ(cut.level, u"1");
  EXPECT_TRUE(cut.startText.empty());
  EXPECT_TRUE(cut.symbol.empty());
  EXPECT_TRUE(ParseSeriesTopic(u"", 1).prefix.empty());
}

// Decimals past the tenth are not kept, "12x" yields its leading 12, text without a number yields
// 0, and overflow saturates at INT64_MAX.
TEST(SeriesTopic, StrikeTextUsesTenImpliedDecimals) {
  const struct {
    const char16_t* text;
    std::int64_t strike;
  } cases[] = {
      {u"17000", 170000000000000}, {u"1.25", 12500000000}, {u"0.123456789012", 1234567890},      {u"", 0}, {u"abc", 0},
      {u"12x", 120000000000},      {u".5", 5000000000},    {u"99999999999999999999", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(StrikeFromText(c.text), c.strike) << std::u16string(c.text).size();
}

}  // namespace
