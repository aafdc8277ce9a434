// Private helpers of platform/: UTF-16 <-> UTF-8 for the operating system's
// byte strings and ASCII case folding. Not for use outside this folder.
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::detail {

// Ill-formed input (a lone surrogate, a bad byte sequence) becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

char16_t AsciiLower(char16_t c);
char AsciiLower(char c);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace platform::detail
