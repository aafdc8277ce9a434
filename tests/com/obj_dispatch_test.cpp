// Dual interfaces from one declaration: Invoke argument handling,
// GetIDsOfNames, dispinterface sinks and the dispatch driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "com/dispatch_driver.h"
#include "obj_test_objects.h"

namespace {

using qxtest::CEventSink;
using qxtest::CTest;

// Calls a COM test object late-bound and checks status, results and reference counts. The small
// builders make VARIANTs, Call turns them into one IDispatch::Invoke with the arguments reversed,
// and the fixture supplies a new CTest for each of its tests, so property values do not carry
// over. The status table and the validation test fill DISPPARAMS themselves to reach cases that
// Call does not offer. The sink test covers the opposite direction, where the helpers fire events
// at an IDispatch, and the last test repeats the calls through DispatchDriver.
VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}
VARIANT I8(LONGLONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I8;
  x.llVal = v;
  return x;
}
VARIANT I2(SHORT v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I2;
  x.iVal = v;
  return x;
}
VARIANT R8(double v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}
// VARIANT_TRUE is -1, not 1, so the flag has to be translated rather than assigned. The difference
// shows in sums: true converted to an integer adds -1.
VARIANT Bool(bool v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BOOL;
  x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}
// VT_EMPTY is a present argument without a value. It still counts towards the argument number, and
// DISPID 8 takes it as a null interface.
VARIANT Empty() {
  VARIANT x;
  VariantInit(&x);
  return x;
}
VARIANT Str(const char16_t* s) {  // owned: released by Call
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = SysAllocString(s);
  return x;
}
// Borrows the storage behind p, which must stay alive until the call returns. The cleanup loops
// skip VT_BYREF values, so whatever p refers to remains the caller's to free.
VARIANT ByRef(VARTYPE vt, void* p) {
  VARIANT x;
  VariantInit(&x);
  x.vt = static_cast<VARTYPE>(VT_BYREF | vt);
  x.byref = p;
  return x;
}
VARIANT Disp(IDispatch* d) {  // holds a reference, released by Call
  // This reference balances the Release that VariantClear performs on a VT_DISPATCH value. A null
  // pointer is allowed and still yields VT_DISPATCH, which differs from Empty.
  if (d) d->AddRef();
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_DISPATCH;
  x.pdispVal = d;
  return x;
}

// One Invoke with arguments given in call order; owned strings of by-value
// arguments are freed afterwards.
struct Call {
  HRESULT hr = S_OK;
  // Starts at a number that is no index of the short argument lists used here, so an index that
  // Invoke did not write stands out.
  UINT argErr = 0xFFFF;
  VARIANT result;

  Call(IDispatch* d, DISPID id, WORD flags, std::initializer_list<VARIANT> args, bool putNamed = false,
       EXCEPINFO* ei = nullptr, const IID& riid = IID_NULL) {
    VariantInit(&result);
    // This copies the VARIANT structures but not the strings or objects they point to. Ownership
    // passes to rev, and the elements of args must not be cleared as well.
    std::vector<VARIANT> rev(args.begin(), args.end());
    // DISPPARAMS holds arguments last first, so a call written as (1, 2, 3) is stored as 3, 2, 1.
    // The reported argErr indexes this stored order.
    std::reverse(rev.begin(), rev.end());
    // Must be a local that lives through Invoke, because DISPPARAMS only points to it. A
    // conventional property put names its value with DISPID_PROPERTYPUT.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS dp{rev.empty() ? nullptr : rev.data(), putNamed ? &put : nullptr, static_cast<UINT>(rev.size()),
                  putNamed ? 1u : 0u};
    hr = d->Invoke(id, riid, LOCALE_USER_DEFAULT, flags, &dp, &result, ei, &argErr);
    // Runs after Invoke whatever status came back, so failing calls free their strings and
    // references too.
    for (VARIANT& v : rev)
      if (!(v.vt & VT_BYREF)) VariantClear(&v);
  }
  // The result lives as long as the Call. Pointers read from it, such as bstrVal, die with it, and
  // a temporary Call used just for hr frees its result at the end of that statement.
  ~Call() { VariantClear(&result); }
};

