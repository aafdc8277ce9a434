// String-keyed hash maps used throughout the module.
//
// qx::StringKeyMap<V> is the one unlocked implementation; every string-keyed
// map of the system uses it, so all of them hash and enumerate alike:
//   - hash h = h * 33 + unit over the key's UTF-16 code units, from 0, in
//     32-bit unsigned arithmetic; bucket = h % bucket count;
//   - 17 buckets unless InitHashTable() sets another count before first use;
//   - a new key goes to the head of its bucket's chain;
//   - enumeration visits buckets in ascending index and each chain from its
//     head (newest key first); removing a key leaves the others' order alone.
// Keys compare exactly (case-sensitive). Lookup never allocates; each key
// costs one allocation (node and key characters together), made when the key
// is inserted; replacing a value reuses the node.
//
// CKelMapStringToString, CKelMapStringToVal and CKelMapStringToPtr wrap it
// with a re-entrant lock of their own: every single operation is atomic, and
// Lock()/Unlock() hold the lock across a sequence of operations (enumeration
// is safe only under Lock). Any thread may call them. The unlocked template
// is not thread-safe: one thread at a time, or under an outside lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/strarg.h"
#include "platform/lock.h"

// Opaque enumeration marker of the maps: null once enumeration is done.
struct QxPositionTag;
using POSITION = QxPositionTag*;

namespace qx {

// The key hash shared by every string-keyed map of the system.
constexpr std::uint32_t HashKey(std::u16string_view key) noexcept {
  std::uint32_t h = 0;
  for (char16_t unit : key) h = h * 33u + static_cast<std::uint32_t>(unit);
  return h;
}

template <class V>
class StringKeyMap {
 public:
  // One stored association. The key view points into the map's own storage
  // and stays valid until the key is removed or the map is destroyed.
  struct Entry {
    const std::u16string_view key;
    V value;
  };

 private:
  struct Node {
    Node* next;
    std::uint32_t hash;
    Entry entry;
  };

 public:
  static constexpr std::uint32_t kDefaultHashTableSize = 17;

  StringKeyMap() noexcept = default;
  explicit StringKeyMap(std::uint32_t hash_table_size) noexcept
      : bucket_count_(hash_table_size ? hash_table_size : kDefaultHashTableSize) {}
  StringKeyMap(const StringKeyMap& other) : bucket_count_(other.bucket_count_) { CopyFrom(other); }
  StringKeyMap(StringKeyMap&& other) noexcept { Swap(other); }
  StringKeyMap& operator=(const StringKeyMap& other) {
    if (this != &other) {
      StringKeyMap copy(other);
      Swap(copy);
    }
    return *this;
  }
  StringKeyMap& operator=(StringKeyMap&& other) noexcept {
    if (this != &other) {
      RemoveAll();
      Swap(other);
    }
    return *this;
  }
  ~StringKeyMap() { RemoveAll(); }

  void Swap(StringKeyMap& other) noexcept {
    std::swap(buckets_, other.buckets_);
    std::swap(bucket_count_, other.bucket_count_);
    std::swap(count_, other.count_);
  }

  // Sets the bucket count. Only an empty map accepts it (the order of stored
  // keys depends on the count); returns false, changing nothing, otherwise or
  // for a count of 0.
  bool InitHashTable(std::uint32_t hash_table_size) noexcept {
    if (count_ != 0 || hash_table_size == 0) return false;
    buckets_.reset();
    bucket_count_ = hash_table_size;
    return true;
  }
  std::uint32_t GetHashTableSize() const noexcept { return bucket_count_; }

  int GetCount() const noexcept { return static_cast<int>(count_); }
  std::size_t size() const noexcept { return count_; }
  bool IsEmpty() const noexcept { return count_ == 0; }

  // Copies the value into `out` and returns true when the key is present;
  // leaves `out` untouched otherwise.
  bool Lookup(U16Arg key, V& out) const {
    const Node* node = FindNode(key, HashKey(key));
    if (!node) return false;
    out = node->entry.value;
    return true;
  }
  // The stored value, or null. Valid until the key is removed.
  V* Find(U16Arg key) noexcept {
    Node* node = FindNode(key, HashKey(key));
    return node ? &node->entry.value : nullptr;
  }
  const V* Find(U16Arg key) const noexcept {
    const Node* node = FindNode(key, HashKey(key));
    return node ? &node->entry.value : nullptr;
  }
  bool Contains(U16Arg key) const noexcept { return FindNode(key, HashKey(key)) != nullptr; }

