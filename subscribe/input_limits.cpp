/*
 * Screens request text at two levels: the parameter string needs a bounded length and well-formed
 * UTF-16, while identifier fields must also be free of control characters. Empty text passes both,
 * and one failing field refuses the whole request.
 */
#include "subscribe/input_limits.h"

namespace qx::subscribe {
namespace {

bool IsHighSurrogate(char16_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsControl(char16_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool IsCleanText(std::u16string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == 0 || IsLowSurrogate(c)) return false;
    if (IsHighSurrogate(c)) {
      if (i + 1 == text.size() || !IsLowSurrogate(text[i + 1])) return false;
      // Steps over the low half just checked; otherwise the next round would take it for a lone
      // surrogate. D83D DE00 passes, DE00 alone does not.
      ++i;
    }
  }
  return true;
}

bool IsAcceptableIdentifierField(std::u16string_view text) noexcept {
  if (text.size() > kMaxIdentifierFieldLength) return false;
  for (char16_t c : text)
    if (IsControl(c)) return false;
  return IsCleanText(text);
}

bool RequestWithinLimits(const SymbolFields& fields, std::u16string_view greeks_type, std::u16string_view ext_param,
                         const ExtParams& ext) noexcept {
  // Control characters other than NUL, such as a tab, are accepted here but not in the fields
  // below.
  if (ext_param.size() > kMaxParameterStringLength || !IsCleanText(ext_param)) return false;
  for (std::u16string_view field :
       {std::u16string_view(fields.security), std::u16string_view(fields.exchange), std::u16string_view(fields.month),
        std::u16string_view(fields.month2), std::u16string_view(fields.call_put), std::u16string_view(fields.call_put2),
        std::u16string_view(fields.symbol), greeks_type, std::u16string_view(ext.piecewise_key),
        std::u16string_view(ext.extend_greeks)})
    if (!IsAcceptableIdentifierField(field)) return false;
  return true;
}

}  // namespace qx::subscribe
