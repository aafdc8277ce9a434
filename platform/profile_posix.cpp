/*
 * Reads and edits INI files by parsing the whole text again on each call, with nothing kept in
 * between. Readers load the file, split it into lines, find the section as a line range and the
 * key as an index within it, then convert the result to UTF-16. The writer does the same search
 * inside the UpdateFileLocked callback, edits the list of lines and joins it again, so lines it
 * does not edit keep their text and order.
 */
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file_internal.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/text_internal.h"

namespace platform {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Takes off one pair at most: a value wrapped in two pairs keeps the inner one. A lone quote or
// two different quotes stay as they are.
std::string_view StripQuotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// The file as lines without their line ends, plus what is needed to write it back.
struct IniText {
  bool bom = false;
  // Taken from the first line break and used for all lines by Join, so a file with mixed line ends
  // comes out uniform.
  std::string eol = "\n";
  std::vector<std::string> lines;

  // Lines are copied out of `text`, which lets the writer assign the joined result back to the
  // string it parsed.
  explicit IniText(std::string_view text) {
    if (text.substr(0, kBom.size()) == kBom) {
      bom = true;
      text.remove_prefix(kBom.size());
    }
    std::size_t first = text.find('\n');
    if (first != std::string_view::npos && first > 0 && text[first - 1] == '\r') eol = "\r\n";
    std::size_t pos = 0;
    // "a\nb" and "a\nb\n" both give two lines, since a final line break starts no further line.
    // Join ends each line, so a rewritten file gains the last break if it lacked one.
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.emplace_back(line);
      pos = end + 1;
    }
  }

  std::string Join() const {
    std::string out = bom ? std::string(kBom) : std::string();
    for (const std::string& l : lines) out += l + eol;
    return out;
  }
};

// Section name of a header line, or false when the line is no header.
bool SectionName(std::string_view line, std::string_view* name) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return false;
  line.remove_prefix(1);
  // "[ Main ] x" and "[Main" both name the section "Main": text after the bracket is ignored and a
  // missing bracket is accepted.
  std::size_t close = line.find(']');
  *name = Trim(close == std::string_view::npos ? line : line.substr(0, close));
  return true;
}

// Key and raw value of an entry line; false for blank and comment lines.
bool Entry(std::string_view line, std::string_view* key, std::string_view* value) {
  // A header line would pass as an entry too, so callers must scan only the lines between two
  // headers. The returned views point into `line`.
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';') return false;
  // The first '=' splits, so "a=b=c" has key "a" and value "b=c". A line without one is a key with
  // an empty value.
  std::size_t eq = t.find('=');
  *key = Trim(eq == std::string_view::npos ? t : t.substr(0, eq));
  *value = eq == std::string_view::npos ? std::string_view() : Trim(t.substr(eq + 1));
  return true;
}

// Line range [begin, end) of the first section called `name` (begin is the
// header line); begin == npos when there is none.
struct Range {
  std::size_t begin = std::string::npos, end = std::string::npos;
};

// For the lines "[a]", "x=1", "[b]" and name "a" the range is [0, 2). `from` lets a caller go on
// past sections it has already handled.
Range FindSection(const std::vector<std::string>& lines, std::string_view name, std::size_t from = 0) {
  Range r;
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::string_view n;
    if (!SectionName(lines[i], &n)) continue;
    // Once the section has begun, the next header ends it, even one with the same name.
    if (r.begin != std::string::npos) {
      r.end = i;
      return r;
    }
    if (EqualsAsciiNoCase(n, name)) r.begin = i;
  }
  if (r.begin != std::string::npos) r.end = lines.size();
  return r;
}

// `r` must be a range that was found: with begin at npos the start would wrap to 0 and the end
// would lie beyond the lines. Of duplicate keys the first wins.
std::size_t FindKey(const std::vector<std::string>& lines, Range r, std::string_view key) {
  for (std::size_t i = r.begin + 1; i < r.end; ++i) {
    std::string_view k, v;
    if (Entry(lines[i], &k, &v) && EqualsAsciiNoCase(k, key)) return i;
  }
  return std::string::npos;
}

