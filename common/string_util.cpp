#include "common/string_util.h"

std::vector<std::u16string> SplitString(qx::U16Arg text, qx::U16Arg separator) {
  std::vector<std::u16string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t found = text.find(separator, pos);
    if (found == std::u16string_view::npos) {
      pieces.emplace_back(text.substr(pos));
      break;
    }
    pieces.emplace_back(text.substr(pos, found - pos));
    pos = found + separator.size();
  }
  return pieces;
}
