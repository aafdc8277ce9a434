#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/kel_map.h"

namespace {

std::u16string Key(int thread, int i) {
  std::u16string k = u"t";
  for (char c : std::to_string(thread) + "." + std::to_string(i)) k.push_back(static_cast<char16_t>(c));
  return k;
}

// Writers insert, replace, look up and remove their own keys while readers
// enumerate under Lock; every enumeration must see a map that does not change
// while it is held.
TEST(KelMapConcurrency, OperationsAreAtomicAndLockExcludesOthers) {
  constexpr int kWriters = 4;
  constexpr int kKeysPerWriter = 300;
  CKelMapStringToVal map;
  ASSERT_TRUE(map.InitHashTable(1009));
  std::atomic<bool> writers_done{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeysPerWriter; ++i) {
        map.SetAt(Key(t, i), i);
        map.SetAt(Key(t, i), i + 1);  // replace
        std::int32_t v = -1;
        if (!map.Lookup(Key(t, i), v) || v != i + 1) ++failures;
        if (i % 2 == 0 && !map.RemoveKey(Key(t, i))) ++failures;
      }
    });
  }
  std::atomic<int> enumerations{0};
  std::thread reader([&] {
    while (!writers_done.load() || enumerations.load() == 0) {
      map.Lock();
      const int count = map.GetCount();
      int seen = 0;
      for (POSITION pos = map.GetStartPosition(); pos;) {
        std::u16string key;
        std::int32_t value = 0;
        map.GetNextAssoc(pos, key, value);
        std::int32_t again = 0;
        if (!map.Lookup(key, again) || again != value) ++failures;
        ++seen;
      }
      if (seen != count || map.GetCount() != count) ++failures;
      map.Unlock();
      ++enumerations;
      // The lock is not fair: give the writers a chance between enumerations.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (auto& th : threads) th.join();
  writers_done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(map.GetCount(), kWriters * kKeysPerWriter / 2);
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kKeysPerWriter; ++i) {
      std::int32_t v = -1;
      EXPECT_EQ(map.Lookup(Key(t, i), v), i % 2 == 1);
    }
  }
}

// While one thread holds Lock (re-entered), another cannot take the lock, and
// its blocked operation completes only after the holder's final Unlock.
TEST(KelMapConcurrency, HolderReentersOthersWait) {
  CKelMapStringToPtr map;
  int value = 0;
  map.Lock();
  map.Lock();
  map.SetAt(u"held", &value);  // the holder's own operations go ahead
  std::atomic<bool> other_could_lock{true};
  std::thread probe([&] { other_could_lock = map.TryLock(); });
  probe.join();
  EXPECT_FALSE(other_could_lock.load());

  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    map.SetAt(u"writer", &value);
    writer_done = true;
  });
  // The writer cannot have passed SetAt: the map still holds one key, and
  // stays so across the holder's enumeration.
  EXPECT_FALSE(writer_done.load());
  EXPECT_EQ(map.GetCount(), 1);
  map.Unlock();
  // Still held once: others still cannot take it.
  std::thread probe2([&] { other_could_lock = map.TryLock(); });
  probe2.join();
  EXPECT_FALSE(other_could_lock.load());
  EXPECT_EQ(map.GetCount(), 1);
  map.Unlock();
  writer.join();
  EXPECT_TRUE(writer_done.load());
  EXPECT_EQ(map.GetCount(), 2);
  map.RemoveAll();
}

// The string map copies values under its lock while others replace them.
TEST(KelMapConcurrency, StringValuesAreCopiedWhole) {
  CKelMapStringToString map;
  const std::u16string a(100, u'a'), b(300, u'b');
  map.SetAt(u"k", a);
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) map.SetAt(u"k", i % 2 ? a : b);
  });
  std::thread reader([&] {
    for (int i = 0; i < 5000; ++i) {
      std::u16string out;
      if (!map.Lookup(u"k", out) || (out != a && out != b)) ++torn;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
