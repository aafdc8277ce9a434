// The host's writer of series payloads: the element count of an archive
// array, archive arrays of plain element images, and value tables. The
// layouts are those of contracts/series.h (little-endian, as this machine
// is). Pure functions and a plain builder; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "contracts/series.h"

namespace sim::host::payload {

namespace cs = ::qx::contracts::series;

// Appends N in the shortest count form: 16 bits below 0xFFFF; 0xFFFF and 32
// bits below 0xFFFFFFFF; else 0xFFFF, 0xFFFFFFFF and 64 bits.
inline void AppendCount(std::vector<std::uint8_t>& out, std::uint64_t n) {
  auto put = [&out](const void* p, std::size_t size) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + size);
  };
  if (n < 0xFFFF) {
    const auto c = static_cast<std::uint16_t>(n);
    put(&c, 2);
    return;
  }
  const std::uint16_t escape16 = 0xFFFF;
  put(&escape16, 2);
  if (n < 0xFFFFFFFFull) {
    const auto d = static_cast<std::uint32_t>(n);
    put(&d, 4);
    return;
  }
  const std::uint32_t escape32 = 0xFFFFFFFF;
  put(&escape32, 4);
  put(&n, 8);
}

// Count then the raw images of n elements (padding included).
template <class T>
std::vector<std::uint8_t> ArchiveArray(const T* items, std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::vector<std::uint8_t> out;
  out.reserve(14 + n * sizeof(T));
  AppendCount(out, n);
  const std::size_t at = out.size();
  out.resize(at + n * sizeof(T));
  if (n) std::memcpy(out.data() + at, items, n * sizeof(T));
  return out;
}

template <class T>
std::vector<std::uint8_t> ArchiveArray(const std::vector<T>& items) {
  return ArchiveArray(items.data(), items.size());
}

// A value table of `rows` rows of `fields` slots, every slot absent
// (INT64_MIN) until set; the header says H 4, F, N = C = rows.
class ValueTableWriter {
 public:
  ValueTableWriter(std::int64_t fields, std::size_t rows) : fields_(fields) {
    const std::size_t slots =
        static_cast<std::size_t>(cs::kTableHeaderSlots) + rows * static_cast<std::size_t>(fields < 0 ? 0 : fields);
    bytes_.resize(slots * 8);
    const std::int64_t absent = INT64_MIN;
    for (std::size_t i = 0; i < slots; ++i) std::memcpy(bytes_.data() + i * 8, &absent, 8);
    SetSlot(cs::kTableHeaderSlot, cs::kTableHeaderSlots);
    SetSlot(cs::kTableFieldsSlot, fields);
    SetSlot(cs::kTableRowsSlot, static_cast<std::int64_t>(rows));
    SetSlot(cs::kTableCapacitySlot, static_cast<std::int64_t>(rows));
  }
  void Set(std::size_t row, std::int64_t field, std::int64_t value) {
    SetSlot(cs::kTableHeaderSlots + static_cast<std::int64_t>(row) * fields_ + field, value);
  }
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  void SetSlot(std::int64_t slot, std::int64_t value) {
    std::memcpy(bytes_.data() + static_cast<std::size_t>(slot) * 8, &value, 8);
  }
  std::int64_t fields_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace sim::host::payload