class DispatchTest : public ::testing::Test {
 protected:
  // The assertion keeps a test body from running with a null object. impl_ is a plain pointer to
  // the same object and stays valid only while obj_ holds its reference.
  void SetUp() override { ASSERT_EQ(qx::com::MakeObject<CTest>(&obj_, &impl_), S_OK); }
  // Hands out a borrowed pointer; callers that keep it must AddRef it themselves.
  IDispatch* disp() { return obj_.Get(); }

  ComPtr<qdTest> obj_;
  CTest* impl_ = nullptr;
};

// DISPID 2 adds three LONGs and has a fourth, out parameter for the sum. Three arguments therefore
// put the sum in the result, while five are too many. In the conversion row 5, 2.0 and true give 5
// + 2 - 1 = 6, and the strings give 10 + 20 - 5 = 25.
TEST_F(DispatchTest, InvokeStatusTable) {
  // Read as an input by the BYREF row: 0 here, plus 4 from inner, plus 1 gives the expected 5.
  LONG outValue = 0;
  VARIANT inner = I4(4);
  // The 64-bit type itself is convertible, but 2 to the power 40 does not fit a LONG. That
  // separates the overflow status from a type mismatch.
  VARIANT innerBig = I8(LONGLONG{1} << 40);
  struct Case {
    const char* what;
    DISPID id;
    WORD flags;
    std::vector<VARIANT> args;  // call order
    HRESULT hr;
    // Counted in the reversed order of DISPPARAMS: with three arguments the first one in call
    // order is 2 and the last is 0.
    int argErr;     // expected *puArgErr, -1: not checked
    LONG i4Result;  // expected VT_I4 result when hr is S_OK and >= 0
  } cases[] = {
      {"three ints, result as retval", 2, DISPATCH_METHOD, {I4(1), I4(2), I4(3)}, S_OK, -1, 6},
      {"method|propget flags of a script caller",
       2,
       DISPATCH_METHOD | DISPATCH_PROPERTYGET,
       {I4(1), I4(2), I4(3)},
       S_OK,
       -1,
       6},
      {"method reached by a property-get call", 2, DISPATCH_PROPERTYGET, {I4(1), I4(2), I4(3)}, S_OK, -1, 6},
      {"converted I2, R8, BOOL", 2, DISPATCH_METHOD, {I2(5), R8(2.0), Bool(true)}, S_OK, -1, 6},
      {"strings converted to ints", 2, DISPATCH_METHOD, {Str(u"10"), Str(u" 20 "), I4(-5)}, S_OK, -1, 25},
      {"BYREF int and BYREF VARIANT in",
       2,
       DISPATCH_METHOD,
       {ByRef(VT_I4, &outValue), ByRef(VT_VARIANT, &inner), I4(1)},
       S_OK,
       -1,
       5},
      {"too few arguments", 2, DISPATCH_METHOD, {I4(1), I4(2)}, DISP_E_BADPARAMCOUNT, -1, -1},
      {"too many arguments", 2, DISPATCH_METHOD, {I4(1), I4(2), I4(3), Empty(), I4(5)}, DISP_E_BADPARAMCOUNT, -1, -1},
      {"unknown DISPID", 99, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, -1, -1},
      {"method called as property put", 2, DISPATCH_PROPERTYPUT, {I4(1)}, DISP_E_MEMBERNOTFOUND, -1, -1},
      {"read-only property put", 5000, DISPATCH_PROPERTYPUT, {I4(1)}, DISP_E_MEMBERNOTFOUND, -1, -1},
      {"property read as a method", 1, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, -1, -1},
      {"first argument not a number", 2, DISPATCH_METHOD, {Str(u"abc"), I4(2), I4(3)}, DISP_E_TYPEMISMATCH, 2, -1},
      {"last argument not a number", 2, DISPATCH_METHOD, {I4(1), I4(2), Str(u"x")}, DISP_E_TYPEMISMATCH, 0, -1},
      {"interface where an int is expected",
       2,
       DISPATCH_METHOD,
       {I4(1), Disp(nullptr), I4(3)},
       DISP_E_TYPEMISMATCH,
       1,
       -1},
      {"value too large for LONG",
       2,
       DISPATCH_METHOD,
       {I4(1), ByRef(VT_VARIANT, &innerBig), I4(3)},
       DISP_E_OVERFLOW,
       1,
       -1},
      {"int where an interface is expected", 8, DISPATCH_METHOD, {I4(1)}, DISP_E_TYPEMISMATCH, 0, -1},
      {"empty for an interface is null", 8, DISPATCH_METHOD, {Empty()}, S_OK, -1, 0},
      {"property get with an argument", 1, DISPATCH_PROPERTYGET, {I4(1)}, DISP_E_BADPARAMCOUNT, -1, -1},
      {"DISPID outside the dense table", 5000, DISPATCH_PROPERTYGET, {}, S_OK, -1, 5000},
      {"method without parameters given one", 9, DISPATCH_METHOD, {I4(1)}, DISP_E_BADPARAMCOUNT, -1, -1},
  };
  for (Case& c : cases) {
    VARIANT* argv = c.args.data();
    // These are bitwise copies that share strings and objects with c.args. Cleanup below goes
    // through argv alone, since clearing both sets would free the same string twice.
    std::vector<VARIANT> rev(c.args.rbegin(), c.args.rend());
    DISPPARAMS dp{rev.empty() ? nullptr : rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
    VARIANT result;
    VariantInit(&result);
    UINT argErr = 0xFFFF;
    // No EXCEPINFO is passed, so the statuses are compared without an exception record in play.
    HRESULT hr = disp()->Invoke(c.id, IID_NULL, LOCALE_USER_DEFAULT, c.flags, &dp, &result, nullptr, &argErr);
    EXPECT_EQ(hr, c.hr) << c.what;
    if (c.argErr >= 0) {
      EXPECT_EQ(argErr, static_cast<UINT>(c.argErr)) << c.what;
    }
    if (c.hr == S_OK && c.i4Result >= 0) {
      EXPECT_EQ(result.vt, VT_I4) << c.what;
      EXPECT_EQ(result.lVal, c.i4Result) << c.what;
    }
    VariantClear(&result);
    for (std::size_t i = 0; i < c.args.size(); ++i)
      if (!(argv[i].vt & VT_BYREF)) VariantClear(&argv[i]);
  }
}

TEST_F(DispatchTest, ArgumentValidation) {
  // Named arguments other than the property-put one.
  DISPID named = 0;
  VARIANT args[3] = {I4(1), I4(2), I4(3)};
  // One named argument with identifier 0, which is a parameter position. Invoke refuses it even
  // though the argument count of three is right.
  DISPPARAMS dp{args, &named, 3, 1};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(disp()->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), DISP_E_NONAMEDARGS);
  DISPID put = DISPID_PROPERTYPUT;
  // The property-put name does not help either, because the flags ask for a method.
  dp.rgdispidNamedArgs = &put;
  EXPECT_EQ(disp()->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), DISP_E_NONAMEDARGS);
  // A non-null interface identifier, a missing DISPPARAMS or argument array.
  dp = DISPPARAMS{args, nullptr, 3, 0};
  // The riid parameter of Invoke is reserved and must be IID_NULL; a real interface identifier is
  // refused before the call.
  EXPECT_EQ(disp()->Invoke(2, IidOf<qdTest>(), 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(disp()->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, nullptr, &r, nullptr, nullptr), E_INVALIDARG);
  // cArgs is still 3, so a null array contradicts the count. With no arguments a null array is
  // fine, which is what Call passes.
  dp.rgvarg = nullptr;
  EXPECT_EQ(disp()->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), E_INVALIDARG);
  // Null argErr and null result are accepted; the retval is then dropped.
  dp.rgvarg = args;
  EXPECT_EQ(disp()->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
}

