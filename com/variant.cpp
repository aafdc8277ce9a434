// BStr, Variant, the vector <-> SAFEARRAY helpers and the number text rules.
#include "com/variant.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/text.h"

namespace {

// The length of a BSTR is a UINT, so a longer view is refused instead of being cut by the cast.
// Passing the length keeps embedded NULs. Callers take null to mean failure.
BSTR AllocFromView(std::u16string_view s) noexcept {
  if (s.size() > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

// ---- Number text -------------------------------------------------------------
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// Narrows the view without copying. Text made only of blanks comes out empty, which both number
// parsers then refuse for lack of a digit.
std::u16string_view TrimBlanks(std::u16string_view t) {
  while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
  return t;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Splits integer text into sign and unsigned magnitude, so that the signed and unsigned parsers
// can each apply their own range. *magnitude is written only on S_OK, *negative in every case.
HRESULT ParseMagnitude(std::u16string_view text, bool* negative, std::uint64_t* magnitude) {
  const std::u16string_view t = TrimBlanks(text);
  std::size_t i = 0;
  *negative = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) *negative = t[i++] == u'-';
  // Catches empty text and a lone sign; a second sign, as in "+-5", fails the digit check in the
  // loop.
  if (i == t.size()) return DISP_E_TYPEMISMATCH;
  bool overflow = false;
  std::uint64_t m = 0;
  for (; i < t.size(); ++i) {
    if (!IsDigit(t[i])) return DISP_E_TYPEMISMATCH;
    const auto d = static_cast<std::uint64_t>(t[i] - u'0');
    // The test is m * 10 + d > max, rearranged so that it cannot wrap itself. With m =
    // 1844674407370955161 a digit 5 still fits (18446744073709551615), while a digit 6 sets the
    // flag, which then stays set.
    if (m > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      overflow = true;  // keep scanning: a later bad character is a mismatch
    else
      m = m * 10 + d;
  }
  if (overflow) return DISP_E_OVERFLOW;
  *magnitude = m;
  return S_OK;
}

// Checks the shape and element type, locks the data, copies it into a local vector and unlocks.
// *out is replaced only at the end, so an error status leaves it as it was.
template <class T>
HRESULT ToVectorScalar(SAFEARRAY* psa, VARTYPE want, std::vector<T>* out) {
  if (!psa || !out || SafeArrayGetDim(psa) != 1) return E_INVALIDARG;
  VARTYPE vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(psa, &vt))) return E_INVALIDARG;
  // The casts of the raw data below rely on this match. It is exact: an array of VT_INT is refused
  // where VT_I4 is wanted, although both hold integers.
  if (vt != want) return DISP_E_TYPEMISMATCH;
  LONG lo = 0, hi = -1;
  if (FAILED(SafeArrayGetLBound(psa, 1, &lo)) || FAILED(SafeArrayGetUBound(psa, 1, &hi))) return E_INVALIDARG;
  void* data = nullptr;
  HRESULT hr = SafeArrayAccessData(psa, &data);
  if (FAILED(hr)) return hr;
  // Both bounds are inclusive: 2..4 gives 3 elements, and 0..-1, an empty array, gives 0. Widening
  // before the subtraction keeps a very wide span from overflowing LONG.
  const std::int64_t count = static_cast<std::int64_t>(hi) - lo + 1;
  std::vector<T> result;
  if (count > 0) {
    if constexpr (std::is_same_v<T, std::u16string>) {
      result.reserve(static_cast<std::size_t>(count));
      const BSTR* items = static_cast<const BSTR*>(data);
      // Each string is copied by its view, so the vector owns its text and does not depend on the
      // array afterwards.
      for (std::int64_t i = 0; i < count; ++i) result.emplace_back(BstrView(items[i]));
    } else {
      const T* items = static_cast<const T*>(data);
      result.assign(items, items + count);
    }
  }
  // Pairs with SafeArrayAccessData above; an array left locked could not be destroyed. The empty
  // case passes here too.
  SafeArrayUnaccessData(psa);
  *out = std::move(result);
  return S_OK;
}

// T must be the C++ type with the element size of vt, because the array is sized by vt but filled
// by sizeof(T). The overloads further down fix the valid pairs.
template <class T>
SAFEARRAY* FromVectorScalar(VARTYPE vt, const std::vector<T>& v) noexcept {
  if (v.size() > std::numeric_limits<ULONG>::max()) return nullptr;
  SAFEARRAY* sa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(v.size()));
  if (!sa) return nullptr;
  // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!v.empty()) std::memcpy(sa->pvData, v.data(), v.size() * sizeof(T));
  return sa;
}

// v itself, or the value its one level of VT_BYREF points at (copied into
// *deref); null when that copy fails.
const VARIANT* LookThrough(const VARIANT& v, Variant* deref) noexcept {
  // Without VT_BYREF nothing is copied. The result is borrowed from v or *deref, so the caller
  // keeps both alive while reading it.
  if (!(v.vt & VT_BYREF)) return &v;
  return SUCCEEDED(VariantCopyInd(deref, &v)) ? deref : nullptr;
}

}  // namespace

