/*
 * Checks the string-keyed hash map template and the lockable CKelMap classes, with enumeration
 * order treated as part of their contract. ExpectedOrder works that order out from the hash and
 * the bucket count alone, while PositionOrder and RangeOrder read it back through the two ways of
 * iterating. The other tests cover lookup, replacement, removal, copying, entry lifetime and who
 * owns the stored values.
 */
#include "common/kel_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using Keys = std::vector<std::u16string>;

// The order the maps must enumerate in, computed from the rules rather than
// from the map: buckets ascending, newest key first within a bucket.
Keys ExpectedOrder(const Keys& inserted_oldest_first, std::uint32_t buckets) {
  // std::map iterates its keys in ascending order, which supplies the bucket order when the chains
  // are joined below.
  std::map<std::uint32_t, Keys> by_bucket;
  for (const auto& k : inserted_oldest_first) {
    Keys& chain = by_bucket[qx::HashKey(k) % buckets];
    chain.insert(chain.begin(), k);
  }
  Keys out;
  for (auto& [b, chain] : by_bucket) out.insert(out.end(), chain.begin(), chain.end());
  return out;
}

Keys RangeOrder(const qx::StringKeyMap<int>& map) {
  Keys out;
  // Each key is copied into an owning string, so the result does not depend on the map's entries
  // staying alive.
  for (const auto& [key, value] : map) out.emplace_back(key);
  return out;
}

Keys PositionOrder(const qx::StringKeyMap<int>& map) {
  Keys out;
  // The loop has no step of its own: GetNextAssoc moves pos to the next entry and sets it to null
  // after the last one.
  for (POSITION pos = map.GetStartPosition(); pos;) {
    std::u16string key;
    int value = 0;
    map.GetNextAssoc(pos, key, value);
    out.push_back(key);
  }
  return out;
}

// Keys "k0".."k<n-1>".
Keys MakeKeys(int n) {
  Keys keys;
  for (int i = 0; i < n; ++i) {
    std::u16string k = u"k";
    for (char c : std::to_string(i)) k.push_back(static_cast<char16_t>(c));
    keys.push_back(k);
  }
  return keys;
}

// Two different keys of the same bucket, found by search.
std::pair<std::u16string, std::u16string> CollidingPair(std::uint32_t buckets, const std::u16string& first) {
  // A one-unit key hashes to the unit's own value, so the search steps through remainders. For
  // \"a\" (97) with 17 buckets the first match is 46, the full stop, since both leave 12; with
  // 1009 buckets it is 1106.
  for (char16_t c = u'!'; c < 0x3000; ++c) {
    std::u16string other(1, c);
    if (other != first && qx::HashKey(other) % buckets == qx::HashKey(first) % buckets) return {first, other};
  }
  // ADD_FAILURE records the error without stopping, so the caller carries on with two empty keys.
  ADD_FAILURE() << "no colliding key";
  return {};
}

TEST(HashKey, MatchesTheDefinedFunction) {
  EXPECT_EQ(qx::HashKey(u""), 0u);
  EXPECT_EQ(qx::HashKey(u"a"), 97u);
  // Each step multiplies the hash so far by 33 and adds the next UTF-16 unit, starting from 0.
  EXPECT_EQ(qx::HashKey(u"ab"), 97u * 33u + 98u);
  EXPECT_EQ(qx::HashKey(u"ABCDEFGHIJ"), 4236617559u);  // wraps in 32 bits
  EXPECT_EQ(qx::HashKey(u"\U0001F600"), 1883613u);     // over both surrogate units
}

TEST(StringKeyMap, EmptyMapEnumeratesNothing) {
  qx::StringKeyMap<int> map;
  EXPECT_EQ(map.GetStartPosition(), nullptr);
  EXPECT_EQ(map.begin(), map.end());
  POSITION pos = nullptr;
  std::u16string key = u"unchanged";
  int value = 7;
  map.GetNextAssoc(pos, key, value);  // a null position yields nothing
  EXPECT_EQ(key, u"unchanged");
  EXPECT_EQ(value, 7);

  // A map emptied by removal must look the same as one never filled, with no start position left
  // behind.
  map.SetAt(u"x", 1);
  map.RemoveKey(u"x");
  EXPECT_EQ(map.GetStartPosition(), nullptr);
  EXPECT_TRUE(map.IsEmpty());
}

TEST(StringKeyMap, SameBucketEnumeratesNewestFirst) {
  for (std::uint32_t buckets : {17u, 1009u}) {
    const auto [a, b] = CollidingPair(buckets, u"a");
    qx::StringKeyMap<int> map(buckets);
    map.SetAt(a, 1);
    map.SetAt(b, 2);
    EXPECT_EQ(PositionOrder(map), (Keys{b, a})) << buckets;
    map.SetAt(a, 3);  // replacing a value keeps the key where it is
    EXPECT_EQ(PositionOrder(map), (Keys{b, a})) << buckets;
  }
}

