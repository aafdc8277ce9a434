// ValueTable: an int64 table laid out as its payload (header slots, then
// rows of Fields() slots), loaded from untrusted bytes and grown by rows.
// All slot arithmetic is checked: a size that does not fit is a failure,
// never a wrapped value.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "data/payload.h"

namespace qx::data {

namespace {

namespace series = contracts::series;

// What a Load may allocate beyond the slots the payload itself holds: room
// for the capacity a header announces past the rows it sends (or for one
// growth quantum). A header that needs more than this for a single row is
// refused as memory that cannot be obtained.
constexpr std::uint64_t kLoadHeadroomSlots = std::uint64_t{1} << 16;  // 512 KiB

// The largest slot count a buffer may have: its byte size fits size_t and
// every slot index fits int64.
constexpr std::uint64_t kMaxSlots =
    std::min<std::uint64_t>(std::numeric_limits<std::size_t>::max() / sizeof(std::int64_t),
                            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));

// header + rows * fields, or false when it exceeds kMaxSlots.
bool SlotCount(std::int64_t header, std::int64_t rows, std::int64_t fields, std::uint64_t* out) noexcept {
  const auto h = static_cast<std::uint64_t>(header), r = static_cast<std::uint64_t>(rows),
             f = static_cast<std::uint64_t>(fields);
  if (f != 0 && r > (kMaxSlots - h) / f) return false;
  *out = h + r * f;
  return true;
}

// n rounded up to a multiple of q (q >= 1), or false on overflow.
bool RoundUpRows(std::int64_t n, std::int64_t q, std::int64_t* out) noexcept {
  const std::int64_t steps = n / q + (n % q ? 1 : 0);
  if (steps > std::numeric_limits<std::int64_t>::max() / q) return false;
  *out = steps * q;
  return true;
}

void FillAbsent(std::int64_t* from, std::uint64_t count) noexcept { std::fill_n(from, count, ValueTable::kAbsent); }

std::int64_t LoadSlot(const std::uint8_t* bytes, std::size_t index) noexcept {
  std::int64_t v;
  std::memcpy(&v, bytes + index * sizeof v, sizeof v);
  return v;
}

}  // namespace