TEST_F(DispatchTest, PropertiesGetAndPut) {
  {
    Call put(disp(), 1, DISPATCH_PROPERTYPUT, {I4(77)}, /*putNamed=*/true);
    EXPECT_EQ(put.hr, S_OK);
  }
  {
    Call get(disp(), 1, DISPATCH_PROPERTYGET, {});
    ASSERT_EQ(get.hr, S_OK);
    // The value went in as VT_I4 and comes back as VT_I8: the type follows the property's
    // declaration, not the last put.
    EXPECT_EQ(get.result.vt, VT_I8);
    EXPECT_EQ(get.result.llVal, 77);
  }
  // A put without the named argument is accepted too; strings convert.
  EXPECT_EQ(Call(disp(), 1, DISPATCH_PROPERTYPUT, {Str(u"-12")}).hr, S_OK);
  LONGLONG price = 0;
  // Reading through the vtable method shows that Invoke and direct calls reach the same stored
  // value.
  ASSERT_EQ(obj_->get_Price(&price), S_OK);
  EXPECT_EQ(price, -12);

  EXPECT_EQ(Call(disp(), 5, DISPATCH_PROPERTYPUT, {I4(123)}, true).hr, S_OK);  // BSTR from an int
  {
    Call get(disp(), 5, DISPATCH_PROPERTYGET, {});
    ASSERT_EQ(get.result.vt, VT_BSTR);
    EXPECT_EQ(BstrText(get.result.bstrVal), u"123");
  }
  // VARIANT_BOOL travels as VT_BOOL both ways.
  EXPECT_EQ(Call(disp(), 6, DISPATCH_PROPERTYPUT, {I4(1)}, true).hr, S_OK);
  {
    Call get(disp(), 6, DISPATCH_PROPERTYGET | DISPATCH_METHOD, {});
    ASSERT_EQ(get.hr, S_OK);
    EXPECT_EQ(get.result.vt, VT_BOOL);
    // The put sent the integer 1, yet -1 comes back, so the conversion normalises a nonzero number
    // instead of storing it as it is.
    EXPECT_EQ(get.result.boolVal, VARIANT_TRUE);
  }
}