// ---- BStr ---------------------------------------------------------------------
BStr::BStr(const OLECHAR* s) noexcept : s_(s ? SysAllocString(s) : nullptr) {}
BStr::BStr(std::u16string_view s) noexcept : s_(AllocFromView(s)) {}
// The conversion builds a temporary string and can run out of memory. An exception leaving a
// noexcept constructor would end the program, so it becomes an empty BStr instead.
BStr::BStr(std::string_view utf8) noexcept {
  try {
    s_ = AllocFromView(platform::MultiByteToUtf16(utf8));
  } catch (...) {
    s_ = nullptr;
  }
}
BStr::BStr(const BStr& o) noexcept : s_(o.Copy()) {}

BStr& BStr::operator=(const BStr& o) noexcept {
  // The copy is made before Attach frees the old string. If it fails, Attach receives null and
  // this ends up empty.
  if (this != std::addressof(o)) Attach(o.Copy());
  return *this;
}

BStr& BStr::operator=(BStr&& o) noexcept {
  // std::addressof is required: o is not const here, so &o would call the overloaded operator& and
  // free the very string about to be moved.
  if (this != std::addressof(o)) Attach(o.Detach());
  return *this;
}

void BStr::Attach(BSTR b) noexcept {
  // Without this test, attaching the pointer already held would free it and then keep it.
  // Attaching null simply empties the BStr.
  if (b == s_) return;
  SysFreeString(s_);
  s_ = b;
}

BSTR BStr::Detach() noexcept {
  BSTR b = s_;
  // Clearing the slot stops the destructor from freeing a string the caller now owns.
  s_ = nullptr;
  return b;
}

BSTR BStr::Copy() const noexcept {
  if (!s_) return nullptr;
  // Works in bytes, not characters, because a BSTR can carry binary data of odd length. For 5
  // bytes a character count would be 2 and the last byte would be lost.
  return SysAllocStringByteLen(reinterpret_cast<const char*>(s_), SysStringByteLen(s_));
}

BSTR* BStr::operator&() noexcept {
  // A callee writes to an out parameter without freeing what was there, so the old string goes
  // first. The slot is then null, not dangling, if the callee fails without writing. Merely
  // writing &b on a non-const BStr therefore empties it.
  SysFreeString(s_);
  s_ = nullptr;
  return &s_;
}

std::string BStr::ToUtf8() const { return platform::Utf16ToMultiByte(View()); }

bool BStr::operator==(const OLECHAR* s) const noexcept {
  // s is read up to its terminator but the view has its full length, so a BStr holding a, NUL, b
  // does not equal u"a".
  return View() == (s ? std::u16string_view(s) : std::u16string_view());
}

// ---- Variant ------------------------------------------------------------------
Variant::Variant(const VARIANT& v) noexcept {
  // VariantCopy clears its destination first, so the fields must hold a valid empty VARIANT before
  // it runs.
  VariantInit(this);
  VariantCopy(this, &v);  // leaves this empty on failure
}

