// Dual interfaces and dispinterfaces from one declaration.
//
// A member list is written once, as an X-macro taking three macro names
// (the lines of the macro continue with backslashes):
//
//   #define QX_qdSample_MEMBERS(METHOD, PROPGET, PROPPUT)
//     PROPGET(1, TradingPrice, LONGLONG)
//     PROPPUT(1, TradingPrice, LONGLONG)
//     METHOD(2, Add3, (LONG a, LONG b, LONG c, LONG* pResult))
//     METHOD(3, GetStringItem, (LONG Index, BSTR* pRet))
//   QX_DUAL_INTERFACE(qdSample, "{...}", QX_qdSample_MEMBERS)
//
// QX_DUAL_INTERFACE declares `struct qdSample : IDispatch` with the pure
// virtual methods in list order (get_X(T* pVal), put_X(T newVal), methods as
// written), the nested constants qdSample::Dispid::<Name> (methods and
// property getters), IidOf<qdSample>(), and the dispatch table from which
// DispatchImpl builds Invoke and GetIDsOfNames. QX_DISPINTERFACE declares an
// event interface: `struct X : IDispatch` with no methods of its own, plus
// `struct XSink : X` whose virtual handlers (methods answer S_OK, property
// handlers E_NOTIMPL by default) a sink overrides. Both macros are used at
// global scope. An implementation derives from DispatchImpl<Class, Iface>
// (Iface = the dual interface, or XSink for a sink).
//
// Invoke: arguments arrive in reverse order. A by-value parameter accepts any
// VARIANT convertible to its type (BYREF arguments are unwrapped); BSTR,
// VARIANT and interface parameters are borrowed for the call. A pointer
// parameter is an out parameter: passed by reference it is written through;
// when it is the last parameter and the caller passes one argument fewer, it
// is the return value and goes to pVarResult. Parameters written as
// VARIANT_BOOL or DATE travel as VT_BOOL and VT_DATE. A failing member is
// reported as DISP_E_EXCEPTION with its status in EXCEPINFO::scode when the
// caller passes an EXCEPINFO, else by its own status.
//
// Everything here is stateless; Invoke and GetIDsOfNames may be called on any
// thread, concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "com/comptr.h"
#include "com/guarded.h"
#include "com/oleauto.h"
#include "com/types.h"

namespace qx::com {

// ---- GUID text at compile time ---------------------------------------------
namespace detail {
void InvalidGuidText();  // never defined: reaching it stops compilation

consteval std::uint32_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  InvalidGuidText();
  return 0;
}
consteval std::uint32_t HexRun(const char*& p, int digits) {
  std::uint32_t v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexValue(*p++);
  return v;
}
consteval void Expect(const char*& p, char c) {
  if (*p != c) InvalidGuidText();
  ++p;
}
}  // namespace detail

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional) as a GUID.
consteval GUID GuidFromText(const char* text) {
  const char* p = text;
  bool braced = *p == '{';
  if (braced) ++p;
  GUID g{};
  g.Data1 = detail::HexRun(p, 8);
  detail::Expect(p, '-');
  g.Data2 = static_cast<std::uint16_t>(detail::HexRun(p, 4));
  detail::Expect(p, '-');
  g.Data3 = static_cast<std::uint16_t>(detail::HexRun(p, 4));
  detail::Expect(p, '-');
  for (int i = 0; i < 2; ++i) g.Data4[i] = static_cast<std::uint8_t>(detail::HexRun(p, 2));
  detail::Expect(p, '-');
  for (int i = 2; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(detail::HexRun(p, 2));
  if (braced) detail::Expect(p, '}');
  detail::Expect(p, '\0');
  return g;
}

// ---- Dispatch tables ---------------------------------------------------------
enum class MemberKind : std::uint8_t { Method, PropGet, PropPut };

// Unpacks DISPPARAMS into one member and calls it; self is the interface.
using InvokeThunk = HRESULT (*)(void* self, DISPPARAMS& params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

struct MemberEntry {
  DISPID dispid = DISPID_UNKNOWN;
  MemberKind kind = MemberKind::Method;
  const char* name = nullptr;    // member name as declared
  const char* params = nullptr;  // parameter list as declared, "(LONG a, BSTR* pRet)"
  InvokeThunk invoke = nullptr;
};

// DISPIDs from 0 to kMaxDenseDispid are found by index; others by a scan.
inline constexpr DISPID kMaxDenseDispid = 1023;

template <std::size_t N>
constexpr std::size_t DenseSize(const MemberEntry (&members)[N]) {
  DISPID top = -1;
  for (const MemberEntry& m : members)
    if (m.name && m.dispid >= 0 && m.dispid <= kMaxDenseDispid && m.dispid > top) top = m.dispid;
  return static_cast<std::size_t>(top + 1);
}

// Per DISPID, the member that answers each kind of call (-1 none).
struct DispatchSlot {
  std::int16_t method = -1;
  std::int16_t get = -1;
  std::int16_t put = -1;
};

constexpr void AddToSlot(DispatchSlot& s, const MemberEntry& m, std::int16_t index) {
  std::int16_t& k = m.kind == MemberKind::Method ? s.method : m.kind == MemberKind::PropGet ? s.get : s.put;
  if (k < 0) k = index;
}

template <std::size_t D, std::size_t N>
struct DispatchIndex {
  static_assert(N < 32767, "too many members");
  constexpr explicit DispatchIndex(const MemberEntry (&m)[N]) : members(m) {
    for (std::size_t i = 0; i < N; ++i)
      if (m[i].name && m[i].dispid >= 0 && static_cast<std::size_t>(m[i].dispid) < D)
        AddToSlot(dense[m[i].dispid], m[i], static_cast<std::int16_t>(i));
  }

  // The member for a call with these flags, or null.
  const MemberEntry* Find(DISPID id, WORD flags) const noexcept {
    DispatchSlot s;
    if (id >= 0 && static_cast<std::size_t>(id) < D) {
      s = dense[id];
    } else {
      for (std::size_t i = 0; i < N; ++i)
        if (members[i].name && members[i].dispid == id) AddToSlot(s, members[i], static_cast<std::int16_t>(i));
    }
    int k = -1;
    if ((flags & DISPATCH_METHOD) && s.method >= 0)
      k = s.method;
    else if ((flags & DISPATCH_PROPERTYGET) && s.get >= 0)
      k = s.get;
    else if ((flags & DISPATCH_PROPERTYGET) && s.method >= 0)
      k = s.method;  // a getter with arguments is declared as a method
    else if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) && s.put >= 0)
      k = s.put;
    return k >= 0 ? &members[k] : nullptr;
  }

  const MemberEntry* members;
  DispatchSlot dense[D > 0 ? D : 1] = {};
};

