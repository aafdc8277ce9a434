// DataParameters: fresh values, every property keeping its own value (through
// the vtable and through Invoke), null strings, and null out pointers.
#include "data/data_parameters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "com/object.h"
#include "data_test_util.h"

namespace {

using datatest::Get;
using datatest::Put;
using datatest::Take;
using qx::data::CDataParameters;

// EXPECT is used because an ASSERT cannot return from a function with a result. If creation fails,
// the caller gets the pointer as MakeObject left it.
ComPtr<pDataParameters> NewParameters() {
  ComPtr<pDataParameters> p;
  EXPECT_EQ(qx::com::MakeObject<CDataParameters>(&p, static_cast<CDataParameters**>(nullptr)), S_OK);
  return p;
}

// The DISPIDs of the numeric properties; all others are strings.
bool IsNumeric(DISPID id) { return id == 1 || id == 8 || id == 9 || id == 10 || id == 11 || id == 14; }

// Walks DISPIDs 1 to 15 and checks the variant type as well as the value: the two strike prices, 8
// and 9, are 64-bit and the other numbers 32-bit.
TEST(DataParameters, FreshObjectReadsZeroAndEmptyThroughInvoke) {
  ComPtr<pDataParameters> p = NewParameters();
  for (DISPID id = 1; id <= 15; ++id) {
    Variant v = Get(p.Get(), id);
    if (IsNumeric(id)) {
      EXPECT_EQ(v.ToInt64(-1), 0) << id;
      EXPECT_EQ(v.vt, (id == 8 || id == 9) ? VT_I8 : VT_I4) << id;
    } else {
      // This must stop the test on failure, because bstrVal may be read only from a VT_BSTR
      // variant.
      ASSERT_EQ(v.vt, VT_BSTR) << id;
      // SysStringLen gives 0 for a null BSTR too, so the length check alone could not tell empty
      // from null.
      EXPECT_NE(v.bstrVal, nullptr) << id;  // empty, not null
      EXPECT_EQ(SysStringLen(v.bstrVal), 0u) << id;
    }
  }
}

// All fifteen properties are written before the first is read, and paired ones such as Month and
// Month2 get different values, so a setter that wrote into its neighbour would show.
TEST(DataParameters, EveryPropertyKeepsItsOwnValue) {
  ComPtr<pDataParameters> p = NewParameters();
  constexpr LONGLONG kMax = std::numeric_limits<LONGLONG>::max();
  EXPECT_EQ(p->put_SecurityType(3), S_OK);
  p->put_Security(BStr(u"TXO"));
  p->put_Exchange(BStr(u"TWSE"));
  p->put_Month(BStr(u"202312"));
  p->put_Month2(BStr(u"202401"));
  p->put_CallPut(BStr(u"CALL"));
  p->put_CallPut2(BStr(u"p"));
  // Both strike prices lie outside the 32-bit range, one at the top of the 64-bit range and one
  // negative (-17000 x 10^10), so a narrowed or unsigned copy would change them.
  p->put_StrikePrice(kMax);
  p->put_StrikePrice2(-170000000000000);
  p->put_StartTime(20231201);
  p->put_EndTime(-1);
  p->put_Symbol(BStr(u"QX.O.TWSE.TXO.202312.C.17000"));
  p->put_GreeksType(BStr(u"REAL"));
  p->put_OnlyCache(1);
  p->put_ExtParam(BStr(u"A=1;B=2"));

  LONG l = 0;
  LONGLONG ll = 0;
  BSTR b = nullptr;
  p->get_SecurityType(&l);
  EXPECT_EQ(l, 3);
  p->get_StrikePrice(&ll);
  EXPECT_EQ(ll, kMax);
  p->get_StrikePrice2(&ll);
  EXPECT_EQ(ll, -170000000000000);
  p->get_StartTime(&l);
  EXPECT_EQ(l, 20231201);
  p->get_EndTime(&l);
  EXPECT_EQ(l, -1);
  p->get_OnlyCache(&l);
  EXPECT_EQ(l, 1);
  struct {
    HRESULT (STDMETHODCALLTYPE pDataParameters::*get)(BSTR*);
    const char16_t* expected;
  } const strings[] = {
      {&pDataParameters::get_Security, u"TXO"},
      {&pDataParameters::get_Exchange, u"TWSE"},
      {&pDataParameters::get_Month, u"202312"},
      {&pDataParameters::get_Month2, u"202401"},
      {&pDataParameters::get_CallPut, u"CALL"},
      {&pDataParameters::get_CallPut2, u"p"},
      {&pDataParameters::get_Symbol, u"QX.O.TWSE.TXO.202312.C.17000"},
      {&pDataParameters::get_GreeksType, u"REAL"},
      {&pDataParameters::get_ExtParam, u"A=1;B=2"},
  };
  // Each getter is called through its member pointer. Take then owns the returned string and frees
  // it, which lets b be reused for the next row.
  for (const auto& s : strings) {
    EXPECT_EQ(((*p.Get()).*s.get)(&b), S_OK);
    EXPECT_EQ(Take(b), s.expected);
  }

  // The same values by DISPID.
  EXPECT_EQ(Get(p.Get(), 8).ToInt64(), kMax);
  // DISPID 12 is the Symbol and 15 the ExtParam, so values stored through the vtable must come
  // back through Invoke.
  EXPECT_EQ(Get(p.Get(), 12).ToU16String(), u"QX.O.TWSE.TXO.202312.C.17000");
  EXPECT_EQ(Get(p.Get(), 15).ToU16String(), u"A=1;B=2");
}

TEST(DataParameters, WritesThroughInvoke) {
  ComPtr<pDataParameters> p = NewParameters();
  ComPtr<IDispatch> d;
  ASSERT_EQ(p.As(&d), S_OK);
  // The largest 64-bit value also shows that Invoke does not pass through a double, which would
  // round it to 2^63.
  EXPECT_EQ(Put(d.Get(), 8, Variant(std::int64_t{9223372036854775807})), S_OK);
  EXPECT_EQ(Put(d.Get(), 1, Variant(std::int32_t{2})), S_OK);
  EXPECT_EQ(Put(d.Get(), 3, Variant(u"TWSE")), S_OK);
  // OnlyCache is a LONG, so the string "1" must arrive as the number 1, which is checked below.
  EXPECT_EQ(Put(d.Get(), 14, Variant(u"1")), S_OK);  // converted like any late-bound argument
  LONGLONG strike = 0;
  LONG type = 0, cache = 0;
  BSTR exchange = nullptr;
  p->get_StrikePrice(&strike);
  p->get_SecurityType(&type);
  p->get_OnlyCache(&cache);
  p->get_Exchange(&exchange);
  EXPECT_EQ(strike, 9223372036854775807);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(cache, 1);
  EXPECT_EQ(Take(exchange), u"TWSE");
  EXPECT_EQ(Get(d.Get(), 3).ToU16String(), u"TWSE");
}

TEST(DataParameters, NullStringStoresEmptyAndNullOutIsIgnored) {
  ComPtr<pDataParameters> p = NewParameters();
  // A value is stored first, so that the null put has something to replace. On a fresh object the
  // month would read empty even if the put did nothing.
  p->put_Month(BStr(u"202406"));
  EXPECT_EQ(p->put_Month(nullptr), S_OK);
  BSTR month = nullptr;
  EXPECT_EQ(p->get_Month(&month), S_OK);
  ASSERT_NE(month, nullptr);
  EXPECT_EQ(Take(month), u"");

  // A null out pointer is accepted with S_OK rather than E_POINTER, for string and numeric getters
  // alike.
  EXPECT_EQ(p->get_Month(nullptr), S_OK);
  EXPECT_EQ(p->get_StrikePrice(nullptr), S_OK);
}

TEST(DataParameters, EmbeddedNulsAreKept) {
  ComPtr<pDataParameters> p = NewParameters();
  // The length of 3 is needed: built from the literal alone, the string would end at the first NUL
  // and hold just "A". The view in the next line carries the length on to the BSTR.
  const std::u16string text(u"A\0B", 3);
  p->put_ExtParam(BStr(std::u16string_view(text)));
  BSTR b = nullptr;
  p->get_ExtParam(&b);
  EXPECT_EQ(Take(b).View(), text);
}

}  // namespace