// The bitwise copy moves strings, arrays and interface references without touching reference
// counts. Resetting o leaves one owner to clear them.
Variant::Variant(Variant&& o) noexcept : VARIANT(o) { VariantInit(&o); }

Variant::Variant(std::int32_t v) noexcept {
  VariantInit(this);
  vt = VT_I4;
  lVal = v;
}
Variant::Variant(std::int64_t v) noexcept {
  VariantInit(this);
  vt = VT_I8;
  llVal = v;
}
Variant::Variant(double v) noexcept {
  VariantInit(this);
  vt = VT_R8;
  dblVal = v;
}
Variant::Variant(float v) noexcept {
  VariantInit(this);
  vt = VT_R4;
  fltVal = v;
}
Variant::Variant(bool v) noexcept {
  VariantInit(this);
  vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so a plain cast from bool would store a value that differs from it.
  boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
}
Variant::Variant(std::u16string_view s) noexcept {
  VariantInit(this);
  // The type is set only once the string exists; after a failed allocation the VT_EMPTY from
  // VariantInit stands.
  if (BSTR b = AllocFromView(s)) {
    vt = VT_BSTR;
    bstrVal = b;
  }
}
Variant::Variant(const OLECHAR* s) noexcept : Variant(s ? std::u16string_view(s) : std::u16string_view()) {}
Variant::Variant(const BStr& s) noexcept : Variant(s.View()) {}
Variant::Variant(IDispatch* p) noexcept {
  VariantInit(this);
  vt = VT_DISPATCH;
  pdispVal = p;
  // Balances the Release that VariantClear makes in the destructor. A null pointer still gives
  // VT_DISPATCH, not VT_EMPTY.
  if (p) p->AddRef();
}
Variant::Variant(IUnknown* p) noexcept {
  VariantInit(this);
  vt = VT_UNKNOWN;
  punkVal = p;
  if (p) p->AddRef();
}

Variant& Variant::operator=(const Variant& o) noexcept {
  if (this == &o) return *this;
  VARIANT copy;
  VariantInit(&copy);
  // Copies before clearing, since o may sit inside something this Variant owns, such as an element
  // of its array. The temporary is then moved over bitwise and must not be cleared, because its
  // content now belongs here. A failed copy leaves this empty.
  const HRESULT hr = VariantCopy(&copy, &o);
  VariantClear(this);
  if (SUCCEEDED(hr)) static_cast<VARIANT&>(*this) = copy;
  return *this;
}

Variant& Variant::operator=(Variant&& o) noexcept {
  if (this != &o) Attach(&o);
  return *this;
}

VARIANT Variant::Detach() noexcept {
  VARIANT out = *this;
  // Resets without clearing: the content has left in out, and VariantClear would free it under the
  // caller.
  VariantInit(this);
  return out;
}

void Variant::Attach(VARIANT* src) noexcept {
  // Attaching a Variant to itself would clear the content it is meant to take over.
  if (!src || src == this) return;
  VariantClear(this);
  static_cast<VARIANT&>(*this) = *src;
  VariantInit(src);
}

VARIANT* Variant::Receive() noexcept {
  VariantClear(this);
  // VariantClear can refuse, for example on a locked array, and leave the type in place. The reset
  // makes sure the callee is handed VT_EMPTY.
  VariantInit(this);
  return this;
}

HRESULT Variant::ChangeType(VARTYPE type, USHORT flags) noexcept { return VariantChangeType(this, this, flags, type); }

// Owns psa on every path: an array whose element type cannot be read is destroyed here and an
// empty Variant returned, so the caller must not free it in either case.
Variant Variant::FromArray(SAFEARRAY* psa) noexcept {
  Variant v;
  VARTYPE et = VT_EMPTY;
  if (!psa) return v;
  if (FAILED(SafeArrayGetVartype(psa, &et))) {
    SafeArrayDestroy(psa);
    return v;
  }
  v.vt = static_cast<VARTYPE>(VT_ARRAY | et);
  v.parray = psa;
  return v;
}

