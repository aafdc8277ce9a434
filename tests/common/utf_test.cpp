/*
 * Checks the conversions between UTF-8 and UTF-16 against tables of literal pairs. Well-formed
 * rows must convert exactly in both directions. Ill-formed rows separate three policies: the plain
 * qx conversions substitute U+FFFD and go on, the Try forms return false and leave the output
 * empty, and Utf8ToWide answers empty text. The validity checks must agree with the Try forms on
 * every row.
 */
#include "common/utf.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf, WellFormedRoundTrips) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // The rows sit on both sides of each change in encoded length. The last one passes an explicit
  // length, since a string built from the bare literal would end at its NUL.
  const Case cases[] = {
      {"", u""},
      {"plain ASCII", u"plain ASCII"},
      {"\x7f", u"\x7f"},
      {"\xc2\x80", u"\u0080"},  // smallest two-byte form
      {"\xdf\xbf", u"\u07ff"},
      {"\xe0\xa0\x80", u"\u0800"},                    // smallest three-byte form
      {"\xe4\xb8\xad\xe6\x96\x87", u"\u4e2d\u6587"},  // CJK
      {"\xed\x9f\xbf", u"\ud7ff"},                    // just below the surrogates
      {"\xee\x80\x80", u"\ue000"},                    // just above them
      {"\xef\xbf\xbd", u"\ufffd"},
      {"\xef\xbf\xbf", u"\uffff"},
      {"\xf0\x90\x80\x80", u"\U00010000"},  // smallest four-byte form
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},  // largest code point
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qx::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(qx::Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    std::u16string w;
    std::string n;
    EXPECT_TRUE(qx::TryUtf8ToUtf16(c.utf8, w));
    EXPECT_EQ(w, c.utf16);
    EXPECT_TRUE(qx::TryUtf16ToUtf8(c.utf16, n));
    EXPECT_EQ(n, c.utf8);
    EXPECT_TRUE(qx::IsValidUtf8(c.utf8));
    EXPECT_TRUE(qx::IsValidUtf16(c.utf16));
  }
}

TEST(Utf, IllFormedUtf8) {
  // Each maximal ill-formed subpart becomes one U+FFFD.
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string replaced;
  };
  // A subpart runs only as far as the bytes could still begin a valid sequence. E4 B8 could, so
  // the truncated pair gives one U+FFFD; 80 can never follow E0, so E0 80 AF gives three.
  const Case cases[] = {
      {"lone continuation", "a\x80z", u"a\ufffdz"},
      {"two continuations", "\x80\xbf", u"\ufffd\ufffd"},
      {"overlong NUL", "\xc0\x80", u"\ufffd\ufffd"},
      {"overlong two-byte", "\xc1\xbf", u"\ufffd\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", u"\ufffd\ufffd\ufffd\ufffd"},
      {"encoded high surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
      {"encoded low surrogate", "\xed\xbf\xbf", u"\ufffd\ufffd\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
      {"F5 lead", "\xf5\x80\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
      {"FF byte", "\xff", u"\ufffd"},
      {"truncated three-byte", "\xe4\xb8", u"\ufffd"},
      {"truncated then ASCII", "\xe4\xb8z", u"\ufffdz"},
      {"truncated four-byte", "\xf0\x9f\x98", u"\ufffd"},
      {"lead then lead", "\xc2\xc2\xa9", u"\ufffd\u00a9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qx::Utf8ToUtf16(c.utf8), c.replaced) << c.name;
    // Starts non-empty, so the check below proves that a failed conversion clears the output.
    std::u16string out = u"stale";
    EXPECT_FALSE(qx::TryUtf8ToUtf16(c.utf8, out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_FALSE(qx::IsValidUtf8(c.utf8)) << c.name;
    const std::string z = c.utf8 + '\0';
    EXPECT_EQ(Utf8ToWide(z.c_str()), u"") << c.name;
  }
}

TEST(Utf, IllFormedUtf16) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string replaced;
  };
  const Case cases[] = {
      {"lone high", std::u16string(1, 0xD83D), "\xef\xbf\xbd"},
      {"lone low", std::u16string(1, 0xDE00), "\xef\xbf\xbd"},
      {"high then ASCII", std::u16string{0xD83D, u'a'},
       "\xef\xbf\xbd"
       "a"},
      {"low then high", std::u16string{0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"high high low", std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qx::Utf16ToUtf8(c.utf16), c.replaced) << c.name;
    std::string out = "stale";
    EXPECT_FALSE(qx::TryUtf16ToUtf8(c.utf16, out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_FALSE(qx::IsValidUtf16(c.utf16)) << c.name;
  }
}

TEST(Utf, Utf8ToWideOfNullTerminatedText) {
  EXPECT_EQ(Utf8ToWide(nullptr), u"");
  EXPECT_EQ(Utf8ToWide(""), u"");
  EXPECT_EQ(Utf8ToWide("{\"name\":\"\xe5\x8f\xb0\xe6\x8c\x87\"}"), u"{\"name\":\"\u53f0\u6307\"}");
  // Only a pointer is passed, so the text ends at the embedded NUL.
  EXPECT_EQ(Utf8ToWide("stops\0here"), u"stops");
}

// U+1F600 goes in as two units, and each value that is no valid code point as one U+FFFD, making
// five units in all.
TEST(Utf, AppendCodePoint) {
  std::u16string s;
  qx::AppendCodePoint(s, U'A');
  qx::AppendCodePoint(s, 0x1F600);
  qx::AppendCodePoint(s, 0xD800);    // surrogate
  qx::AppendCodePoint(s, 0x110000);  // out of range
  EXPECT_EQ(s, u"A\U0001F600\ufffd\ufffd");
}

}  // namespace
