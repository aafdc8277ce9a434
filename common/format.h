// printf-style formatting into UTF-16 strings, with type-safe arguments.
//
//   std::u16string s = qx::FormatW(u"%s=%I64d (%5.2f%%)", name, value, ratio);
//
// Conversions: %[flags][width][.precision][length]conversion
//   flags      - + space 0 #
//   width, precision: digits or * (taken from the next argument; a negative
//              width means left-justify, a negative precision none)
//   length     hh h l ll L q z j t w I I32 I64 (accepted; see below)
//   conversion d i u x X o c s S f F e E g G a A p n %
// "%s" and "%S" both print whatever string is passed (wide or UTF-8), as do
// the "%ls", "%hs", "%ws" forms. Integers print at the width of the argument
// passed (a 32-bit -1 is "ffffffff" under %x, a 64-bit one sixteen f's) and
// only the h and hh modifiers narrow them, as printf would. %p prints 16
// upper-case hex digits. %c of the value 0 and %n print nothing.
//
// Mismatched arguments are converted, never trusted: an integer for %s prints
// the number, a string for %d prints 0 (for %f 0.000000), a floating value for
// %d its integer part, a null string "(null)". A conversion without an
// argument left prints nothing; an unknown conversion is copied as written.
// Width and precision are capped at 65536. The formatters never throw except
// std::bad_alloc. Pure functions; any thread may call them; the caller owns
// the returned string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/strarg.h"

namespace qx {

template <class T>
inline constexpr bool kIsCharType =
    std::is_same_v<std::remove_cv_t<T>, char> || std::is_same_v<std::remove_cv_t<T>, char8_t> ||
    std::is_same_v<std::remove_cv_t<T>, char16_t> || std::is_same_v<std::remove_cv_t<T>, char32_t> ||
    std::is_same_v<std::remove_cv_t<T>, wchar_t>;

// One formatting argument, captured by the front ends below. It borrows the
// characters of string arguments: use it only within the call it was made for.
class FormatArg {
 public:
  enum class Kind : std::uint8_t { kNone, kInt, kChar, kDouble, kStr16, kStr8, kPointer };

  constexpr FormatArg() noexcept = default;

  template <class T>
  requires(std::is_integral_v<T> && !kIsCharType<T> &&
           !std::is_same_v<T, bool>) constexpr FormatArg(T v) noexcept  // NOLINT: implicit on purpose
      : kind_(Kind::kInt), bytes_(sizeof(T)), signed_(std::is_signed_v<T>), bits_(static_cast<std::uint64_t>(v)) {}
  constexpr FormatArg(bool v) noexcept : kind_(Kind::kInt), bytes_(4), signed_(true), bits_(v ? 1 : 0) {}
  template <class T>
  requires std::is_enum_v<T>
  constexpr FormatArg(T v) noexcept : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}

  // Characters: %c prints them, %s too, %d their numeric value.
  constexpr FormatArg(char c) noexcept
      : kind_(Kind::kChar), bytes_(1), signed_(std::is_signed_v<char>), bits_(static_cast<unsigned char>(c)) {}
  constexpr FormatArg(char16_t c) noexcept : kind_(Kind::kChar), bytes_(2), signed_(false), bits_(c) {}
  constexpr FormatArg(char32_t c) noexcept : kind_(Kind::kChar), bytes_(4), signed_(false), bits_(c) {}

  constexpr FormatArg(double v) noexcept : kind_(Kind::kDouble), d_(v) {}
  constexpr FormatArg(float v) noexcept : kind_(Kind::kDouble), d_(v) {}
  constexpr FormatArg(long double v) noexcept : kind_(Kind::kDouble), d_(static_cast<double>(v)) {}

  // Wide strings; a null pointer prints "(null)".
  constexpr FormatArg(const char16_t* s) noexcept
      : kind_(Kind::kStr16), str_(s), len_(s ? std::char_traits<char16_t>::length(s) : 0) {}
  constexpr FormatArg(std::u16string_view s) noexcept : kind_(Kind::kStr16), str_(s.data()), len_(s.size()) {
    if (!str_) str_ = u"";
  }
  FormatArg(const std::u16string& s) noexcept : kind_(Kind::kStr16), str_(s.data()), len_(s.size()) {}

  // UTF-8 strings; a null pointer prints "(null)".
  FormatArg(const char* s) noexcept;
  FormatArg(const char8_t* s) noexcept : FormatArg(reinterpret_cast<const char*>(s)) {}
  constexpr FormatArg(std::string_view s) noexcept : kind_(Kind::kStr8), str_(s.data()), len_(s.size()) {
    if (!str_) str_ = "";
  }
  FormatArg(const std::string& s) noexcept : kind_(Kind::kStr8), str_(s.data()), len_(s.size()) {}

  // Other pointers, for %p.
  template <class T>
  requires(!kIsCharType<T> && !std::is_function_v<T>) FormatArg(T* p)
  noexcept : kind_(Kind::kPointer), str_(static_cast<const void*>(p)) {}
  constexpr FormatArg(std::nullptr_t) noexcept : kind_(Kind::kPointer) {}

  Kind kind() const noexcept { return kind_; }
  // Integer and character arguments: the value's bits, its size in bytes and
  // whether its type is signed.
  std::uint64_t bits() const noexcept { return bits_; }
  int bytes() const noexcept { return bytes_; }
  bool is_signed() const noexcept { return signed_; }
  double dbl() const noexcept { return d_; }
  // String arguments: the characters (null for a null pointer) and the
  // length in units; pointer arguments: the pointer.
  const void* ptr() const noexcept { return str_; }
  std::size_t length() const noexcept { return len_; }

 private:
  Kind kind_ = Kind::kNone;
  std::uint8_t bytes_ = 0;
  bool signed_ = false;
  union {
    std::uint64_t bits_ = 0;
    double d_;
  };
  const void* str_ = nullptr;
  std::size_t len_ = 0;
};

// Formats `fmt` with `args[0..count)` and appends the result to `out`.
void VFormatW(std::u16string& out, std::u16string_view fmt, const FormatArg* args, std::size_t count);

template <class... Args>
void AppendFormatW(std::u16string& out, U16Arg fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg()};
  VFormatW(out, fmt, list, sizeof...(Args));
}

template <class... Args>
std::u16string FormatW(U16Arg fmt, const Args&... args) {
  std::u16string out;
  AppendFormatW(out, fmt, args...);
  return out;
}

// The same on UTF-8 text: the format and string arguments are read as UTF-8
// (ill-formed bytes become U+FFFD) and the result is UTF-8. Precision of %s
// counts UTF-16 units.
std::string VFormat(std::string_view fmt, const FormatArg* args, std::size_t count);

template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg()};
  return VFormat(fmt, list, sizeof...(Args));
}
template <class... Args>
std::string Format(const char* fmt, const Args&... args) {
  return Format(fmt ? std::string_view(fmt) : std::string_view(), args...);
}

}  // namespace qx
