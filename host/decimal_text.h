// Lenient reading of decimal numbers in host texts: the leading number of a
// text (blanks and one sign allowed before it, anything after it ignored), 0
// when there is none. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string_view>

namespace qx::host {

// Saturated to the type's range.
std::int64_t ReadInt64(std::u16string_view s) noexcept;
std::int32_t ReadInt32(std::u16string_view s) noexcept;
// A number too large for a double reads as infinity, one too small as 0.
double ReadDouble(std::u16string_view s) noexcept;

}  // namespace qx::host
