// The price arithmetic of the quote data objects: the mid price placed on the
// tick grid, and the change and change ratio against a base price. All values
// are 64-bit integers in the price scale (1.0 is 10^10); kNoPrice (INT64_MIN)
// stands for a missing value on input and output. Pure functions; any thread.
#pragma once

#include <cstdint>

namespace qx::data {

inline constexpr std::int64_t kNoPrice = INT64_MIN;

// The mid of bid and ask on the grid of `tick` that starts at the bid: the mid
// itself when it lies on a grid point (within 1e-8), else the neighbouring
// grid point nearer to the last price (the lower one on a tie), rounded to a
// multiple of the tick. A missing last falls back to the reference price.
// kNoPrice when bid, ask or both last and reference are missing, when tick is
// 0, or when the result does not fit 64 bits; 0 when the mid is not between
// its two neighbouring grid points. Grid indexes are 64-bit, so fine ticks on
// large prices keep their place on the grid.
std::int64_t MidPriceOnTickGrid(std::int64_t last, std::int64_t reference, std::int64_t bid, std::int64_t ask,
                                std::int64_t tick) noexcept;

// last - base; kNoPrice when either is missing or the difference overflows.
std::int64_t PriceChange(std::int64_t last, std::int64_t base) noexcept;

// (last - base) / base as a percentage in the price scale (1 % is 10^10),
// truncated toward zero; kNoPrice when either is missing, base is 0 or the
// result does not fit 64 bits.
std::int64_t PriceChangeRatio(std::int64_t last, std::int64_t base) noexcept;

}  // namespace qx::data