// Specialised for every interface by QX_DUAL_INTERFACE / QX_DISPINTERFACE:
// kMembers (with a terminating empty entry), kCount and kIndex.
template <class I>
struct DispatchInfo;

// GetIDsOfNames over a member table (case-insensitive ASCII names; further
// names map to parameter positions from 0).
HRESULT LookupDispIds(const MemberEntry* members, std::size_t count, REFIID riid, LPOLESTR* names, UINT cNames,
                      DISPID* ids) noexcept;

namespace detail {

// Converts src (BYREF|VT_VARIANT unwrapped) to vt into *out (initialised here).
HRESULT CoerceArg(const VARIANT& src, VARTYPE vt, VARIANT* out) noexcept;
// A failing member: DISP_E_EXCEPTION with scode in *excepInfo, or hr itself.
HRESULT MemberFailed(HRESULT hr, EXCEPINFO* excepInfo) noexcept;

// ---- Declared-type hints: VARIANT_BOOL and DATE share C++ types with SHORT
// and DOUBLE, so their spelling in the declaration decides the VARTYPE.
constexpr bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
constexpr bool StartsWithWord(const char* p, const char* word) {
  while (*word)
    if (*p++ != *word++) return false;
  return !IsIdentChar(*p);
}
// Two bits per parameter: 1 VARIANT_BOOL, 2 DATE, 0 as its C++ type says.
constexpr std::uint64_t ParamHints(const char* text) {
  const char* p = text;
  while (*p && *p != '(') ++p;
  if (*p == '(') ++p;
  std::uint64_t hints = 0;
  unsigned index = 0;
  while (*p && *p != ')' && index < 32) {
    while (*p == ' ' || *p == '\t') ++p;
    if (StartsWithWord(p, "VARIANT_BOOL"))
      hints |= std::uint64_t{1} << (2 * index);
    else if (StartsWithWord(p, "DATE"))
      hints |= std::uint64_t{2} << (2 * index);
    while (*p && *p != ',' && *p != ')') ++p;
    if (*p == ',') {
      ++p;
      ++index;
    }
  }
  return hints;
}
constexpr int HintAt(std::uint64_t hints, std::size_t index) {
  return index < 32 ? static_cast<int>((hints >> (2 * index)) & 3u) : 0;
}

// ---- Parameter categories
template <class P>
inline constexpr bool kIsString = std::is_same_v<P, BSTR> || std::is_same_v<P, const OLECHAR*>;
template <class P>
inline constexpr bool kIsInterfacePtr =
    std::is_pointer_v<P>&& std::is_base_of_v<IUnknown, std::remove_cv_t<std::remove_pointer_t<P>>>;
template <class U>
inline constexpr bool kIsScalar = std::is_arithmetic_v<U> && !std::is_same_v<U, bool> && !std::is_same_v<U, char16_t> &&
                                  !std::is_same_v<U, char32_t> && !std::is_same_v<U, wchar_t>;
// What may sit behind an out pointer.
template <class U>
inline constexpr bool kIsOutTarget =
    kIsScalar<U> || std::is_same_v<U, BSTR> || std::is_same_v<U, VARIANT> || kIsInterfacePtr<U>;

// ---- Scalars: natural VARTYPE, conversion target and field access
template <class U>
constexpr VARTYPE NaturalVt() {
  if constexpr (std::is_floating_point_v<U>) {
    static_assert(sizeof(U) == 4 || sizeof(U) == 8, "unsupported floating type");
    return sizeof(U) == 4 ? VT_R4 : VT_R8;
  } else if constexpr (std::is_signed_v<U>) {
    return sizeof(U) == 1 ? VT_I1 : sizeof(U) == 2 ? VT_I2 : sizeof(U) == 4 ? VT_I4 : VT_I8;
  } else {
    return sizeof(U) == 1 ? VT_UI1 : sizeof(U) == 2 ? VT_UI2 : sizeof(U) == 4 ? VT_UI4 : VT_UI8;
  }
}

template <class U, int Hint>
struct Scalar {
  static_assert(kIsScalar<U>, "unsupported parameter type");
  static constexpr bool kBool = Hint == 1 && std::is_same_v<U, SHORT>;
  static constexpr bool kDate = Hint == 2 && std::is_same_v<U, DOUBLE>;
  static constexpr VARTYPE kVt = kBool ? VARTYPE{VT_BOOL} : kDate ? VARTYPE{VT_DATE} : NaturalVt<U>();
  // Target handed to VariantChangeType when the argument has another type.
  static constexpr VARTYPE CoerceVt() {
    if constexpr (kBool)
      return VT_BOOL;
    else if constexpr (kDate)
      return VT_R8;
    else if constexpr (kVt == VT_I1 || kVt == VT_UI2)
      return VT_I4;
    else if constexpr (kVt == VT_UI4 || kVt == VT_UI8)
      return VT_I8;
    else
      return kVt;
  }
  static constexpr VARTYPE kCoerceVt = CoerceVt();