std::u16string Variant::ToU16String() const {
  Variant deref;
  const VARIANT* src = LookThrough(*this, &deref);
  if (!src) return {};
  if (src->vt == VT_EMPTY) return {};
  if (src->vt == VT_BSTR) return BstrText(src->bstrVal);
  // Owns the converted string, which is released on return after BstrText has produced the result.
  Variant text;
  if (FAILED(VariantChangeType(&text, src, 0, VT_BSTR))) return {};
  return BstrText(text.bstrVal);
}

// Floating-point, boolean and other types outside the switch give def; nothing is rounded or
// converted through VariantChangeType.
std::int32_t Variant::ToInt32(std::int32_t def) const noexcept {
  Variant deref;
  const VARIANT* src = LookThrough(*this, &deref);
  if (!src) return def;
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Gives def instead of wrapping: a VT_UI4 of 4294967295 answers def, not -1.
  auto fit = [&](std::int64_t x) { return x >= kMin && x <= kMax ? static_cast<std::int32_t>(x) : def; };
  switch (src->vt) {
    case VT_I4:
      return src->lVal;
    case VT_INT:
      return src->intVal;
    case VT_I1:
      // Plain char may be unsigned on some platforms; the cast makes the byte 0xFF read as -1
      // everywhere.
      return static_cast<signed char>(src->cVal);
    case VT_UI1:
      return src->bVal;
    case VT_I2:
      return src->iVal;
    case VT_UI2:
      return src->uiVal;
    case VT_UI4:
      return fit(src->ulVal);
    case VT_UINT:
      return fit(src->uintVal);
    case VT_I8:
      return fit(src->llVal);
    case VT_UI8:
      // Compared unsigned, without fit: converted to a signed 64-bit value, the largest VT_UI8
      // would become -1 and pass as in range.
      return src->ullVal <= static_cast<std::uint64_t>(kMax) ? static_cast<std::int32_t>(src->ullVal) : def;
    case VT_BSTR: {
      std::int64_t x = 0;
      if (FAILED(ParseInt64Text(BstrView(src->bstrVal), &x))) return def;
      return fit(x);
    }
    default:
      return def;
  }
}

// Takes fewer types than ToInt32: VT_INT, VT_I2 or VT_UI4, for instance, gives def although the
// value would fit.
std::int64_t Variant::ToInt64(std::int64_t def) const noexcept {
  Variant deref;
  const VARIANT* src = LookThrough(*this, &deref);
  if (!src) return def;
  switch (src->vt) {
    case VT_I8:
      return src->llVal;
    case VT_I4:
      return src->lVal;
    case VT_BSTR: {
      std::int64_t x = 0;
      if (FAILED(ParseInt64Text(BstrView(src->bstrVal), &x))) return def;
      return x;
    }
    default:
      return def;
  }
}

double Variant::ToDouble(double def) const noexcept {
  Variant deref;
  const VARIANT* src = LookThrough(*this, &deref);
  if (!src) return def;
  switch (src->vt) {
    case VT_R8:
      return src->dblVal;
    case VT_R4:
      return src->fltVal;
    case VT_I1:
      return static_cast<signed char>(src->cVal);
    case VT_UI1:
      return src->bVal;
    case VT_I2:
      return src->iVal;
    case VT_UI2:
      return src->uiVal;
    case VT_I4:
      return src->lVal;
    case VT_INT:
      return src->intVal;
    case VT_UI4:
      return src->ulVal;
    case VT_UINT:
      return src->uintVal;
    case VT_I8:
      // Integers beyond 2^53 may round: 9007199254740993 reads as 9007199254740992.
      return static_cast<double>(src->llVal);
    case VT_UI8:
      return static_cast<double>(src->ullVal);
    case VT_BSTR: {
      double x = 0;
      // Text too large for a double, such as "1e999", gives def, while text too small gives 0.
      if (FAILED(ParseDoubleText(BstrView(src->bstrVal), &x))) return def;
      return x;
    }
    default:
      return def;
  }
}

