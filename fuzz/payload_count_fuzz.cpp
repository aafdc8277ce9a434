// Fuzzes the count encoding and archive arrays: the input is read as a
// count, then as an array of Ticker2 widened into Ticker3 and as an array of
// _KBAR widened into _KBAR2. A count must survive a write and a read back in
// its shortest form; an array that loads must have come from the bytes and
// be zero past each element's source bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data/payload.h"

namespace {

using namespace qx::data;
namespace series = qx::contracts::series;

template <class From, class To>
void CheckArray(const std::uint8_t* data, std::size_t size) {
  PayloadReader in(data, size);
  PodArray<To> out;
  if (!ReadArray<From, To>(in, &out)) {
    if (!out.empty() || !in.Failed()) std::abort();
    return;
  }
  if (out.size() > size / sizeof(From)) std::abort();
  const std::size_t used = size - in.Remaining();
  if (used < out.size() * sizeof(From)) std::abort();
  const std::uint8_t* src = data + (used - out.size() * sizeof(From));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto* got = reinterpret_cast<const std::uint8_t*>(&out[i]);
    for (std::size_t j = 0; j < sizeof(To); ++j)
      if (got[j] != (j < sizeof(From) ? src[i * sizeof(From) + j] : 0)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PayloadReader in(data, size);
  std::uint64_t count = 0;
  if (ReadCount(in, &count)) {
    const std::size_t used = size - in.Remaining();
    std::vector<std::uint8_t> written;
    WriteCount(written, count);
    if (written.size() > used) std::abort();  // the shortest form is never longer
    PayloadReader again(written.data(), written.size());
    std::uint64_t back = 0;
    if (!ReadCount(again, &back) || back != count || again.Remaining() != 0) std::abort();
  } else if (size >= 14) {
    std::abort();  // 14 bytes always hold a count
  }
  CheckArray<series::Ticker2, series::Ticker3>(data, size);
  CheckArray<series::_KBAR, series::_KBAR2>(data, size);
  CheckArray<series::_PRICE, series::_PRICE>(data, size);
  return 0;
}