  static U Read(const VARIANT& v) noexcept {
    if constexpr (kVt == VT_BOOL)
      return v.boolVal;
    else if constexpr (kVt == VT_DATE)
      return v.date;
    else if constexpr (kVt == VT_R4)
      return v.fltVal;
    else if constexpr (kVt == VT_R8)
      return v.dblVal;
    else if constexpr (kVt == VT_I1)
      return static_cast<U>(v.cVal);
    else if constexpr (kVt == VT_I2)
      return v.iVal;
    else if constexpr (kVt == VT_I4)
      return v.lVal;
    else if constexpr (kVt == VT_I8)
      return v.llVal;
    else if constexpr (kVt == VT_UI1)
      return v.bVal;
    else if constexpr (kVt == VT_UI2)
      return v.uiVal;
    else if constexpr (kVt == VT_UI4)
      return v.ulVal;
    else
      return v.ullVal;
  }
  static void Write(VARIANT* v, U x) noexcept {
    v->vt = kVt;
    if constexpr (kVt == VT_BOOL)
      v->boolVal = x;
    else if constexpr (kVt == VT_DATE)
      v->date = x;
    else if constexpr (kVt == VT_R4)
      v->fltVal = x;
    else if constexpr (kVt == VT_R8)
      v->dblVal = x;
    else if constexpr (kVt == VT_I1)
      v->cVal = static_cast<CHAR>(x);
    else if constexpr (kVt == VT_I2)
      v->iVal = x;
    else if constexpr (kVt == VT_I4)
      v->lVal = x;
    else if constexpr (kVt == VT_I8)
      v->llVal = x;
    else if constexpr (kVt == VT_UI1)
      v->bVal = x;
    else if constexpr (kVt == VT_UI2)
      v->uiVal = x;
    else if constexpr (kVt == VT_UI4)
      v->ulVal = x;
    else
      v->ullVal = x;
  }
  // From a value of type kCoerceVt; false when it does not fit U.
  static bool FromCoerced(const VARIANT& c, U* out) noexcept {
    if constexpr (kCoerceVt == kVt) {
      *out = Read(c);
      return true;
    } else if constexpr (kCoerceVt == VT_R8) {
      *out = c.dblVal;
      return true;
    } else {
      const LONGLONG x = kCoerceVt == VT_I4 ? c.lVal : c.llVal;
      if constexpr (kVt == VT_UI8) {
        if (x < 0) return false;
      } else {
        if (x < static_cast<LONGLONG>(std::numeric_limits<U>::min()) ||
            x > static_cast<LONGLONG>(std::numeric_limits<U>::max()))
          return false;
      }
      *out = static_cast<U>(x);
      return true;
    }
  }
};

// ---- Binders: one per parameter, holding what the call needs and freeing
// what they allocated.

// By-value scalar.
template <class U, int Hint>
struct InScalar {
  using S = Scalar<U, Hint>;
  static constexpr bool kCanReturn = false;
  static constexpr bool kDirectIn = true;  // see Matches / ReadDirect
  static bool Matches(const VARIANT& v) noexcept { return v.vt == S::kVt; }
  static U ReadDirect(const VARIANT& v) noexcept { return S::Read(v); }
  U value{};
  HRESULT Bind(VARIANT& v) noexcept {
    if (v.vt == S::kVt) {
      value = S::Read(v);
      return S_OK;
    }
    return BindOther(v);
  }
  [[gnu::noinline, gnu::cold]] HRESULT BindOther(const VARIANT& v) noexcept {
    if (v.vt == (VT_BYREF | S::kVt) && v.byref) {
      value = *static_cast<const U*>(v.byref);
      return S_OK;
    }
    VARIANT c;
    HRESULT hr = CoerceArg(v, S::kCoerceVt, &c);
    if (FAILED(hr)) return hr;
    return S::FromCoerced(c, &value) ? S_OK : DISP_E_OVERFLOW;
  }
  U Get() noexcept { return value; }
  void Finish() noexcept {}
};

// BSTR or const OLECHAR*: borrowed when the argument is a string, else converted.
template <class P>
struct InString {
  static constexpr bool kCanReturn = false;
  static constexpr bool kDirectIn = true;
  static bool Matches(const VARIANT& v) noexcept { return v.vt == VT_BSTR; }
  static P ReadDirect(const VARIANT& v) noexcept { return v.bstrVal; }
  BSTR value = nullptr;
  BSTR owned = nullptr;
  InString() = default;
  InString(const InString&) = delete;
  InString& operator=(const InString&) = delete;
  ~InString() {
    if (owned) SysFreeString(owned);
  }
  HRESULT Bind(VARIANT& v) noexcept {
    if (v.vt == VT_BSTR) {
      value = v.bstrVal;
      return S_OK;
    }
    if (v.vt == (VT_BYREF | VT_BSTR) && v.pbstrVal) {
      value = *v.pbstrVal;
      return S_OK;
    }
    VARIANT c;
    HRESULT hr = CoerceArg(v, VT_BSTR, &c);
    if (FAILED(hr)) return hr;
    value = owned = c.bstrVal;
    return S_OK;
  }
  P Get() noexcept { return value; }
  void Finish() noexcept {}
};

// VARIANT by value: a shallow copy of the argument (or of what a
// BYREF|VT_VARIANT argument points to), borrowed for the call.
struct InVariant {
  static constexpr bool kCanReturn = false;
  // Fast path: the same shallow copy as Bind.
  static constexpr bool kDirectIn = true;
  static bool Matches(const VARIANT& v) noexcept { return v.vt != (VT_BYREF | VT_VARIANT) || v.pvarVal; }
  static VARIANT ReadDirect(const VARIANT& v) noexcept { return v.vt == (VT_BYREF | VT_VARIANT) ? *v.pvarVal : v; }
  VARIANT value{};
  HRESULT Bind(VARIANT& v) noexcept {
    if (v.vt == (VT_BYREF | VT_VARIANT)) {
      if (!v.pvarVal) return DISP_E_TYPEMISMATCH;
      value = *v.pvarVal;
    } else {
      value = v;
    }
    return S_OK;
  }
  VARIANT Get() noexcept { return value; }
  void Finish() noexcept {}
};

// Interface pointer: from VT_DISPATCH / VT_UNKNOWN (or BYREF of them), null
// from VT_EMPTY / VT_NULL; asked for I when I is neither IUnknown nor the
// IDispatch that was passed.
template <class I>
struct InInterface {
  static constexpr bool kDirectIn = false;
  static constexpr bool kCanReturn = false;
  I* value = nullptr;
  I* owned = nullptr;
  InInterface() = default;
  InInterface(const InInterface&) = delete;
  InInterface& operator=(const InInterface&) = delete;
  ~InInterface() {
    if (owned) owned->Release();
  }
  HRESULT Bind(VARIANT& arg) noexcept {
    const VARIANT* v = &arg;
    if (v->vt == (VT_BYREF | VT_VARIANT)) {
      if (!v->pvarVal) return DISP_E_TYPEMISMATCH;
      v = v->pvarVal;
    }
    IDispatch* disp = nullptr;
    IUnknown* unk = nullptr;
    switch (v->vt) {
      case VT_EMPTY:
      case VT_NULL:
        return S_OK;
      case VT_DISPATCH:
        disp = v->pdispVal;
        break;
      case VT_BYREF | VT_DISPATCH:
        disp = v->ppdispVal ? *v->ppdispVal : nullptr;
        break;
      case VT_UNKNOWN:
        unk = v->punkVal;
        break;
      case VT_BYREF | VT_UNKNOWN:
        unk = v->ppunkVal ? *v->ppunkVal : nullptr;
        break;
      default:
        return DISP_E_TYPEMISMATCH;
    }
    if (disp) unk = disp;
    if (!unk) return S_OK;
    if constexpr (std::is_same_v<I, IUnknown>) {
      value = unk;
      return S_OK;
    } else {
      if constexpr (std::is_same_v<I, IDispatch>) {
        if (disp) {
          value = disp;
          return S_OK;
        }
      }
      void* q = nullptr;
      if (FAILED(unk->QueryInterface(IidOf<I>(), &q)) || !q) return DISP_E_TYPEMISMATCH;
      value = owned = static_cast<I*>(q);
      return S_OK;
    }
  }
  I* Get() noexcept { return value; }
  void Finish() noexcept {}
};

// Stores an out value into a VARIANT, handing over ownership.
template <class U, int Hint>
void StoreOut(VARIANT* dest, U& value) noexcept {
  if constexpr (std::is_same_v<U, BSTR>) {
    dest->vt = VT_BSTR;
    dest->bstrVal = std::exchange(value, nullptr);
  } else if constexpr (kIsInterfacePtr<U>) {
    using I = std::remove_pointer_t<U>;
    if constexpr (std::is_base_of_v<IDispatch, I>) {
      dest->vt = VT_DISPATCH;
      dest->pdispVal = std::exchange(value, nullptr);
    } else {
      dest->vt = VT_UNKNOWN;
      dest->punkVal = std::exchange(value, nullptr);
    }
  } else {
    Scalar<U, Hint>::Write(dest, value);
  }
}

template <class U>
void FreeOut(U& value) noexcept {
  if constexpr (std::is_same_v<U, BSTR>) {
    if (value) SysFreeString(std::exchange(value, nullptr));
  } else if constexpr (kIsInterfacePtr<U>) {
    if (value) std::exchange(value, nullptr)->Release();
  }
}

// Out pointer to a scalar, a BSTR or an interface pointer.
template <class U, int Hint>
struct OutParam {
  static constexpr bool kCanReturn = true;
  static constexpr VARTYPE ByrefVt() {
    if constexpr (std::is_same_v<U, BSTR>)
      return VT_BYREF | VT_BSTR;
    else if constexpr (kIsInterfacePtr<U>)
      return VT_BYREF | (std::is_base_of_v<IDispatch, std::remove_pointer_t<U>> ? VT_DISPATCH : VT_UNKNOWN);
    else
      return VT_BYREF | Scalar<U, Hint>::kVt;
  }
  // Fast path: a by-reference argument of exactly the parameter's type is the
  // caller's own storage, written straight through (as Bind does).
  static constexpr bool kDirectIn = true;
  static bool Matches(const VARIANT& v) noexcept { return v.vt == ByrefVt() && v.byref; }
  static U* ReadDirect(const VARIANT& v) noexcept { return static_cast<U*>(v.byref); }
  U temp{};
  U* direct = nullptr;        // the caller's own storage
  VARIANT* target = nullptr;  // receives the value after the call
  bool clearTarget = false;
  OutParam() = default;
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  ~OutParam() { FreeOut(temp); }

