// GUID text in the braced form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: a
// constexpr parser (so class and interface identifiers can be written as text
// in headers), and C++ conveniences over StringFromGUID2 / CLSIDFromString.
// Pure functions: any thread may call them; returned strings belong to the
// caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "com/types.h"

namespace qx_guid_detail {

template <class Ch>
constexpr int HexDigit(Ch c) noexcept {
  if (c >= Ch('0') && c <= Ch('9')) return static_cast<int>(c - Ch('0'));
  if (c >= Ch('a') && c <= Ch('f')) return static_cast<int>(c - Ch('a')) + 10;
  if (c >= Ch('A') && c <= Ch('F')) return static_cast<int>(c - Ch('A')) + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos]; false on any non-hex character.
template <class Ch>
constexpr bool ReadHex(std::basic_string_view<Ch> text, std::size_t pos, int digits, std::uint64_t* out) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = HexDigit(text[pos + static_cast<std::size_t>(i)]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  *out = v;
  return true;
}

// Called only when a MakeGuid literal is malformed: being neither constexpr
// nor defined, it turns the mistake into a compile-time error.
void MalformedGuidLiteral();

}  // namespace qx_guid_detail

// Number of characters of the braced form, without terminator.
constexpr std::size_t kGuidTextLength = 38;

// Parses exactly the braced form (hex digits in either case, nothing before or
// after). On failure *out is left unchanged.
template <class Ch>
constexpr bool ParseGuidText(std::basic_string_view<Ch> text, GUID* out) noexcept {
  using qx_guid_detail::ReadHex;
  if (!out || text.size() != kGuidTextLength) return false;
  if (text[0] != Ch('{') || text[37] != Ch('}')) return false;
  if (text[9] != Ch('-') || text[14] != Ch('-') || text[19] != Ch('-') || text[24] != Ch('-')) return false;
  std::uint64_t d1 = 0, d2 = 0, d3 = 0, b = 0;
  if (!ReadHex(text, 1, 8, &d1) || !ReadHex(text, 10, 4, &d2) || !ReadHex(text, 15, 4, &d3)) return false;
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(d1);
  g.Data2 = static_cast<std::uint16_t>(d2);
  g.Data3 = static_cast<std::uint16_t>(d3);
  constexpr std::size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kBytePos[i], 2, &b)) return false;
    g.Data4[i] = static_cast<std::uint8_t>(b);
  }
  *out = g;
  return true;
}

// A GUID from a literal, evaluated at compile time; a malformed literal does
// not compile. Example: constexpr CLSID CLSID_X = MakeGuid("{...}");
consteval GUID MakeGuid(const char (&text)[kGuidTextLength + 1]) {
  GUID g{};
  if (!ParseGuidText(std::string_view(text, kGuidTextLength), &g)) qx_guid_detail::MalformedGuidLiteral();
  return g;
}

// The braced form with upper-case hex digits.
std::u16string GuidToString(REFGUID guid);
// Parses the braced form; false (and *out unchanged) when malformed or out is null.
bool GuidFromString(std::u16string_view text, GUID* out) noexcept;
