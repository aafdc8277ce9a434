// The system's 8-bit code page is UTF-8 here: conversions between it and
// UTF-16, as the operating system offers them to every component, and the
// ASCII case folding that names (keys, ProgIDs, sections) are compared with.
// Ill-formed input (a lone surrogate, a bad byte sequence) becomes U+FFFD.
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::u16string MultiByteToUtf16(std::string_view text);
std::string Utf16ToMultiByte(std::u16string_view text);

// ASCII case folding: A-Z become a-z, every other unit stays as it is.
char16_t AsciiLower(char16_t c) noexcept;
char AsciiLower(char c) noexcept;
// Equal length and equal units after ASCII case folding.
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) noexcept;
bool EqualsAsciiNoCase(std::string_view a, std::string_view b) noexcept;

}  // namespace platform
