#include "core/event_queue.h"

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QX_CPU_RELAX() _mm_pause()
#else
#define QX_CPU_RELAX() std::this_thread::yield()
#endif

namespace qx::core {

namespace {
std::int64_t NowNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void EventText::Assign(std::u16string_view s) {
  size_ = s.size();
  if (size_ <= kInline) {
    std::char_traits<char16_t>::copy(inline_, s.data(), s.size());
    heap_.clear();
  } else {
    heap_.assign(s);
  }
}

void EventRecord::Reset() noexcept {
  message = 0;
  merging = false;
  a = -1;
  b = -1;
  cookie = 0;
  seq = 0;
  if (hasPv) VariantClear(&pv);
  hasPv = false;
  pv.vt = VT_EMPTY;
  s1.Clear();
  s2.Clear();
}

EventQueue::EventQueue(std::size_t capacity) {
  std::size_t n = 2;
  while (n < capacity) n <<= 1;
  mask_ = n - 1;
  cells_ = std::make_unique<Cell[]>(n);
  for (std::size_t i = 0; i < n; ++i) cells_[i].turn.store(i, std::memory_order_relaxed);
}

EventQueue::~EventQueue() {
  // Records still queued are destroyed unread.
  for (std::size_t i = 0; i <= mask_; ++i) cells_[i].record.Reset();
}

EventQueue::Cell* EventQueue::Claim() noexcept {
  if (closed_.load(std::memory_order_acquire)) return nullptr;
  std::size_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Cell* cell = &cells_[pos & mask_];
    const std::size_t turn = cell->turn.load(std::memory_order_acquire);
    const std::intptr_t diff = static_cast<std::intptr_t>(turn) - static_cast<std::intptr_t>(pos);
    if (diff == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        // The position is the sequence number: claimed and numbered at once.
        cell->record.seq = static_cast<std::uint32_t>(pos + 1);
        return cell;
      }
    } else if (diff < 0) {
      return nullptr;  // full
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

void EventQueue::Publish(Cell* cell) noexcept {
  const std::size_t pos = static_cast<std::size_t>(cell->record.seq) - 1;
  // Cell, then flag; Wait() writes the flag, then reads the cell. All four in
  // the one total order of seq_cst operations: either this sees the flag or
  // the consumer sees the cell.
  cell->turn.store(pos + 1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) Wake();
}

void EventQueue::Wake() noexcept {
  sleeping_.store(0, std::memory_order_relaxed);
  epoch_.fetch_add(1, std::memory_order_release);
  epoch_.notify_one();
}

bool EventQueue::Ready(std::memory_order order) const noexcept {
  const Cell& cell = cells_[head_ & mask_];
  return cell.turn.load(order) == head_ + 1;
}

EventRecord* EventQueue::Take() noexcept {
  if (taken_) return &taken_->record;
  if (!Ready()) return nullptr;
  taken_ = &cells_[head_ & mask_];
  return &taken_->record;
}

void EventQueue::Done() noexcept {
  if (!taken_) return;
  taken_->record.Reset();
  taken_->turn.store(head_ + mask_ + 1, std::memory_order_release);
  taken_ = nullptr;
  ++head_;
  // Sequentially consistent with the waiter's count and depth: either it sees
  // this cell freed or this sees it waiting.
  done_.store(head_, std::memory_order_seq_cst);
  if (spaceWaiters_.load(std::memory_order_seq_cst) != 0 && Depth() <= SpaceLevel()) WakeSpaceWaiters();
}

void EventQueue::WakeSpaceWaiters() noexcept {
  qx::MutexLock guard(spaceLock_);
  spaceFreed_.notify_all();
}

bool EventQueue::WaitForSpace(std::uint32_t ms) {
  qx::MutexLock guard(spaceLock_);
  spaceWaiters_.fetch_add(1, std::memory_order_seq_cst);
  const bool freed = spaceFreed_.wait_for(guard, std::chrono::milliseconds(ms), [this] {
    const std::size_t tail = tail_.load(std::memory_order_seq_cst);
    const std::size_t head = done_.load(std::memory_order_seq_cst);
    return tail - head <= SpaceLevel() || Quitting() || Closed();
  });
  spaceWaiters_.fetch_sub(1, std::memory_order_relaxed);
  return freed;
}

void EventQueue::Wait() noexcept {
  // A spin of a few microseconds keeps the hop cheap when events come close
  // together; past it the consumer sleeps, so a quiet queue costs no CPU.
  const std::int64_t until = NowNs() + kSpinNs;
  do {
    for (int i = 0; i < 8; ++i) {
      if (Ready() || Quitting()) return;
      QX_CPU_RELAX();
    }
  } while (NowNs() < until);
  const std::uint32_t epoch = epoch_.load(std::memory_order_acquire);
  sleeping_.store(1, std::memory_order_seq_cst);
  if (Ready(std::memory_order_seq_cst) || Quitting()) {
    sleeping_.store(0, std::memory_order_relaxed);
    return;
  }
  epoch_.wait(epoch, std::memory_order_acquire);
}

void EventQueue::Quit() noexcept {
  // Wake() moves the epoch the consumer waits on, so it cannot miss this.
  quit_.store(true, std::memory_order_release);
  Wake();
  WakeSpaceWaiters();
}

}  // namespace qx::core
