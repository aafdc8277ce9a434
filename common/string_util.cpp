/*
 * Splits and substitutes UTF-16 text in single left-to-right passes that copy their results, so
 * nothing returned refers to the argument views.
 */
#include "common/string_util.h"

std::vector<std::u16string> SplitString(qx::U16Arg text, qx::U16Arg separator) {
  std::vector<std::u16string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  std::size_t pos = 0;
  // With "a,b," and "," the position reaches 4, the text size, after "b", so the loop ends there.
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

std::u16string ReplaceAll(qx::U16Arg text, qx::U16Arg from, qx::U16Arg to) {
  // An empty pattern would match at pos without moving it, and the loop below would never end.
  if (from.empty()) return std::u16string(text);
  std::u16string out;
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != std::u16string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}