TEST(StringKeyMap, OrderFollowsBucketsAndSurvivesRemovals) {
  // With 17 buckets, 200 keys force long chains, at least 12 keys in one of them; 1009 buckets
  // mainly test skipping over empty ones.
  for (std::uint32_t buckets : {17u, 1009u}) {
    const Keys keys = MakeKeys(200);
    qx::StringKeyMap<int> map;
    ASSERT_TRUE(map.InitHashTable(buckets));
    for (std::size_t i = 0; i < keys.size(); ++i) map.SetAt(keys[i], static_cast<int>(i));
    ASSERT_EQ(map.GetCount(), 200);
    EXPECT_EQ(PositionOrder(map), ExpectedOrder(keys, buckets)) << buckets;
    EXPECT_EQ(RangeOrder(map), ExpectedOrder(keys, buckets)) << buckets;

    // Remove every third key (heads, middles and tails of chains alike).
    Keys kept;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // This removes indexes 0, 3, up to 198, which is 67 keys, and leaves 133. Unlinking them
      // must not disturb the relative order of the rest.
      if (i % 3 == 0) {
        EXPECT_TRUE(map.RemoveKey(keys[i]));
      } else {
        kept.push_back(keys[i]);
      }
    }
    EXPECT_EQ(map.GetCount(), static_cast<int>(kept.size()));
    EXPECT_EQ(PositionOrder(map), ExpectedOrder(kept, buckets)) << buckets;

    Keys via_for_each;
    map.ForEach([&](std::u16string_view k, int&) { via_for_each.emplace_back(k); });
    EXPECT_EQ(via_for_each, ExpectedOrder(kept, buckets));

    // A copy enumerates in the same order.
    const qx::StringKeyMap<int> copy(map);
    // A copy made by simply inserting the entries in enumeration order would reverse every chain,
    // and this comparison would catch it.
    EXPECT_EQ(PositionOrder(copy), PositionOrder(map));
  }
}

TEST(StringKeyMap, LookupSetAtRemove) {
  qx::StringKeyMap<std::u16string> map;
  std::u16string out = u"untouched";
  // A failed lookup must leave the output variable alone, so a caller can preset a default.
  EXPECT_FALSE(map.Lookup(u"k", out));
  EXPECT_EQ(out, u"untouched");

  map.SetAt(u"k", u"v1");
  map.SetAt(u"K", u"upper");  // keys are case-sensitive
  map.SetAt(u"", u"empty key");
  // The explicit length of 3 keeps the part after the nul. Built from a bare pointer, the key
  // would end at the nul, become \"k\" and overwrite v1, making the count 3.
  map.SetAt(std::u16string(u"k\0x", 3), u"embedded nul");
  EXPECT_EQ(map.GetCount(), 4);
  ASSERT_TRUE(map.Lookup(u"k", out));
  EXPECT_EQ(out, u"v1");
  ASSERT_TRUE(map.Lookup(static_cast<const char16_t*>(nullptr), out));  // null reads as empty
  EXPECT_EQ(out, u"empty key");
  ASSERT_TRUE(map.Lookup(std::u16string(u"k\0x", 3), out));
  EXPECT_EQ(out, u"embedded nul");

  map.SetAt(u"k", u"v2");
  EXPECT_EQ(map.GetCount(), 4);
  ASSERT_NE(map.Find(u"k"), nullptr);
  EXPECT_EQ(*map.Find(u"k"), u"v2");
  // Indexing with an absent key inserts it with a default value, here an empty string, which the
  // append then extends.
  map[u"new"] += u"x";
  EXPECT_EQ(*map.Find(u"new"), u"x");

  EXPECT_TRUE(map.RemoveKey(u"k"));
  EXPECT_FALSE(map.RemoveKey(u"k"));
  EXPECT_FALSE(map.Contains(u"k"));
  EXPECT_TRUE(map.Contains(u"K"));
  map.RemoveAll();
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_FALSE(map.Lookup(u"K", out));
  map.SetAt(u"again", u"1");  // usable after RemoveAll
  EXPECT_EQ(map.GetCount(), 1);
}

TEST(StringKeyMap, InitHashTableOnlyWhileEmpty) {
  qx::StringKeyMap<int> map;
  EXPECT_EQ(map.GetHashTableSize(), 17u);
  // A bucket is chosen by the remainder of the hash, so a count of zero could not work and is
  // refused.
  EXPECT_FALSE(map.InitHashTable(0));
  map.SetAt(u"a", 1);
  // Changing the bucket count would leave existing entries in the wrong chains, so it is refused
  // while the map holds a key, and the old size stays in force.
  EXPECT_FALSE(map.InitHashTable(1009));
  EXPECT_EQ(map.GetHashTableSize(), 17u);
  map.RemoveAll();
  EXPECT_TRUE(map.InitHashTable(1009));
  EXPECT_EQ(map.GetHashTableSize(), 1009u);
  map.SetAt(u"a", 1);
  EXPECT_EQ(*map.Find(u"a"), 1);
}

