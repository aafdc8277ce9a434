// The event thread's queue: a bounded multi-producer, single-consumer ring of
// fixed-shape event records that live in the ring's cells, so posting an
// event allocates nothing beyond what long strings need. A producer claims a
// cell and its sequence number in one atomic step, so events are taken in the
// order of their numbers. The consumer spins for a few microseconds when the
// ring runs dry and then sleeps on a futex-backed word; producers wake it only
// when it sleeps.
//
// Ownership: the queue owns every record from a successful post until the
// consumer has handled it (records still queued are destroyed with the
// queue). TryPost may be called on any thread; Take/Done/Wait only on the one
// consumer thread; Quit and Close on any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "com/oleauto.h"
#include "com/types.h"
#include "platform/lock.h"

namespace qx::core {

// A string field of an event record: short texts stay inside the record.
class EventText {
 public:
  EventText() = default;
  EventText(const EventText&) = delete;
  EventText& operator=(const EventText&) = delete;
  void Assign(std::u16string_view s);
  void Clear() noexcept {
    size_ = 0;
    heap_.clear();
    heap_.shrink_to_fit();
  }
  std::u16string_view View() const noexcept {
    return size_ <= kInline ? std::u16string_view(inline_, size_) : std::u16string_view(heap_);
  }

 private:
  static constexpr std::size_t kInline = 40;
  std::size_t size_ = 0;
  char16_t inline_[kInline];
  std::u16string heap_;
};

// One posted event: the message number and the fields a, b, s1, s2, pv and
// cookie (a and b start at -1). seq is the posting sequence number.
struct EventRecord {
  UINT message = 0;
  LONG a = -1;
  LONG b = -1;
  DWORD cookie = 0;
  std::uint32_t seq = 0;
  bool hasPv = false;
  bool merging = false;  // an OnQuoteData that later ones of its cookie may merge into
  VARIANT pv{};          // owned copy when hasPv
  EventText s1;
  EventText s2;

  // Back to the initial values, freeing the VARIANT copy and long strings.
  void Reset() noexcept;
};

// The data objects that have an OnQuoteData queued into which later ones may
// merge (while the queue is above its high-water mark). The object reads the
// live record when the sink asks, so one queued event per object carries the
// latest value. Lock-free: one entry per value of the cookie's low bits (the
// interface table numbers its slots from the bottom, so live objects rarely
// share one); an object whose entry holds another cookie is not tracked and
// its events never merge. Any thread.
class QueuedQuotes {
 public:
  static constexpr std::size_t kEntries = std::size_t{1} << 16;
  enum class Mark {
    kMarked,     // cookie is now marked: its event is posted with `merging` set
    kQueued,     // cookie already has such an event queued
    kUntracked,  // its entry belongs to another cookie
  };

  QueuedQuotes() : entries_(new std::atomic<DWORD>[kEntries]()) {}
  Mark MarkQueued(DWORD cookie) noexcept {
    DWORD expected = 0;
    // Sequentially consistent, with Unmark: a producer that finds the mark
    // still set wrote its record before the consumer unmarks and reads it.
    if (Entry(cookie).compare_exchange_strong(expected, cookie, std::memory_order_seq_cst)) return Mark::kMarked;
    return expected == cookie ? Mark::kQueued : Mark::kUntracked;
  }
  // Its event is being handled, or could not be posted: later ones post anew.
  void Unmark(DWORD cookie) noexcept {
    DWORD expected = cookie;
    Entry(cookie).compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
  }

