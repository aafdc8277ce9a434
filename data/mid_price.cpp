/*
 * Converts scaled integer prices to doubles for the grid and ratio arithmetic, then narrows the
 * results through one range check, so NaN or out-of-range values end as kNoPrice. The plain
 * difference stays in integers. No state is kept, and missing inputs are screened before any
 * arithmetic.
 */
#include "data/mid_price.h"

#include <cmath>
#include <cstdint>

namespace qx::data {

namespace {

constexpr double kPriceScale = 1e10;
// Smallest double that no longer fits a signed 64-bit integer (2^63).
constexpr double kInt64Bound = 9223372036854775808.0;

// Truncates toward zero into *out; false when x is not finite or out of range.
bool Truncate64(double x, std::int64_t* out) noexcept {
  if (!(x >= -kInt64Bound && x < kInt64Bound)) return false;  // NaN fails too
  *out = static_cast<std::int64_t>(x);
  return true;
}

}  // namespace

std::int64_t MidPriceOnTickGrid(std::int64_t last, std::int64_t reference, std::int64_t bid, std::int64_t ask,
                                std::int64_t tick) noexcept {
  if (bid == kNoPrice || ask == kNoPrice) return kNoPrice;
  if (last == kNoPrice) last = reference;
  if (last == kNoPrice || tick == 0) return kNoPrice;

  const double t = static_cast<double>(tick) / kPriceScale;
  const double b = static_cast<double>(bid) / kPriceScale;
  const double a = static_cast<double>(ask) / kPriceScale;
  const double l = static_cast<double>(last) / kPriceScale;
  const double mid = (a + b) * 0.5;

  std::int64_t midIndex = 0;
  std::int64_t bidIndex = 0;
  // The 5e-10 nudge keeps a quotient that lands just under a whole index from truncating one tick
  // low.
  if (!Truncate64((mid + 5e-10) / t, &midIndex) || !Truncate64((b + 5e-10) / t, &bidIndex)) return kNoPrice;
  std::int64_t n = 0;
  if (__builtin_sub_overflow(midIndex, bidIndex, &n)) return kNoPrice;
  // Bid 100.00, ask 100.03 and tick 0.01 give mid 100.015 and n = 1, so the neighbours are 100.01
  // and 100.02.
  const double lo = static_cast<double>(n) * t + b;
  const double hi = (static_cast<double>(n) + 1.0) * t + b;

  double price = 0.0;
  if (std::fabs(lo - mid) <= 1e-8 || std::fabs(hi - mid) <= 1e-8)
    price = mid;
  else if (lo < mid && mid < hi)
    price = std::fabs(hi - l) < std::fabs(lo - l) ? hi : lo;

  std::int64_t r = 0;
  if (!Truncate64(price * kPriceScale, &r)) return kNoPrice;
  if (tick == -1 && r == kNoPrice) return kNoPrice;  // the one quotient that overflows
  std::int64_t steps = 0;
  std::int64_t rounded = 0;
  // A remainder of at least half a tick adds a step: 250 with tick 100 becomes 300.
  if (__builtin_add_overflow(r / tick, r % tick >= tick / 2 ? 1 : 0, &steps) ||
      __builtin_mul_overflow(steps, tick, &rounded))
    return kNoPrice;
  return rounded;
}

std::int64_t PriceChange(std::int64_t last, std::int64_t base) noexcept {
  // Tested first because INT64_MIN minus a negative base does not overflow and would pass as a
  // price.
  if (last == kNoPrice || base == kNoPrice) return kNoPrice;
  std::int64_t change = 0;
  if (__builtin_sub_overflow(last, base, &change)) return kNoPrice;
  return change;
}

std::int64_t PriceChangeRatio(std::int64_t last, std::int64_t base) noexcept {
  if (last == kNoPrice || base == kNoPrice || base == 0) return kNoPrice;
  const double b = static_cast<double>(base);
  // 1e12 is 100 percent times the 1e10 scale: 110 against 100 gives 1e11, or 10 %.
  const double ratio = (static_cast<double>(last) - b) / b * 1e12;
  std::int64_t r = 0;
  if (!Truncate64(ratio, &r)) return kNoPrice;
  return r;
}

}  // namespace qx::data
