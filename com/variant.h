// RAII owners of the automation runtime's data: BStr (one BSTR) and Variant
// (one VARIANT, binary-compatible), typed readers with defaults, helpers that
// build and read one-dimensional SAFEARRAYs from std::vector, and the number
// text rules shared with VariantChangeType.
//
// Instances are not thread-safe; distinct instances may be used on any
// thread. Nothing here throws across the automation boundary: failures are
// status codes or documented defaults (std::bad_alloc from std::u16string
// aside).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "com/oleauto.h"

// ---- BStr -----------------------------------------------------------------
// Owns one BSTR (null means the empty string). Copies are deep; an allocation
// that fails leaves the BStr empty.
class BStr {
 public:
  BStr() noexcept = default;
  BStr(const OLECHAR* s) noexcept;                // up to the terminator; null gives empty
  BStr(std::u16string_view s) noexcept;           // embedded NULs kept
  explicit BStr(std::string_view utf8) noexcept;  // UTF-8; ill-formed bytes become U+FFFD
  BStr(const BStr& o) noexcept;
  BStr(BStr&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  ~BStr() { SysFreeString(s_); }
  BStr& operator=(const BStr& o) noexcept;
  BStr& operator=(BStr&& o) noexcept;

  // Takes ownership of b (freeing the current value).
  void Attach(BSTR b) noexcept;
  // Gives up ownership; the caller frees the result with SysFreeString.
  BSTR Detach() noexcept;
  // A new BSTR with the same content (byte length preserved), owned by the
  // caller; null when this is null or the allocation fails.
  BSTR Copy() const noexcept;
  // Frees the current value and answers the slot, for out parameters
  // (std::addressof gives the BStr itself).
  BSTR* operator&() noexcept;

  operator BSTR() const noexcept { return s_; }
  BSTR Get() const noexcept { return s_; }
  UINT Length() const noexcept { return SysStringLen(s_); }
  bool Empty() const noexcept { return Length() == 0; }
  std::u16string_view View() const noexcept { return BstrView(s_); }
  std::u16string ToU16() const { return std::u16string(View()); }
  std::string ToUtf8() const;

  bool operator==(std::u16string_view s) const noexcept { return View() == s; }
  bool operator==(const OLECHAR* s) const noexcept;  // null compares as empty
  bool operator==(const BStr& o) const noexcept { return View() == o.View(); }

 private:
  BSTR s_ = nullptr;
};

// ---- Variant --------------------------------------------------------------
// A VARIANT that clears itself: `Variant*` may be passed where `VARIANT*` is
// expected. Copies are deep (VariantCopy); a copy that fails leaves the
// Variant empty. Interface constructors AddRef.
class Variant : public VARIANT {
 public:
  Variant() noexcept { VariantInit(this); }
  explicit Variant(const VARIANT& v) noexcept;
  Variant(const Variant& o) noexcept : Variant(static_cast<const VARIANT&>(o)) {}
  Variant(Variant&& o) noexcept;
  Variant(std::int32_t v) noexcept;         // VT_I4
  Variant(std::int64_t v) noexcept;         // VT_I8
  Variant(double v) noexcept;               // VT_R8
  Variant(float v) noexcept;                // VT_R4
  Variant(bool v) noexcept;                 // VT_BOOL
  Variant(std::u16string_view s) noexcept;  // VT_BSTR (empty Variant if allocation fails)
  Variant(const OLECHAR* s) noexcept;       // VT_BSTR; null gives an empty string
  Variant(const BStr& s) noexcept;          // VT_BSTR, a copy (embedded NULs kept)
  Variant(IDispatch* p) noexcept;           // VT_DISPATCH
  Variant(IUnknown* p) noexcept;            // VT_UNKNOWN
  // No other pointer may silently become VT_BOOL.
  template <class T>
  requires(!std::is_convertible_v<T*, IUnknown*> && !std::is_same_v<std::remove_cv_t<T>, OLECHAR>) Variant(T*)
  = delete;
  ~Variant() { VariantClear(this); }

  Variant& operator=(const Variant& o) noexcept;
  Variant& operator=(Variant&& o) noexcept;