bool LoadIni(const char16_t* fileName, std::string* text) {
  text->clear();
  if (!fileName || !*fileName) return false;
  return detail::ReadWholeFile(detail::ToUtf8(fileName), text);
}

// Looks the value up; false when the section or key is missing.
bool LookUp(const std::string& text, std::string_view section, std::string_view key, std::string* value) {
  IniText ini(text);
  // Only the first section of that name is searched; a key that stands only in a later one counts
  // as missing.
  Range r = FindSection(ini.lines, section);
  if (r.begin == std::string::npos) return false;
  std::size_t i = FindKey(ini.lines, r, key);
  if (i == std::string::npos) return false;
  // These views point into `ini`, so the value is copied out before returning.
  std::string_view k, v;
  Entry(ini.lines[i], &k, &v);
  *value = std::string(StripQuotes(v));
  return true;
}

// Section names, or the key names of `section`, in file order.
std::vector<std::u16string> ListNames(const std::string& text, const char16_t* section) {
  IniText ini(text);
  std::vector<std::u16string> names;
  if (!section) {
    for (const std::string& l : ini.lines) {
      std::string_view n;
      // Repeated headers are listed as often as they occur.
      if (SectionName(l, &n)) names.push_back(detail::FromUtf8(n));
    }
    return names;
  }
  Range r = FindSection(ini.lines, detail::ToUtf8(section));
  if (r.begin == std::string::npos) return names;
  for (std::size_t i = r.begin + 1; i < r.end; ++i) {
    std::string_view k, v;
    if (Entry(ini.lines[i], &k, &v)) names.push_back(detail::FromUtf8(k));
  }
  return names;
}

// `size` must be at least 1, or size - 1 wraps. "hello" into a size of 4 gives "hel" and the
// answer 3.
std::uint32_t CopyOut(std::u16string_view text, char16_t* buffer, std::uint32_t size) {
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  text.copy(buffer, n);
  buffer[n] = 0;
  return static_cast<std::uint32_t>(n);
}

// Names "ab" and "c" make 5 characters with their NULs. A size of 6 holds them with the closing
// NUL and answers 5; a size of 5 copies 3, adds two NULs and answers 3.
std::uint32_t CopyList(const std::vector<std::u16string>& names, char16_t* buffer, std::uint32_t size) {
  std::u16string all;
  for (const auto& n : names) {
    all += n;
    all.push_back(0);
  }
  if (all.size() + 1 <= size) {
    all.copy(buffer, all.size());
    buffer[all.size()] = 0;
    return all.empty() ? 0 : static_cast<std::uint32_t>(all.size());
  }
  // There is no room for two NULs, and size - 2 would wrap.
  if (size < 2) {
    buffer[0] = 0;
    return 0;
  }
  all.copy(buffer, size - 2);
  buffer[size - 2] = 0;
  buffer[size - 1] = 0;
  return size - 2;
}

std::u16string DefaultText(const char16_t* defaultValue) {
  std::u16string d = defaultValue ? std::u16string(defaultValue) : std::u16string();
  while (!d.empty() && (d.back() == u' ' || d.back() == u'\t')) d.pop_back();
  return d;
}

}  // namespace

std::uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                                      char16_t* buffer, std::uint32_t size, const char16_t* fileName) {
  if (!buffer || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return 0;
  }
  std::string text;
  const bool loaded = LoadIni(fileName, &text);
  // A null section lists the sections whether or not a key is given.
  if (!section || !key) {
    if (!loaded) {
      buffer[0] = 0;
      // Two NULs where they fit, so a caller walking the list finds its end at once.
      if (size > 1) buffer[1] = 0;
      return 0;
    }
    return CopyList(ListNames(text, section), buffer, size);
  }
  std::string value;
  // A key that is present with an empty value gives the empty string, not the default.
  if (loaded && LookUp(text, detail::ToUtf8(section), detail::ToUtf8(key), &value))
    return CopyOut(detail::FromUtf8(value), buffer, size);
  // The default is still copied out; the last error is what shows that nothing was found.
  SetLastError(ERROR_FILE_NOT_FOUND_CODE);
  return CopyOut(DefaultText(defaultValue), buffer, size);
}

