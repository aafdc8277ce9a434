// PodArray<T>: a dynamic array of plain structures (trivially copyable) that
// grows by a step of elements and never initialises what the caller is about
// to overwrite: a series of a million ticks is loaded with one block copy,
// not zeroed first and copied after. Capacity grows to the next multiple of
// the step that holds the requested size, so appending one element does not
// reallocate each time.
//
// Not thread-safe: the owner guards it (the series objects' data lock).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace qx::data {

template <class T>
class PodArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit PodArray(std::size_t growStep = 1) : step_(growStep ? growStep : 1) {}
  ~PodArray() { std::free(data_); }
  PodArray(PodArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        step_(o.step_) {}
  PodArray& operator=(PodArray&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      step_ = o.step_;
    }
    return *this;
  }
  PodArray(const PodArray&) = delete;
  PodArray& operator=(const PodArray&) = delete;

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }

  // The grow step from now on (at least 1).
  void SetGrowStep(std::size_t step) noexcept { step_ = step ? step : 1; }
  std::size_t GrowStep() const noexcept { return step_; }

  // Sets the size to n. Elements beyond the old size are NOT initialised:
  // the caller writes them. False (nothing changed) when memory is short.
  bool SetSizeUninitialized(std::size_t n) noexcept {
    if (n > capacity_ && !Reserve(RoundUp(n))) return false;
    size_ = n;
    return true;
  }
  // Appends a copy of v; false when memory is short.
  bool PushBack(const T& v) noexcept {
    if (size_ == capacity_ && !Reserve(RoundUp(size_ + 1))) return false;
    std::memcpy(static_cast<void*>(data_ + size_), &v, sizeof(T));
    ++size_;
    return true;
  }
  // Appends n elements copied from src; false when memory is short.
  bool Append(const T* src, std::size_t n) noexcept {
    if (n == 0) return true;
    if (n > SIZE_MAX / sizeof(T) - size_) return false;
    if (size_ + n > capacity_ && !Reserve(RoundUp(size_ + n))) return false;
    std::memcpy(static_cast<void*>(data_ + size_), src, n * sizeof(T));
    size_ += n;
    return true;
  }
  // Gives back the memory beyond the elements held (kept as it is when the
  // smaller block cannot be had).
  void ShrinkToFit() noexcept {
    if (size_ == capacity_) return;
    if (size_ == 0) {
      Clear();
      return;
    }
    void* shrunk = std::realloc(data_, size_ * sizeof(T));
    if (!shrunk) return;
    data_ = static_cast<T*>(shrunk);
    capacity_ = size_;
  }
  // Keeps only the last `keep` elements, in order (all when there are fewer).
  void KeepLast(std::size_t keep) noexcept {
    if (keep >= size_) return;
    std::memmove(static_cast<void*>(data_), data_ + (size_ - keep), keep * sizeof(T));
    size_ = keep;
  }
  // Empties the array and frees its memory.
  void Clear() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  std::size_t RoundUp(std::size_t n) const noexcept {
    const std::size_t steps = n / step_ + (n % step_ ? 1 : 0);
    return steps > SIZE_MAX / step_ ? n : steps * step_;
  }
  bool Reserve(std::size_t n) noexcept {
    if (n <= capacity_) return true;
    if (n > SIZE_MAX / sizeof(T)) return false;
    void* grown = std::realloc(data_, n * sizeof(T));
    if (!grown) return false;
    data_ = static_cast<T*>(grown);
    capacity_ = n;
    return true;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t step_;
};

}  // namespace qx::data