TEST(StringKeyMap, CopyAndMoveAreIndependent) {
  qx::StringKeyMap<std::u16string> a(1009);
  a.SetAt(u"one", u"1");
  a.SetAt(u"two", u"2");
  qx::StringKeyMap<std::u16string> b(a);
  b.SetAt(u"one", u"changed");
  EXPECT_EQ(*a.Find(u"one"), u"1");
  EXPECT_EQ(b.GetHashTableSize(), 1009u);

  qx::StringKeyMap<std::u16string> c(std::move(b));
  EXPECT_EQ(*c.Find(u"one"), u"changed");
  a = c;
  EXPECT_EQ(*a.Find(u"one"), u"changed");
  // Replacing c with an empty map must not reach a, which was assigned from c just before and
  // still holds both keys.
  c = qx::StringKeyMap<std::u16string>();
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_EQ(a.GetCount(), 2);
}

TEST(StringKeyMap, EntryKeysStayValidWhileOthersChange) {
  qx::StringKeyMap<int> map;
  map.SetAt(u"stay", 1);
  // This view points into the entry's own storage. The 100 insertions and removals that follow
  // would leave it dangling if the map moved entries or their key text.
  const std::u16string_view key = map.begin()->key;
  for (const auto& k : MakeKeys(100)) map.SetAt(k, 0);
  for (const auto& k : MakeKeys(100)) map.RemoveKey(k);
  EXPECT_EQ(key, u"stay");
  for (auto& [k, v] : map) v = 42;  // values are writable through iteration
  // Besides reading the value back, this needs a mutable iterator to convert to a const one.
  qx::StringKeyMap<int>::const_iterator it = map.begin();
  EXPECT_EQ(it->value, 42);
  EXPECT_EQ(*map.Find(u"stay"), 42);
}

TEST(KelMaps, StringToStringOwnsCopies) {
  CKelMapStringToString map;
  std::u16string value = u"original";
  map.SetAt(u"k", value);
  value = u"changed by caller";
  std::u16string out;
  ASSERT_TRUE(map.Lookup(u"k", out));
  EXPECT_EQ(out, u"original");
  out = u"changed copy";
  ASSERT_TRUE(map.Lookup(u"k", out));
  EXPECT_EQ(out, u"original");
  EXPECT_TRUE(map.RemoveKey(u"k"));
  EXPECT_FALSE(map.RemoveKey(u"k"));
}

TEST(KelMaps, StringToValWritesOutOnlyWhenFound) {
  CKelMapStringToVal map;
  std::int32_t out = -5;
  EXPECT_FALSE(map.Lookup(u"missing", out));
  EXPECT_EQ(out, -5);
  // The smallest value is stored on purpose: no value is reserved to mean \"not found\", and only
  // the returned bool tells.
  map.SetAt(u"min", INT32_MIN);
  ASSERT_TRUE(map.Lookup(u"min", out));
  EXPECT_EQ(out, INT32_MIN);
}

TEST(KelMaps, StringToPtrNeverFreesAndEnumeratesUnderLock) {
  int a = 1, b = 2;
  CKelMapStringToPtr map;
  map.Lock();
  EXPECT_EQ(map.GetStartPosition(), nullptr);
  map.Unlock();

  map.SetAt(u"a", &a);
  map.SetAt(u"b", &b);
  int* typed = nullptr;
  // Lookup also accepts a typed pointer variable, which saves the caller a cast from void*.
  ASSERT_TRUE(map.Lookup(u"b", typed));
  EXPECT_EQ(typed, &b);
  void* raw = nullptr;
  EXPECT_FALSE(map.Lookup(u"c", raw));
  EXPECT_EQ(raw, nullptr);

  std::vector<void*> seen;
  // The lock is held over the whole loop because a position is only good while no other thread can
  // change the map between calls.
  map.Lock();
  for (POSITION pos = map.GetStartPosition(); pos;) {
    std::u16string key;
    void* value = nullptr;
    map.GetNextAssoc(pos, key, value);
    seen.push_back(value);
  }
  map.RemoveAll();  // the holder's own operations go ahead under the lock
  map.Unlock();
  // Both lists are sorted because the enumeration order depends on the hash and is not what this
  // test is about.
  std::sort(seen.begin(), seen.end());
  std::vector<void*> expected{&a, &b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(map.GetCount(), 0);
  // Stack objects: freeing them would have been caught by the sanitizers.
  EXPECT_EQ(a + b, 3);
}

TEST(KelMaps, LockedMapsEnumerateLikeTheTemplate) {
  const Keys keys = MakeKeys(60);
  CKelMapStringToVal locked;
  ASSERT_TRUE(locked.InitHashTable(1009));
  for (std::size_t i = 0; i < keys.size(); ++i) locked.SetAt(keys[i], static_cast<std::int32_t>(i));
  Keys got;
  // The guard holds the map's lock to the end of the test, so the calls below, which run on the
  // same thread, rely on the lock being re-entrant.
  std::lock_guard guard(locked);
  for (POSITION pos = locked.GetStartPosition(); pos;) {
    std::u16string key;
    std::int32_t value = 0;
    locked.GetNextAssoc(pos, key, value);
    got.push_back(key);
    // Each value is the key's index in the list, so this shows that every key comes back with its
    // own value.
    EXPECT_EQ(keys[value], key);
  }
  EXPECT_EQ(got, ExpectedOrder(keys, 1009));
}

}  // namespace
