// Series payloads: how a data object finds the payload its store record
// hands over, and how it reads the three encodings of contracts/series.h
// (archive arrays, value tables, text). Payloads come from another party and
// are never trusted: every reader is bounded by the bytes it was given and
// fails (loading nothing) rather than reading past them.
//
// Everything except OpenPayload is a pure function over bytes, usable on any
// thread. A Payload and a PayloadReader are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "com/variant.h"
#include "contracts/series.h"
#include "data/pod_array.h"
#include "platform/shared_memory.h"

class CBaseData;

namespace qx::data {

// ---- Locating a payload

// Which key pair of the record names the payload.
enum class PayloadKeys {
  kHistory,  // "HistoryData" / "HistoryDataLen"
  kGreeks,   // "GreeksData" / "GreeksDataLen"
};

// The bytes of one payload, held for as long as the object lives: a read-only
// view of a named section, or the record's byte array. Copy what you keep;
// the bytes go away with the Payload.
class Payload {
 public:
  Payload() = default;
  Payload(Payload&&) noexcept = default;
  Payload& operator=(Payload&&) noexcept = default;

  explicit operator bool() const noexcept { return size_ > 0 && data_ != nullptr; }
  const std::uint8_t* Data() const noexcept { return data_; }
  std::size_t Size() const noexcept { return size_; }
  bool FromSection() const noexcept { return fromSection_; }