  HRESULT Bind(VARIANT& v) noexcept {
    if (v.vt == ByrefVt() && v.byref) {
      direct = static_cast<U*>(v.byref);
      return S_OK;
    }
    if constexpr (kIsInterfacePtr<U>) {
      // Any interface fits a VT_UNKNOWN slot: its IUnknown is at offset 0.
      if (v.vt == (VT_BYREF | VT_UNKNOWN) && v.byref) {
        direct = static_cast<U*>(v.byref);
        return S_OK;
      }
    }
    if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) {
      target = v.pvarVal;
      clearTarget = true;
      return S_OK;
    }
    if (!(v.vt & VT_BYREF)) return S_OK;  // passed by value: the value is dropped
    return DISP_E_TYPEMISMATCH;
  }
  void BindRetval(VARIANT* result) noexcept { target = result; }
  U* Get() noexcept { return direct ? direct : &temp; }
  // Return value of the fast path.
  using Value = U;
  static void Deliver(VARIANT* result, U& v) noexcept {
    if (result) StoreOut<U, Hint>(result, v);
    FreeOut(v);
  }
  static void Discard(U& v) noexcept { FreeOut(v); }
  void Finish() noexcept {
    if (direct || !target) return;
    if (clearTarget) VariantClear(target);
    StoreOut<U, Hint>(target, temp);
  }
};

