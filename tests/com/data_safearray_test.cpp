// SAFEARRAY functions and the vector helpers of com/variant.h.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "com/variant.h"

namespace {

// Destroys the array at scope exit.
struct ArrayOwner {
  // Belongs to this guard. It must be unlocked when the scope ends, or the destroy check fails,
  // and a test that destroys or hands over its array must not guard it as well.
  SAFEARRAY* psa;
  ~ArrayOwner() { EXPECT_EQ(SafeArrayDestroy(psa), S_OK); }
};

TEST(DataSafeArray, CreateRecordsTypeSizeAndFeatures) {
  struct Case {
    VARTYPE vt;
    UINT size;
    USHORT feature;
  };
  // Sizes are in bytes. A feature of 0 marks the plain value types, which need no cleanup per
  // element.
  const Case cases[] = {
      {VT_UI1, 1, 0},
      {VT_I1, 1, 0},
      {VT_I2, 2, 0},
      {VT_UI2, 2, 0},
      {VT_BOOL, 2, 0},
      {VT_I4, 4, 0},
      {VT_UI4, 4, 0},
      {VT_INT, 4, 0},
      {VT_UINT, 4, 0},
      {VT_R4, 4, 0},
      {VT_ERROR, 4, 0},
      {VT_I8, 8, 0},
      {VT_UI8, 8, 0},
      {VT_R8, 8, 0},
      {VT_DATE, 8, 0},
      {VT_CY, 8, 0},
      {VT_BSTR, sizeof(BSTR), FADF_BSTR},
      {VT_UNKNOWN, sizeof(void*), FADF_UNKNOWN},
      {VT_DISPATCH, sizeof(void*), FADF_DISPATCH},
      {VT_VARIANT, sizeof(VARIANT), FADF_VARIANT},
  };
  for (const Case& c : cases) {
    // Five elements from lower bound 3 end at 3 + 5 - 1 = 7, so a mix-up of bound and count would
    // show below.
    SAFEARRAY* sa = SafeArrayCreateVector(c.vt, 3, 5);
    ASSERT_NE(sa, nullptr) << c.vt;
    ArrayOwner own{sa};
    VARTYPE vt = VT_EMPTY;
    ASSERT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    EXPECT_EQ(SafeArrayGetElemsize(sa), c.size);
    EXPECT_EQ(SafeArrayGetDim(sa), 1u);
    EXPECT_TRUE(sa->fFeatures & FADF_HAVEVARTYPE);
    // Rows with feature 0 have no flag to look for, and masking with 0 would fail the check.
    if (c.feature) {
      EXPECT_TRUE(sa->fFeatures & c.feature) << c.vt;
    }
    LONG lo = 0, hi = 0;
    ASSERT_EQ(SafeArrayGetLBound(sa, 1, &lo), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(sa, 1, &hi), S_OK);
    EXPECT_EQ(lo, 3);
    EXPECT_EQ(hi, 7);
    const auto* bytes = static_cast<const unsigned char*>(sa->pvData);
    // Zeroed storage is a valid start for the owning types too: a null BSTR, a null interface
    // pointer or a VT_EMPTY VARIANT. Asserting stops at the first wrong byte.
    for (UINT i = 0; i < 5 * c.size; ++i) ASSERT_EQ(bytes[i], 0) << c.vt;
  }
}

TEST(DataSafeArray, CreateRejectsBadArguments) {
  // VT_ARRAY and VT_BYREF modify a type and cannot describe an element, so they are refused even
  // with VT_I4.
  const VARTYPE unsupported[] = {VT_EMPTY, VT_NULL, VT_DECIMAL, VT_VOID, 0x7F, VT_ARRAY | VT_I4, VT_BYREF | VT_I4};
  for (VARTYPE vt : unsupported) EXPECT_EQ(SafeArrayCreateVector(vt, 0, 1), nullptr) << vt;
  // The fields are the element count, then the lower bound.
  SAFEARRAYBOUND b = {1, 0};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
  // The upper bound must fit in 32 bits.
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, std::numeric_limits<LONG>::max(), 2), nullptr);
  // Multiplying both counts by the element size goes past 64 bits, so creation must fail and not
  // allocate a wrapped, far smaller size.
  SAFEARRAYBOUND huge[2] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr);

  // An empty vector is fine: upper bound below lower bound.
  SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 0, 0);
  ASSERT_NE(empty, nullptr);
  LONG hi = 0;
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
  // 0 + 0 - 1 = -1.
  EXPECT_EQ(hi, -1);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
}