// ---- SAFEARRAY helpers --------------------------------------------------------
SAFEARRAY* SafeArrayFromVector(const std::vector<std::uint8_t>& v) noexcept { return FromVectorScalar(VT_UI1, v); }
SAFEARRAY* SafeArrayFromVector(const std::vector<std::int16_t>& v) noexcept { return FromVectorScalar(VT_I2, v); }
SAFEARRAY* SafeArrayFromVector(const std::vector<std::int32_t>& v) noexcept { return FromVectorScalar(VT_I4, v); }
SAFEARRAY* SafeArrayFromVector(const std::vector<float>& v) noexcept { return FromVectorScalar(VT_R4, v); }
SAFEARRAY* SafeArrayFromVector(const std::vector<double>& v) noexcept { return FromVectorScalar(VT_R8, v); }

// Strings need their own builder, because every element is a separate allocation that the array
// owns.
SAFEARRAY* SafeArrayFromVector(const std::vector<std::u16string>& v) noexcept {
  if (v.size() > std::numeric_limits<ULONG>::max()) return nullptr;
  SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(v.size()));
  if (!sa) return nullptr;
  BSTR* items = static_cast<BSTR*>(sa->pvData);
  for (std::size_t i = 0; i < v.size(); ++i) {
    items[i] = AllocFromView(v[i]);
    if (!items[i]) {
      // Destroying the array also frees the strings stored in it so far.
      SafeArrayDestroy(sa);
      return nullptr;
    }
  }
  return sa;
}

HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<std::uint8_t>* out) { return ToVectorScalar(psa, VT_UI1, out); }
HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<std::int16_t>* out) { return ToVectorScalar(psa, VT_I2, out); }
HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<std::int32_t>* out) { return ToVectorScalar(psa, VT_I4, out); }
HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<float>* out) { return ToVectorScalar(psa, VT_R4, out); }
HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<double>* out) { return ToVectorScalar(psa, VT_R8, out); }
HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<std::u16string>* out) {
  return ToVectorScalar(psa, VT_BSTR, out);
}

// ---- Number text --------------------------------------------------------------
HRESULT ParseInt64Text(std::u16string_view text, std::int64_t* out) noexcept {
  if (!out) return E_POINTER;
  bool neg = false;
  std::uint64_t m = 0;
  const HRESULT hr = ParseMagnitude(text, &neg, &m);
  if (FAILED(hr)) return hr;
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // The negative side reaches one further. "-9223372036854775808" has the magnitude kMaxPos + 1,
    // which cannot be cast and negated, so the minimum is answered directly.
    if (m > kMaxPos + 1) return DISP_E_OVERFLOW;
    *out = m == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
  } else {
    if (m > kMaxPos) return DISP_E_OVERFLOW;
    *out = static_cast<std::int64_t>(m);
  }
  return S_OK;
}

HRESULT ParseUInt64Text(std::u16string_view text, std::uint64_t* out) noexcept {
  if (!out) return E_POINTER;
  bool neg = false;
  std::uint64_t m = 0;
  const HRESULT hr = ParseMagnitude(text, &neg, &m);
  if (FAILED(hr)) return hr;
  // "-0" is accepted as 0, while "-1" is well-formed text out of range and so an overflow, not a
  // mismatch.
  if (neg && m != 0) return DISP_E_OVERFLOW;
  *out = m;
  return S_OK;
}