// VARIANT*: the caller's VARIANT passed through (the one a BYREF|VT_VARIANT
// argument points to, possibly null, else the argument itself), or a fresh
// one that becomes the return value.
struct VariantPtrParam {
  static constexpr bool kCanReturn = true;
  // Fast path: the same pass-through as Bind.
  static constexpr bool kDirectIn = true;
  static bool Matches(const VARIANT&) noexcept { return true; }
  static VARIANT* ReadDirect(const VARIANT& v) noexcept {
    return v.vt == (VT_BYREF | VT_VARIANT) ? v.pvarVal : const_cast<VARIANT*>(&v);
  }
  VARIANT* direct = nullptr;
  VARIANT* target = nullptr;
  bool retval = false;
  VARIANT temp{};
  VariantPtrParam() = default;
  VariantPtrParam(const VariantPtrParam&) = delete;
  VariantPtrParam& operator=(const VariantPtrParam&) = delete;
  ~VariantPtrParam() {
    if (retval) VariantClear(&temp);
  }
  HRESULT Bind(VARIANT& v) noexcept {
    direct = v.vt == (VT_BYREF | VT_VARIANT) ? v.pvarVal : &v;
    return S_OK;
  }
  void BindRetval(VARIANT* result) noexcept {
    retval = true;
    target = result;
  }
  VARIANT* Get() noexcept { return retval ? &temp : direct; }
  // Return value of the fast path.
  using Value = VARIANT;
  static void Deliver(VARIANT* result, VARIANT& v) noexcept {
    if (result)
      *result = v;
    else
      VariantClear(&v);
  }
  static void Discard(VARIANT& v) noexcept { VariantClear(&v); }
  void Finish() noexcept {
    if (retval && target) {
      *target = temp;
      temp.vt = VT_EMPTY;
    }
  }
};

