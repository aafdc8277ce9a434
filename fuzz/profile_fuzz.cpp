// Fuzzes the INI reader and writer: arbitrary bytes as the file, then
// section and key lists into buffers of every size, value and integer reads,
// and writes (set a key, delete a key, delete a section). Buffers are
// allocated at their exact size so a write past the end is caught. A value
// written to a section and key of plain names reads back as written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_text.h"
#include "platform/profile.h"

namespace {

const std::u16string& FilePath() {
  static const std::u16string* path = [] {
    const std::string dir = qxfuzz::TempFolder("qx_profile_fuzz");
    std::u16string p;
    for (char c : dir + "/fuzz.ini") p.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return new std::u16string(p);
  }();
  return *path;
}

void WriteFile(const std::string& content) {
  std::string path;
  for (char16_t c : FilePath()) path.push_back(static_cast<char>(c));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
  std::fclose(f);
}

// A read into a buffer of exactly `size` units; the answer never exceeds it.
std::u16string Read(const char16_t* section, const char16_t* key, std::uint32_t size) {
  auto buffer = std::make_unique<char16_t[]>(size ? size : 1);
  const std::uint32_t n = platform::GetPrivateProfileString(section, key, u"  fallback ", size ? buffer.get() : nullptr,
                                                            size, FilePath().c_str());
  if (size == 0) return {};
  if (n >= size) std::abort();
  return std::u16string(buffer.get(), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::u16string section = qxfuzz::NextWide(in, 32);
  const std::u16string key = qxfuzz::NextWide(in, 32);
  const std::u16string name = qxfuzz::NextName(in);
  const std::u16string value = qxfuzz::NextName(in, 32);
  const std::uint32_t small = in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
  const int action = in.ConsumeIntegralInRange(0, 3);
  WriteFile(in.ConsumeRemainingBytesAsString());

  // Lists of sections and of the keys of each, whole and cut.
  const std::u16string sections = Read(nullptr, nullptr, 4096);
  (void)Read(nullptr, nullptr, small);
  std::size_t listed = 0;
  for (std::size_t at = 0; at < sections.size() && listed < 4; ++listed) {
    std::size_t end = sections.find(u'\0', at);
    if (end == std::u16string::npos) end = sections.size();
    const std::u16string s = sections.substr(at, end - at);
    (void)Read(s.c_str(), nullptr, 4096);
    (void)Read(s.c_str(), nullptr, small);
    (void)Read(s.c_str(), key.c_str(), small);
    at = end + 1;
  }
  (void)Read(section.c_str(), key.c_str(), 4096);
  (void)Read(section.c_str(), key.c_str(), small);
  (void)platform::GetPrivateProfileInt(section.c_str(), key.c_str(), -7, FilePath().c_str());
  (void)platform::GetProfileString(section, key, u"x ", FilePath());

  switch (action) {
    case 0:
      (void)platform::WritePrivateProfileString(section.c_str(), key.c_str(), nullptr, FilePath().c_str());
      break;
    case 1:
      (void)platform::WritePrivateProfileString(section.c_str(), nullptr, nullptr, FilePath().c_str());
      break;
    default: {
      // Plain names and value: what is written reads back.
      if (!platform::WritePrivateProfileString(name.c_str(), name.c_str(), value.c_str(), FilePath().c_str()))
        std::abort();
      if (Read(name.c_str(), name.c_str(), 4096) != value) std::abort();
      break;
    }
  }
  (void)Read(nullptr, nullptr, 4096);
  return 0;
}
