/*
 * Reads the number at the start of a UTF-16 text without throwing. ReadInt64 gathers the digits
 * and saturates, ReadInt32 narrows its result, and ReadDouble copies the ASCII part to a narrow
 * string for std::from_chars.
 */
#include "host/decimal_text.h"

#include <charconv>
#include <limits>
#include <new>
#include <string>

namespace qx::host {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

}  // namespace

// Leading decimal integer of `s` (blanks and a sign allowed before it),
// saturated to 64 bits; 0 when there are no digits.
std::int64_t ReadInt64(std::u16string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  // The negative range reaches one further than the positive one, so the magnitude may be 2^63
  // after a minus sign but 2^63 - 1 otherwise.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    const unsigned d = static_cast<unsigned>(s[i] - u'0');
    // Tested before multiplying, so v cannot wrap. For a positive number with v =
    // 922337203685477580, the digit 7 still fits, while 8 gives the limit; further digits then
    // leave v at the limit.
    v = (v > (limit - d) / 10) ? limit : v * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(v);
  // 2^63 does not fit in int64_t, so its negation needs a case of its own.
  return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
}

std::int32_t ReadInt32(std::u16string_view s) noexcept {
  const std::int64_t v = ReadInt64(s);
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

double ReadDouble(std::u16string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  std::string ascii;
  try {
    // The function is noexcept, so a failed allocation must be caught here or the program would
    // terminate.
    for (; i < s.size() && s[i] < 0x80 && s[i] > u' '; ++i) ascii.push_back(static_cast<char>(s[i]));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (ascii.empty() || ascii[0] == '-') return 0;  // one sign only
  double v = 0;
  const auto r = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v, std::chars_format::general);
  // from_chars leaves v unchanged when out of range, so the exponent's sign decides: "1e400" gives
  // infinity and "1e-400" gives 0.
  if (r.ec == std::errc::result_out_of_range) {
    v = std::numeric_limits<double>::infinity();
    for (const char* p = ascii.data(); p < r.ptr; ++p)
      if ((*p == 'e' || *p == 'E') && p + 1 < r.ptr && p[1] == '-') v = 0;
  } else if (r.ec != std::errc()) {
    v = 0;
  }
  return negative ? -v : v;
}

}  // namespace qx::host
