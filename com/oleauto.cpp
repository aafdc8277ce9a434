// BSTR, VARIANT and task-memory functions of the automation runtime.
//
// A BSTR is one malloc block: a 32-bit byte length, the UTF-16 characters and
// a terminating NUL; the BSTR points at the characters. VariantChangeType
// converts through a small numeric intermediate (signed, unsigned, real or
// currency) so every source/target pair shares one set of range checks.
// The locale argument is accepted and ignored: text is always C-locale.
#include "com/oleauto.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "com/value_size_internal.h"
#include "com/variant.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

// ---- BSTR ---------------------------------------------------------------------
constexpr std::size_t kLengthPrefix = sizeof(std::uint32_t);
// Bytes zeroed after the content: a full NUL character even for an odd byte length.
constexpr std::size_t kTerminatorBytes = 3;

// The length sits in the four bytes before the characters. Only a non-null BSTR that came from
// AllocBytes has such a prefix, so callers test for null first.
std::uint32_t* PrefixOf(BSTR b) { return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(b) - kLengthPrefix); }

// New BSTR of `bytes` bytes copied from src (zero-filled when src is null).
BSTR AllocBytes(const void* src, std::size_t bytes) noexcept {
  // The length must fit the 32-bit prefix. The margin of 16 exceeds the seven extra bytes added
  // below, so the size sum cannot wrap even where size_t has 32 bits.
  if (bytes > std::numeric_limits<std::uint32_t>::max() - 16) return nullptr;
  char* block = static_cast<char*>(std::malloc(kLengthPrefix + bytes + kTerminatorBytes));
  if (!block) return nullptr;
  const auto len32 = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &len32, sizeof(len32));
  char* chars = block + kLengthPrefix;
  // A null source with a nonzero size yields zeroed characters. A size of zero still yields a real
  // block, so an empty string is a non-null BSTR.
  if (src && bytes)
    std::memcpy(chars, src, bytes);
  else if (bytes)
    std::memset(chars, 0, bytes);
  std::memset(chars + bytes, 0, kTerminatorBytes);
  return reinterpret_cast<BSTR>(chars);
}

