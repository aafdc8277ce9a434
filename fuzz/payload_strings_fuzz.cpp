// Fuzzes the wide-string array and text readers. An array that loads is
// written again in its Unicode form and must read back the same; the text
// never holds a NUL and never more units than the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qx::data;
  PayloadReader in(data, size);
  std::vector<std::u16string> strings;
  if (ReadWideStringArray(in, &strings)) {
    std::vector<std::uint8_t> written;
    WriteWideStringArray(written, strings);
    PayloadReader again(written.data(), written.size());
    std::vector<std::u16string> back;
    if (!ReadWideStringArray(again, &back) || back != strings || again.Remaining() != 0) std::abort();
  } else if (!strings.empty()) {
    std::abort();
  }
  const std::u16string text = ReadText(data, size);
  if (text.size() > size / 2 || text.find(u'\0') != std::u16string::npos) std::abort();
  return 0;
}
