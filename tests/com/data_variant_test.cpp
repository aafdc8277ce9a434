// VARIANT functions (clear, copy, dereference, type conversion) and the
// Variant wrapper with its typed readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "com/variant.h"

namespace {

// A reference-counted object whose value property (DISPID_VALUE) answers 42,
// or fails when `hasValue` is false.
class TestObject : public IDispatch {
 public:
  explicit TestObject(bool hasValue = true) : hasValue_(hasValue) {}
  ULONG refs() const { return refs_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the stack
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    // Each unmet condition gives the same status: no value, another member id, a call without the
    // property-get flag, or nowhere to put the result. Tests that need a failing read therefore
    // only have to pass false to the constructor.
    if (!hasValue_ || id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
    result->vt = VT_I4;
    result->lVal = 42;
    return S_OK;
  }

 private:
  bool hasValue_;
  // The initial 1 stands for the test's own stack variable. Balanced use therefore ends at 1, and
  // a test that reads 2 or 3 is counting the variants and arrays that hold the object as well.
  ULONG refs_ = 1;
};

// Returns a plain VARIANT, which has no destructor, so a test can give it an invalid tag or a
// borrowed pointer without any cleanup acting on it at the end of the scope.
VARIANT Raw(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}

// Sets the tag and the matching union member by hand, so that the case carries exactly VT_I2
// instead of the VT_I4 that an std::int32_t argument gives. The helpers below do the same for
// their own types.
Variant I2(SHORT x) {
  Variant v;
  v.vt = VT_I2;
  v.iVal = x;
  return v;
}
Variant UI1(BYTE x) {
  Variant v;
  v.vt = VT_UI1;
  v.bVal = x;
  return v;
}
Variant I1(signed char x) {
  Variant v;
  v.vt = VT_I1;
  // The parameter is signed char because the signedness of plain char depends on the platform.
  // IntegerOf casts back the same way, so -5 stays -5 and does not become 251.
  v.cVal = static_cast<CHAR>(x);
  return v;
}
Variant UI4(ULONG x) {
  Variant v;
  v.vt = VT_UI4;
  v.ulVal = x;
  return v;
}
Variant UI8(ULONGLONG x) {
  Variant v;
  v.vt = VT_UI8;
  v.ullVal = x;
  return v;
}
// x is the raw scaled integer, in ten-thousandths of a unit: Cy(12345) is 1.2345 and Cy(-5) is
// -0.0005.
Variant Cy(LONGLONG x) {
  Variant v;
  v.vt = VT_CY;
  v.cyVal.int64 = x;
  return v;
}
// x counts days from 1899-12-30, with the time of day as the fraction: 43831.5 is noon on
// 2020-01-01.
Variant Date(double x) {
  Variant v;
  v.vt = VT_DATE;
  v.date = x;
  return v;
}
Variant Error(SCODE x) {
  Variant v;
  v.vt = VT_ERROR;
  v.scode = x;
  return v;
}
Variant Null() {
  Variant v;
  v.vt = VT_NULL;
  return v;
}
// Stores the address only, so the target must outlive the variant and stays the caller's to free.
// For VT_BSTR, VT_DISPATCH and arrays, p is the address of the pointer variable, not the pointer
// itself. The cast is needed because the | operator yields an int.
Variant ByRef(VARTYPE base, void* p) {
  Variant v;
  v.vt = static_cast<VARTYPE>(VT_BYREF | base);
  v.byref = p;
  return v;
}

// Reads bstrVal without looking at vt, so it may only be used once the variant is known to hold a
// string.
std::u16string Text(const VARIANT& v) { return BstrText(v.bstrVal); }

TEST(DataVariant, ClearFreesOwnedValuesOnly) {
  Variant s(u"owned");  // freed by VariantClear (AddressSanitizer reports a leak otherwise)
  EXPECT_EQ(VariantClear(&s), S_OK);
  EXPECT_EQ(s.vt, VT_EMPTY);

  TestObject obj;
  {
    // The wrapper adds its own reference, giving 2, and its destructor clears the variant at the
    // closing brace, which brings the count back to 1.
    Variant d(static_cast<IDispatch*>(&obj));
    EXPECT_EQ(obj.refs(), 2u);
  }
  EXPECT_EQ(obj.refs(), 1u);

  // A reference owns nothing.
  BSTR mine = SysAllocString(u"mine");
  VARIANT ref = Raw(VT_BYREF | VT_BSTR);
  ref.pbstrVal = &mine;
  EXPECT_EQ(VariantClear(&ref), S_OK);
  EXPECT_EQ(ref.vt, VT_EMPTY);
  EXPECT_EQ(std::u16string(mine), u"mine");
  SysFreeString(mine);

  // The tag alone decides the result here: a tag that is not accepted is refused before there is
  // any value to free.
  VARIANT bad = Raw(0x7F);
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  bad = Raw(VT_VARIANT);  // only valid by reference or as array element
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

TEST(DataVariant, CopyIsDeepAndClearsTheDestination) {
  Variant src(u"text");
  Variant dest(u"previous");  // must be freed by the copy
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  // Two different pointers mean two allocations. Clearing the source before reading the copy then
  // shows that the copy does not lean on the source's string.
  EXPECT_NE(dest.bstrVal, src.bstrVal);
  src.Clear();
  EXPECT_EQ(Text(dest), u"text");

  TestObject obj;
  Variant unk(static_cast<IUnknown*>(&obj));
  Variant unkCopy(unk);
  EXPECT_EQ(unkCopy.punkVal, &obj);
  // One reference for the stack object, one for unk and one for unkCopy.
  EXPECT_EQ(obj.refs(), 3u);
  unk.Clear();
  unkCopy.Clear();
  EXPECT_EQ(obj.refs(), 1u);

  // Source and destination are the same variant, so clearing the destination first would free the
  // very text that is to be copied.
  EXPECT_EQ(VariantCopy(&dest, &dest), S_OK);
  EXPECT_EQ(Text(dest), u"text");

  // An invalid source leaves the destination as it was.
  VARIANT bad = Raw(0x7F);
  EXPECT_EQ(VariantCopy(&dest, &bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(Text(dest), u"text");

  // Arrays of interfaces: AddRef per element, Release on destroy.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
  // Index 1 is the second of two elements. Element 0 stays null, so copying and destroying the
  // array must also cope with an empty interface slot.
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(sa, &i, static_cast<IUnknown*>(&obj)), S_OK);
  // The wrapper takes over sa, which is why the test has no SafeArrayDestroy for it. The array
  // element already holds one reference to obj, and the copied array adds the third.
  Variant arr = Variant::FromArray(sa);
  EXPECT_EQ(arr.vt, VT_ARRAY | VT_UNKNOWN);
  Variant arrCopy = arr;
  EXPECT_EQ(obj.refs(), 3u);
  arr.Clear();
  arrCopy.Clear();
  EXPECT_EQ(obj.refs(), 1u);
}

TEST(DataVariant, CopyIndDereferences) {
  LONG l = 7;
  BSTR s = SysAllocString(u"by ref");
  Variant inner(u"inner");
  TestObject obj;
  IDispatch* disp = &obj;
  SAFEARRAY* sa = SafeArrayFromVector(std::vector<std::int32_t>{1, 2});
  ASSERT_NE(sa, nullptr);

  Variant out;
  // r is reused for each reference below. It can be overwritten freely because a by-reference
  // variant owns nothing.
  Variant r = ByRef(VT_I4, &l);
  ASSERT_EQ(VariantCopyInd(&out, &r), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 7);

  r = ByRef(VT_BSTR, &s);
  ASSERT_EQ(VariantCopyInd(&out, &r), S_OK);
  EXPECT_EQ(out.vt, VT_BSTR);
  EXPECT_NE(out.bstrVal, s);
  EXPECT_EQ(Text(out), u"by ref");

  // The outer reference is followed to the VARIANT it names, and the value found there is copied.
  // The result is a string of its own, not a second pointer to inner's text.
  r = ByRef(VT_VARIANT, &inner);
  ASSERT_EQ(VariantCopyInd(&out, &r), S_OK);
  EXPECT_EQ(Text(out), u"inner");
  EXPECT_NE(out.bstrVal, inner.bstrVal);

  r = ByRef(VT_DISPATCH, &disp);
  ASSERT_EQ(VariantCopyInd(&out, &r), S_OK);
  EXPECT_EQ(out.vt, VT_DISPATCH);
  // The raw pointer disp holds no reference, so the 2 consists of the stack object and the one
  // that out received with the copy.
  EXPECT_EQ(obj.refs(), 2u);
  out.Clear();
  EXPECT_EQ(obj.refs(), 1u);

  r = ByRef(VT_ARRAY | VT_I4, &sa);
  ASSERT_EQ(VariantCopyInd(&out, &r), S_OK);
  EXPECT_EQ(out.vt, VT_ARRAY | VT_I4);
  // The array is duplicated too: a different descriptor with the same elements, so that out can
  // destroy its copy while sa remains valid.
  EXPECT_NE(out.parray, sa);
  std::vector<std::int32_t> got;
  ASSERT_EQ(SafeArrayToVector(out.parray, &got), S_OK);
  EXPECT_EQ(got, (std::vector<std::int32_t>{1, 2}));

  // In place: the reference becomes the value.
  Variant inPlace = ByRef(VT_I4, &l);
  // With one variant as both source and destination, the pointer has to be read before the variant
  // is overwritten, or the address of l would be lost.
  ASSERT_EQ(VariantCopyInd(&inPlace, &inPlace), S_OK);
  EXPECT_EQ(inPlace.vt, VT_I4);
  EXPECT_EQ(inPlace.lVal, 7);

  // Not a reference: a plain copy.
  ASSERT_EQ(VariantCopyInd(&out, &inner), S_OK);
  EXPECT_EQ(Text(out), u"inner");

  Variant nullRef = ByRef(VT_I4, nullptr);
  EXPECT_EQ(VariantCopyInd(&out, &nullRef), E_INVALIDARG);
  // A reference to a VARIANT that is itself a reference to a VARIANT.
  Variant refToRef = ByRef(VT_VARIANT, &r);
  // chain leads to refToRef, which is again a reference to a VARIANT. Only one such level is
  // followed, so the second one is refused.
  Variant chain = ByRef(VT_VARIANT, &refToRef);
  EXPECT_EQ(VariantCopyInd(&out, &chain), E_INVALIDARG);

  // The references never owned the string or the array, so the test frees both itself. The copies
  // held by out are separate.
  SysFreeString(s);
  SafeArrayDestroy(sa);
}

struct ToTextCase {
  Variant in;
  USHORT flags;
  std::u16string expected;
};

// Doubles are written with up to 15 significant digits and floats with up to 7, which gives
// 0.333333333333333 and 0.3333333 for a third. The exponent form starts when the number needs more
// digits than that before the point, as with 1e15 or 16777216.0f (1.677722E+07), or when it is
// below 0.0001. Negative zero loses its sign.
TEST(DataVariant, ChangeTypeToString) {
  // Currency drops trailing zeros, so 15000 reads as 1.5. A date without a fraction shows no time,
  // and a fraction on day zero shows only the time: 0.25 is 06:00:00, while 0 itself is the date
  // 1899-12-30. Booleans are the numbers -1 and 0 unless VARIANT_ALPHABOOL asks for words.
  const ToTextCase cases[] = {
      {Variant(), 0, u""},
      {Variant(-42), 0, u"-42"},
      {Variant(std::numeric_limits<std::int64_t>::min()), 0, u"-9223372036854775808"},
      {UI8(std::numeric_limits<std::uint64_t>::max()), 0, u"18446744073709551615"},
      {UI1(255), 0, u"255"},
      {I1(-5), 0, u"-5"},
      {I2(-32768), 0, u"-32768"},
      {UI4(4000000000u), 0, u"4000000000"},
      {Variant(1.5), 0, u"1.5"},
      {Variant(0.1), 0, u"0.1"},
      {Variant(-0.0), 0, u"0"},
      {Variant(100.0), 0, u"100"},
      {Variant(1e20), 0, u"1E+20"},
      {Variant(1e-5), 0, u"1E-05"},
      {Variant(0.0001), 0, u"0.0001"},
      {Variant(123456789012345.0), 0, u"123456789012345"},
      {Variant(1e15), 0, u"1E+15"},
      {Variant(1.0 / 3), 0, u"0.333333333333333"},
      {Variant(0.1f), 0, u"0.1"},
      {Variant(1.0f / 3), 0, u"0.3333333"},
      {Variant(16777216.0f), 0, u"1.677722E+07"},
      {Variant(true), 0, u"-1"},
      {Variant(false), 0, u"0"},
      {Variant(true), VARIANT_ALPHABOOL, u"True"},
      {Variant(false), VARIANT_ALPHABOOL, u"False"},
      {Cy(12345), 0, u"1.2345"},
      {Cy(15000), 0, u"1.5"},
      {Cy(-5), 0, u"-0.0005"},
      {Cy(-20000), 0, u"-2"},
      {Date(43831.5), 0, u"2020-01-01 12:00:00"},
      {Date(0), 0, u"1899-12-30"},
      {Date(0.25), 0, u"06:00:00"},
      {Date(2), 0, u"1900-01-01"},
  };
  for (const ToTextCase& c : cases) {
    Variant out;
    // The assertion stops the test on failure, because Text below would otherwise read a string
    // pointer from a variant that may not hold one.
    ASSERT_EQ(VariantChangeType(&out, &c.in, c.flags, VT_BSTR), S_OK) << "vt " << c.in.vt;
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(Text(out), c.expected) << "vt " << c.in.vt;
  }
  // A null or error value has no text form and is refused, unlike the empty variant in the table,
  // which becomes an empty string.
  Variant out, null = Null(), error = Error(5);
  EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&out, &error, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
}

struct ToNumberCase {
  std::u16string text;
  VARTYPE vt;
  HRESULT hr;
  std::int64_t value;  // read back as the target's integer, when hr is S_OK
};

// Reads the union member that the tag names and widens it to 64 bits, so that one expected column
// serves all integer targets. An unexpected tag is reported as a test failure and does not pass as
// a plain zero.
std::int64_t IntegerOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1:
      return static_cast<signed char>(v.cVal);
    case VT_UI1:
      return v.bVal;
    case VT_I2:
      return v.iVal;
    case VT_UI2:
      return v.uiVal;
    case VT_I4:
      return v.lVal;
    case VT_UI4:
      return v.ulVal;
    case VT_I8:
      return v.llVal;
    case VT_UI8:
      // Values above the signed maximum wrap: 18446744073709551615 comes back as -1, which is how
      // the table has to write it.
      return static_cast<std::int64_t>(v.ullVal);
    case VT_BOOL:
      // VARIANT_TRUE is -1, not 1, so the boolean rows compare against the VARIANT constants.
      return v.boolVal;
    default:
      ADD_FAILURE() << "not an integer: " << v.vt;
      return 0;
  }
}

// Two failures are kept apart: well-formed numbers outside the target's range overflow, and
// malformed text is a type mismatch. Bad form wins over size, so 99999999999999999999x is a
// mismatch although its digits alone would overflow. A minus sign for an unsigned target counts as
// out of range.
TEST(DataVariant, ChangeTypeStringToInteger) {
  constexpr std::int64_t kI8Min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kI8Max = std::numeric_limits<std::int64_t>::max();
  // Plain digits must keep all 64 bits: 9223372036854775807 has no exact double, so reading it
  // through one would change the value. The row with an embedded zero passes its length
  // explicitly, since a literal alone would end at the zero. Boolean targets take the words true
  // and false in either case, or a number, where nonzero means true.
  const ToNumberCase cases[] = {
      {u"42", VT_I4, S_OK, 42},
      {u" \t42 ", VT_I4, S_OK, 42},
      {u"-17", VT_I4, S_OK, -17},
      {u"+5", VT_I4, S_OK, 5},
      {u"0007", VT_I2, S_OK, 7},
      {u"2147483647", VT_I4, S_OK, 2147483647},
      {u"-2147483648", VT_I4, S_OK, -2147483648LL},
      {u"2147483648", VT_I4, DISP_E_OVERFLOW, 0},
      {u"-2147483649", VT_I4, DISP_E_OVERFLOW, 0},
      {u"32768", VT_I2, DISP_E_OVERFLOW, 0},
      {u"255", VT_UI1, S_OK, 255},
      {u"256", VT_UI1, DISP_E_OVERFLOW, 0},
      {u"-1", VT_UI1, DISP_E_OVERFLOW, 0},
      {u"9223372036854775807", VT_I8, S_OK, kI8Max},
      {u"-9223372036854775808", VT_I8, S_OK, kI8Min},
      {u"9223372036854775808", VT_I8, DISP_E_OVERFLOW, 0},
      {u"99999999999999999999", VT_I8, DISP_E_OVERFLOW, 0},
      {u"18446744073709551615", VT_UI8, S_OK, -1},  // all bits set
      {u"-1", VT_UI8, DISP_E_OVERFLOW, 0},
      // Fractions and exponents are read as numbers and rounded half to even.
      {u"1.5", VT_I4, S_OK, 2},
      {u"2.5", VT_I4, S_OK, 2},
      {u"-2.5", VT_I4, S_OK, -2},
      {u"1e3", VT_I4, S_OK, 1000},
      {u"1e10", VT_I4, DISP_E_OVERFLOW, 0},
      {u"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"99999999999999999999x", VT_I8, DISP_E_TYPEMISMATCH, 0},
      {u"", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"   ", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"-", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"1 2", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"0x10", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {std::u16string(u"12\0", 3), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"true", VT_BOOL, S_OK, VARIANT_TRUE},
      {u" FALSE ", VT_BOOL, S_OK, VARIANT_FALSE},
      {u"2", VT_BOOL, S_OK, VARIANT_TRUE},
      {u"0", VT_BOOL, S_OK, VARIANT_FALSE},
      {u"yes", VT_BOOL, DISP_E_TYPEMISMATCH, 0},
  };
  for (const ToNumberCase& c : cases) {
    Variant in(c.text);
    // The destination starts with a string of its own, so that a failing conversion can be seen to
    // keep it and a successful one has something to replace.
    Variant out(u"untouched");
    EXPECT_EQ(VariantChangeType(&out, &in, 0, c.vt), c.hr) << std::string(c.text.begin(), c.text.end());
    if (c.hr == S_OK) {
      EXPECT_EQ(out.vt, c.vt);
      EXPECT_EQ(IntegerOf(out), c.value) << std::string(c.text.begin(), c.text.end());
    } else {
      EXPECT_EQ(Text(out), u"untouched");  // failure leaves the destination alone
    }
  }
}

TEST(DataVariant, ChangeTypeStringToReal) {
  struct Case {
    std::u16string text;
    HRESULT hr;
    double value;
  };
  // Too small and too large are treated differently: 1e-400 quietly becomes 0, while 1e400 is an
  // overflow. Digits may be absent on one side of the point but not on both, and an exponent needs
  // digits before and after it. The words inf and nan are not numbers here, and a comma is not a
  // decimal point.
  const Case cases[] = {
      {u"1.5", S_OK, 1.5},
      {u" -2.5e3 ", S_OK, -2500},
      {u".5", S_OK, 0.5},
      {u"5.", S_OK, 5},
      {u"+1E+2", S_OK, 100},
      {u"1e-400", S_OK, 0},
      {u"0.000", S_OK, 0},
      {u"1e400", DISP_E_OVERFLOW, 0},
      {u"-1e400", DISP_E_OVERFLOW, 0},
      {u"1.2.3", DISP_E_TYPEMISMATCH, 0},
      {u"e5", DISP_E_TYPEMISMATCH, 0},
      {u"1e", DISP_E_TYPEMISMATCH, 0},
      {u".", DISP_E_TYPEMISMATCH, 0},
      {u"inf", DISP_E_TYPEMISMATCH, 0},
      {u"nan", DISP_E_TYPEMISMATCH, 0},
      {u"1,5", DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    Variant in(c.text);
    Variant out;
    EXPECT_EQ(VariantChangeType(&out, &in, 0, VT_R8), c.hr) << std::string(c.text.begin(), c.text.end());
    if (c.hr == S_OK) {
      // Exact comparison works because each expected value, such as 0.5 or -2500, has an exact
      // binary form.
      EXPECT_EQ(out.dblVal, c.value);
    }
  }
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, so the range has to be checked
  // again for the narrower target.
  Variant big(u"1e39");
  Variant out;
  EXPECT_EQ(VariantChangeType(&out, &big, 0, VT_R4), DISP_E_OVERFLOW);
  Variant cy(u"1.2345");
  ASSERT_EQ(VariantChangeType(&out, &cy, 0, VT_CY), S_OK);
  EXPECT_EQ(out.cyVal.int64, 12345);
  Variant date(u"2020-01-01 12:00:00");
  ASSERT_EQ(VariantChangeType(&out, &date, 0, VT_DATE), S_OK);
  EXPECT_EQ(out.date, 43831.5);
  // The form is valid but the day does not exist: February 2020 ends on the 29th. Dates are thus
  // checked against the calendar and do not roll over into March.
  Variant badDate(u"2020-02-30");
  EXPECT_EQ(VariantChangeType(&out, &badDate, 0, VT_DATE), DISP_E_TYPEMISMATCH);
}

// A tie goes to the even neighbour, so 1.5 and 2.5 both give 2; anything past the tie goes to the
// nearer integer, so 2.5000001 gives 3. Currency follows the same rule on its scaled value: -25000
// is -2.5 and gives -2, while -25001 is just beyond the tie and gives -3.
TEST(DataVariant, ChangeTypeRoundsHalfToEven) {
  struct Case {
    Variant in;
    VARTYPE vt;
    HRESULT hr;
    std::int64_t value;
  };
  // The range applies to the rounded value. 2147483646.5 rounds down to an even number that fits,
  // 2147483647.5 rounds up to 2147483648 and overflows, and 255.5 becomes 256, too large for
  // VT_UI1. In the other direction -0.4 becomes 0 and fits. A true boolean is -1, so it overflows
  // an unsigned target, and NaN is reported as overflow too.
  const Case cases[] = {
      {Variant(0.5), VT_I4, S_OK, 0},
      {Variant(1.5), VT_I4, S_OK, 2},
      {Variant(2.5), VT_I4, S_OK, 2},
      {Variant(-0.5), VT_I4, S_OK, 0},
      {Variant(-1.5), VT_I4, S_OK, -2},
      {Variant(2.4999), VT_I4, S_OK, 2},
      {Variant(2.5000001), VT_I4, S_OK, 3},
      {Variant(2.5f), VT_I2, S_OK, 2},
      {Variant(3.5f), VT_I2, S_OK, 4},
      {Variant(2147483646.5), VT_I4, S_OK, 2147483646},
      {Variant(2147483647.5), VT_I4, DISP_E_OVERFLOW, 0},
      {Variant(255.5), VT_UI1, DISP_E_OVERFLOW, 0},
      {Variant(-0.4), VT_UI1, S_OK, 0},
      {Variant(1e300), VT_I8, DISP_E_OVERFLOW, 0},
      {Variant(std::nan("")), VT_I4, DISP_E_OVERFLOW, 0},
      {Cy(25000), VT_I4, S_OK, 2},
      {Cy(35000), VT_I4, S_OK, 4},
      {Cy(-25000), VT_I4, S_OK, -2},
      {Cy(-25001), VT_I4, S_OK, -3},
      {Date(1.75), VT_I4, S_OK, 2},
      {Variant(true), VT_I4, S_OK, -1},
      {Variant(true), VT_UI1, DISP_E_OVERFLOW, 0},
      {Variant(), VT_I4, S_OK, 0},
      {Variant(70000), VT_I2, DISP_E_OVERFLOW, 0},
      {Variant(-1), VT_UI4, DISP_E_OVERFLOW, 0},
      {UI8(1ull << 63), VT_I8, DISP_E_OVERFLOW, 0},
      {Variant(7), VT_BOOL, S_OK, VARIANT_TRUE},
      {Variant(0.0), VT_BOOL, S_OK, VARIANT_FALSE},
  };
  for (const Case& c : cases) {
    Variant out;
    EXPECT_EQ(VariantChangeType(&out, &c.in, 0, c.vt), c.hr) << "vt " << c.in.vt << " -> " << c.vt;
    if (c.hr == S_OK) {
      EXPECT_EQ(out.vt, c.vt);
      EXPECT_EQ(IntegerOf(out), c.value) << "vt " << c.in.vt << " -> " << c.vt;
    }
  }
}

TEST(DataVariant, ChangeTypeInPlace) {
  Variant v(u" 123 ");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // frees the string it read
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 123);
  ASSERT_EQ(v.ChangeType(VT_BSTR), S_OK);
  EXPECT_EQ(Text(v), u"123");
  ASSERT_EQ(v.ChangeType(VT_BSTR), S_OK);  // same type: unchanged value
  EXPECT_EQ(Text(v), u"123");

  Variant s(u"abc");
  // The failed conversion was in place, so the result must be ready before the old string is
  // freed; otherwise the text would be gone by now.
  EXPECT_EQ(s.ChangeType(VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(Text(s), u"abc");

  LONG l = 9;
  Variant ref = ByRef(VT_I4, &l);
  // The reference is resolved first and its target's 9 is then widened to VT_I8, so ref ends up
  // holding a value and no longer points at l.
  ASSERT_EQ(ref.ChangeType(VT_I8), S_OK);
  EXPECT_EQ(ref.vt, VT_I8);
  EXPECT_EQ(ref.llVal, 9);
  EXPECT_EQ(l, 9);
}

TEST(DataVariant, ChangeTypeObjectsAndUnsupportedTargets) {
  TestObject obj;
  Variant d(static_cast<IDispatch*>(&obj));
  Variant out;
  ASSERT_EQ(VariantChangeType(&out, &d, 0, VT_I4), S_OK);  // through the value property
  EXPECT_EQ(out.lVal, 42);
  ASSERT_EQ(VariantChangeType(&out, &d, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out), u"42");
  // The flag forbids reading the value property, and without it an object has nothing that could
  // become a number.
  EXPECT_EQ(VariantChangeType(&out, &d, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
  // From one interface type to another the object itself is passed on, not its value 42. The three
  // references are the stack object, d and out.
  ASSERT_EQ(VariantChangeType(&out, &d, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(out.punkVal, static_cast<IUnknown*>(&obj));
  EXPECT_EQ(obj.refs(), 3u);
  out.Clear();

  TestObject noValue(false);
  Variant n(static_cast<IDispatch*>(&noValue));
  // The object's own DISP_E_MEMBERNOTFOUND does not reach the caller; it is reported as a type
  // mismatch.
  EXPECT_EQ(VariantChangeType(&out, &n, 0, VT_I4), DISP_E_TYPEMISMATCH);

  Variant four(4);
  // Targets that are valid types but cannot be made from a number give a type mismatch. A
  // by-reference target or a bare VT_VARIANT is not a possible result type at all and gives
  // DISP_E_BADVARTYPE.
  EXPECT_EQ(VariantChangeType(&out, &four, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&out, &four, 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&out, &four, 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&out, &four, 0, VT_VARIANT), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&out, &four, 0, VT_ERROR), DISP_E_TYPEMISMATCH);
  Variant null = Null();
  EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(VariantChangeType(&out, &four, 0, VT_EMPTY), S_OK);
  EXPECT_EQ(out.vt, VT_EMPTY);
}

TEST(DataVariant, NullPointersAnswerStatusCodes) {
  Variant v(1);
  // This call has no status to check; the test only requires that it returns.
  VariantInit(nullptr);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&v, nullptr), E_INVALIDARG);
  EXPECT_EQ(VariantCopyInd(nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(VariantCopyInd(&v, nullptr), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(nullptr, &v, 0, VT_I4), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(&v, nullptr, 0, VT_I4), E_INVALIDARG);
  EXPECT_EQ(VariantChangeTypeEx(&v, nullptr, LOCALE_USER_DEFAULT, 0, VT_I4), E_INVALIDARG);
  // The two text parsers answer a missing output with E_POINTER, where the VARIANT functions above
  // use E_INVALIDARG.
  EXPECT_EQ(ParseInt64Text(u"1", nullptr), E_POINTER);
  EXPECT_EQ(ParseDoubleText(u"1", nullptr), E_POINTER);
  // v was the destination of several refused calls, so its old value shows that a missing source
  // is noticed before the destination is cleared.
  EXPECT_EQ(v.lVal, 1);
}

TEST(DataVariant, WrapperConstructorsAndOwnership) {
  EXPECT_EQ(Variant(std::int32_t{5}).vt, VT_I4);
  EXPECT_EQ(Variant(std::int64_t{5}).vt, VT_I8);
  EXPECT_EQ(Variant(5.0).vt, VT_R8);
  EXPECT_EQ(Variant(5.0f).vt, VT_R4);
  Variant b(true);
  EXPECT_EQ(b.vt, VT_BOOL);
  EXPECT_EQ(b.boolVal, VARIANT_TRUE);
  // The cast selects the text constructor. A null pointer still gives a VT_BSTR that reads as
  // empty text, not an empty variant.
  Variant nullText(static_cast<const OLECHAR*>(nullptr));
  EXPECT_EQ(nullText.vt, VT_BSTR);
  EXPECT_EQ(Text(nullText), u"");

  Variant s(u"abc");
  Variant copy = s;
  EXPECT_NE(copy.bstrVal, s.bstrVal);
  Variant moved = std::move(copy);
  // The moved-from wrapper must give up its tag along with the string, or both destructors would
  // free the same allocation.
  EXPECT_EQ(copy.vt, VT_EMPTY);
  EXPECT_EQ(Text(moved), u"abc");
  moved = s;  // replaces (and frees) its string
  EXPECT_EQ(Text(moved), u"abc");

  // Detach hands the string to a plain VARIANT with no destructor, so it would leak unless
  // somebody takes it. Attach does so below and empties raw, which leaves exactly one owner at the
  // end.
  VARIANT raw = moved.Detach();
  EXPECT_EQ(moved.vt, VT_EMPTY);
  Variant taken;
  taken.Attach(&raw);
  EXPECT_EQ(raw.vt, VT_EMPTY);
  EXPECT_EQ(Text(taken), u"abc");

  // Receive frees the "abc" still held and returns an empty slot for a function that writes its
  // result through a pointer. Without that clearing, a callee that simply overwrites the slot
  // would leak the old string.
  VARIANT* slot = taken.Receive();
  EXPECT_EQ(slot->vt, VT_EMPTY);
  ASSERT_EQ(VariantCopy(slot, &s), S_OK);  // a Variant* is a VARIANT*
  EXPECT_EQ(taken.ToU16String(), u"abc");
}

TEST(DataVariant, ReadersFallBackToDefaults) {
  // These locals are declared before the table and so are destroyed after it. The table's variants
  // release noValue and point at l and inner, which must still exist then.
  TestObject noValue(false);
  LONG l = 11;
  Variant inner(u" 8 ");
  SAFEARRAY* sa = SafeArrayFromVector(std::vector<std::int32_t>{1});

  struct Case {
    Variant v;
    std::u16string text;
    std::int32_t i4;
    std::int64_t i8;
    double r8;
  };
  // The three defaults differ from each other and from the real results in the table, so a
  // fallback cannot be mistaken for a converted value.
  constexpr std::int32_t D4 = -9;
  constexpr std::int64_t D8 = -99;
  constexpr double DR = -1.0;
  // Text keeps its surrounding spaces while the numeric readers skip them. References are followed
  // before reading, and a null one counts as having no value. The array given to FromArray belongs
  // to the table and goes with it.
  const Case cases[] = {
      {Variant(), u"", D4, D8, DR},
      {Null(), u"", D4, D8, DR},
      {Error(5), u"", D4, D8, DR},
      {Variant(u"x"), u"x", D4, D8, DR},
      {Variant(u" 12 "), u" 12 ", 12, 12, 12},
      {Variant(u"12abc"), u"12abc", D4, D8, DR},
      {Variant(u"1.5"), u"1.5", D4, D8, 1.5},
      {Variant(u"9223372036854775807"), u"9223372036854775807", D4, 9223372036854775807LL, 9223372036854775807.0},
      {Variant(u"9223372036854775808"), u"9223372036854775808", D4, D8, 9223372036854775808.0},
      {Variant(7), u"7", 7, 7, 7},
      {Variant(-5), u"-5", -5, -5, -5},
      {Variant(std::int64_t{1} << 40), u"1099511627776", D4, std::int64_t{1} << 40, 1099511627776.0},
      {Variant(std::int64_t{-3}), u"-3", -3, -3, -3},
      {I2(-7), u"-7", -7, D8, -7},
      {UI4(3000000000u), u"3000000000", D4, D8, 3000000000.0},
      {Variant(2.5), u"2.5", D4, D8, 2.5},
      {Variant(0.5f), u"0.5", D4, D8, 0.5},
      {Variant(true), u"-1", D4, D8, DR},
      {Cy(15000), u"1.5", D4, D8, DR},
      {Variant(static_cast<IDispatch*>(&noValue)), u"", D4, D8, DR},
      {Variant::FromArray(sa), u"", D4, D8, DR},
      {ByRef(VT_I4, &l), u"11", 11, 11, 11},
      {ByRef(VT_VARIANT, &inner), u" 8 ", 8, 8, 8},
      {ByRef(VT_I4, nullptr), u"", D4, D8, DR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.ToU16String(), c.text) << "vt " << c.v.vt;
    EXPECT_EQ(c.v.ToInt32(D4), c.i4) << "vt " << c.v.vt;
    EXPECT_EQ(c.v.ToInt64(D8), c.i8) << "vt " << c.v.vt;
    EXPECT_EQ(c.v.ToDouble(DR), c.r8) << "vt " << c.v.vt;
  }
}

}  // namespace
