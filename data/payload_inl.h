// ReadArray of data/payload.h (a template, so it lives in the header).
#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace qx::data {

template <class From, class To>
bool ReadArray(PayloadReader& in, PodArray<To>* out) noexcept {
  static_assert(std::is_trivially_copyable_v<From> && sizeof(From) <= sizeof(To));
  std::uint64_t count = 0;
  // The count is checked against the bytes before anything is allocated.
  if (!ReadCount(in, &count) || count > in.Remaining() / sizeof(From)) {
    in.Take(in.Remaining() + 1);  // leaves the reader failed
    out->Clear();
    return false;
  }
  const std::size_t n = static_cast<std::size_t>(count);
  const std::uint8_t* src = in.Take(n * sizeof(From));
  const std::size_t step = std::max<std::size_t>(n / 10, 1);
  // A reload of about the same size overwrites the memory already held (no
  // page faults, no zeroing by the kernel) when its spare room is within one
  // grow step, as after the first element appended to a fresh load;
  // otherwise the old memory goes first, so a larger array is not copied on
  // growth and a smaller one does not keep what it no longer needs. New
  // memory is exactly the count; the grow step applies to what comes later.
  if (out->capacity() < n || out->capacity() - n > step) out->Clear();
  out->SetGrowStep(1);
  if (!out->SetSizeUninitialized(n)) {
    out->Clear();
    return false;
  }
  out->SetGrowStep(step);
  if constexpr (sizeof(From) == sizeof(To)) {
    if (n) std::memcpy(static_cast<void*>(out->data()), src, n * sizeof(To));
  } else {
    auto* dst = reinterpret_cast<std::uint8_t*>(out->data());
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(dst + i * sizeof(To), src + i * sizeof(From), sizeof(From));
      std::memset(dst + i * sizeof(To) + sizeof(From), 0, sizeof(To) - sizeof(From));
    }
  }
  return true;
}

}  // namespace qx::data
