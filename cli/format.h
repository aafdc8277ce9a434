// Text forms of the values qxquote shows: prices of the 10^10 price scale as
// decimals, counts, JSON strings and the meaning of SubQuote result codes.
// Pure functions; any thread may call them. Results are owned by the caller.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace qxcli {

// A 64-bit value that the quote record does not hold.
inline constexpr std::int64_t kNoValue = std::numeric_limits<std::int64_t>::min();
// 1.0 in the price scale.
inline constexpr std::int64_t kPriceScale = 10'000'000'000;

// A price-scale value as a decimal with at least two and at most ten
// decimals ("845.00", "-0.25", "0.1825"); kNoValue gives `absent`. The
// text is also a valid JSON number.
std::string FormatPrice(std::int64_t value, std::string_view absent = "-");

// A count in decimal; kNoValue gives `absent`.
std::string FormatCount(std::int64_t value, std::string_view absent = "-");

// `utf8` as a quoted JSON string: quote, backslash and control characters
// escaped, everything else (UTF-8 included) as it is.
std::string JsonString(std::string_view utf8);

// Readable meaning of a SubQuote/UnsubQuote result code ("ok", "nothing
// done", "limit reached", "not permitted", "data core unavailable").
std::string_view ResultMeaning(std::int32_t code) noexcept;

}  // namespace qxcli