// Counts UTF-16 units up to the first NUL, which is not counted. The pointer must be non-null, so
// callers check it beforehand.
std::size_t OleStrLen(const OLECHAR* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The length comes from the view and not from a NUL search, so embedded NULs are kept.
BSTR AllocText(std::u16string_view s) noexcept { return AllocBytes(s.data(), s.size() * sizeof(OLECHAR)); }

// ---- VARTYPE classification ---------------------------------------------------
bool IsPlainVt(VARTYPE t) {
  // VT_VARIANT is absent from this list, so CheckVt accepts it only behind a reference or as an
  // array's element tag.
  switch (t) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Arrays are accepted with any element tag: the array records its own type,
// so clearing and copying never depend on the tag.
HRESULT CheckVt(VARTYPE vt) {
  // Splits the tag into element type and modifier bits. The bits must match one of the listed
  // combinations exactly, so a tag with any other modifier is refused.
  const VARTYPE base = vt & VT_TYPEMASK;
  const VARTYPE flags = vt & ~VT_TYPEMASK;
  if (flags == VT_ARRAY || flags == (VT_ARRAY | VT_BYREF)) return S_OK;
  if (flags == 0) return IsPlainVt(base) ? S_OK : DISP_E_BADVARTYPE;
  // A reference needs a value to point at, which is why VT_EMPTY and VT_NULL are refused here
  // although they are valid on their own.
  if (flags == VT_BYREF)
    return base == VT_VARIANT || (IsPlainVt(base) && base != VT_EMPTY && base != VT_NULL) ? S_OK : DISP_E_BADVARTYPE;
  return DISP_E_BADVARTYPE;
}

// Deep copy of src into *out (treated as uninitialised). On failure *out is
// VT_EMPTY.
HRESULT CopyInto(VARIANT* out, const VARIANT& src) noexcept {
  // Emptying the target first means each early error return below already leaves it VT_EMPTY.
  VariantInit(out);
  HRESULT hr = CheckVt(src.vt);
  if (FAILED(hr)) return hr;
  // A by-reference variant is copied as the bare pointer: both variants then refer to the same
  // storage and neither owns it. Callers that need an independent value go through Peel first.
  if (src.vt & VT_BYREF) {
    *out = src;
    return S_OK;
  }
  if (src.vt & VT_ARRAY) {
    SAFEARRAY* copy = nullptr;
    // A null array pointer is legal and is copied as a null array with the same tag.
    if (src.parray) {
      hr = SafeArrayCopy(src.parray, &copy);
      if (FAILED(hr)) return hr;
    }
    *out = src;
    out->parray = copy;
    return S_OK;
  }
  switch (src.vt) {
    case VT_BSTR: {
      BSTR copy = nullptr;
      if (src.bstrVal) {
        // Copying by byte length keeps embedded NULs and odd trailing bytes that a character count
        // would lose.
        copy = AllocBytes(src.bstrVal, SysStringByteLen(src.bstrVal));
        // Returning before the struct assignment matters: otherwise *out would hold the source's
        // own pointer and a later clear would free it twice.
        if (!copy) return E_OUTOFMEMORY;
      }
      *out = src;
      out->bstrVal = copy;
      return S_OK;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN:
      *out = src;
      // The struct assignment duplicated the pointer, so the copy takes its own reference. Both
      // object types can be reached through punkVal.
      if (out->punkVal) out->punkVal->AddRef();
      return S_OK;
    default:
      *out = src;
      return S_OK;
  }
}

// A non-owning view of src with VT_BYREF removed (through at most one
// VT_BYREF | VT_VARIANT level). E_INVALIDARG for a null reference or a
// reference to a reference to a VARIANT.
HRESULT Peel(const VARIANT& src, VARIANT* view) noexcept {
  // The view borrows the source's strings, arrays and objects, so it must not be passed to
  // VariantClear. Callers either read it or deep-copy it with CopyInto.
  HRESULT hr = CheckVt(src.vt);
  if (FAILED(hr)) return hr;
  if (!(src.vt & VT_BYREF)) {
    *view = src;
    return S_OK;
  }
  if (!src.byref) return E_INVALIDARG;
  const VARTYPE base = src.vt & ~VT_BYREF;
  if (base == VT_VARIANT) {
    // The inner variant may itself be a reference, for example VT_BYREF | VT_VARIANT to VT_BYREF |
    // VT_I4 to a long. Refusing a second variant reference limits the recursion to one extra call
    // and rules out endless cycles.
    const VARIANT& inner = *src.pvarVal;
    if (inner.vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
    return Peel(inner, view);
  }
  VariantInit(view);
  view->vt = base;
  if (base & VT_ARRAY) {
    // For arrays the reference points at the array pointer, so one dereference gives the array
    // itself, which still belongs to its owner.
    view->parray = *src.pparray;
    return S_OK;
  }
  // Only as many bytes as the type occupies are read from the target, since reading a full eight
  // bytes behind a reference to a VT_I2 would run past it. The rest of the union keeps the zeros
  // from VariantInit.
  std::memcpy(&view->llVal, src.byref, qx::com::detail::ValueSize(base));
  return S_OK;
}

// ---- Numeric intermediate -----------------------------------------------------
struct Num {
  // The kind selects which one of the members below is meaningful. The default is kInt, and most
  // integer cases in ToNum rely on it by setting only i.
  enum Kind { kInt, kUInt, kReal, kCy } kind = kInt;
  std::int64_t i = 0;   // kInt, and kCy (value x 10000)
  std::uint64_t u = 0;  // kUInt
  double d = 0;         // kReal
};

// A currency value is an integer count of ten-thousandths, so 1.5 is stored as 15000.
constexpr std::int64_t kCyScale = 10000;

// Round half to even; false for NaN or infinity.
bool RoundHalfEven(double x, double* r) {
  if (!std::isfinite(x)) return false;
  double fl = std::floor(x);
  // Flooring makes the difference non-negative for both signs, so one test serves all. 2.5 floors
  // to 2, which is even, and stays 2; 3.5 becomes 4; -2.5 floors to -3, which is odd, and becomes
  // -2.
  const double diff = x - fl;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(fl, 2.0) != 0.0)) fl += 1.0;
  *r = fl;
  return true;
}

// Half-to-even rounding in pure integer arithmetic, so large amounts lose no precision. Division
// truncates toward zero and the remainder keeps the sign: 25000 gives 2 remainder 5000 and stays
// 2, 35000 becomes 4, and -35000 gives -3 remainder -5000 and becomes -4.
std::int64_t CyRoundToInt(std::int64_t cy) {
  std::int64_t q = cy / kCyScale;
  const std::int64_t rem = cy % kCyScale;
  const bool odd = q % 2 != 0;
  if (rem > kCyScale / 2 || (rem == kCyScale / 2 && odd)) ++q;
  if (rem < -kCyScale / 2 || (rem == -kCyScale / 2 && odd)) --q;
  return q;
}

// Integers beyond 2^53 may be rounded to the nearest double here; this conversion reports no error
// for that.
double NumToDouble(const Num& n) {
  switch (n.kind) {
    case Num::kInt:
      return static_cast<double>(n.i);
    case Num::kUInt:
      return static_cast<double>(n.u);
    case Num::kReal:
      return n.d;
    case Num::kCy:
      return static_cast<double>(n.i) / kCyScale;
  }
  return 0;
}

// The value as a signed 64-bit integer, or DISP_E_OVERFLOW.
HRESULT NumToInt64(const Num& n, std::int64_t* out) {
  switch (n.kind) {
    case Num::kInt:
      *out = n.i;
      return S_OK;
    case Num::kUInt:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return DISP_E_OVERFLOW;
      *out = static_cast<std::int64_t>(n.u);
      return S_OK;
    case Num::kCy:
      *out = CyRoundToInt(n.i);
      return S_OK;
    case Num::kReal: {
      double r = 0;
      // The upper bound is exclusive because 2^63 is exactly representable as a double while the
      // largest int64 is not. The test must precede the cast, since casting an out-of-range double
      // is undefined.
      if (!RoundHalfEven(n.d, &r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0) return DISP_E_OVERFLOW;
      *out = static_cast<std::int64_t>(r);
      return S_OK;
    }
  }
  return DISP_E_OVERFLOW;
}

HRESULT NumToUInt64(const Num& n, std::uint64_t* out) {
  // Unsigned and real values are handled apart from NumToInt64, which would reject everything from
  // 2^63 upward although it fits here.
  if (n.kind == Num::kUInt) {
    *out = n.u;
    return S_OK;
  }
  if (n.kind == Num::kReal) {
    double r = 0;
    // The sign is tested after rounding, so -0.5 rounds to zero and is accepted, while -0.6 rounds
    // to -1 and overflows.
    if (!RoundHalfEven(n.d, &r) || r < 0 || r >= 18446744073709551616.0) return DISP_E_OVERFLOW;
    *out = static_cast<std::uint64_t>(r);
    return S_OK;
  }
  // Only kInt and kCy reach this point. Both fit a signed 64-bit integer, so only negative results
  // remain to be refused.
  std::int64_t s = 0;
  HRESULT hr = NumToInt64(n, &s);
  if (FAILED(hr)) return hr;
  if (s < 0) return DISP_E_OVERFLOW;
  *out = static_cast<std::uint64_t>(s);
  return S_OK;
}

HRESULT NumToCy(const Num& n, std::int64_t* out) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  switch (n.kind) {
    case Num::kCy:
      *out = n.i;
      return S_OK;
    case Num::kInt:
      // Comparing against the divided limit avoids overflowing the multiplication itself. The
      // largest whole amount accepted is 922337203685477.
      if (n.i > kMax / kCyScale || n.i < -(kMax / kCyScale)) return DISP_E_OVERFLOW;
      *out = n.i * kCyScale;
      return S_OK;
    case Num::kUInt:
      if (n.u > static_cast<std::uint64_t>(kMax / kCyScale)) return DISP_E_OVERFLOW;
      *out = static_cast<std::int64_t>(n.u) * kCyScale;
      return S_OK;
    case Num::kReal: {
      double r = 0;
      // Scaling before rounding keeps four decimals: 1.23456 becomes about 12345.6 and is stored
      // as 12346, which stands for 1.2346. NaN and infinity fail in RoundHalfEven.
      if (!RoundHalfEven(n.d * kCyScale, &r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0)
        return DISP_E_OVERFLOW;
      *out = static_cast<std::int64_t>(r);
      return S_OK;
    }
  }
  return DISP_E_OVERFLOW;
}

// For these targets ToNum reads text directly as a real number instead of trying an integer first.
// VT_DATE text is dealt with before this test is reached.
bool IsRealTarget(VARTYPE vt) { return vt == VT_R4 || vt == VT_R8 || vt == VT_DATE || vt == VT_CY; }

using platform::CivilFromDays;
using platform::DaysFromCivil;
using platform::EqualsAsciiNoCase;

// Day 0 of DATE is 1899-12-30.
constexpr std::int64_t kDateEpochOffset = -25569;
constexpr double kMinDate = -657434.0;  // 0100-01-01
constexpr double kMaxDate = 2958466.0;  // 10000-01-01, exclusive

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS", or "HH:MM:SS" for times on day 0.
// Negative dates count days back with the fraction as the time of that day.
std::u16string FormatDate(double date) {
  // Truncation, not flooring, separates day and time, because the fraction of a negative date
  // still counts forward within its day: -1.25 is day -1 at 21600 seconds, or 1899-12-29 06:00:00.
  // The caller must have checked the range already.
  double dayPart = std::trunc(date);
  auto seconds = static_cast<std::int64_t>(std::llround(std::fabs(date - dayPart) * 86400.0));
  if (seconds >= 86400) {
    seconds = 0;
    dayPart += date >= 0 ? 1 : -1;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  // Adding the offset turns a DATE into the day count the calendar helpers take, so DATE 25569
  // becomes their day 0.
  CivilFromDays(static_cast<std::int64_t>(dayPart) + kDateEpochOffset, &y, &m, &d);
  char buf[64];
  int len = 0;
  const int hh = static_cast<int>(seconds / 3600), mm = static_cast<int>(seconds / 60 % 60),
            ss = static_cast<int>(seconds % 60);
  auto put2 = [&](int v) {
    buf[len++] = static_cast<char>('0' + v / 10);
    buf[len++] = static_cast<char>('0' + v % 10);
  };
  // The date is left out only on day 0 with a nonzero time: 0.5 prints "12:00:00", 0 prints
  // "1899-12-30" and 2.5 prints "1900-01-01 12:00:00".
  if (dayPart != 0 || seconds == 0) {
    len = std::snprintf(buf, sizeof(buf), "%04lld-", static_cast<long long>(y));
    put2(static_cast<int>(m));
    buf[len++] = '-';
    put2(static_cast<int>(d));
    if (seconds != 0) buf[len++] = ' ';
  }
  if (seconds != 0) {
    put2(hh);
    buf[len++] = ':';
    put2(mm);
    buf[len++] = ':';
    put2(ss);
  }
  return std::u16string(buf, buf + len);
}

// Reads `count` digits at t[*pos] into *v.
bool ReadDigits(std::u16string_view t, std::size_t* pos, int count, int* v) {
  // On failure *v is untouched, but *pos has already moved past the digits that were read, so a
  // caller that wants to try another form must start again from its own position.
  int x = 0;
  for (int k = 0; k < count; ++k, ++*pos) {
    if (*pos >= t.size() || t[*pos] < u'0' || t[*pos] > u'9') return false;
    x = x * 10 + (t[*pos] - u'0');
  }
  *v = x;
  return true;
}

// The forms FormatDate writes ("YYYY-MM-DD", optionally " HH:MM[:SS]", or
// "HH:MM[:SS]" alone), or a plain number of days.
HRESULT ParseDate(std::u16string_view text, double* out) {
  std::u16string_view t = text;
  while (!t.empty() && (t.front() == u' ' || t.front() == u'\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == u' ' || t.back() == u'\t')) t.remove_suffix(1);
  std::size_t pos = 0;
  double days = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool haveDate = false, haveTime = false;
  // A dash at index 4 selects the date form, and from then on a malformed date is an error with no
  // retry as a number. The length test also keeps the index reads in bounds.
  if (t.size() >= 10 && t[4] == u'-') {
    if (!ReadDigits(t, &pos, 4, &y) || t[pos++] != u'-' || !ReadDigits(t, &pos, 2, &mo) || pos >= t.size() ||
        t[pos++] != u'-' || !ReadDigits(t, &pos, 2, &d))
      return DISP_E_TYPEMISMATCH;
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return DISP_E_TYPEMISMATCH;
    const std::int64_t z = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    std::int64_t yy = 0;
    unsigned mm2 = 0, dd2 = 0;
    // Converting back catches days beyond the end of the month, because such a day comes back in
    // the following month with a different day number.
    CivilFromDays(z, &yy, &mm2, &dd2);
    if (dd2 != static_cast<unsigned>(d)) return DISP_E_TYPEMISMATCH;  // e.g. 02-30
    days = static_cast<double>(z - kDateEpochOffset);
    haveDate = true;
    if (pos < t.size()) {
      // One or more spaces must separate date and time. Trailing blanks were trimmed above, so
      // something other than a space follows and has to parse as a time.
      if (t[pos++] != u' ') return DISP_E_TYPEMISMATCH;
      while (pos < t.size() && t[pos] == u' ') ++pos;
    }
  }
  if (pos < t.size()) {
    // A time is recognised by two digits and a colon. For text such as "45.5" the digits are read
    // but no colon follows, so without a date the text is treated as a day count.
    if (ReadDigits(t, &pos, 2, &h) && pos < t.size() && t[pos] == u':') {
      ++pos;
      if (!ReadDigits(t, &pos, 2, &mi)) return DISP_E_TYPEMISMATCH;
      if (pos < t.size() && t[pos] == u':') {
        ++pos;
        if (!ReadDigits(t, &pos, 2, &s)) return DISP_E_TYPEMISMATCH;
      }
      // The whole text must be consumed, so trailing characters are an error, and 24:00 is not
      // accepted as a time.
      if (pos != t.size() || h > 23 || mi > 59 || s > 59) return DISP_E_TYPEMISMATCH;
      haveTime = true;
    } else if (!haveDate) {
      double v = 0;
      // Parses t from its start, not from pos, which the failed time attempt may have advanced.
      const HRESULT hr = ParseDoubleText(t, &v);
      if (FAILED(hr)) return hr;
      // Written as a negated in-range test so that NaN, for which every comparison is false, is
      // refused too.
      if (!(v >= kMinDate && v < kMaxDate)) return DISP_E_OVERFLOW;
      *out = v;
      return S_OK;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
  }
  // Reached with neither part set when the text is empty or only blanks.
  if (!haveDate && !haveTime) return DISP_E_TYPEMISMATCH;
  const double frac = (h * 3600 + mi * 60 + s) / 86400.0;
  // Mirrors the layout FormatDate reads: 1899-12-29 06:00 has day -1 and fraction 0.25 and is
  // stored as -1.25, not -0.75.
  double v = days >= 0 ? days + frac : days - frac;
  if (!(v >= kMinDate && v < kMaxDate)) return DISP_E_OVERFLOW;
  *out = v;
  return S_OK;
}

// The source as a number for a numeric, boolean or date target.
HRESULT ToNum(const VARIANT& s, VARTYPE target, Num* n) {
  // Expects a freshly constructed Num, because most integer cases leave the kind at its default.
  // The target type matters only when the source is text.
  switch (s.vt) {
    case VT_EMPTY:
      n->kind = Num::kInt;
      n->i = 0;
      return S_OK;
    case VT_I1:
      // The cast forces sign extension on platforms where plain char is unsigned.
      n->i = static_cast<signed char>(s.cVal);
      return S_OK;
    case VT_UI1:
      n->i = s.bVal;
      return S_OK;
    case VT_I2:
      n->i = s.iVal;
      return S_OK;
    case VT_UI2:
      n->i = s.uiVal;
      return S_OK;
    case VT_I4:
      n->i = s.lVal;
      return S_OK;
    case VT_UI4:
      n->i = s.ulVal;
      return S_OK;
    case VT_INT:
      n->i = s.intVal;
      return S_OK;
    case VT_UINT:
      n->i = s.uintVal;
      return S_OK;
    case VT_I8:
      n->i = s.llVal;
      return S_OK;
    case VT_UI8:
      // VT_UI8 needs its own kind, as its upper half does not fit the signed member. The narrower
      // unsigned types all fit in i.
      n->kind = Num::kUInt;
      n->u = s.ullVal;
      return S_OK;
    case VT_BOOL:
      // Any nonzero stored value counts as true and becomes exactly -1.
      n->i = s.boolVal ? -1 : 0;
      return S_OK;
    case VT_R4:
      n->kind = Num::kReal;
      n->d = s.fltVal;
      return S_OK;
    case VT_R8:
      n->kind = Num::kReal;
      n->d = s.dblVal;
      return S_OK;
    case VT_DATE:
      n->kind = Num::kReal;
      n->d = s.date;
      return S_OK;
    case VT_CY:
      n->kind = Num::kCy;
      n->i = s.cyVal.int64;
      return S_OK;
    case VT_BSTR: {
      const std::u16string_view text = BstrView(s.bstrVal);
      if (target == VT_BOOL) {
        std::u16string_view t = text;
        while (!t.empty() && (t.front() == u' ' || t.front() == u'\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == u' ' || t.back() == u'\t')) t.remove_suffix(1);
        // Text that is neither word falls through to the numeric parsing below, so "5" converts to
        // true by being nonzero.
        if (EqualsAsciiNoCase(t, u"true") || EqualsAsciiNoCase(t, u"false")) {
          n->i = EqualsAsciiNoCase(t, u"true") ? -1 : 0;
          return S_OK;
        }
      }
      if (target == VT_DATE) {
        n->kind = Num::kReal;
        return ParseDate(text, &n->d);
      }
      if (!IsRealTarget(target)) {
        HRESULT hr;
        if (target == VT_UI8) {
          n->kind = Num::kUInt;
          hr = ParseUInt64Text(text, &n->u);
        } else {
          n->kind = Num::kInt;
          hr = ParseInt64Text(text, &n->i);
        }
        // Only a type mismatch leads on to the real-number attempt. Success and every other error,
        // overflow included, are final, so an oversized integer is not retried with less
        // precision.
        if (hr != DISP_E_TYPEMISMATCH) return hr;
      }
      // Fractions and exponents: read as a real number, rounded later.
      n->kind = Num::kReal;
      // For an integer target the real value is rounded in NumToTarget, so "2.5" converted to
      // VT_I4 gives 2.
      return ParseDoubleText(text, &n->d);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT NumToTarget(const Num& n, VARTYPE vt, VARIANT* out) {
  HRESULT hr = S_OK;
  // Converts to int64 first and then applies the target's limits, so rounding happens before the
  // range check: 255.4 fits VT_UI1, while 255.5 rounds to 256 and overflows. The outcome is left
  // in the captured hr.
  auto intRange = [&](std::int64_t lo, std::int64_t hi, std::int64_t* v) {
    hr = NumToInt64(n, v);
    if (SUCCEEDED(hr) && (*v < lo || *v > hi)) hr = DISP_E_OVERFLOW;
    return SUCCEEDED(hr);
  };
  std::int64_t v = 0;
  // The tag is set before the value is known to fit; the reset at the end undoes it on failure.
  out->vt = vt;
  switch (vt) {
    case VT_I1:
      if (intRange(-128, 127, &v)) out->cVal = static_cast<CHAR>(v);
      break;
    case VT_UI1:
      if (intRange(0, 255, &v)) out->bVal = static_cast<BYTE>(v);
      break;
    case VT_I2:
      if (intRange(-32768, 32767, &v)) out->iVal = static_cast<SHORT>(v);
      break;
    case VT_UI2:
      if (intRange(0, 65535, &v)) out->uiVal = static_cast<USHORT>(v);
      break;
    case VT_I4:
      if (intRange(INT32_MIN, INT32_MAX, &v)) out->lVal = static_cast<LONG>(v);
      break;
    case VT_INT:
      if (intRange(INT32_MIN, INT32_MAX, &v)) out->intVal = static_cast<INT>(v);
      break;
    case VT_UI4:
      if (intRange(0, UINT32_MAX, &v)) out->ulVal = static_cast<ULONG>(v);
      break;
    case VT_UINT:
      if (intRange(0, UINT32_MAX, &v)) out->uintVal = static_cast<UINT>(v);
      break;
    case VT_I8:
      if (intRange(INT64_MIN, INT64_MAX, &v)) out->llVal = v;
      break;
    case VT_UI8:
      hr = NumToUInt64(n, &out->ullVal);
      break;
    case VT_CY:
      hr = NumToCy(n, &out->cyVal.int64);
      break;
    case VT_BOOL: {
      // Tests the unrounded value, so 0.4 is true although it would round to the integer 0. A
      // currency value of 0.0001 is true as well.
      bool nonZero = n.kind == Num::kReal ? n.d != 0 : n.kind == Num::kUInt ? n.u != 0 : n.i != 0;
      out->boolVal = nonZero ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    }
    case VT_R4: {
      const double d = NumToDouble(n);
      // Only finite values beyond the float range overflow; infinity and NaN pass through as they
      // are.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        hr = DISP_E_OVERFLOW;
      else
        out->fltVal = static_cast<float>(d);
      break;
    }
    case VT_R8:
      out->dblVal = NumToDouble(n);
      break;
    case VT_DATE: {
      const double d = NumToDouble(n);
      // The negated form also refuses NaN, which must not end up in a date.
      if (!(d >= kMinDate && d < kMaxDate))
        hr = DISP_E_OVERFLOW;
      else
        out->date = d;
      break;
    }
    default:
      hr = DISP_E_TYPEMISMATCH;
      break;
  }
  // Restores VT_EMPTY, so the caller never sees the new tag without a valid value.
  if (FAILED(hr)) VariantInit(out);
  return hr;
}

template <class T>
std::u16string IntText(T v) {
  char buf[32];
  // A 64-bit integer needs at most 20 characters including the sign, so the buffer cannot run out
  // and the error code needs no check.
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::u16string(buf, r.ptr);
}

std::u16string CyText(std::int64_t cy) {
  const bool neg = cy < 0;
  // The magnitude is formed by unsigned negation because the most negative int64 has no positive
  // counterpart and negating it as signed would overflow.
  const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(cy) : static_cast<std::uint64_t>(cy);
  std::u16string out = neg ? u"-" : u"";
  out += IntText(mag / kCyScale);
  auto frac = static_cast<unsigned>(mag % kCyScale);
  if (frac) {
    // Leading zeros are kept and trailing ones dropped: 12500 splits into 1 and "2500", giving
    // "1.25", while 5 gives "0.0005". Since frac is nonzero, the trimming loop always meets a
    // nonzero digit.
    char digits[5] = {static_cast<char>('0' + frac / 1000), static_cast<char>('0' + frac / 100 % 10),
                      static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10), 0};
    int len = 4;
    while (digits[len - 1] == '0') --len;
    out += u'.';
    out.append(digits, digits + len);
  }
  return out;
}

HRESULT ToText(const VARIANT& s, USHORT flags, std::u16string* text) {
  switch (s.vt) {
    case VT_EMPTY:
      text->clear();
      return S_OK;
    case VT_BOOL:
      // The flag affects booleans only; without it they print in numeric form, with true as -1.
      if (flags & VARIANT_ALPHABOOL)
        *text = s.boolVal ? u"True" : u"False";
      else
        *text = s.boolVal ? u"-1" : u"0";
      return S_OK;
    case VT_I1:
      *text = IntText(static_cast<int>(static_cast<signed char>(s.cVal)));
      return S_OK;
    case VT_UI1:
      *text = IntText(static_cast<unsigned>(s.bVal));
      return S_OK;
    case VT_I2:
      *text = IntText(s.iVal);
      return S_OK;
    case VT_UI2:
      *text = IntText(s.uiVal);
      return S_OK;
    case VT_I4:
      *text = IntText(s.lVal);
      return S_OK;
    case VT_UI4:
      *text = IntText(s.ulVal);
      return S_OK;
    case VT_INT:
      *text = IntText(s.intVal);
      return S_OK;
    case VT_UINT:
      *text = IntText(s.uintVal);
      return S_OK;
    case VT_I8:
      *text = IntText(s.llVal);
      return S_OK;
    case VT_UI8:
      *text = IntText(s.ullVal);
      return S_OK;
    case VT_R4:
      *text = FormatDoubleText(s.fltVal, 7);
      return S_OK;
    case VT_R8:
      *text = FormatDoubleText(s.dblVal, 15);
      return S_OK;
    case VT_CY:
      *text = CyText(s.cyVal.int64);
      return S_OK;
    case VT_DATE:
      // FormatDate casts the day to an integer without checks of its own, so NaN and out-of-range
      // values have to be stopped here.
      if (!(s.date >= kMinDate && s.date < kMaxDate)) return DISP_E_OVERFLOW;
      *text = FormatDate(s.date);
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Declared ahead because ConvertObject and Convert call each other.
HRESULT Convert(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out, int depth);

// An object converts through its value property (DISPID_VALUE) unless
// VARIANT_NOVALUEPROP is given.
HRESULT ConvertObject(const VARIANT& s, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out, int depth) {
  // A depth above zero means this object was itself produced by a value property. Stopping there
  // keeps objects that return objects from recursing without end.
  if (!s.punkVal || (flags & VARIANT_NOVALUEPROP) || depth > 0) return DISP_E_TYPEMISMATCH;
  IDispatch* disp = nullptr;
  if (s.vt == VT_DISPATCH) {
    disp = s.pdispVal;
    // The extra reference matches the one QueryInterface hands out in the other branch, so a
    // single Release below balances both.
    disp->AddRef();
  } else if (FAILED(s.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp))) || !disp) {
    return DISP_E_TYPEMISMATCH;
  }
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = disp->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
  disp->Release();
  if (FAILED(hr)) {
    // The callee may have stored something before it failed, so the result is cleared on this path
    // too. The specific error is replaced by a type mismatch.
    VariantClear(&value);
    return DISP_E_TYPEMISMATCH;
  }
  // Clearing value afterwards is harmless to *out, because Convert stores its own copies and
  // references there.
  hr = Convert(value, lcid, flags, vt, out, depth + 1);
  VariantClear(&value);
  return hr;
}

// Conversion into *out (VT_EMPTY on entry, and on failure).
HRESULT Convert(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out, int depth) {
  VARIANT s;
  // From here on s is a borrowed view that must not be cleared; it goes out of scope without
  // releasing anything.
  HRESULT hr = Peel(src, &s);
  if (FAILED(hr)) return hr;
  // Peel removed any reference, so this is a real deep copy. It comes before the checks below so
  // that null, error and array values can still convert to their own type.
  if (s.vt == vt) return CopyInto(out, s);
  if ((vt & VT_ARRAY) || (s.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  if (s.vt == VT_NULL) return vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
  if (s.vt == VT_ERROR) return vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
  switch (vt) {
    case VT_EMPTY:
      return S_OK;
    case VT_NULL:
      if (s.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
      out->vt = VT_NULL;
      return S_OK;
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      if (s.vt != VT_DISPATCH && s.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
      out->vt = vt;
      // A null object pointer converts to a null pointer carrying the new tag, without an error.
      if (!s.punkVal) return S_OK;
      void* p = nullptr;
      // QueryInterface returns a pointer with its own reference, which *out then owns, so no
      // AddRef follows.
      hr = s.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
      if (FAILED(hr) || !p) {
        VariantInit(out);
        return FAILED(hr) ? hr : E_NOINTERFACE;
      }
      out->punkVal = static_cast<IUnknown*>(p);
      return S_OK;
    }
    case VT_BSTR: {
      if (s.vt == VT_DISPATCH || s.vt == VT_UNKNOWN) return ConvertObject(s, lcid, flags, vt, out, depth);
      std::u16string text;
      hr = ToText(s, flags, &text);
      if (FAILED(hr)) return hr;
      BSTR b = AllocText(text);
      if (!b) return E_OUTOFMEMORY;
      // The tag is set only after the allocation succeeded, which keeps *out empty on every error
      // path above.
      out->vt = VT_BSTR;
      out->bstrVal = b;
      return S_OK;
    }
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
    case VT_BOOL: {
      if (s.vt == VT_DISPATCH || s.vt == VT_UNKNOWN) return ConvertObject(s, lcid, flags, vt, out, depth);
      Num n;
      hr = ToNum(s, vt, &n);
      if (FAILED(hr)) return hr;
      return NumToTarget(n, vt, out);
    }
    default:
      return DISP_E_BADVARTYPE;
  }
}

}  // namespace

// ---- BSTR -----------------------------------------------------------------------
BSTR SysAllocString(const OLECHAR* psz) {
  // Null stays null, whereas an empty string gives an allocated BSTR of length zero.
  if (!psz) return nullptr;
  return AllocBytes(psz, OleStrLen(psz) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch) {
  // Takes exactly cch characters without looking for a NUL. A null pch gives that many zero
  // characters for the caller to fill in.
  return AllocBytes(pch, static_cast<std::size_t>(cch) * sizeof(OLECHAR));
}

// The bytes are stored as they are, with no widening to UTF-16, and the length may be odd.
BSTR SysAllocStringByteLen(const char* psz, UINT len) { return AllocBytes(psz, len); }

int SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  // Unlike SysAllocString, a null source produces an empty string here. If allocation fails, the
  // old string stays in place and valid.
  BSTR fresh = AllocBytes(psz, psz ? OleStrLen(psz) * sizeof(OLECHAR) : 0);
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);  // after the copy: psz may point into the old string
  *pbstr = fresh;
  return TRUE;
}

int SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  // Allocating zero-filled means whatever the copies below do not cover reads as NUL: growing
  // "abc" to length 5 keeps three characters and adds two NULs.
  BSTR fresh = AllocBytes(nullptr, static_cast<std::size_t>(len) * sizeof(OLECHAR));
  if (!fresh) return FALSE;
  if (psz) {
    std::memcpy(fresh, psz, static_cast<std::size_t>(len) * sizeof(OLECHAR));
  } else if (*pbstr) {
    // No source: keep as much of the old content as fits.
    const std::size_t keep = std::min<std::size_t>(len, SysStringLen(*pbstr));
    std::memcpy(fresh, *pbstr, keep * sizeof(OLECHAR));
  }
  // Freed only now because both copies above may read from the old string.
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(PrefixOf(bstr));
}

// An odd byte length rounds down, so five bytes count as two characters.
UINT SysStringLen(BSTR bstr) { return bstr ? *PrefixOf(bstr) / sizeof(OLECHAR) : 0; }

UINT SysStringByteLen(BSTR bstr) { return bstr ? *PrefixOf(bstr) : 0; }

// ---- VARIANT --------------------------------------------------------------------
void VariantInit(VARIANT* pvarg) {
  // Overwrites without releasing anything, so it suits uninitialised storage; a variant that owns
  // something needs VariantClear instead.
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
  pvarg->llVal = 0;
  // The record-info pointer is reset separately because it may lie beyond the eight bytes that
  // llVal covers.
  pvarg->brecVal.pRecInfo = nullptr;
}

HRESULT VariantClear(VARIANT* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  // An invalid tag gives no way of telling what the union holds, so the variant is left untouched.
  const HRESULT hr = CheckVt(pvarg->vt);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = pvarg->vt;
  // A by-reference variant does not own its target, so it is merely emptied.
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      if (pvarg->parray) {
        const HRESULT hd = SafeArrayDestroy(pvarg->parray);
        // The variant keeps its array when destruction fails, for instance while the array is
        // locked, so the caller still has the pointer and can try again.
        if (FAILED(hd)) return hd;
      }
    } else if (vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
      // Empty the variant before Release: the object may look at it again.
      IUnknown* p = pvarg->punkVal;
      VariantInit(pvarg);
      if (p) p->Release();
      return S_OK;
    }
  }
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  // Copying a variant onto itself only validates the tag.
  if (pvargDest == pvargSrc) return CheckVt(pvargSrc->vt);
  VARIANT copy;
  // The copy is finished before the target is cleared. A failed copy therefore leaves the target
  // unchanged, and the source may live in something the target owns.
  HRESULT hr = CopyInto(&copy, *pvargSrc);
  if (FAILED(hr)) return hr;
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    // The target could not be emptied, so the finished copy has no owner and must be released
    // here.
    VariantClear(&copy);
    return hr;
  }
  *pvargDest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANT* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  VARIANT view;
  HRESULT hr = Peel(*pvargSrc, &view);
  if (FAILED(hr)) return hr;
  VARIANT copy;
  // The view only borrows its contents, so it is deep-copied before the target is cleared; the
  // reference may lead to data the target owns.
  hr = CopyInto(&copy, view);
  if (FAILED(hr)) return hr;
  hr = VariantClear(pvarDest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *pvarDest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  // CheckVt accepts valid by-reference tags, so the reference bit needs a test of its own: a
  // conversion result has no storage to refer to.
  if ((vt & VT_BYREF) || FAILED(CheckVt(vt))) return DISP_E_BADVARTYPE;
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = Convert(*pvarSrc, lcid, wFlags, vt, &result, 0);
  if (FAILED(hr)) return hr;
  // The source has been read completely, so dest may be the source itself.
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    // Ownership of the result passes to the target only by the assignment below, so on this path
    // it is still released here.
    VariantClear(&result);
    return hr;
  }
  *pvargDest = result;
  return S_OK;
}

// ---- Task memory ----------------------------------------------------------------
void* CoTaskMemAlloc(std::size_t cb) { return std::malloc(cb ? cb : 1); }

void* CoTaskMemRealloc(void* pv, std::size_t cb) {
  // Size zero is handled explicitly because realloc leaves that case to the implementation.
  // Otherwise a null pv acts as a plain allocation, and on failure the old block stays valid.
  if (cb == 0) {
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb);
}

void CoTaskMemFree(void* pv) { std::free(pv); }

std::size_t qx::com::detail::ValueSize(VARTYPE vt) noexcept {
  // Peel uses this as the number of bytes to copy from behind a reference, so each size must match
  // the member that the tag selects.
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
      return 8;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return sizeof(void*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    // Covers VT_EMPTY, VT_NULL and array tags among others. Peel does not get here with those,
    // since CheckVt refuses references to the first two and arrays take a separate branch.
    default:
      return 0;
  }
}
