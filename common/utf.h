// Conversions between UTF-8 and UTF-16. Pure functions; any thread may call
// them; the caller owns the returned strings.
//
// Well-formed UTF-8 is exactly the Unicode definition: no overlong forms, no
// encoded surrogates (U+D800..U+DFFF), nothing above U+10FFFF. Well-formed
// UTF-16 has every surrogate in a high-low pair.
#pragma once

#include <string>
#include <string_view>

#include "common/strarg.h"

// Converts a null-terminated UTF-8 byte string. A null input or ill-formed
// UTF-8 gives an empty string.
std::u16string Utf8ToWide(const char* utf8);

namespace qx {

// Total conversions: every ill-formed part becomes U+FFFD (one per maximal
// ill-formed subpart in UTF-8, one per lone surrogate in UTF-16).
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Strict conversions: false (and `out` cleared) when the input is ill-formed.
bool TryUtf8ToUtf16(std::string_view utf8, std::u16string& out);
bool TryUtf16ToUtf8(std::u16string_view utf16, std::string& out);

bool IsValidUtf8(std::string_view utf8) noexcept;
bool IsValidUtf16(std::u16string_view utf16) noexcept;

// Appends the UTF-16 form of code point `cp` (U+FFFD when cp is a surrogate or
// above U+10FFFF).
void AppendCodePoint(std::u16string& out, char32_t cp);

}  // namespace qx