  // Inserts the key (at the head of its bucket) or replaces its value.
  // Returns the stored value.
  template <class U = V>
  V& SetAt(U16Arg key, U&& value) {
    const std::uint32_t hash = HashKey(key);
    if (Node* node = FindNode(key, hash)) {
      node->entry.value = std::forward<U>(value);
      return node->entry.value;
    }
    return Insert(key, hash, std::forward<U>(value))->entry.value;
  }
  // The value of the key, inserted value-initialised when absent.
  V& operator[](U16Arg key) {
    const std::uint32_t hash = HashKey(key);
    if (Node* node = FindNode(key, hash)) return node->entry.value;
    return Insert(key, hash, V{})->entry.value;
  }

  bool RemoveKey(U16Arg key) noexcept {
    if (!buckets_) return false;
    const std::uint32_t hash = HashKey(key);
    for (Node** link = &buckets_[hash % bucket_count_]; *link; link = &(*link)->next) {
      Node* node = *link;
      if (node->hash == hash && node->entry.key == key) {
        *link = node->next;
        DestroyNode(node);
        --count_;
        return true;
      }
    }
    return false;
  }

  // Removes every key; the bucket count stays.
  void RemoveAll() noexcept {
    if (buckets_) {
      for (std::uint32_t b = 0; b < bucket_count_; ++b) {
        for (Node* node = buckets_[b]; node;) {
          Node* next = node->next;
          DestroyNode(node);
          node = next;
        }
        buckets_[b] = nullptr;
      }
    }
    count_ = 0;
  }

  // Position-based enumeration: GetStartPosition() is null for an empty map;
  // each GetNextAssoc() yields one association and advances `pos`, which
  // becomes null after the last. A null `pos` yields nothing.
  POSITION GetStartPosition() const noexcept { return count_ ? ToPosition(FirstFrom(0)) : nullptr; }
  void GetNextAssoc(POSITION& pos, std::u16string& key, V& value) const {
    const Node* node = FromPosition(pos);
    if (!node) return;
    key.assign(node->entry.key);
    value = node->entry.value;
    pos = ToPosition(Next(node));
  }

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const Entry*, Entry*>;
    using reference = std::conditional_t<Const, const Entry&, Entry&>;

    Iter() noexcept = default;
    // iterator converts to const_iterator.
    Iter(const Iter<false>& other) noexcept requires Const : map_(other.map_), node_(other.node_) {}
    reference operator*() const noexcept { return node_->entry; }
    pointer operator->() const noexcept { return &node_->entry; }
    Iter& operator++() noexcept {
      node_ = map_->Next(node_);
      return *this;
    }
    Iter operator++(int) noexcept {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) noexcept { return a.node_ == b.node_; }

   private:
    friend class StringKeyMap;
    friend class Iter<!Const>;
    Iter(const StringKeyMap* map, Node* node) noexcept : map_(map), node_(node) {}
    const StringKeyMap* map_ = nullptr;
    Node* node_ = nullptr;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  // Range form of the enumeration, in the same order. Removing the entry an
  // iterator points at invalidates that iterator only.
  iterator begin() noexcept { return iterator(this, count_ ? FirstFrom(0) : nullptr); }
  iterator end() noexcept { return iterator(this, nullptr); }
  const_iterator begin() const noexcept { return const_iterator(this, count_ ? FirstFrom(0) : nullptr); }
  const_iterator end() const noexcept { return const_iterator(this, nullptr); }

  // Calls f(key, value) for every entry in enumeration order.
  template <class F>
  void ForEach(F&& f) {
    for (Entry& e : *this) f(e.key, e.value);
  }
  template <class F>
  void ForEach(F&& f) const {
    for (const Entry& e : *this) f(e.key, e.value);
  }