TEST_F(DispatchTest, OutParametersAndReturnValues) {
  {
    // Strings in, string as retval.
    Call c(disp(), 3, DISPATCH_METHOD, {Str(u"ab"), I4(5)});
    ASSERT_EQ(c.hr, S_OK);
    ASSERT_EQ(c.result.vt, VT_BSTR);
    // The integer 5 is converted to the string "5" before the two parts are joined.
    EXPECT_EQ(BstrText(c.result.bstrVal), u"ab5");
  }
  {
    // The out parameter passed by reference instead: written through, no result.
    BSTR out = nullptr;
    BSTR left = SysAllocString(u"x");
    // Both BSTRs passed by reference stay outside Call's cleanup, which is why the test frees left
    // and out itself.
    Call c(disp(), 3, DISPATCH_METHOD, {ByRef(VT_BSTR, &left), Str(u"y"), ByRef(VT_BSTR, &out)});
    EXPECT_EQ(c.hr, S_OK);
    // The result stays empty because the caller supplied the out parameter; the string is
    // delivered in one place, not two.
    EXPECT_EQ(c.result.vt, VT_EMPTY);
    EXPECT_EQ(BstrText(out), u"xy");
    SysFreeString(out);
    SysFreeString(left);
  }
  {
    // Two out parameters: one typed BYREF, one BYREF VARIANT (its old value cleared).
    LONG high = -1;
    VARIANT low = Str(u"old");
    Call c(disp(), 4, DISPATCH_METHOD, {I4(1234), ByRef(VT_I4, &high), ByRef(VT_VARIANT, &low)});
    EXPECT_EQ(c.hr, S_OK);
    // 1234 is split at the hundreds: 1234 / 100 is 12 and the remainder is 34.
    EXPECT_EQ(high, 12);
    EXPECT_EQ(low.vt, VT_I4);
    EXPECT_EQ(low.lVal, 34);
    // An out parameter passed of another BYREF type is a mismatch.
    LONGLONG wrong = 0;
    // Writing a LONG through a LONGLONG pointer would set half of it, so out parameters need the
    // exact BYREF type and are not converted. The middle of three arguments has index 1 in either
    // direction.
    Call bad(disp(), 4, DISPATCH_METHOD, {I4(1), ByRef(VT_I8, &wrong), ByRef(VT_I4, &high)});
    EXPECT_EQ(bad.hr, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(bad.argErr, 1u);
  }
  {
    // VARIANT by value and VARIANT* as retval.
    Call c(disp(), 7, DISPATCH_METHOD, {Str(u"echo")});
    ASSERT_EQ(c.result.vt, VT_BSTR);
    EXPECT_EQ(BstrText(c.result.bstrVal), u"echo");
    VARIANT inner = R8(2.5);
    Call viaRef(disp(), 7, DISPATCH_METHOD, {ByRef(VT_VARIANT, &inner)});
    // The result carries the inner type VT_R8 without VT_BYREF, so it does not refer back to the
    // local inner.
    EXPECT_EQ(viaRef.result.vt, VT_R8);
  }
  {
    // VARIANT* passed through: the callee writes into the caller's VARIANT.
    VARIANT target = Str(u"gone");
    Call c(disp(), 11, DISPATCH_METHOD, {ByRef(VT_VARIANT, &target)});
    EXPECT_EQ(c.hr, S_OK);
    EXPECT_EQ(target.vt, VT_I4);
    EXPECT_EQ(target.lVal, 42);
  }
  {
    // DOUBLE and LONGLONG parameters; an interface as retval keeps its reference.
    Call c(disp(), 10, DISPATCH_METHOD, {R8(1.5), I4(10)});
    EXPECT_EQ(c.result.vt, VT_I8);
    // 1.5 times 10 is 15. The integer argument is converted to 64 bits and the product comes back
    // in that type.
    EXPECT_EQ(c.result.llVal, 15);
    const ULONG before = qxtest::RefCount(disp());
    {
      // The inner block ends the life of this Call, whose destructor drops the reference held in
      // the result. Without it the count below would still be one higher.
      Call self(disp(), 12, DISPATCH_METHOD, {});
      ASSERT_EQ(self.result.vt, VT_DISPATCH);
      EXPECT_EQ(self.result.pdispVal, disp());
      EXPECT_EQ(qxtest::RefCount(disp()), before + 1);
    }
    EXPECT_EQ(qxtest::RefCount(disp()), before);
    // Disp adds one reference and Call releases it straight after Invoke, so the count is back to
    // its old value even while isObj is alive.
    Call isObj(disp(), 8, DISPATCH_METHOD, {Disp(disp())});
    EXPECT_EQ(isObj.result.lVal, 1);
    EXPECT_EQ(qxtest::RefCount(disp()), before);  // borrowed, not kept
  }
}

// The same failure is reported in two ways. Without an EXCEPINFO the member's own status is
// returned; with one, Invoke answers DISP_E_EXCEPTION and the status moves to scode.
TEST_F(DispatchTest, FailingMemberReportsThroughExcepInfo) {
  EXPECT_EQ(Call(disp(), 9, DISPATCH_METHOD, {}).hr, E_ACCESSDENIED);
  EXCEPINFO ei;
  // Filling the structure with junk shows that Invoke sets the fields itself. A description
  // pointer left as it was would not compare equal to null below.
  std::memset(&ei, 0xAB, sizeof(ei));
  EXPECT_EQ(Call(disp(), 9, DISPATCH_METHOD, {}, false, &ei).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(ei.scode, E_ACCESSDENIED);
  EXPECT_EQ(ei.bstrDescription, nullptr);
}

// The first name selects the member and the rest are its parameters, answered by position from 0.
// Case is ignored, so Add3 with c, A and presult gives 2, 2, 0, 3. An unknown parameter gets
// DISPID_UNKNOWN while the others are still resolved; an unknown member leaves its parameters
// unresolved too. Add and Add3x guard against prefix matches.
TEST_F(DispatchTest, GetIDsOfNames) {
  struct Case {
    std::vector<const char16_t*> names;
    HRESULT hr;
    std::vector<DISPID> ids;
  } cases[] = {
      {{u"Add3"}, S_OK, {2}},
      {{u"aDD3"}, S_OK, {2}},
      {{u"PRICE"}, S_OK, {1}},
      {{u"far"}, S_OK, {5000}},
      {{u"Add3", u"c", u"A", u"presult"}, S_OK, {2, 2, 0, 3}},
      {{u"Add3", u"zz", u"b"}, DISP_E_UNKNOWNNAME, {2, DISPID_UNKNOWN, 1}},
      {{u"Nope", u"a"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
      {{u"Add"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      {{u"Add3x"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      {{u"Ädd3"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      {{u"Name", u"newVal"}, S_OK, {5, 0}},
  };
  for (const Case& c : cases) {
    std::vector<LPOLESTR> names;
    // LPOLESTR is not const although the names are input, hence the cast on literals.
    for (const char16_t* n : c.names) names.push_back(const_cast<LPOLESTR>(n));
    // The filler 777 is not an expected identifier, so an entry left unwritten fails the
    // comparison.
    std::vector<DISPID> ids(names.size(), 777);
    EXPECT_EQ(disp()->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), 0, ids.data()), c.hr)
        << static_cast<int>(c.names.size());
    EXPECT_EQ(ids, c.ids);
  }
  LPOLESTR one[1] = {const_cast<LPOLESTR>(u"Add3")};
  DISPID id = 0;
  EXPECT_EQ(disp()->GetIDsOfNames(IidOf<qdTest>(), one, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(disp()->GetIDsOfNames(IID_NULL, one, 1, 0, nullptr), E_POINTER);

  UINT count = 9;
  EXPECT_EQ(disp()->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  // A non-null start value that is never dereferenced; it shows that the failing call clears its
  // out parameter.
  ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(0x1);
  EXPECT_EQ(disp()->GetTypeInfo(0, 0, &ti), E_NOTIMPL);
  EXPECT_EQ(ti, nullptr);
  // The compile-time constants must agree with the numbers that name lookup returns.
  EXPECT_EQ(qdTest::Dispid::Add3, 2);
  EXPECT_EQ(qdTest::Dispid::Price, 1);
}

TEST(DispinterfaceTest, SinkReceivesFiredEvents) {
  qxtest::EventLog log;
  ComPtr<IDispatch> sink;
  CEventSink* impl = nullptr;
  // The log and the sink number 7 go to the new sink, and the number returns in its records. The
  // log is a local declared before the sink and so outlives it.
  ASSERT_EQ(qx::com::MakeObject<CEventSink>(&sink, &impl, &log, 7), S_OK);
  ComPtr<_ITestEvents> events;
  EXPECT_EQ(sink.As(&events), S_OK);

  // Arguments are given in call order; the record below has a = 1 and b = 3, so the helper does
  // the reversal.
  EXPECT_EQ(qx::com::FireDispatch(sink.Get(), _ITestEvents::Dispid::OnMessage, 1, 3, u"hello"), S_OK);
  EXPECT_EQ(qx::com::FireDispatch(sink.Get(), _ITestEvents::Dispid::OnData, 2, static_cast<IDispatch*>(sink.Get())),
            S_OK);
  // A handler the sink does not override answers S_OK; a VARIANT* argument arrives by reference.
  VARIANT pv = I4(9);
  EXPECT_EQ(qx::com::FireDispatch(sink.Get(), _ITestEvents::Dispid::OnQuery, std::u16string(u"q"), &pv), S_OK);
  // An event with a result.
  VARIANT answer;
  // InvokeDispatch takes the flags and a place for the result, which FireDispatch does not.
  EXPECT_EQ(qx::com::InvokeDispatch(sink.Get(), _ITestEvents::Dispid::OnAsk, DISPATCH_METHOD, &answer, 5), S_OK);
  EXPECT_EQ(answer.vt, VT_BOOL);
  EXPECT_EQ(answer.boolVal, VARIANT_TRUE);
  EXPECT_EQ(qx::com::FireDispatch(sink.Get(), 99, 1), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(qx::com::FireDispatch(sink.Get(), _ITestEvents::Dispid::OnMessage, 1), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(qx::com::FireDispatch(nullptr, 1, 1), E_POINTER);

  std::vector<qxtest::EventRecord> got = log.Take();
  // Six calls reach the sink but two records exist: OnQuery is not overridden, OnAsk answers
  // without logging, and the two refused calls never reach a handler.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sink, 7);
  EXPECT_EQ(got[0].dispid, 1);
  EXPECT_EQ(got[0].a, 1);
  EXPECT_EQ(got[0].b, 3);
  EXPECT_EQ(got[0].text, u"hello");
  EXPECT_EQ(got[1].dispid, 2);
  EXPECT_EQ(got[1].b, 1);  // the object arrived
}

TEST_F(DispatchTest, DriverCallsTheObject) {
  qx::com::DispatchDriver driver;
  VARIANT r;
  // An empty driver answers E_POINTER instead of calling through a null pointer.
  EXPECT_EQ(driver.Invoke(2, DISPATCH_METHOD, &r, 1, 2, 3), E_POINTER);

  const ULONG before = qxtest::RefCount(disp());
  // Attach takes over a reference without adding one. The single extra count comes from this
  // AddRef, and the driver now owns it.
  disp()->AddRef();
  driver.Attach(disp());
  EXPECT_EQ(qxtest::RefCount(disp()), before + 1);

  ASSERT_EQ(driver.Invoke(2, DISPATCH_METHOD, &r, 1, 2, 3), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 6);
  LONG out = 0;
  // The address of a LONG travels as a BYREF argument and fills the fourth parameter, so the sum
  // 15 arrives in out with no result requested.
  ASSERT_EQ(driver.Invoke(2, DISPATCH_METHOD, nullptr, 4, 5, 6, &out), S_OK);
  EXPECT_EQ(out, 15);

  // Typed arguments of every kind the driver builds.
  ASSERT_EQ(driver.Invoke(3, DISPATCH_METHOD, &r, u"a", std::u16string(u"b")), S_OK);
  EXPECT_EQ(BstrText(r.bstrVal), u"ab");
  // The caller owns a returned string and must clear r before the next call overwrites it. The
  // numeric results further down need no clearing.
  VariantClear(&r);
  ASSERT_EQ(driver.Invoke(10, DISPATCH_METHOD, &r, 2.0, LONGLONG{1} << 33), S_OK);
  // 2.0 times 2 to the power 33 is 2 to the power 34, beyond 32 bits, so a truncated argument or
  // result would show.
  EXPECT_EQ(r.llVal, LONGLONG{1} << 34);
  ASSERT_EQ(driver.SetProperty(6, true), S_OK);
  ASSERT_EQ(driver.GetProperty(6, &r), S_OK);
  EXPECT_EQ(r.boolVal, VARIANT_TRUE);
  ASSERT_EQ(driver.SetProperty(1, LONGLONG{-9}), S_OK);
  ASSERT_EQ(driver.GetProperty(1, &r), S_OK);
  EXPECT_EQ(r.llVal, -9);

  // By name.
  ASSERT_EQ(driver.SetPropertyByName(u"name", u"abc"), S_OK);
  // The property was set as "name" and is read as "NAME"; both find the same DISPID.
  ASSERT_EQ(driver.GetPropertyByName(u"NAME", &r), S_OK);
  EXPECT_EQ(BstrText(r.bstrVal), u"abc");
  VariantClear(&r);
  ASSERT_EQ(driver.InvokeByName(u"concat", DISPATCH_METHOD, &r, u"x", u"y"), S_OK);
  EXPECT_EQ(BstrText(r.bstrVal), u"xy");
  VariantClear(&r);
  DISPID id = 0;
  EXPECT_EQ(driver.GetIdOfName(u"missing", &id), DISP_E_UNKNOWNNAME);
  // The identifier is overwritten even on failure, so callers do not keep the 0 it started with.
  EXPECT_EQ(id, DISPID_UNKNOWN);
  EXPECT_EQ(driver.InvokeByName(u"missing", DISPATCH_METHOD, &r), DISP_E_UNKNOWNNAME);

  // A failing member answers its own status.
  EXPECT_EQ(driver.Invoke(9, DISPATCH_METHOD, &r), E_ACCESSDENIED);

  // Detach returns the reference without releasing it. Attaching it again and calling Release then
  // brings the count back to before; dropping the detached pointer instead would leak one
  // reference.
  IDispatch* detached = driver.Detach();
  EXPECT_EQ(detached, disp());
  EXPECT_FALSE(driver);
  driver.Attach(detached);
  driver.Release();
  EXPECT_EQ(qxtest::RefCount(disp()), before);
}

}  // namespace