template <class P, int Hint>
struct BinderFor {
  static auto Pick() {
    if constexpr (kIsString<P>)
      return std::type_identity<InString<P>>{};
    else if constexpr (kIsInterfacePtr<P>)
      return std::type_identity<InInterface<std::remove_pointer_t<P>>>{};
    else if constexpr (std::is_same_v<P, VARIANT>)
      return std::type_identity<InVariant>{};
    else if constexpr (std::is_same_v<P, VARIANT*>)
      return std::type_identity<VariantPtrParam>{};
    else if constexpr (std::is_pointer_v<P>) {
      using U = std::remove_pointer_t<P>;
      static_assert(kIsOutTarget<U>, "unsupported out parameter type");
      return std::type_identity<OutParam<U, Hint>>{};
    } else {
      return std::type_identity<InScalar<P, Hint>>{};
    }
  }
  using type = typename decltype(Pick())::type;
};

template <std::size_t K, class B>
HRESULT BindOne(B& b, DISPPARAMS& dp, VARIANT* result, bool retval, std::size_t arity, UINT* argErr) noexcept {
  if constexpr (B::kCanReturn) {
    if (retval && K + 1 == arity) {
      b.BindRetval(result);
      return S_OK;
    }
  }
  const UINT pos = dp.cArgs - 1 - static_cast<UINT>(K);
  HRESULT hr = b.Bind(dp.rgvarg[pos]);
  if (FAILED(hr) && argErr) *argErr = pos;
  return hr;
}

template <class Binders>
constexpr bool LastCanReturn() {
  constexpr std::size_t n = std::tuple_size_v<Binders>;
  if constexpr (n == 0)
    return false;
  else
    return std::tuple_element_t<n - 1, Binders>::kCanReturn;
}

// True when the first count binders read their argument straight from the VARIANT.
template <class Binders, std::size_t... Ks>
constexpr bool DirectPrefix(std::size_t count, std::index_sequence<Ks...>) {
  return ((Ks >= count || std::tuple_element_t<Ks, Binders>::kDirectIn) && ...);
}

template <class Binders, std::size_t K>
bool MatchesAt(const DISPPARAMS& dp, std::size_t count) noexcept {
  if constexpr (std::tuple_element_t<K, Binders>::kDirectIn) {
    return K >= count || std::tuple_element_t<K, Binders>::Matches(dp.rgvarg[dp.cArgs - 1 - K]);
  } else {
    return K >= count;
  }
}

// The general path: a binder per parameter converts, unwraps and writes back.
template <auto Pmf, class I, class Binders, std::size_t... Ks>
[[gnu::noinline]] HRESULT CallBound(I* self, DISPPARAMS& dp, [[maybe_unused]] VARIANT* result, EXCEPINFO* excepInfo,
                                    [[maybe_unused]] UINT* argErr, std::index_sequence<Ks...>) noexcept {
  constexpr std::size_t n = sizeof...(Ks);
  [[maybe_unused]] bool retval = false;
  if (dp.cArgs != n) {
    if (!(LastCanReturn<Binders>() && dp.cArgs + 1 == n)) return DISP_E_BADPARAMCOUNT;
    retval = true;
  }
  Binders b;
  HRESULT hr = S_OK;
  ((SUCCEEDED(hr) ? (void)(hr = BindOne<Ks>(std::get<Ks>(b), dp, result, retval, n, argErr)) : (void)0), ...);
  if (FAILED(hr)) return hr;
  hr = Guarded([&] { return (self->*Pmf)(std::get<Ks>(b).Get()...); });
  if (FAILED(hr)) return MemberFailed(hr, excepInfo);
  (std::get<Ks>(b).Finish(), ...);
  return hr;
}

