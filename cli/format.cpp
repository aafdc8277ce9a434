/*
 * Turns raw quote values into text for the rest of the program. A missing value, marked by
 * kNoValue, is tested before any arithmetic, so the formatters below it can rely on a real number.
 */
#include "cli/format.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>

namespace qxcli {

std::string FormatPrice(std::int64_t value, std::string_view absent) {
  if (value == kNoValue) return std::string(absent);
  const bool negative = value < 0;
  // Magnitudes as unsigned: value != INT64_MIN here, so -value is defined.
  const std::uint64_t magnitude = negative ? static_cast<std::uint64_t>(-value) : static_cast<std::uint64_t>(value);
  const std::uint64_t whole = magnitude / kPriceScale;
  std::uint64_t fraction = magnitude % kPriceScale;
  int digits = 10;
  // Drops trailing zeros but keeps two decimals; digits doubles as the zero-padded width of the
  // fraction. 1825000000 becomes 1825 with digits 4, printed "0.1825"; 500000000 becomes 5 with
  // digits 2, printed "0.05", where the padding restores the leading zero.
  while (digits > 2 && fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%s%llu.%0*llu", negative ? "-" : "", static_cast<unsigned long long>(whole),
                digits, static_cast<unsigned long long>(fraction));
  return buffer;
}

std::string FormatCount(std::int64_t value, std::string_view absent) {
  if (value == kNoValue) return std::string(absent);
  return std::to_string(value);
}

std::string JsonString(std::string_view utf8) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string_view ResultMeaning(std::int32_t code) noexcept {
  switch (code) {
    case 1:
      return "ok";
    case 0:
      return "nothing done";
    case -1:
      return "limit reached";
    case -10:
      return "not permitted";
    case -20:
      return "data core unavailable";
    default:
      return "unknown result";
  }
}

}  // namespace qxcli
