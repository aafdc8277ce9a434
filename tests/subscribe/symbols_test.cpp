/*
 * Pins how subscription symbols are built, classified and cut into lookup keys, mostly through
 * tables of input and expected text. BuildSymbol assembles dotted names from separate fields, or
 * hands the given symbol back when a needed field is absent; with type 9 it works the other way
 * and reads type and class out of the symbol. The other tests cover strike and call/put text,
 * marker checks, derived keys and the conversion of ZZ symbols with its cache.
 */
#include "subscribe/symbols.h"

#include <gtest/gtest.h>

#include "common/utf.h"

namespace qx::subscribe {
namespace {

TEST(FormatStrike, Table) {
  struct Case {
    // Strike scaled by 10^10, so 12500000000 is 1.25. Trailing zeros and a bare decimal point are
    // dropped, and the smallest step, 1, needs all ten decimals.
    std::int64_t value;
    const char16_t* text;
  } cases[] = {
      {185000000000000, u"18500"}, {12500000000, u"1.25"}, {5000000000, u"0.5"},  {0, u"0"},
      {1, u"0.0000000001"},        {10000000000, u"1"},    {100000000000, u"10"}, {10000000001, u"1.0000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatStrike(c.value), c.text) << c.value;
}

TEST(NormalizeCallPut, Table) {
  EXPECT_EQ(NormalizeCallPut(u"call"), u"C");
  EXPECT_EQ(NormalizeCallPut(u"Put"), u"P");
  EXPECT_EQ(NormalizeCallPut(u"c"), u"C");
  EXPECT_EQ(NormalizeCallPut(u"calls"), u"CALLS");
  EXPECT_EQ(NormalizeCallPut(u""), u"");
}

SymbolFields Fields(std::int32_t type, const char16_t* exchange, const char16_t* security, const char16_t* month) {
  SymbolFields f;
  f.security_type = type;
  f.exchange = exchange;
  f.security = security;
  f.month = month;
  // A marker value: a result that still holds it shows that no symbol was built from the fields.
  f.symbol = u"GIVEN.SYMBOL";
  return f;
}

TEST(BuildSymbol, StockAndFutures) {
  auto r = BuildSymbol(Fields(1, u"TWSE", u"2330", u""));
  EXPECT_EQ(r.symbol, u"QX.S.TWSE.2330");
  EXPECT_EQ(r.security_type, 1);
  EXPECT_EQ(r.class_name, kClassStock);

  auto f = Fields(2, u"CME", u"ES", u"202312");
  r = BuildSymbol(f);
  EXPECT_EQ(r.symbol, u"QX.F.CME.ES.202312");
  EXPECT_EQ(r.class_name, kClassFuture);
  // A second month switches F to F2 and adds a leg after the caret that repeats the security but
  // not the exchange.
  f.month2 = u"202403";
  EXPECT_EQ(BuildSymbol(f).symbol, u"QX.F2.CME.ES.202312^ES.202403");
  f.month.clear();
  f.month2.clear();
  EXPECT_EQ(BuildSymbol(f).symbol, u"QX.F.CME.ES");
}

TEST(BuildSymbol, Options) {
  auto f = Fields(3, u"TWF", u"TXO", u"202401");
  f.call_put = u"call";
  f.strike_price = 185000000000000;
  auto r = BuildSymbol(f);
  EXPECT_EQ(r.symbol, u"QX.O.TWF.TXO.202401.C.18500");
  EXPECT_EQ(r.security_type, 3);
  EXPECT_EQ(r.class_name, kClassOption);

  f.month2 = u"202402";
  f.call_put2 = u"put";
  f.strike_price2 = 12500000000;
  EXPECT_EQ(BuildSymbol(f).symbol, u"QX.O2.TWF.TXO.202401.C.18500^TXO.202402.P.1.25");
}

TEST(BuildSymbol, MissingFieldsKeepSymbolWithoutClass) {
  auto option = Fields(3, u"TWF", u"TXO", u"202401");
  option.call_put = u"C";
  // Zero counts as no strike, so an option with its other fields filled still gets no built
  // symbol.
  option.strike_price = 0;
  auto no_exchange = Fields(1, u"", u"2330", u"");
  auto no_security = Fields(2, u"CME", u"", u"202312");
  auto no_callput = Fields(3, u"TWF", u"TXO", u"202401");
  no_callput.strike_price = 1;
  auto other_type = Fields(5, u"CME", u"ES", u"202312");
  for (const auto& f : {option, no_exchange, no_security, no_callput, other_type}) {
    const auto r = BuildSymbol(f);
    EXPECT_EQ(r.symbol, u"GIVEN.SYMBOL");
    EXPECT_EQ(r.security_type, f.security_type);
    EXPECT_TRUE(r.class_name.empty());
  }
}

TEST(BuildSymbol, ClassifyType9) {
  struct Case {
    const char16_t* symbol;
    // Type expected in place of the 9: an ending of ATM turns an option symbol into 8, and an
    // unrecognised or lower-case prefix gives 7 with an empty class.
    std::int32_t type;
    const char16_t* cls;
  } cases[] = {
      {u"QX.S.TWSE.2330", 1, kClassStock},
      {u"QX.F.CME.ES.202312", 2, kClassFuture},
      {u"QX.F2.CME.ES.202312^ES.202403", 2, kClassFuture},
      {u"QX.SP.CME.ES", 2, kClassFuture},
      {u"QX.O.TWF.TXO.202401.C.18500", 3, kClassOption},
      {u"QX.O2.TWF.TXO.202401.C.1^TXO.202402.P.2", 3, kClassOption},
      {u"QX.O.TWF.TXO.202401.ATM", 8, kClassGeneral},
      {u"ABC.DEF", 7, u""},
      {u"qx.s.TWSE.2330", 7, u""},
      {u"UD.MINE", 7, u""},
  };
  for (const auto& c : cases) {
    SymbolFields f;
    f.security_type = 9;
    f.symbol = c.symbol;
    const auto r = BuildSymbol(f);
    EXPECT_EQ(r.symbol, c.symbol);
    EXPECT_EQ(r.security_type, c.type) << Utf16ToUtf8(c.symbol);
    EXPECT_EQ(r.class_name, c.cls) << Utf16ToUtf8(c.symbol);
  }
  SymbolFields empty;
  empty.security_type = 9;
  // With no symbol to read there is nothing to classify, so 9 stays instead of becoming 7.
  EXPECT_EQ(BuildSymbol(empty).security_type, 9);
}

TEST(SymbolPredicates, PrefixesAndMarkers) {
  EXPECT_TRUE(IsUserDefinedHotMonth(u"QX.F.CME.HOT_A"));
  EXPECT_FALSE(IsUserDefinedHotMonth(u".HOT_A"));  // position 0 does not count
  EXPECT_FALSE(IsUserDefinedHotMonth(u"QX.F.CME.ES.HOT"));
  EXPECT_TRUE(IsStockPlaceholder(u"QX.S.unknow.1"));
  EXPECT_TRUE(IsUserDefinedQuote(u"UD.X"));
  // UD counts only at the start here, whereas the index and spread checks below also match further
  // in.
  EXPECT_FALSE(IsUserDefinedQuote(u"QX.UD.X"));
  EXPECT_TRUE(IsUserDefinedIndex(u"QX.UD.AEQ.X"));
  EXPECT_TRUE(IsExchangeSpread(u"KS.0.QX.SP.CME.X"));
  EXPECT_EQ(CutBackAdjustMarker(u"ES/Q1"), u"ES");
  EXPECT_EQ(CutBackAdjustMarker(u"ES"), u"ES");
}

TEST(DerivedKeys, Table) {
  auto p = PermissionKeys(u"QX.F.CME.ES/Q1.202312");
  EXPECT_EQ(p.short_key, u"QX.F.CME");
  EXPECT_EQ(p.long_key, u"QX.F.CME.ES");
  // F2 is folded into F, so a spread shares the keys of a single future.
  p = SpreadPermissionKeys(u"QX.F2.CME.ES.202312^ES.202403");
  EXPECT_EQ(p.short_key, u"QX.F.CME");
  EXPECT_EQ(p.long_key, u"QX.F.CME.ES");
  EXPECT_EQ(UnderlyingListKey(u"QX.F.CME.ES.202312"), u"CME.ES");
  p = WhitelistKeys(u"QX.O.TWF.TXO.202401.C.1.25");
  EXPECT_EQ(p.long_key, u"QX.O.TWF.TXO");
  EXPECT_EQ(p.short_key, u"QX.O.TWF");
  EXPECT_EQ(PriceChangeKey(u"QX.F.CME.ES.202312"), u"QX.F.CME");
  EXPECT_EQ(VolatilityChangeKey(u"OPT.REAL.QX.O.TWF.TXO.202401.C.18500"), u"QX.O.TWF");
  // Missing fields read as empty.
  p = PermissionKeys(u"QX.S");
  // The short key joins three fields and the long one four, so a symbol with only two leaves one
  // and two trailing dots.
  EXPECT_EQ(p.short_key, u"QX.S.");
  EXPECT_EQ(p.long_key, u"QX.S..");
}

TEST(ConvertDataCoreSymbol, Table) {
  struct Case {
    const char16_t* in;
    // The first field becomes QX, and a suffix after an underscore moves in front of the exchange,
    // so CME.ES_U gives U_CME.ES. At least four fields come out, hence the three dots for empty
    // input. The stock row loses its fifth field, while the option keeps its own.
    const char16_t* out;
  } cases[] = {
      {u"ZZ.F.CME.ES_U", u"QX.F.U_CME.ES"},
      {u"ZZ.F.CME.ES_U.202312", u"QX.F.U_CME.ES.202312"},
      {u"ZZ.S.TWSE.2330.X", u"QX.S.TWSE.2330"},
      {u"ZZ.F.CME.ES.202312", u"QX.F.CME.ES.202312"},
      {u"ZZ.O.TWF.TXO.202401.C.1.25", u"QX.O.TWF.TXO.202401.C.1.25"},
      {u"ZZ.S", u"QX.S.."},
      {u"", u"QX..."},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertDataCoreSymbol(c.in), c.out) << Utf16ToUtf8(c.in);
  // The cached form answers the same, also on the second (cached) call.
  DataCoreSymbolCache cache;
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) EXPECT_EQ(cache.Convert(c.in), c.out) << Utf16ToUtf8(c.in);
}

}  // namespace
}  // namespace qx::subscribe
