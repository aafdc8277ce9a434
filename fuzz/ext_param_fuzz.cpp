// Fuzzes the parameter string of a subscription (ExtParam: ";"-separated
// items that override the piecewise key, the extended greeks, the
// user-defined hot month and the time range) and the decimal reader behind
// its numbers, which is checked against a plain reference: leading blanks, a
// sign, digits up to the first other character, saturation out of range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "fuzz/fuzz_text.h"
#include "subscribe/topics.h"

namespace {

std::int64_t ReferenceInt64(std::u16string_view t) {
  std::size_t i = 0;
  while (i < t.size() && (t[i] == u' ' || (t[i] >= u'\t' && t[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
  __int128 v = 0;
  constexpr __int128 kCap = static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 2;
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i)
    if (v < kCap) v = v * 10 + (t[i] - u'0');
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto start = in.ConsumeIntegral<std::int32_t>();
  const auto end = in.ConsumeIntegral<std::int32_t>();
  const std::u16string text = qxfuzz::Wide(in.ConsumeRemainingBytesAsString());

  if (qx::subscribe::ParseInt64(text) != ReferenceInt64(text)) std::abort();

  const qx::subscribe::ExtParams p = qx::subscribe::ParseExtParam(text, start, end);
  // Without a time item the properties stand.
  if (text.find(u"StartTime=") == std::u16string::npos && p.start != start) std::abort();
  if (text.find(u"EndTime=") == std::u16string::npos && p.end != end) std::abort();
  if (p.ud_hot_month && text.find(u"UDHotMonth") == std::u16string::npos) std::abort();
  return 0;
}
