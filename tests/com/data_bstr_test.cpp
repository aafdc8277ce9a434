// BSTR functions, the BStr wrapper and task memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "com/variant.h"

namespace {

// Pins down how BSTR functions, the BStr and Variant wrappers and task memory treat lengths, null,
// copies and ownership. PrefixOf reads the four bytes just before the first character, where a
// BSTR keeps its length in bytes. The other tests go through the public functions and mix raw
// strings, which the test frees itself, with wrappers that free what they hold.
std::uint32_t PrefixOf(BSTR b) {
  std::uint32_t n = 0;
  std::memcpy(&n, reinterpret_cast<const char*>(b) - sizeof(n), sizeof(n));
  return n;
}

TEST(DataBstr, NullBstrIsTheEmptyString) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_TRUE(BstrView(nullptr).empty());
  EXPECT_EQ(BstrText(nullptr), u"");

  BStr b;
  EXPECT_TRUE(b.Empty());
  EXPECT_TRUE(b == u"");
  EXPECT_TRUE(b == nullptr);
  EXPECT_EQ(b.ToU16(), u"");
  EXPECT_EQ(b.Copy(), nullptr);

  // A VT_BSTR holding null reads as "" and copies as null.
  VARIANT raw;
  VariantInit(&raw);
  raw.vt = VT_BSTR;
  Variant copy(raw);
  EXPECT_EQ(copy.vt, VT_BSTR);
  EXPECT_EQ(copy.bstrVal, nullptr);
  EXPECT_EQ(copy.ToU16String(), u"");
  // The argument is the fallback for a value with no integer form, and empty text has none.
  EXPECT_EQ(copy.ToInt32(-3), -3);
}

TEST(DataBstr, LengthPrefixAndTerminator) {
  BSTR b = SysAllocString(u"abc");
  ASSERT_NE(b, nullptr);
  // The prefix counts bytes without the terminator: three UTF-16 units of two bytes give 6.
  EXPECT_EQ(PrefixOf(b), 6u);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(b[3], u'\0');
  SysFreeString(b);

  // Odd byte lengths: content kept byte for byte, two NUL bytes follow.
  BSTR odd = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  // The length in characters rounds down: 3 bytes / 2 = 1.
  EXPECT_EQ(SysStringLen(odd), 1u);
  const char* bytes = reinterpret_cast<const char*>(odd);
  EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(bytes[4], 0);
  SysFreeString(odd);

  // Null source: zero-filled.
  BSTR zeros = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(SysStringLen(zeros), 4u);
  // Index 4 is the terminator, so the loop runs one past the length on purpose.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(zeros[i], u'\0');
  SysFreeString(zeros);
}

TEST(DataBstr, EmbeddedNulsSurviveEveryCopy) {
  // The length is passed explicitly because a scan for the terminator would stop after the first
  // character.
  const char16_t data[] = {u'a', 0, u'b'};
  const std::u16string_view text(data, 3);
  BSTR b = SysAllocStringLen(data, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(b[2], u'b');
  EXPECT_EQ(BstrView(b), text);
  EXPECT_EQ(BstrText(b), std::u16string(text));

  BStr owner;
  // owner takes b over, so the test must not free b itself.
  owner.Attach(b);
  BStr copy = owner;
  EXPECT_NE(copy.Get(), owner.Get());
  EXPECT_TRUE(copy == text);

  Variant v(owner);
  Variant v2 = v;
  EXPECT_EQ(v2.ToU16String(), std::u16string(text));

  // Copy returns a raw string that belongs to the caller.
  BSTR c = owner.Copy();
  EXPECT_EQ(SysStringLen(c), 3u);
  SysFreeString(c);
}

TEST(DataBstr, ReallocMayReadFromTheOldString) {
  BSTR b = SysAllocString(u"hello world");
  // The source lies inside the string being replaced, so its text must be taken before the old
  // buffer goes. Skipping the six characters of "hello " leaves "world".
  ASSERT_TRUE(SysReAllocString(&b, b + 6));
  EXPECT_EQ(std::u16string(b), u"world");

  // No source: the old content is kept as far as it fits.
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 3));
  EXPECT_EQ(BstrView(b), u"wor");
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 5));
  // Growing from 3 to 5 keeps "wor" and fills the two new characters with zero. The view needs its
  // explicit length to include them.
  EXPECT_EQ(BstrView(b), std::u16string_view(u"wor\0\0", 5));
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 1, 2));
  EXPECT_EQ(BstrView(b), u"or");
  SysFreeString(b);

  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
  EXPECT_FALSE(SysReAllocStringLen(nullptr, u"x", 1));
}

