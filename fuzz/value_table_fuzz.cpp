// Fuzzes ValueTable: the input is a small script and a table payload.
//   byte 0       growth quantum (1 to 256)
//   byte 1       number of operations n (0 to 15)
//   2n bytes     operations: an opcode and an argument each
//   the rest     the payload given to Load
// Every row the table hands out is written in full (AddressSanitizer sees a
// row past the buffer), and the header and the members must agree after each
// operation. Growth is bounded by the script so that memory stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "data/payload.h"

namespace {

using qx::data::ValueTable;

void Check(ValueTable& t) {
  if (t.Rows() < 0 || t.Rows() > t.Capacity() || t.Fields() < 0) std::abort();
  std::int64_t* buf = t.Buffer();
  if (!buf) {
    if (t.Rows() != 0) std::abort();
    return;
  }
  if (buf[0] != t.HeaderSlots() || buf[1] != t.Fields() || buf[2] != t.Rows() || buf[3] != t.Capacity()) std::abort();
  if (t.Rows() > 0 && t.Fields() > 0) {
    const std::int64_t* last = t.RowAt(t.Rows() - 1);
    if (!last) std::abort();
    volatile std::int64_t sink = last[t.Fields() - 1];
    (void)sink;
  }
  if (t.RowAt(t.Rows()) != nullptr) std::abort();
}

void Fill(std::int64_t* row, const ValueTable& t, std::int64_t v) {
  if (!row) return;
  for (std::int64_t f = 0; f < t.Fields(); ++f) row[f] = v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int64_t quantum = data[0] + 1;
  const std::size_t ops = data[1] % 16;
  if (size < 2 + 2 * ops) return 0;
  const std::uint8_t* script = data + 2;
  const std::uint8_t* payload = script + 2 * ops;
  const std::size_t payloadSize = size - 2 - 2 * ops;

  ValueTable t;
  t.SetQuantum(quantum);
  const int loaded = t.Load(payload, payloadSize);
  if (loaded != 0 && loaded != -1 && loaded != -2) std::abort();
  if (loaded != 0 && (t.Rows() != 0 || t.Buffer() != nullptr)) std::abort();
  Check(t);
  // A loaded table never holds more slots than the payload plus the load's
  // headroom (2^16 slots) and one row.
  if (t.Buffer() && static_cast<std::uint64_t>(t.HeaderSlots() + t.Capacity() * t.Fields()) >
                        payloadSize / 8 + (std::uint64_t{1} << 16) + static_cast<std::uint64_t>(t.Fields()))
    std::abort();

  constexpr std::int64_t kSlotBudget = std::int64_t{1} << 18;
  for (std::size_t i = 0; i < ops; ++i) {
    const std::uint8_t op = script[2 * i] % 8, arg = script[2 * i + 1];
    // Rows asked for stay within the budget, growth rounding (a quantum of
    // at most 256 rows) included.
    const auto fits = [&](std::int64_t rows) { return (rows + 512) * (t.Fields() + 1) < kSlotBudget; };
    const bool small = fits(t.Rows());
    switch (op) {
      case 0:
        if (small) Fill(t.Row(t.Rows() + arg % 64), t, arg);
        break;
      case 1:
        if (fits(arg)) Fill(t.Row(arg), t, -arg);
        break;
      case 2: {
        ValueTable s = t.Slice(static_cast<std::int64_t>(arg % 16) - 2, t.Rows() - arg % 8);
        Check(s);
        if (s.Rows() > t.Rows()) std::abort();
        if (arg & 1) t = std::move(s);
        break;
      }
      case 3:
        if (small && t.Rows() * 2 * (t.Fields() + 1) < kSlotBudget) t.Append(t);
        break;
      case 4: {
        ValueTable other;
        other.SetQuantum(arg);
        Fill(other.Row(arg % 4), other, 1);  // no fields: nothing
        if (other.Load(payload, payloadSize) == 0 && small) t.Append(other);
        break;
      }
      case 5:
        t.ResetValues();
        if (t.Rows() != 0) std::abort();
        break;
      case 6:
        t.Clear();
        break;
      default:
        t.SetQuantum(static_cast<std::int64_t>(arg) - 8);
        break;
    }
    Check(t);
  }
  return 0;
}