// Checks the grammar while copying the text to buf, lets from_chars convert it, and uses the digit
// counts gathered on the way to tell overflow from underflow. *out is written only on S_OK.
HRESULT ParseDoubleText(std::u16string_view text, double* out) noexcept {
  if (!out) return E_POINTER;
  const std::u16string_view t = TrimBlanks(text);
  // Each character adds at most one byte to buf, so this limit is what keeps the writes below
  // inside the array.
  if (t.size() > 4096) return DISP_E_TYPEMISMATCH;
  // Validate the grammar and narrow to ASCII for from_chars (which takes no '+').
  char buf[4100];
  std::size_t n = 0, i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
    neg = t[i] == u'-';
    if (neg) buf[n++] = '-';
    ++i;
  }
  int intDigits = 0;      // significant digits before the point
  int fracLeadZeros = 0;  // zeros after the point before the first non-zero digit
  bool anyDigit = false, nonZeroSeen = false, point = false;
  for (; i < t.size(); ++i) {
    const char16_t c = t[i];
    if (IsDigit(c)) {
      anyDigit = true;
      // For "0012.5" intDigits ends at 2, and for "0.0034" fracLeadZeros ends at 2. Zeros after
      // the first non-zero digit count as significant, so "100" gives 3.
      if (c != u'0') {
        nonZeroSeen = true;
      } else if (!nonZeroSeen && point) {
        ++fracLeadZeros;
      }
      if (!point && nonZeroSeen) ++intDigits;
    } else if (c == u'.' && !point) {
      point = true;
    } else {
      // Only an exponent may follow now; in "1.2.3" the second point stops the loop and the end
      // check refuses the text.
      break;
    }
    buf[n++] = static_cast<char>(c);
  }
  if (!anyDigit) return DISP_E_TYPEMISMATCH;
  long exponent = 0;
  if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
    buf[n++] = 'e';
    ++i;
    bool expNeg = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
      expNeg = t[i] == u'-';
      buf[n++] = static_cast<char>(t[i]);
      ++i;
    }
    // Refuses "1e" and "1e+", where from_chars would stop before the e and answer 1.
    if (i == t.size() || !IsDigit(t[i])) return DISP_E_TYPEMISMATCH;
    for (; i < t.size() && IsDigit(t[i]); ++i) {
      // Stops growing at seven digits, at most 9999999, so long cannot overflow. buf still
      // receives every digit.
      if (exponent < 1000000) exponent = exponent * 10 + (t[i] - u'0');
      buf[n++] = static_cast<char>(t[i]);
    }
    if (expNeg) exponent = -exponent;
  }
  if (i != t.size()) return DISP_E_TYPEMISMATCH;
  // A zero mantissa is settled here, so "0e999999" is 0 whatever its exponent, and "-0" keeps its
  // sign.
  if (!nonZeroSeen) {
    *out = neg ? -0.0 : 0.0;
    return S_OK;
  }
  double value = 0;
  const auto r = std::from_chars(buf, buf + n, value, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == buf + n) {
    *out = value;
    return S_OK;
  }
  if (r.ec != std::errc::result_out_of_range) return DISP_E_TYPEMISMATCH;
  // Out of range: decide between too large and too small from the decimal
  // exponent of the leading significant digit.
  const long lead = intDigits > 0 ? intDigits - 1 + exponent : exponent - fracLeadZeros - 1;
  // "1e400" has lead 400 and overflows; "0.001e-400" has lead -400 - 2 - 1 = -403 and becomes
  // zero. Values that a double cannot hold lie far from exponent 0, so the sign decides.
  if (lead > 0) return DISP_E_OVERFLOW;
  *out = neg ? -0.0 : 0.0;
  return S_OK;
}

std::u16string FormatDoubleText(double value, int significantDigits) {
  // Negative zero also compares equal to 0, so it loses its sign here.
  if (value == 0) return u"0";
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value > 0 ? u"INF" : u"-INF";
  if (significantDigits < 1) significantDigits = 1;
  // 17 digits are enough to identify any double, and the cap keeps the text well within buf.
  if (significantDigits > 17) significantDigits = 17;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, significantDigits);
  std::u16string out;
  // Only the exponent letter changes: 1234567 at 6 digits comes from to_chars as 1.23457e+06 and
  // leaves as 1.23457E+06.
  for (const char* p = buf; p != r.ptr; ++p) out.push_back(*p == 'e' ? u'E' : static_cast<char16_t>(*p));
  return out;
}