 private:
  friend Payload OpenPayload(Variant value, std::int64_t length);
  platform::SharedSection section_;
  platform::SectionView view_;
  Variant array_;  // VT_ARRAY | VT_UI1 copy of the record's value
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool fromSection_ = false;
};

// The payload named by the record: a text value is a section name (mapped
// for its length key, which must be at least 1 and fit the section); a
// VT_ARRAY|VT_UI1 value is the payload itself (its length must be at least
// 1). Anything else, a section that cannot be opened or mapped, or a zero
// length: an empty Payload.
Payload OpenPayload(const CBaseData& record, PayloadKeys keys);
// The same for a value read by the caller: a text names a section mapped for
// `length` bytes; a VT_ARRAY|VT_UI1 value is the payload itself.
Payload OpenPayload(Variant value, std::int64_t length);

// ---- Archive arrays

// A bounded read cursor over payload bytes. A read that does not fit fails,
// consumes nothing and leaves the cursor failed.
class PayloadReader {
 public:
  PayloadReader(const std::uint8_t* data, std::size_t size) noexcept : p_(data), left_(data ? size : 0) {}
  bool Read(void* out, std::size_t n) noexcept {
    if (failed_ || n > left_) return Fail();
    if (n) std::memcpy(out, p_, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  // The next n bytes without copying; null (and failed) when they do not fit.
  const std::uint8_t* Take(std::size_t n) noexcept {
    if (failed_ || n > left_) {
      Fail();
      return nullptr;
    }
    const std::uint8_t* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  std::size_t Remaining() const noexcept { return left_; }
  bool Failed() const noexcept { return failed_; }

 private:
  bool Fail() noexcept {
    failed_ = true;
    return false;
  }
  const std::uint8_t* p_;
  std::size_t left_;
  bool failed_ = false;
};

// The element count: 16 bits; 0xFFFF then 32 bits; 0xFFFFFFFF then 64 bits.
bool ReadCount(PayloadReader& in, std::uint64_t* count) noexcept;
// Appends the shortest form of `count`.
void WriteCount(std::vector<std::uint8_t>& out, std::uint64_t count);

// A count then `count` raw images of From, each copied into the first
// sizeof(From) bytes of a To whose remaining bytes are zero (From = To: a
// plain copy). The array is sized once to exactly the count, with grow step
// count / 10 (at least 1) for what is appended later; memory it already
// holds is kept when it fits the count with at most one grow step to spare
// (a reload). Elements are written without being zeroed first.
// False, with `out` emptied, when the bytes hold fewer elements than the count announces or
// memory is short; on success `out` holds exactly the elements read.
template <class From, class To = From>
bool ReadArray(PayloadReader& in, PodArray<To>* out) noexcept;

// One string with its length prefix (8-bit or UTF-16 characters, every
// prefix form). False, with the reader failed, when it does not fit.
bool ReadWideString(PayloadReader& in, std::u16string* out);
// A count then that many strings, each with its length prefix (8-bit or
// UTF-16 characters, every prefix form). False, with `out` emptied, when a
// string or the count does not fit the bytes.
bool ReadWideStringArray(PayloadReader& in, std::vector<std::u16string>* out);
// Appends the Unicode form of the array (count, then 0xFF 0xFFFE and the
// shortest length prefix of each string, then its UTF-16 units).
void WriteWideStringArray(std::vector<std::uint8_t>& out, const std::vector<std::u16string>& strings);

// UTF-16 text up to the first NUL, or up to the end of the bytes when there
// is none (an odd last byte is dropped).
std::u16string ReadText(const std::uint8_t* data, std::size_t size);

// ---- Value tables

// A table of int64 slots laid out as its payload: header slots (count,
// fields per row, rows in use, rows allocated), then the rows. Absent values
// are INT64_MIN. The buffer keeps its address until the next Load, Clear,
// Slice assignment or growth.
class ValueTable {
 public:
  static constexpr std::int64_t kAbsent = INT64_MIN;

  ValueTable() = default;
  ValueTable(ValueTable&&) noexcept;
  ValueTable& operator=(ValueTable&&) noexcept;
  ValueTable(const ValueTable&) = delete;
  ValueTable& operator=(const ValueTable&) = delete;
  ~ValueTable();

  // Replaces the table with the one in the payload bytes (header slots read
  // as their low 32 bits). 0 on success; -2 when a header slot is negative,
  // the header count is below 4 or the header does not fit the bytes; -1
  // when memory is short or one row of the announced width would need more
  // than the bytes hold plus 2^16 slots. The rows in use are those the
  // header announces as far as whole rows fit the bytes, never more than the
  // capacity. The capacity is the announced one (one quantum when it is 0),
  // bounded by the rows the bytes hold or 2^16 slots of rows, whichever is
  // more (at least one row): a hostile header never allocates more than the
  // payload's size plus 512 KiB. Fields 0: one quantum, no rows. On failure
  // the table is empty.
  int Load(const std::uint8_t* bytes, std::size_t size) noexcept;
  // Row r (r >= 0), growing the capacity to a multiple of the quantum and
  // the rows in use to r + 1 as needed; null when r < 0, there are no
  // fields, or memory is short. The row has Fields() slots.
  std::int64_t* Row(std::int64_t r) noexcept;
  // Row r when r < Rows(), without growing; null otherwise.
  const std::int64_t* RowAt(std::int64_t r) const noexcept;
  // The buffer with its header refreshed; null when there is none.
  std::int64_t* Buffer() noexcept;
  void Clear() noexcept;        // frees the buffer; no rows
  void ResetValues() noexcept;  // no rows; every slot absent
  // Rows first..last (clamped to the rows held) as a new table with this
  // table's header slots, fields and quantum, rows in use and capacity both
  // the rows copied; without a buffer when the range holds no row.
  ValueTable Slice(std::int64_t first, std::int64_t last) const noexcept;
  // Appends the other table's rows (adopting its fields per row when this
  // table has none); tables with different fields per row are not joined.
  void Append(ValueTable& other) noexcept;
  void SetQuantum(std::int64_t q) noexcept { quantum_ = q < 1 ? 1 : q; }

  std::int64_t HeaderSlots() const noexcept { return header_; }
  std::int64_t Fields() const noexcept { return fields_; }
  std::int64_t Rows() const noexcept { return rows_; }
  std::int64_t Capacity() const noexcept { return capacity_; }
  std::int64_t Quantum() const noexcept { return quantum_; }

 private:
  std::int64_t* slots_ = nullptr;  // header then capacity_ rows
  std::int64_t header_ = contracts::series::kTableHeaderSlots;
  std::int64_t fields_ = 0;
  std::int64_t rows_ = 0;
  std::int64_t capacity_ = 0;
  std::int64_t quantum_ = 1;
};

}  // namespace qx::data

#include "data/payload_inl.h"