 private:
  std::atomic<DWORD>& Entry(DWORD cookie) noexcept { return entries_[cookie & (kEntries - 1)]; }
  std::unique_ptr<std::atomic<DWORD>[]> entries_;
};

class EventQueue {
 public:
  // Room for an OnQuoteData of each of 16,384 data objects: under
  // back-pressure one queued event per object absorbs its later updates, so
  // a producer waits for space only beyond that many busy objects (about
  // 5 MB of cells, touched when the queue is made). Merging starts at a
  // depth of kMergeDepth all the same, so a slow sink is not left further
  // behind than with a smaller ring.
  static constexpr std::size_t kDefaultCapacity = 16384;
  static constexpr std::size_t kMergeDepth = 3072;
  // capacity is rounded up to a power of two (at least 2).
  explicit EventQueue(std::size_t capacity = kDefaultCapacity);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Claims the next cell, lets fill() write the record (seq is already set)
  // and publishes it. False, without calling fill, when the ring is full or
  // the queue is closed.
  template <class F>
  bool TryPost(F&& fill) {
    Cell* cell = Claim();
    if (!cell) return false;
    fill(cell->record);
    Publish(cell);
    return true;
  }

  // Consumer: the oldest published record, or null when there is none. The
  // record stays in its cell until Done.
  EventRecord* Take() noexcept;
  // Consumer: resets the record that Take answered and frees its cell.
  void Done() noexcept;
  // Consumer: returns when a record may be there, or Quit was called.
  void Wait() noexcept;
  // How long Wait polls before it sleeps.
  static constexpr std::int64_t kSpinNs = 20000;

  // Asks the consumer to stop; it sees Quitting() at its next look.
  void Quit() noexcept;
  bool Quitting() const noexcept { return quit_.load(std::memory_order_acquire); }
  // Records posted and not yet handled (a snapshot; any thread).
  std::size_t Depth() const noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = done_.load(std::memory_order_relaxed);
    return tail > head ? tail - head : 0;
  }
  std::size_t Capacity() const noexcept { return mask_ + 1; }
  std::size_t SpaceLevel() const noexcept { return Capacity() / 4 * 3; }
  // From this depth on quote events merge, and the slow-consumer episode that
  // begins there ends at the low-water mark (see EventDispatcher::PostQuoteData).
  std::size_t HighWater() const noexcept { return std::min(Capacity() / 4 * 3, kMergeDepth); }
  std::size_t LowWater() const noexcept { return HighWater() / 3; }

  // Producer, after a post found the ring full: waits until the consumer has
  // drained it to three quarters, at most ms. True when it has (or the queue
  // is quitting or closed, when the next post answers at once).
  bool WaitForSpace(std::uint32_t ms);

  // The data objects with an OnQuoteData queued, and the slow-consumer
  // episode of their merging (see EventDispatcher::PostQuoteData).
  QueuedQuotes& Queued() noexcept { return queued_; }
  std::atomic<bool>& SlowEpisode() noexcept { return slowEpisode_; }

  // Refuses every later post (for a consumer that is given up on).
  void Close() noexcept {
    closed_.store(true, std::memory_order_release);
    WakeSpaceWaiters();
  }
  bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  struct alignas(64) Cell {
    std::atomic<std::size_t> turn{0};
    EventRecord record;
  };

  Cell* Claim() noexcept;
  void Publish(Cell* cell) noexcept;
  bool Ready(std::memory_order order = std::memory_order_acquire) const noexcept;
  void Wake() noexcept;
  void WakeSpaceWaiters() noexcept;

  std::size_t mask_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> tail_{0};  // next position to claim
  alignas(64) std::size_t head_ = 0;              // consumer's position
  Cell* taken_ = nullptr;
  std::atomic<std::size_t> done_{0};  // head_ for other threads
  alignas(64) std::atomic<std::uint32_t> sleeping_{0};
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> closed_{false};
  // Producers waiting for space; the consumer looks at the count after every
  // record it frees and takes the lock only when someone waits.
  alignas(64) std::atomic<std::uint32_t> spaceWaiters_{0};
  qx::Mutex spaceLock_;
  qx::CondVar spaceFreed_;
  QueuedQuotes queued_;
  std::atomic<bool> slowEpisode_{false};
};

}  // namespace qx::core