 private:
  static POSITION ToPosition(const Node* node) noexcept { return reinterpret_cast<POSITION>(const_cast<Node*>(node)); }
  static const Node* FromPosition(POSITION pos) noexcept { return reinterpret_cast<const Node*>(pos); }

  Node* FindNode(std::u16string_view key, std::uint32_t hash) const noexcept {
    if (!buckets_) return nullptr;
    for (Node* node = buckets_[hash % bucket_count_]; node; node = node->next) {
      if (node->hash == hash && node->entry.key == key) return node;
    }
    return nullptr;
  }

  Node* FirstFrom(std::uint32_t bucket) const noexcept {
    if (!buckets_) return nullptr;
    for (; bucket < bucket_count_; ++bucket) {
      if (buckets_[bucket]) return buckets_[bucket];
    }
    return nullptr;
  }
  Node* Next(const Node* node) const noexcept {
    return node->next ? node->next : FirstFrom(node->hash % bucket_count_ + 1);
  }

  // The node and the key's characters share one allocation.
  template <class U>
  static Node* NewNode(std::u16string_view key, std::uint32_t hash, U&& value) {
    void* raw = ::operator new(sizeof(Node) + key.size() * sizeof(char16_t));
    auto* chars = reinterpret_cast<char16_t*>(static_cast<unsigned char*>(raw) + sizeof(Node));
    if (!key.empty()) std::memcpy(chars, key.data(), key.size() * sizeof(char16_t));
    try {
      return ::new (raw) Node{nullptr, hash, Entry{std::u16string_view(chars, key.size()), V(std::forward<U>(value))}};
    } catch (...) {
      ::operator delete(raw);
      throw;
    }
  }
  static void DestroyNode(Node* node) noexcept {
    node->~Node();
    ::operator delete(static_cast<void*>(node));
  }

  template <class U>
  Node* Insert(std::u16string_view key, std::uint32_t hash, U&& value) {
    if (!buckets_) buckets_.reset(new Node*[bucket_count_]());
    Node* node = NewNode(key, hash, std::forward<U>(value));
    Node*& head = buckets_[hash % bucket_count_];
    node->next = head;
    head = node;
    ++count_;
    return node;
  }

  // Rebuilds every chain of `other` in the same order.
  void CopyFrom(const StringKeyMap& other) {
    if (!other.buckets_) return;
    buckets_.reset(new Node*[bucket_count_]());
    try {
      for (std::uint32_t b = 0; b < bucket_count_; ++b) {
        Node** tail = &buckets_[b];
        for (const Node* src = other.buckets_[b]; src; src = src->next) {
          *tail = NewNode(src->entry.key, src->hash, src->entry.value);
          tail = &(*tail)->next;
          ++count_;
        }
      }
    } catch (...) {
      RemoveAll();
      throw;
    }
  }

  std::unique_ptr<Node*[]> buckets_;  // allocated on first insertion
  std::uint32_t bucket_count_ = kDefaultHashTableSize;
  std::size_t count_ = 0;
};

// StringKeyMap<V> behind a re-entrant lock of its own. Each operation takes
// and releases the lock; Lock()/Unlock() (or qx::MutexLock / qx::UniqueLock on
// the map) hold it across a sequence, during which other threads wait and the
// holder's own operations go ahead.
template <class V>
class QX_CAPABILITY("mutex") LockedStringKeyMap {
 public:
  LockedStringKeyMap() = default;
  explicit LockedStringKeyMap(std::uint32_t hash_table_size) noexcept : map_(hash_table_size) {}
  LockedStringKeyMap(const LockedStringKeyMap&) = delete;
  LockedStringKeyMap& operator=(const LockedStringKeyMap&) = delete;

  // The map is the lock its callers name; it is held through mutex_, which the
  // analysis cannot tie to the map, hence unchecked bodies.
  void Lock() const QX_ACQUIRE() QX_NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void Unlock() const QX_RELEASE() QX_NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
  bool TryLock() const QX_TRY_ACQUIRE(true) QX_NO_THREAD_SAFETY_ANALYSIS { return mutex_.try_lock(); }
  // BasicLockable / Lockable spellings for qx::MutexLock and friends.
  void lock() const QX_ACQUIRE() QX_NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void unlock() const QX_RELEASE() QX_NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
  bool try_lock() const QX_TRY_ACQUIRE(true) QX_NO_THREAD_SAFETY_ANALYSIS { return mutex_.try_lock(); }

