// INI ("private profile") files, with the home platform's rules: sections and
// keys compare case-insensitively (ASCII), values are trimmed of surrounding
// blanks and of one pair of matching quotes, ';' starts a comment line, and
// comment lines are kept when the file is rewritten. Files are UTF-8 on disk
// (a leading byte-order mark is accepted and kept). The pointer-based
// functions take null where the home platform does. Thread-safe and safe
// between processes (writes replace the file whole under a lock).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Copies the value of `key` in `section` (or `defaultValue`, null = "", with
// its trailing blanks removed, when there is none) into `buffer`, truncated
// to size - 1 characters and NUL-terminated; answers the characters copied.
// A null `key` lists the section's keys and a null `section` the file's
// sections, each name NUL-terminated and the list ended by one more NUL; when
// the list does not fit it is cut, ends in two NULs and the answer is size - 2.
std::uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                                      char16_t* buffer, std::uint32_t size, const char16_t* fileName);

// Sets `key` in `section` to `value`, creating the file (not its folder), the
// section and the key as needed. A null `value` deletes the key, a null `key`
// deletes the whole section. False with last error set on failure.
bool WritePrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* value,
                               const char16_t* fileName);

// The value read as an integer (decimal, or hexadecimal after "0x"; reading
// stops at the first other character, a negative value wraps as the home
// platform's unsigned result does); `defaultValue` when the key is missing or
// empty, 0 when it holds no number.
std::uint32_t GetPrivateProfileInt(const char16_t* section, const char16_t* key, std::int32_t defaultValue,
                                   const char16_t* fileName);

// GetPrivateProfileString without a length limit.
std::u16string GetProfileString(const std::u16string& section, const std::u16string& key,
                                const std::u16string& defaultValue, const std::u16string& fileName);

}  // namespace platform