std::u16string GetProfileString(const std::u16string& section, const std::u16string& key,
                                const std::u16string& defaultValue, const std::u16string& fileName) {
  std::string text, value;
  if (LoadIni(fileName.c_str(), &text) && LookUp(text, detail::ToUtf8(section), detail::ToUtf8(key), &value))
    return detail::FromUtf8(value);
  return DefaultText(defaultValue.c_str());
}

std::uint32_t GetPrivateProfileInt(const char16_t* section, const char16_t* key, std::int32_t defaultValue,
                                   const char16_t* fileName) {
  // Unlike the string readers, an empty value counts as missing here. A default of -1 comes back
  // as 4294967295.
  std::string text, value;
  if (!section || !key || !LoadIni(fileName, &text) ||
      !LookUp(text, detail::ToUtf8(section), detail::ToUtf8(key), &value) || value.empty())
    return static_cast<std::uint32_t>(defaultValue);
  std::string_view v = value;
  bool negative = false;
  // The sign comes off before the "0x" test, so "-0x10" is read as 16 and answered as 4294967280.
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // Unsigned, so a number too large for 32 bits wraps instead of being undefined behaviour.
  std::uint32_t result = 0;
  // A bare "0x" fails the length test and goes to the decimal branch, which reads the 0 and stops
  // at the x.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    for (char c : v.substr(2)) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) break;
      result = result * 16 + static_cast<std::uint32_t>(d);
    }
  } else {
    for (char c : v) {
      // "12ab" gives 12, and "abc" gives 0 rather than the default.
      if (c < '0' || c > '9') break;
      result = result * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  return negative ? 0u - result : result;
}

bool WritePrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* value,
                               const char16_t* fileName) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  if (!section) {
    if (!key && !value) return true;  // nothing is cached, so there is nothing to flush
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  const std::string sec = detail::ToUtf8(section);
  const std::string k = key ? detail::ToUtf8(key) : std::string();
  const std::string v = value ? detail::ToUtf8(value) : std::string();
  // The callback returns false when there is nothing to delete and leaves `text` as it was; the
  // search runs on the text handed in under the lock.
  return detail::UpdateFileLocked(detail::ToUtf8(fileName), [&](std::string& text) {
    IniText ini(text);
    auto& lines = ini.lines;
    Range r = FindSection(lines, sec);
    if (!key) {  // delete every section of that name with all its lines
      if (r.begin == std::string::npos) return false;
      while (r.begin != std::string::npos) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(r.begin),
                    lines.begin() + static_cast<std::ptrdiff_t>(r.end));
        // After the erase, r.begin is the index of the line that followed the section, so the
        // search resumes there without skipping a header.
        r = FindSection(lines, sec, r.begin);
      }
    } else if (!value) {  // delete the key
      if (r.begin == std::string::npos) return false;
      std::size_t i = FindKey(lines, r, k);
      if (i == std::string::npos) return false;
      // Only the first match goes; a duplicate further down then becomes the value that is read.
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (r.begin == std::string::npos) {
      lines.push_back("[" + sec + "]");
      lines.push_back(k + "=" + v);
    } else if (std::size_t i = FindKey(lines, r, k); i != std::string::npos) {
      std::string_view oldKey, oldValue;
      Entry(lines[i], &oldKey, &oldValue);
      // The key keeps the file's spelling, but blanks around it are lost: "Name = x" set to "y"
      // becomes "Name=y". `oldKey` points into this line, so the new string is built in full
      // before it is assigned.
      lines[i] = std::string(oldKey) + "=" + v;
    } else {
      // After the section's last non-blank line.
      std::size_t at = r.end;
      while (at > r.begin + 1 && Trim(lines[at - 1]).empty()) --at;
      // For "[a]", "x=1", "", "[b]" the entry goes in at index 2, which keeps the blank line
      // between the sections.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), k + "=" + v);
    }
    text = ini.Join();
    return true;
  });
}

}  // namespace platform