  // See StringKeyMap::InitHashTable: only an empty map accepts a new count.
  bool InitHashTable(std::uint32_t hash_table_size) {
    qx::MutexLock guard(mutex_);
    return map_.InitHashTable(hash_table_size);
  }
  std::uint32_t GetHashTableSize() const {
    qx::MutexLock guard(mutex_);
    return map_.GetHashTableSize();
  }

  // Writes `out` only when the key is present.
  bool Lookup(U16Arg key, V& out) const {
    qx::MutexLock guard(mutex_);
    return map_.Lookup(key, out);
  }
  bool Contains(U16Arg key) const {
    qx::MutexLock guard(mutex_);
    return map_.Contains(key);
  }
  template <class U = V>
  void SetAt(U16Arg key, U&& value) {
    qx::MutexLock guard(mutex_);
    map_.SetAt(key, std::forward<U>(value));
  }
  bool RemoveKey(U16Arg key) {
    qx::MutexLock guard(mutex_);
    return map_.RemoveKey(key);
  }
  void RemoveAll() {
    qx::MutexLock guard(mutex_);
    map_.RemoveAll();
  }
  int GetCount() const {
    qx::MutexLock guard(mutex_);
    return map_.GetCount();
  }
  bool IsEmpty() const {
    qx::MutexLock guard(mutex_);
    return map_.IsEmpty();
  }

  // Enumeration; call between Lock() and Unlock().
  POSITION GetStartPosition() const QX_REQUIRES(this) {
    qx::MutexLock guard(mutex_);
    return map_.GetStartPosition();
  }
  void GetNextAssoc(POSITION& pos, std::u16string& key, V& value) const QX_REQUIRES(this) {
    qx::MutexLock guard(mutex_);
    map_.GetNextAssoc(pos, key, value);
  }

  // Calls f(key, value) for every entry in enumeration order, holding the
  // lock throughout. f may read and change values but not add or remove keys.
  template <class F>
  void ForEach(F&& f) {
    qx::MutexLock guard(mutex_);
    map_.ForEach(std::forward<F>(f));
  }
  template <class F>
  void ForEach(F&& f) const {
    qx::MutexLock guard(mutex_);
    map_.ForEach(std::forward<F>(f));
  }

  // The map itself, for range-for and the other unlocked operations. Only
  // while the calling thread holds Lock() (unchecked body: see Lock()).
  StringKeyMap<V>& Unlocked() noexcept QX_REQUIRES(this) QX_NO_THREAD_SAFETY_ANALYSIS { return map_; }
  const StringKeyMap<V>& Unlocked() const noexcept QX_REQUIRES(this) QX_NO_THREAD_SAFETY_ANALYSIS { return map_; }

 private:
  mutable qx::RecursiveMutex mutex_;
  StringKeyMap<V> map_ QX_GUARDED_BY(mutex_);
};

}  // namespace qx

// Wide string to wide string; values are owned copies (copied in and out).
class CKelMapStringToString : public qx::LockedStringKeyMap<std::u16string> {
 public:
  using LockedStringKeyMap::LockedStringKeyMap;
};

// Wide string to 32-bit signed integer.
class CKelMapStringToVal : public qx::LockedStringKeyMap<std::int32_t> {
 public:
  using LockedStringKeyMap::LockedStringKeyMap;
};

// Wide string to untyped pointer. The map never owns or frees a value: the
// owners destroy values before removing or clearing them.
class CKelMapStringToPtr : public qx::LockedStringKeyMap<void*> {
 public:
  using LockedStringKeyMap::LockedStringKeyMap;
  using LockedStringKeyMap::Lookup;
  // Typed form of Lookup for callers that know what they stored.
  template <class T>
  bool Lookup(qx::U16Arg key, T*& out) const {
    void* raw = nullptr;
    if (!LockedStringKeyMap::Lookup(key, raw)) return false;
    out = static_cast<T*>(raw);
    return true;
  }
};
