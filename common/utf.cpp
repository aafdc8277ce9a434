/*
 * Converts and checks UTF-8 and UTF-16 text one code point at a time. DecodeUtf8 reads one
 * sequence and reports how many bytes it used; the UTF-8 converter and the UTF-8 check both
 * advance by that length, so they agree on what is ill-formed. ConvertUtf8 and ConvertUtf16 each
 * serve a lenient and a strict public function through one flag. No state is kept between calls.
 */
#include "common/utf.h"

#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;      // valid only when ok
  std::size_t len;  // units consumed (the maximal ill-formed subpart when !ok)
  bool ok;
};

// Decodes the UTF-8 sequence at s[i] (i < n) by the table of well-formed
// byte sequences: the second byte's range depends on the lead byte, which is
// what excludes overlong forms, surrogates and values above U+10FFFF.
Decoded DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t i) noexcept {
  const unsigned char b0 = s[i];
  if (b0 < 0x80) return {b0, 1, true};
  int need;
  // Range allowed for the next continuation byte; the lead byte may narrow it for the second byte
  // only.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0, a second byte under A0 would encode a value below U+0800; after ED, one above 9F
    // would give a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= n) return {0, static_cast<std::size_t>(k), false};
    const unsigned char b = s[i + k];
    // The offending byte is not counted, so the caller decodes it afresh: E2 82 41 gives length 2,
    // then "A".
    if (b < lo || b > hi) return {0, static_cast<std::size_t>(k), false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, static_cast<std::size_t>(need) + 1, true};
}

// Expects cp to be at most U+10FFFF and no surrogate. U+1F600 less 0x10000 is F600, whose upper
// bits 3D give D83D and low ten bits 200 give DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Converts; on ill-formed input either substitutes U+FFFD or (strict) stops
// and returns false.
bool ConvertUtf8(std::string_view in, std::u16string& out, bool strict) {
  out.clear();
  // Enough for the whole result, since no UTF-8 byte yields more than one UTF-16 unit.
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {  // ASCII run
      out.push_back(static_cast<char16_t>(s[i++]));
      continue;
    }
    const Decoded d = DecodeUtf8(s, n, i);
    if (!d.ok && strict) {
      out.clear();
      return false;
    }
    AppendUtf16(out, d.ok ? d.cp : kReplacement);
    // The length is at least 1 even for a bad sequence, so the loop always advances.
    i += d.len;
  }
  return true;
}

bool ConvertUtf16(std::u16string_view in, std::string& out, bool strict) {
  out.clear();
  // Only a starting size: a single unit can take three bytes.
  out.reserve(in.size());
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (cp <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
        // D83D DE00 gives 10000 + F400 + 200 = 1F600 (hex).
        cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
        ++i;
      } else if (strict) {
        out.clear();
        return false;
      } else {
        cp = kReplacement;
      }
    }
    AppendUtf8(out, cp);
  }
  return true;
}

}  // namespace

std::u16string Utf8ToWide(const char* utf8) {
  std::u16string out;
  // The strict conversion clears its output on failure, so one bad byte empties the whole result.
  if (utf8) qx::TryUtf8ToUtf16(std::string_view(utf8, std::strlen(utf8)), out);
  return out;
}

namespace qx {

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  ConvertUtf8(utf8, out, false);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  ConvertUtf16(utf16, out, false);
  return out;
}

bool TryUtf8ToUtf16(std::string_view utf8, std::u16string& out) { return ConvertUtf8(utf8, out, true); }

bool TryUtf16ToUtf8(std::u16string_view utf16, std::string& out) { return ConvertUtf16(utf16, out, true); }

bool IsValidUtf8(std::string_view utf8) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  for (std::size_t i = 0; i < utf8.size();) {
    const Decoded d = DecodeUtf8(s, utf8.size(), i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

bool IsValidUtf16(std::u16string_view utf16) noexcept {
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    if (u < 0xD800 || u > 0xDFFF) continue;
    // A low surrogate seen here is unpaired, because the low half of a proper pair is skipped
    // below.
    if (u > 0xDBFF || i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) return false;
    ++i;
  }
  return true;
}

void AppendCodePoint(std::u16string& out, char32_t cp) {
  // AppendUtf16 checks no range itself, so unusable values are replaced first.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  AppendUtf16(out, cp);
}

}  // namespace qx