TEST(DataBstr, WrapperOwnership) {
  BStr b(u"old");
  // Taking the address empties the wrapper so it can serve as an out parameter. Whatever is
  // written through the slot then belongs to b.
  BSTR* slot = &b;  // frees "old"
  EXPECT_EQ(*slot, nullptr);
  *slot = SysAllocString(u"new");
  EXPECT_TRUE(b == u"new");

  BSTR raw = b.Detach();
  EXPECT_TRUE(b.Empty());
  b.Attach(raw);
  EXPECT_EQ(b.Get(), raw);
  b.Attach(raw);  // re-attaching the owned string is a no-op, not a double free
  EXPECT_TRUE(b == u"new");

  BStr moved = std::move(b);
  EXPECT_EQ(b.Get(), nullptr);
  EXPECT_TRUE(moved == u"new");
  moved = moved;  // self-assignment keeps the value
  EXPECT_TRUE(moved == u"new");

  BStr other(u"x");
  other = moved;
  EXPECT_NE(other.Get(), moved.Get());
  EXPECT_TRUE(other == moved);
  // A matching prefix is not enough, the lengths must agree too.
  EXPECT_FALSE(other == u"ne");
  EXPECT_TRUE(u"new" == other);
  EXPECT_TRUE(other == std::u16string(u"new"));
}

TEST(DataBstr, Utf8Conversion) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // One U+FFFD replaces each longest part that could still have begun a valid sequence. E2 82 is
  // such a start and gives one, while in ED A0 80 the A0 may not follow ED, so all three bytes are
  // replaced separately.
  const Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"h\xC3\xA9llo", u"h\u00E9llo"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      // Ill-formed parts become U+FFFD: stray byte, truncated sequence,
      // encoded surrogate, overlong form, beyond U+10FFFF.
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xE2\x82", u"\uFFFD"},
      {"\xE2\x82x", u"\uFFFDx"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    // The view carries the length of the std::string, which keeps the case with an embedded NUL
    // whole.
    BStr b{std::string_view(c.utf8)};
    EXPECT_TRUE(b == c.utf16) << c.utf8;
  }
  // Round trip of well-formed text; a lone surrogate becomes U+FFFD.
  EXPECT_EQ(BStr(u"h\u00E9 \U0001F600").ToUtf8(), "h\xC3\xA9 \xF0\x9F\x98\x80");
  // 0xD800 is a high surrogate with no low one after it. EF BF BD is U+FFFD in UTF-8.
  const char16_t lone[] = {u'x', 0xD800, 0};
  EXPECT_EQ(BStr(lone).ToUtf8(), "x\xEF\xBF\xBD");
}

TEST(DataTaskMemory, AllocReallocFree) {
  // A request for zero bytes still yields a real block that has to be freed.
  void* p = CoTaskMemAlloc(0);
  EXPECT_NE(p, nullptr);
  CoTaskMemFree(p);

  auto* q = static_cast<char*>(CoTaskMemAlloc(4));
  ASSERT_NE(q, nullptr);
  // Four bytes include the terminator, so the text can be compared as a C string after the block
  // has grown.
  std::memcpy(q, "abc", 4);
  q = static_cast<char*>(CoTaskMemRealloc(q, 4096));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "abc");
  EXPECT_EQ(CoTaskMemRealloc(q, 0), nullptr);  // frees

  void* fresh = CoTaskMemRealloc(nullptr, 8);
  EXPECT_NE(fresh, nullptr);
  CoTaskMemFree(fresh);
  CoTaskMemFree(nullptr);
}

}  // namespace
