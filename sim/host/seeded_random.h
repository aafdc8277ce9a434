// The simulated host's deterministic randomness: a hash of a symbol that seeds
// its numbers, and the generator step that draws them. The same symbol always
// gives the same quotes and series. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace sim::host {

// FNV-1a over the code units, then a final mix so that neighbouring symbols
// differ in every bit.
inline std::uint64_t Hash(std::u16string_view s) noexcept {
  std::uint64_t h = 1469598103934665603ull;
  for (char16_t c : s) {
    h ^= static_cast<std::uint64_t>(c);
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// One step of a splitmix64 generator over `state`.
inline std::uint64_t SplitMix(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace sim::host
