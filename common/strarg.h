// qx::U16Arg: a read-only view of a UTF-16 string taken as a function argument.
// It accepts std::u16string, std::u16string_view and const char16_t* (a null
// pointer, as a null BSTR, reads as the empty string). The view borrows the
// caller's characters: it is valid only for the duration of the call.
#pragma once

#include <string>
#include <string_view>

namespace qx {

class U16Arg : public std::u16string_view {
 public:
  constexpr U16Arg() noexcept = default;
  constexpr U16Arg(const char16_t* s) noexcept  // NOLINT: implicit on purpose
      : std::u16string_view(s ? std::u16string_view(s) : std::u16string_view()) {}
  constexpr U16Arg(const char16_t* s, std::size_t n) noexcept
      : std::u16string_view(s ? std::u16string_view(s, n) : std::u16string_view()) {}
  constexpr U16Arg(std::u16string_view v) noexcept : std::u16string_view(v) {}  // NOLINT
  U16Arg(const std::u16string& s) noexcept : std::u16string_view(s) {}          // NOLINT
};

}  // namespace qx