TEST(DataSafeArray, BoundsAndLockErrors) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 1, 3);  // indexes 1..3
  ASSERT_NE(sa, nullptr);
  LONG value = 5, out = 0;
  // 0 and 4 are the nearest misses on each side. The extreme values catch a range check that
  // subtracts the lower bound in 32 bits, where the smallest LONG minus 1 overflows.
  for (LONG bad : {0, 4, -1, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()}) {
    EXPECT_EQ(SafeArrayPutElement(sa, &bad, &value), DISP_E_BADINDEX) << bad;
    EXPECT_EQ(SafeArrayGetElement(sa, &bad, &out), DISP_E_BADINDEX) << bad;
    void* p = nullptr;
    EXPECT_EQ(SafeArrayPtrOfIndex(sa, &bad, &p), DISP_E_BADINDEX) << bad;
  }
  LONG lo = 0;
  // Dimensions are numbered from 1, so for a vector both 0 and 2 are out of range.
  EXPECT_EQ(SafeArrayGetLBound(sa, 0, &lo), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(sa, 2, &lo), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(sa, 2, &lo), DISP_E_BADINDEX);

  LONG idx = 3;
  ASSERT_EQ(SafeArrayPutElement(sa, &idx, &value), S_OK);
  ASSERT_EQ(SafeArrayGetElement(sa, &idx, &out), S_OK);
  EXPECT_EQ(out, 5);

  EXPECT_EQ(SafeArrayUnlock(sa), E_UNEXPECTED);  // not locked
  ASSERT_EQ(SafeArrayLock(sa), S_OK);
  ASSERT_EQ(SafeArrayLock(sa), S_OK);
  EXPECT_EQ(sa->cLocks, 2u);
  // The refused call leaves the array whole, and the test goes on using it. Locks nest, so two
  // unlocks are needed before it can be destroyed.
  EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
  // Element access works while locked and keeps the count.
  ASSERT_EQ(SafeArrayGetElement(sa, &idx, &out), S_OK);
  EXPECT_EQ(sa->cLocks, 2u);
  ASSERT_EQ(SafeArrayUnlock(sa), S_OK);
  ASSERT_EQ(SafeArrayUnlock(sa), S_OK);

  void* data = nullptr;
  // Gives the data pointer and takes a lock, which stays until SafeArrayUnaccessData.
  ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
  EXPECT_EQ(data, sa->pvData);
  // Raw data is counted from 0 whatever the lower bound: index 3 with lower bound 1 is at offset
  // 2.
  EXPECT_EQ(static_cast<LONG*>(data)[2], 5);
  // A VARIANT holding a locked array cannot be cleared, and stays intact.
  Variant v = Variant::FromArray(sa);
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
  ASSERT_EQ(SafeArrayUnaccessData(sa), S_OK);
  // v has taken the array over, so this clear destroys it. That is why the test has neither a
  // guard nor a SafeArrayDestroy at its end.
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(DataSafeArray, NullArgumentsAnswerStatusCodes) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, 1);
  ASSERT_NE(sa, nullptr);
  ArrayOwner own{sa};
  LONG idx = 0;
  LONG l = 0;
  void* p = nullptr;
  VARTYPE vt = VT_EMPTY;
  // Starts non-null so that the check below proves that copying a null array writes null to the
  // output.
  SAFEARRAY* copy = sa;
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  EXPECT_EQ(SafeArrayCopy(nullptr, &copy), S_OK);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(SafeArrayCopy(sa, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetVartype(nullptr, &vt), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetVartype(sa, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
  EXPECT_EQ(SafeArrayGetElemsize(nullptr), 0u);
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &l), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetUBound(sa, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayLock(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayUnlock(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(nullptr, &p), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(sa, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayUnaccessData(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPtrOfIndex(nullptr, &idx, &p), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPtrOfIndex(sa, nullptr, &p), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPtrOfIndex(sa, &idx, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(sa, &idx, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(nullptr, &idx, &p), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(nullptr, &idx, &p), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(sa, nullptr, &p), E_INVALIDARG);
  // A refused call must not leave a lock behind, since the guard could not destroy the array then.
  EXPECT_EQ(sa->cLocks, 0u);
}

TEST(DataSafeArray, ElementsAreCopiedInAndOut) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(sa, nullptr);
  ArrayOwner own{sa};
  LONG i = 0;
  BSTR mine = SysAllocString(u"first");
  // For a BSTR array the string itself is passed, not the address of the variable, unlike the LONG
  // elements in the other tests.
  ASSERT_EQ(SafeArrayPutElement(sa, &i, mine), S_OK);
  SysFreeString(mine);  // the element holds its own copy
  BStr second(u"second");
  ASSERT_EQ(SafeArrayPutElement(sa, &i, second.Get()), S_OK);  // frees "first"
  BSTR out = nullptr;
  // Reading does take the address of the variable, and the string that comes back is a copy for
  // the caller to free.
  ASSERT_EQ(SafeArrayGetElement(sa, &i, &out), S_OK);
  EXPECT_NE(out, static_cast<BSTR*>(sa->pvData)[0]);
  EXPECT_EQ(BstrText(out), u"second");
  SysFreeString(out);
  ASSERT_EQ(SafeArrayPutElement(sa, &i, nullptr), S_OK);  // a null BSTR is a valid element
  EXPECT_EQ(static_cast<BSTR*>(sa->pvData)[0], nullptr);

  SAFEARRAY* va = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  ASSERT_NE(va, nullptr);
  ArrayOwner ownVa{va};
  Variant in(u"variant");
  ASSERT_EQ(SafeArrayPutElement(va, &i, &in), S_OK);
  // Clearing the source first shows that the array keeps text of its own.
  in.Clear();
  Variant got;
  ASSERT_EQ(SafeArrayGetElement(va, &i, got.Receive()), S_OK);
  EXPECT_EQ(got.ToU16String(), u"variant");
  EXPECT_NE(got.bstrVal, static_cast<VARIANT*>(va->pvData)[0].bstrVal);
  // A VARIANT element is passed by address, so null means there is no value at all. For a BSTR,
  // null is itself a value.
  EXPECT_EQ(SafeArrayPutElement(va, &i, nullptr), E_INVALIDARG);
}

TEST(DataSafeArray, MultiDimensionalLayout) {
  // Dimension 1: 1..2, dimension 2: -1..1; dimension 1 varies fastest.
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}};
  SAFEARRAY* sa = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(sa, nullptr);
  ArrayOwner own{sa};
  EXPECT_EQ(SafeArrayGetDim(sa), 2u);
  LONG lo = 0, hi = 0;
  ASSERT_EQ(SafeArrayGetLBound(sa, 1, &lo), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(sa, 1, &hi), S_OK);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 2);
  ASSERT_EQ(SafeArrayGetLBound(sa, 2, &lo), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(sa, 2, &hi), S_OK);
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, 1);
  EXPECT_EQ(sa->rgsabound[0].lLbound, -1);  // the descriptor keeps the last dimension first

  for (LONG a = 1; a <= 2; ++a)
    for (LONG b = -1; b <= 1; ++b) {
      LONG idx[2] = {a, b};
      // The value encodes its own indexes, for example (2,-1) gives 2 * 10 - 1 = 19, so each spot
      // in the raw data tells which element it holds.
      LONG value = a * 10 + b;
      ASSERT_EQ(SafeArrayPutElement(sa, idx, &value), S_OK);
    }
  // With two elements in dimension 1, the offset is (a - 1) + 2 * (b + 1). For (2,1) that is 1 + 4
  // = 5, where 21 is found.
  const auto* data = static_cast<const LONG*>(sa->pvData);
  EXPECT_EQ(data[0], 9);   // (1,-1)
  EXPECT_EQ(data[1], 19);  // (2,-1)
  EXPECT_EQ(data[2], 10);  // (1, 0)
  EXPECT_EQ(data[5], 21);  // (2, 1)
  LONG idx[2] = {2, 0};
  void* p = nullptr;
  ASSERT_EQ(SafeArrayPtrOfIndex(sa, idx, &p), S_OK);
  // (2,0) lies at 1 + 2 * 1 = 3.
  EXPECT_EQ(p, &data[3]);
  // The first index is valid and only the second is past its upper bound of 1, so each dimension
  // has to be checked.
  LONG outOfRange[2] = {1, 2};
  EXPECT_EQ(SafeArrayPtrOfIndex(sa, outOfRange, &p), DISP_E_BADINDEX);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(sa, &copy), S_OK);
  ArrayOwner ownCopy{copy};
  ASSERT_EQ(SafeArrayGetLBound(copy, 2, &lo), S_OK);
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(std::memcmp(copy->pvData, sa->pvData, 6 * sizeof(LONG)), 0);
}

TEST(DataSafeArray, DeepCopyOfBstrArray) {
  // The last string has an embedded NUL, so the copy must go by stored length and not by
  // terminator.
  SAFEARRAY* src = SafeArrayFromVector(std::vector<std::u16string>{u"alpha", u"", std::u16string(u"a\0b", 3)});
  ASSERT_NE(src, nullptr);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(src, &copy), S_OK);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(static_cast<BSTR*>(copy->pvData)[0], static_cast<BSTR*>(src->pvData)[0]);
  ASSERT_EQ(SafeArrayDestroy(src), S_OK);  // the copy must not share anything with it
  std::vector<std::u16string> got;
  ASSERT_EQ(SafeArrayToVector(copy, &got), S_OK);
  EXPECT_EQ(got, (std::vector<std::u16string>{u"alpha", u"", std::u16string(u"a\0b", 3)}));
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

TEST(DataSafeArray, DeepCopyOfVariantArrayWithNestedArray) {
  // Declared outside the block so that the locals used to fill the array are gone before the copy
  // is made. What outer holds then has to be its own.
  Variant outer;
  {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 4);
    ASSERT_NE(sa, nullptr);
    auto* el = static_cast<VARIANT*>(sa->pvData);
    Variant text(u"text");
    Variant nested = Variant::FromArray(SafeArrayFromVector(std::vector<std::u16string>{u"x", u"y"}));
    ASSERT_EQ(nested.vt, VT_ARRAY | VT_BSTR);
    Variant number(2.5);
    // VariantCopy clears its target before writing, which works on raw storage only because the
    // new array is zero-filled and so reads as VT_EMPTY.
    ASSERT_EQ(VariantCopy(&el[0], &text), S_OK);
    ASSERT_EQ(VariantCopy(&el[1], &nested), S_OK);
    ASSERT_EQ(VariantCopy(&el[2], &number), S_OK);
    // el[3] stays VT_EMPTY (zero-filled storage).
    outer = Variant::FromArray(sa);
  }
  Variant copy = outer;  // VariantCopy: element by element, nested array included
  ASSERT_EQ(copy.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_NE(copy.parray, outer.parray);
  // Kept for comparing addresses only. After the clear below it points to freed memory and must
  // not be followed. The comparison means something because both nested arrays existed at the same
  // time.
  const SAFEARRAY* nestedSrc = static_cast<VARIANT*>(outer.parray->pvData)[1].parray;
  outer.Clear();  // frees every string and the nested array of the source

  auto* el = static_cast<VARIANT*>(copy.parray->pvData);
  EXPECT_EQ(Variant(el[0]).ToU16String(), u"text");
  ASSERT_EQ(el[1].vt, VT_ARRAY | VT_BSTR);
  EXPECT_NE(el[1].parray, nestedSrc);
  std::vector<std::u16string> nested;
  ASSERT_EQ(SafeArrayToVector(el[1].parray, &nested), S_OK);
  EXPECT_EQ(nested, (std::vector<std::u16string>{u"x", u"y"}));
  EXPECT_EQ(el[2].vt, VT_R8);
  EXPECT_EQ(el[2].dblVal, 2.5);
  EXPECT_EQ(el[3].vt, VT_EMPTY);
}

TEST(DataSafeArray, VectorHelpersRoundTrip) {
  // The C++ element type decides the VARTYPE of the array, and each call names the one it expects.
  auto roundTrip = [](const auto& values, VARTYPE expectedVt) {
    using Vec = std::decay_t<decltype(values)>;
    // v owns the new array and frees it when the lambda returns.
    Variant v = Variant::FromArray(SafeArrayFromVector(values));
    EXPECT_EQ(v.vt, VT_ARRAY | expectedVt);
    Vec back;
    EXPECT_EQ(SafeArrayToVector(v.parray, &back), S_OK);
    EXPECT_EQ(back, values);
  };
  roundTrip(std::vector<std::uint8_t>{0, 7, 255}, VT_UI1);
  roundTrip(std::vector<std::int16_t>{-32768, 0, 32767}, VT_I2);
  roundTrip(std::vector<std::int32_t>{-1, 2, 3}, VT_I4);
  roundTrip(std::vector<float>{0.5f, -1.25f}, VT_R4);
  roundTrip(std::vector<double>{1e300, -0.1}, VT_R8);
  roundTrip(std::vector<std::u16string>{u"a", u"", u"\u00E9"}, VT_BSTR);
  // With no elements to look at, the array must still get its type from the vector.
  roundTrip(std::vector<std::int32_t>{}, VT_I4);

  // Any lower bound reads from lower to upper.
  SAFEARRAY* shifted = SafeArrayCreateVector(VT_I4, -2, 2);
  ASSERT_NE(shifted, nullptr);
  ArrayOwner own{shifted};
  // Offset 1 is index -1, the upper bound of -2..-1. Offset 0 keeps its initial zero, hence the
  // result {0, 8}.
  static_cast<LONG*>(shifted->pvData)[1] = 8;
  // The old content shows that the result replaces the vector and is not appended to it.
  std::vector<std::int32_t> got{99};
  ASSERT_EQ(SafeArrayToVector(shifted, &got), S_OK);
  EXPECT_EQ(got, (std::vector<std::int32_t>{0, 8}));

  // On a type mismatch the target vector keeps what it had.
  std::vector<double> wrong{1.0};
  EXPECT_EQ(SafeArrayToVector(shifted, &wrong), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(wrong, std::vector<double>{1.0});
  EXPECT_EQ(SafeArrayToVector(nullptr, &got), E_INVALIDARG);
  EXPECT_EQ(SafeArrayToVector(shifted, static_cast<std::vector<std::int32_t>*>(nullptr)), E_INVALIDARG);
  SAFEARRAYBOUND b[2] = {{1, 0}, {1, 0}};
  SAFEARRAY* twoDim = SafeArrayCreate(VT_I4, 2, b);
  ArrayOwner ownTwo{twoDim};
  // The element type matches and there is just one element, so the refusal is due to the second
  // dimension alone.
  EXPECT_EQ(SafeArrayToVector(twoDim, &got), E_INVALIDARG);
  // Both the successful and the refused conversions must leave the array unlocked, or its guard
  // could not destroy it.
  EXPECT_EQ(shifted->cLocks, 0u);
}

}  // namespace