ValueTable::ValueTable(ValueTable&& o) noexcept
    : slots_(std::exchange(o.slots_, nullptr)),
      header_(o.header_),
      fields_(std::exchange(o.fields_, 0)),
      rows_(std::exchange(o.rows_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      quantum_(o.quantum_) {}

ValueTable& ValueTable::operator=(ValueTable&& o) noexcept {
  if (this != &o) {
    std::free(slots_);
    slots_ = std::exchange(o.slots_, nullptr);
    header_ = o.header_;
    fields_ = std::exchange(o.fields_, 0);
    rows_ = std::exchange(o.rows_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    quantum_ = o.quantum_;
  }
  return *this;
}

ValueTable::~ValueTable() { std::free(slots_); }

int ValueTable::Load(const std::uint8_t* bytes, std::size_t size) noexcept {
  const std::size_t payloadSlots = bytes ? size / sizeof(std::int64_t) : 0;
  std::int64_t head[4];
  bool valid = payloadSlots >= 4;
  for (int i = 0; valid && i < 4; ++i) {
    head[i] = static_cast<std::int32_t>(static_cast<std::uint64_t>(LoadSlot(bytes, i)) & 0xFFFFFFFFu);
    valid = head[i] >= 0;
  }
  // The rows start after the header slots: a header shorter than its own
  // four slots, or longer than the bytes, is no table.
  if (valid) valid = head[0] >= 4 && static_cast<std::uint64_t>(head[0]) <= payloadSlots;
  if (!valid) {
    Clear();
    return -2;
  }
  const std::int64_t h = head[0], f = head[1], n = head[2], c = head[3];

  std::int64_t capacity = quantum_;
  std::int64_t rows = 0;
  if (f > 0) {
    const auto rowSlots = static_cast<std::uint64_t>(payloadSlots) - static_cast<std::uint64_t>(h);
    if (static_cast<std::uint64_t>(f) > rowSlots + kLoadHeadroomSlots) {
      Clear();
      return -1;
    }
    const auto fit = static_cast<std::int64_t>(rowSlots / static_cast<std::uint64_t>(f));
    const std::int64_t wanted = c > 0 ? c : quantum_;
    const std::int64_t allowed =
        std::max<std::int64_t>({fit, static_cast<std::int64_t>(kLoadHeadroomSlots / static_cast<std::uint64_t>(f)), 1});
    capacity = std::min(wanted, allowed);
    rows = std::min({n, fit, capacity});
  }
  std::uint64_t total = 0;
  if (!SlotCount(h, capacity, f, &total)) {
    Clear();
    return -1;
  }
  auto* grown = static_cast<std::int64_t*>(std::malloc(static_cast<std::size_t>(total) * sizeof(std::int64_t)));
  if (!grown) {
    Clear();
    return -1;
  }
  FillAbsent(grown, total);
  if (rows > 0) {
    std::memcpy(grown + h, bytes + static_cast<std::size_t>(h) * sizeof(std::int64_t),
                static_cast<std::size_t>(rows * f) * sizeof(std::int64_t));
  }
  // The old buffer goes only now: the bytes may have been this table's own.
  std::free(slots_);
  slots_ = grown;
  header_ = h;
  fields_ = f;
  rows_ = rows;
  capacity_ = capacity;
  Buffer();
  return 0;
}

std::int64_t* ValueTable::Row(std::int64_t r) noexcept {
  if (r < 0 || fields_ <= 0) return nullptr;
  if (!slots_ || r >= capacity_) {
    std::int64_t rowsWanted = 0;
    if (r == std::numeric_limits<std::int64_t>::max()) return nullptr;
    if (!RoundUpRows(r + 1, quantum_, &rowsWanted)) return nullptr;
    // (r / q + 1) * q is the multiple of q just above r.
    std::uint64_t total = 0, old = 0;
    if (!SlotCount(header_, rowsWanted, fields_, &total)) return nullptr;
    const bool fresh = slots_ == nullptr;
    if (!fresh && !SlotCount(header_, capacity_, fields_, &old)) return nullptr;
    void* grown = std::realloc(slots_, static_cast<std::size_t>(total) * sizeof(std::int64_t));
    if (!grown) return nullptr;
    slots_ = static_cast<std::int64_t*>(grown);
    FillAbsent(slots_ + old, total - old);
    if (fresh) rows_ = 0;
    capacity_ = rowsWanted;
  }
  if (r >= rows_) rows_ = r + 1;
  return slots_ + header_ + r * fields_;
}

const std::int64_t* ValueTable::RowAt(std::int64_t r) const noexcept {
  if (!slots_ || r < 0 || r >= rows_ || fields_ <= 0) return nullptr;
  return slots_ + header_ + r * fields_;
}

std::int64_t* ValueTable::Buffer() noexcept {
  if (!slots_) return nullptr;
  slots_[series::kTableHeaderSlot] = header_;
  slots_[series::kTableFieldsSlot] = fields_;
  slots_[series::kTableRowsSlot] = rows_;
  slots_[series::kTableCapacitySlot] = capacity_;
  return slots_;
}

void ValueTable::Clear() noexcept {
  std::free(slots_);
  slots_ = nullptr;
  rows_ = 0;
  capacity_ = 0;
}

void ValueTable::ResetValues() noexcept {
  rows_ = 0;
  if (!slots_) return;
  std::uint64_t total = 0;
  SlotCount(header_, capacity_, fields_, &total);  // the buffer's own size: fits
  FillAbsent(slots_, total);
  Buffer();
}

ValueTable ValueTable::Slice(std::int64_t first, std::int64_t last) const noexcept {
  ValueTable out;
  out.header_ = header_;
  out.fields_ = fields_;
  out.quantum_ = quantum_;
  if (!slots_ || fields_ <= 0) return out;
  first = std::max<std::int64_t>(first, 0);
  last = std::min(last, rows_ - 1);
  if (first > last) return out;
  const std::int64_t n = last - first + 1;
  std::uint64_t total = 0;
  if (!SlotCount(header_, n, fields_, &total)) return out;
  auto* slots = static_cast<std::int64_t*>(std::malloc(static_cast<std::size_t>(total) * sizeof(std::int64_t)));
  if (!slots) return out;
  // Header slots past the four known ones are copied as they are.
  std::memcpy(slots, slots_, static_cast<std::size_t>(header_) * sizeof(std::int64_t));
  std::memcpy(slots + header_, slots_ + header_ + first * fields_,
              static_cast<std::size_t>(n * fields_) * sizeof(std::int64_t));
  out.slots_ = slots;
  out.rows_ = n;
  out.capacity_ = n;
  out.Buffer();
  return out;
}

void ValueTable::Append(ValueTable& other) noexcept {
  other.Buffer();
  if (!other.slots_ || other.rows_ <= 0 || other.fields_ <= 0) return;
  if (fields_ <= 0) {
    fields_ = other.fields_;
    if (slots_ && rows_ == 0) Clear();  // sized for no fields: made again below
  }
  if (fields_ != other.fields_) return;
  const std::int64_t add = other.rows_;
  if (rows_ > std::numeric_limits<std::int64_t>::max() - add) return;
  const std::int64_t total = rows_ + add;
  if (!slots_ || total > capacity_) {
    std::int64_t wanted = 0;
    std::uint64_t slots = 0, old = 0;
    if (!RoundUpRows(total, quantum_, &wanted) || !SlotCount(header_, wanted, fields_, &slots)) return;
    const bool fresh = slots_ == nullptr;
    if (!fresh) SlotCount(header_, capacity_, fields_, &old);
    void* grown = std::realloc(slots_, static_cast<std::size_t>(slots) * sizeof(std::int64_t));
    if (!grown) return;
    slots_ = static_cast<std::int64_t*>(grown);
    FillAbsent(slots_ + old, slots - old);
    if (fresh) rows_ = 0;
    capacity_ = wanted;
  }
  // Read the other table's rows only now: it may be this table.
  std::memcpy(slots_ + header_ + rows_ * fields_, other.slots_ + other.header_,
              static_cast<std::size_t>(add * fields_) * sizeof(std::int64_t));
  rows_ = total;
  Buffer();
}

}  // namespace qx::data
