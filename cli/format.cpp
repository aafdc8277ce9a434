#include "cli/format.h"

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
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (const char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string_view ResultMeaning(std::int32_t code) noexcept {
  switch (code) {
    case 1: return "ok";
    case 0: return "nothing done";
    case -1: return "limit reached";
    case -10: return "not permitted";
    case -20: return "data core unavailable";
    default: return "unknown result";
  }
}

}  // namespace qxcli