template <auto Pmf, std::uint64_t Hints, class I, class... A, std::size_t... Ks>
HRESULT CallMember(I* self, DISPPARAMS& dp, [[maybe_unused]] VARIANT* result, EXCEPINFO* excepInfo,
                   [[maybe_unused]] UINT* argErr, std::index_sequence<Ks...> seq) noexcept {
  constexpr std::size_t n = sizeof...(A);
  using Binders = std::tuple<typename BinderFor<A, HintAt(Hints, Ks)>::type...>;
  // Fast paths: every argument already has its parameter's type, so values
  // are read in place with no binder state (the common case).
  constexpr bool directAll = DirectPrefix<Binders>(n, seq);
  constexpr bool directRet = LastCanReturn<Binders>() && DirectPrefix<Binders>(n - 1, seq);
  if constexpr (directAll) {
    if (dp.cArgs == n && (MatchesAt<Binders, Ks>(dp, n) && ...)) {
      HRESULT hr = Guarded(
          [&] { return (self->*Pmf)(std::tuple_element_t<Ks, Binders>::ReadDirect(dp.rgvarg[dp.cArgs - 1 - Ks])...); });
      return FAILED(hr) ? MemberFailed(hr, excepInfo) : hr;
    }
  }
  if constexpr (directRet) {
    if (dp.cArgs + 1 == n && (MatchesAt<Binders, Ks>(dp, n - 1) && ...)) {
      using Out = std::tuple_element_t<n - 1, Binders>;
      typename Out::Value value{};
      auto arg = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) -> decltype(auto) {
        if constexpr (K + 1 == n)
          return &value;
        else
          return std::tuple_element_t<K, Binders>::ReadDirect(dp.rgvarg[dp.cArgs - 1 - K]);
      };
      HRESULT hr = Guarded([&] { return (self->*Pmf)(arg(std::integral_constant<std::size_t, Ks>{})...); });
      if (FAILED(hr)) {
        Out::Discard(value);
        return MemberFailed(hr, excepInfo);
      }
      Out::Deliver(result, value);
      return hr;
    }
  }
  return CallBound<Pmf, I, Binders>(self, dp, result, excepInfo, argErr, seq);
}

template <class Pmf>
struct Caller;
template <class I, class... A>
struct Caller<HRESULT (I::*)(A...)> {
  template <auto Pmf, std::uint64_t Hints>
  static HRESULT Call(void* self, DISPPARAMS& dp, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) noexcept {
    return CallMember<Pmf, Hints, I, A...>(static_cast<I*>(self), dp, result, excepInfo, argErr,
                                           std::index_sequence_for<A...>{});
  }
};

// The invoke thunk of one member function.
template <auto Pmf, std::uint64_t Hints>
HRESULT Thunk(void* self, DISPPARAMS& dp, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) noexcept {
  return Caller<decltype(Pmf)>::template Call<Pmf, Hints>(self, dp, result, excepInfo, argErr);
}

// IID_NULL test on two 64-bit words (Invoke's hot path).
inline bool IsNullIid(REFIID riid) noexcept {
  static_assert(sizeof(IID) == 16, "IID layout");
  std::uint64_t w[2];
  std::memcpy(w, &riid, sizeof(w));
  return (w[0] | w[1]) == 0;
}
}  // namespace detail

// IDispatch::Invoke over I's table; self is the object's I.
template <class I>
[[gnu::always_inline]] inline HRESULT InvokeMember(I* self, DISPID id, REFIID riid, WORD flags, DISPPARAMS* dp,
                                                   VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) noexcept {
  if (!detail::IsNullIid(riid)) return DISP_E_UNKNOWNINTERFACE;
  const MemberEntry* m = DispatchInfo<I>::kIndex.Find(id, flags);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  if (!dp || (dp->cArgs && !dp->rgvarg)) return E_INVALIDARG;
  if (dp->cNamedArgs) {
    if (m->kind != MemberKind::PropPut || dp->cNamedArgs != 1 || !dp->rgdispidNamedArgs ||
        dp->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_NONAMEDARGS;
  }
  if (m->kind == MemberKind::PropGet && dp->cArgs != 0) return DISP_E_BADPARAMCOUNT;
  return m->invoke(self, *dp, result, excepInfo, argErr);
}

// IDispatch for a dual interface or a sink I declared with the macros below.
// T is the implementation class. No type information is offered.
template <class T, class I>
class DispatchImpl : public I {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT cNames, LCID, DISPID* ids) override {
    return LookupDispIds(DispatchInfo<I>::kMembers, DispatchInfo<I>::kCount, riid, names, cNames, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result,
                                   EXCEPINFO* excepInfo, UINT* argErr) override {
    return InvokeMember<I>(static_cast<I*>(this), id, riid, flags, dp, result, excepInfo, argErr);
  }
};

}  // namespace qx::com

