// Private helpers of platform/: UTF-16 <-> UTF-8 for the operating system's
// byte strings. Not for use outside this folder.
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::detail {

// Ill-formed input (a lone surrogate, a bad byte sequence) becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

}  // namespace platform::detail
