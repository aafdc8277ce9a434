// Helpers shared by the fuzz targets: UTF-16 text from fuzzer bytes.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qxfuzz {

// Each byte is one UTF-16 unit, so mostly-ASCII seeds stay readable; the
// byte 0xFF followed by two more bytes gives any unit (little-endian), so
// surrogates, NULs and other wide characters are reached as well.
inline std::u16string Wide(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == 0xFF && i + 2 < bytes.size()) {
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i + 1]) |
                                          (static_cast<unsigned char>(bytes[i + 2]) << 8)));
      i += 2;
    } else {
      out.push_back(static_cast<char16_t>(b));
    }
  }
  return out;
}

// The next text of the input (ConsumeRandomLengthString: a "\\" then any
// other character ends it), as UTF-16.
inline std::u16string NextWide(FuzzedDataProvider& in, std::size_t max = 256) {
  return Wide(in.ConsumeRandomLengthString(max));
}

}  // namespace qxfuzz

namespace qxfuzz {

// True when the text holds a surrogate unit that is not part of a pair (such
// text does not survive UTF-8 on disk unchanged).
inline bool HasLoneSurrogate(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
      ++i;
    else if (s[i] >= 0xD800 && s[i] <= 0xDFFF)
      return true;
  }
  return false;
}

// A name of letters and digits from the input (at least one character).
inline std::u16string NextName(FuzzedDataProvider& in, std::size_t max = 16) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::u16string out;
  const std::string raw = in.ConsumeRandomLengthString(max);
  for (char c : raw) out.push_back(static_cast<char16_t>(kChars[static_cast<unsigned char>(c) % (sizeof kChars - 1)]));
  if (out.empty()) out = u"k";
  return out;
}

// A new folder under /dev/shm (or the temporary folder when that is not
// writable), for the targets that work on files; kept for the whole run and
// removed when the process exits normally.
inline std::string TempFolder(const char* prefix) {
  static std::vector<std::string> made;
  for (std::string base : {std::string("/dev/shm"), std::filesystem::temp_directory_path().string()}) {
    std::string pattern = base + "/" + prefix + "_XXXXXX";
    if (!mkdtemp(pattern.data())) continue;
    if (made.empty())
      std::atexit([] {
        std::error_code ec;
        for (const std::string& dir : made) std::filesystem::remove_all(dir, ec);
      });
    made.push_back(pattern);
    return pattern;
  }
  std::abort();
}

}  // namespace qxfuzz