// ---- Declaration macros --------------------------------------------------------
#define QX_DETAIL_DECL_METHOD(id, Name, Params) STDMETHOD(Name) Params = 0;
#define QX_DETAIL_DECL_PROPGET(id, Name, Type) STDMETHOD(get_##Name)(Type * pVal) = 0;
#define QX_DETAIL_DECL_PROPPUT(id, Name, Type) STDMETHOD(put_##Name)(Type newVal) = 0;

#define QX_DETAIL_SINK_METHOD(id, Name, Params) \
  STDMETHOD(Name) Params { return S_OK; }
#define QX_DETAIL_SINK_PROPGET(id, Name, Type) \
  STDMETHOD(get_##Name)(Type * pVal) { return E_NOTIMPL; }
#define QX_DETAIL_SINK_PROPPUT(id, Name, Type) \
  STDMETHOD(put_##Name)(Type newVal) { return E_NOTIMPL; }

// The default handlers ignore their parameters; the warning is silenced for
// the sink declaration only, so that clients building with -Wextra -Werror
// can include it.
#define QX_DETAIL_SINK_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wunused-parameter\"")
#define QX_DETAIL_SINK_END _Pragma("GCC diagnostic pop")

#define QX_DETAIL_DISPID_ENTRY(id, Name, X) static constexpr DISPID Name = (id);
#define QX_DETAIL_DISPID_NONE(id, Name, X)

#define QX_DETAIL_ENTRY_METHOD(id, Name, Params)                              \
  ::qx::com::MemberEntry{(id), ::qx::com::MemberKind::Method, #Name, #Params, \
                         &::qx::com::detail::Thunk<&QxItf::Name, ::qx::com::detail::ParamHints(#Params)>},
#define QX_DETAIL_ENTRY_PROPGET(id, Name, Type)                                            \
  ::qx::com::MemberEntry{(id), ::qx::com::MemberKind::PropGet, #Name, "(" #Type "* pVal)", \
                         &::qx::com::detail::Thunk<&QxItf::get_##Name, ::qx::com::detail::ParamHints("(" #Type ")")>},
#define QX_DETAIL_ENTRY_PROPPUT(id, Name, Type)                                             \
  ::qx::com::MemberEntry{(id), ::qx::com::MemberKind::PropPut, #Name, "(" #Type " newVal)", \
                         &::qx::com::detail::Thunk<&QxItf::put_##Name, ::qx::com::detail::ParamHints("(" #Type ")")>},

#define QX_DETAIL_DISPATCH_INFO(Itf, MEMBERS)                                                                        \
  template <>                                                                                                        \
  struct qx::com::DispatchInfo<Itf> {                                                                                \
    using QxItf = Itf;                                                                                               \
    static constexpr ::qx::com::MemberEntry kMembers[] = {                                                           \
        MEMBERS(QX_DETAIL_ENTRY_METHOD, QX_DETAIL_ENTRY_PROPGET, QX_DETAIL_ENTRY_PROPPUT)::qx::com::MemberEntry{}};  \
    static constexpr std::size_t kCount = std::size(kMembers) - 1;                                                   \
    static constexpr ::qx::com::DispatchIndex<::qx::com::DenseSize(kMembers), std::size(kMembers)> kIndex{kMembers}; \
  };

// A dual interface Name (derived from IDispatch) with the members of MEMBERS.
#define QX_DUAL_INTERFACE(Name, IidText, MEMBERS)                                    \
  struct Name : IDispatch {                                                          \
    struct Dispid {                                                                  \
      MEMBERS(QX_DETAIL_DISPID_ENTRY, QX_DETAIL_DISPID_ENTRY, QX_DETAIL_DISPID_NONE) \
    };                                                                               \
    MEMBERS(QX_DETAIL_DECL_METHOD, QX_DETAIL_DECL_PROPGET, QX_DETAIL_DECL_PROPPUT)   \
  };                                                                                 \
  QX_DEFINE_IID(Name, ::qx::com::GuidFromText(IidText));                             \
  QX_DETAIL_DISPATCH_INFO(Name, MEMBERS)

// A dispinterface Name (only IDispatch in its vtable) and NameSink, the base
// of sinks, with one overridable handler per member.
#define QX_DISPINTERFACE(Name, IidText, MEMBERS)                                     \
  struct Name : IDispatch {                                                          \
    struct Dispid {                                                                  \
      MEMBERS(QX_DETAIL_DISPID_ENTRY, QX_DETAIL_DISPID_ENTRY, QX_DETAIL_DISPID_NONE) \
    };                                                                               \
  };                                                                                 \
  QX_DEFINE_IID(Name, ::qx::com::GuidFromText(IidText));                             \
  QX_DETAIL_SINK_BEGIN                                                               \
  struct Name##Sink : Name {                                                         \
    MEMBERS(QX_DETAIL_SINK_METHOD, QX_DETAIL_SINK_PROPGET, QX_DETAIL_SINK_PROPPUT)   \
  };                                                                                 \
  QX_DETAIL_SINK_END                                                                 \
  QX_DETAIL_DISPATCH_INFO(Name##Sink, MEMBERS)
