// The system's 8-bit code page is UTF-8 here: conversions between it and
// UTF-16, as the operating system offers them to every component. Ill-formed
// input (a lone surrogate, a bad byte sequence) becomes U+FFFD. Pure
// functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::u16string MultiByteToUtf16(std::string_view text);
std::string Utf16ToMultiByte(std::u16string_view text);

}  // namespace platform