  HRESULT Clear() noexcept { return VariantClear(this); }
  // Gives up the content; the caller clears the result.
  VARIANT Detach() noexcept;
  // Takes over src's content (src becomes VT_EMPTY) after clearing this.
  void Attach(VARIANT* src) noexcept;
  // Clears and answers this as an out parameter.
  VARIANT* Receive() noexcept;
  // Converts in place (VariantChangeType); unchanged on failure.
  HRESULT ChangeType(VARTYPE type, USHORT flags = 0) noexcept;
  // Wraps an array as VT_ARRAY | its element type, taking ownership of psa.
  static Variant FromArray(SAFEARRAY* psa) noexcept;

  VARTYPE Type() const noexcept { return vt; }
  bool IsEmpty() const noexcept { return vt == VT_EMPTY; }

  // Readers (one level of VT_BYREF is looked through):
  // empty -> "", a string as is, anything else converted; failure -> "".
  std::u16string ToU16String() const;
  // VT_I4 as is; other integer types when they fit; a string read as a
  // decimal integer (blanks and sign allowed, nothing else); else def.
  std::int32_t ToInt32(std::int32_t def = 0) const noexcept;
  // VT_I8, or VT_I4 sign-extended; a string read as a decimal 64-bit
  // integer; else def.
  std::int64_t ToInt64(std::int64_t def = 0) const noexcept;
  // VT_R8, VT_R4, integer types; a string read as a decimal floating-point
  // number; else def.
  double ToDouble(double def = 0.0) const noexcept;
};
static_assert(sizeof(Variant) == sizeof(VARIANT), "Variant must stay binary-compatible");

// ---- One-dimensional SAFEARRAY helpers ------------------------------------
// Builders answer a new array with lower bound 0 (the caller destroys it with
// SafeArrayDestroy, or hands it to Variant::FromArray), or null on failure.
SAFEARRAY* SafeArrayFromVector(const std::vector<std::uint8_t>& v) noexcept;    // VT_UI1
SAFEARRAY* SafeArrayFromVector(const std::vector<std::int16_t>& v) noexcept;    // VT_I2
SAFEARRAY* SafeArrayFromVector(const std::vector<std::int32_t>& v) noexcept;    // VT_I4
SAFEARRAY* SafeArrayFromVector(const std::vector<float>& v) noexcept;           // VT_R4
SAFEARRAY* SafeArrayFromVector(const std::vector<double>& v) noexcept;          // VT_R8
SAFEARRAY* SafeArrayFromVector(const std::vector<std::u16string>& v) noexcept;  // VT_BSTR
// Readers replace *out with every element from the lower to the upper bound.
// E_INVALIDARG for a null argument or an array of more than one dimension,
// DISP_E_TYPEMISMATCH when the element type differs from the vector's.
HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<std::uint8_t>* out);
HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<std::int16_t>* out);
HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<std::int32_t>* out);
HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<float>* out);
HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<double>* out);
HRESULT SafeArrayToVector(SAFEARRAY* psa, std::vector<std::u16string>* out);

// ---- Number text ----------------------------------------------------------
// Decimal integer text: optional blanks (space, tab, CR, LF, VT, FF), an
// optional sign, at least one digit, optional blanks. S_OK,
// DISP_E_TYPEMISMATCH for anything else ("12abc", "", "1.5"), or
// DISP_E_OVERFLOW when well-formed but out of range. *out is set only on S_OK.
HRESULT ParseInt64Text(std::u16string_view text, std::int64_t* out) noexcept;
HRESULT ParseUInt64Text(std::u16string_view text, std::uint64_t* out) noexcept;
// Decimal floating-point text: blanks, sign, digits with at most one '.', at
// least one digit, optional exponent (e or E, sign, digits), blanks. No hex,
// infinity or NaN forms. Too large: DISP_E_OVERFLOW; too small reads as 0.
HRESULT ParseDoubleText(std::u16string_view text, double* out) noexcept;
// Shortest general form with at most `significantDigits` digits, no trailing
// zeros, exponent form ("1E+20", "1E-05") when the decimal exponent is below
// -4 or not below `significantDigits`; zero is "0", infinities "INF"/"-INF",
// NaN "NAN". VariantChangeType uses 7 digits for VT_R4 and 15 for VT_R8.
std::u16string FormatDoubleText(double value, int significantDigits);
