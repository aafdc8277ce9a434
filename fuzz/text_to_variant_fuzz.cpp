// Fuzzes TextToVariant: arbitrary bytes become a BSTR (pairs of bytes are
// UTF-16 units; a leading marker is chosen by the first byte so that every
// array kind is reached), are converted and the result is cleared. Nothing
// may crash or leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "com/oleauto.h"
#include "host/text_to_variant.h"

namespace {

constexpr const char16_t* kMarkers[] = {
    u"",
    u"API_VARIANTARRAY=",
    u"API_CHARARRAY=",
    u"API_I2ARRAY=",
    u"API_I4ARRAY=",
    u"API_R4ARRAY=",
    u"API_R8ARRAY=",
    u"API_BSTRARRAY=",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::u16string text = kMarkers[data[0] % (sizeof kMarkers / sizeof kMarkers[0])];
  // Mostly ASCII input reaches the parsers; odd bytes give other units too.
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFF && i + 2 < size) {
      text.push_back(static_cast<char16_t>(data[i + 1] | (data[i + 2] << 8)));
      i += 2;
    } else {
      text.push_back(static_cast<char16_t>(data[i]));
    }
  }
  VARIANT in;
  VariantInit(&in);
  in.vt = VT_BSTR;
  in.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  VARIANT out;
  TextToVariant(in, &out);
  VariantClear(&out);
  VariantClear(&in);
  return 0;
}
