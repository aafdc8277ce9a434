/*
 * Checks the printf-style formatter in its wide, appending and UTF-8 forms. Where the C library
 * defines the result, ExpectLikePrintf runs the same format and value through snprintf and
 * compares the two over a grid of flags, widths and precisions. Behaviour that goes beyond or
 * departs from printf, such as mixed string types, mismatched or missing arguments and capped
 * widths, is checked against literal results.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "common/utf.h"

namespace {

// Converting to UTF-8 lets wide results be compared with snprintf's char output and read in
// failure messages.
std::string Narrow(const std::u16string& s) { return qx::Utf16ToUtf8(s); }

// Formats one numeric argument with both the wide formatter and the C
// library's snprintf, which serves as the reference for these conversions.
template <class T>
void ExpectLikePrintf(const std::string& fmt, T value) {
  // The buffer must hold the longest reference text, since snprintf would cut it short and the
  // comparison would fail. %f of 1e300 needs 301 digits, a point and 6 decimals, 308 characters in
  // all.
  char ref[512];
  std::snprintf(ref, sizeof ref, fmt.c_str(), value);
  EXPECT_EQ(Narrow(qx::FormatW(qx::Utf8ToUtf16(fmt), value)), ref) << fmt;
}

TEST(FormatW, IntegersMatchPrintf) {
  // Several entries combine flags so that precedence is tested too: with \"+0\" and width 8, 42
  // becomes +0000042, but a precision turns the zero padding off.
  const char* flags[] = {"", "-", "+", " ", "0", "#", "-+", "+0", " 0", "#0", "-#"};
  const char* widths[] = {"", "1", "8"};
  const char* precisions[] = {"", ".0", ".3", ".12"};
  const int ints[] = {0, 1, -1, 42, -42, 255, INT32_MAX, INT32_MIN};
  const long long longs[] = {0, -1, 5000000000LL, INT64_MAX, INT64_MIN};
  for (const char* f : flags) {
    for (const char* w : widths) {
      for (const char* p : precisions) {
        for (const char* conv : {"d", "i", "u", "x", "X", "o"}) {
          // The brackets make leading and trailing padding visible in a failure message.
          const std::string def = std::string("[%") + f + w + p;
          for (int v : ints) ExpectLikePrintf(def + conv + "]", v);
          // snprintf reads its argument by the length modifier, so a long long must be passed with
          // ll; without it the reference itself would be undefined.
          for (long long v : longs) ExpectLikePrintf(def + "ll" + conv + "]", v);
        }
      }
    }
  }
}

TEST(FormatW, FloatingMatchesPrintf) {
  const char* flags[] = {"", "-", "+", " ", "0", "#", "+0", "#0", "-#"};
  const char* widths[] = {"", "12"};
  const char* precisions[] = {"", ".0", ".1", ".3", ".10"};
  // The values sit on formatting boundaries. 0.5 and 2.5 are exact ties at precision 0, 1e-5 and
  // 1e-4 lie on either side of %g's switch to an exponent, and so do 1234567 and 123456 at the
  // default precision of 6. 9.9999999 carries into a new digit when rounded, giving 10.000 with
  // %.3f, and -0.0 must keep its sign.
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -1.5,
                           0.5,
                           2.5,
                           123.456,
                           1e-5,
                           1e-4,
                           123456.0,
                           1234567.0,
                           1e100,
                           -1e-300,
                           0.1,
                           9.9999999,
                           1e21,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::nan("")};
  for (const char* f : flags) {
    for (const char* w : widths) {
      for (const char* p : precisions) {
        for (const char* conv : {"f", "F", "e", "E", "g", "G"}) {
          for (double v : values) ExpectLikePrintf(std::string("[%") + f + w + p + conv + "]", v);
        }
      }
    }
  }
  for (double v : {1.0, 0.1, -2.75, 1e300, 0.0}) {
    ExpectLikePrintf("%a", v);
    ExpectLikePrintf("%A", v);
    ExpectLikePrintf("%.3a", v);
  }
  ExpectLikePrintf("%.10g", 3.14159265358979);
  // Forty decimals go far beyond the precision of a double, so the digits must come from its exact
  // binary value rather than from zero filling.
  ExpectLikePrintf("%.40f", 1.0 / 3.0);
  ExpectLikePrintf("%f", 1e300);
}

TEST(FormatW, Table) {
  // Typed null pointers are needed here because a bare nullptr has its own type and would not
  // exercise the string arguments.
  const char16_t* null_wide = nullptr;
  const char* null_narrow = nullptr;
  std::u16string owned = u"owned";
  std::u16string_view view = u"view";
  char16_t bstr_chars[] = u"bstr";
  char16_t* bstr = bstr_chars;  // a mutable wide pointer, as a BSTR is
  struct Case {
    std::u16string got;
    std::u16string expected;
  };
  // Some results need working out. %hd keeps the low 16 bits, so 70000 prints 4464 (70000 -
  // 65536), and %hhu keeps 8 bits, so 300 prints 44. A negative width from an argument means left
  // alignment, and a negative precision means the default, so 1.5 prints as 1.500000. -2.0 under
  // %u wraps to 2^64 - 2, while 1e30 under %d stops at the largest 64-bit value. A missing
  // argument drops its padding as well. %n prints nothing yet uses up its argument, so the
  // following %d prints 2.
  const Case cases[] = {
      // Strings: %s and %S take wide or UTF-8 alike.
      {qx::FormatW(u"QuoteAPI64--%s", u"SubQuote."), u"QuoteAPI64--SubQuote."},
      {qx::FormatW(u"%s|%s|%s", owned, view, "utf8 \xe5\x8f\xb0"), u"owned|view|utf8 \u53f0"},
      {qx::FormatW(u"%S|%ls|%hs|%ws", "n", u"w", "h", u"ws"), u"n|w|h|ws"},
      {qx::FormatW(u"[%s][%S]", null_wide, null_narrow), u"[(null)][(null)]"},
      {qx::FormatW(u"[%s]", bstr), u"[bstr]"},
      {qx::FormatW(u"[%8s][%-8s][%.3s][%8.2s]", u"abc", u"abc", u"abcdef", u"abc"),
       u"[     abc][abc     ][abc][      ab]"},
      {qx::FormatW(u"[%05s]", u"ab"), u"[000ab]"},
      {qx::FormatW(u"[%.2s]", u"a\U0001F600"), u"[a]"},  // a pair is never cut in half
      {qx::FormatW(u"[%.3s]", u"a\U0001F600"), u"[a\U0001F600]"},
      {qx::FormatW(u"[%s]", u""), u"[]"},
      // Home-platform length modifiers.
      {qx::FormatW(u"%I64d %I64u %I32d %Id", INT64_MIN, UINT64_MAX, -7, std::size_t{9}),
       u"-9223372036854775808 18446744073709551615 -7 9"},
      {qx::FormatW(u"%lld %ld %lu %u %hd %hhu", 5000000000LL, 123456, 7u, 8u, 70000, 300),
       u"5000000000 123456 7 8 4464 44"},
      {qx::FormatW(u"%zu %jd %td", std::size_t{1}, std::intmax_t{-2}, std::ptrdiff_t{3}), u"1 -2 3"},
      // Integers print at the width they were passed at.
      {qx::FormatW(u"%x %x %u", -1, std::int64_t{-1}, -1), u"ffffffff ffffffffffffffff 4294967295"},
      {qx::FormatW(u"%d %d %x", std::uint32_t{4294967295u}, std::int8_t{-3}, std::uint8_t{255}), u"-1 -3 ff"},
      {qx::FormatW(u"%d %d", true, false), u"1 0"},
      // Characters.
      {qx::FormatW(u"[%c%c%c%c]", u'A', U'\U0001F600', 'z', 0x4E2D), u"[A\U0001F600z\u4e2d]"},
      {qx::FormatW(u"[%3c][%-3c]", u'x', u'y'), u"[  x][y  ]"},
      {qx::FormatW(u"[%c]", 0), u"[]"},
      {qx::FormatW(u"%d %s", u'A', u'B'), u"65 B"},
      // Pointers: sixteen upper-case digits.
      {qx::FormatW(u"%p", reinterpret_cast<void*>(0x12ab)), u"00000000000012AB"},
      {qx::FormatW(u"%p", nullptr), u"0000000000000000"},
      // Width and precision from arguments.
      {qx::FormatW(u"[%*d][%-*d][%*d]", 5, 42, 5, 42, -5, 42), u"[   42][42   ][42   ]"},
      {qx::FormatW(u"[%.*f][%.*f][%*.*f]", 2, 3.14159, -1, 1.5, 8, 3, 2.0), u"[3.14][1.500000][   2.000]"},
      {qx::FormatW(u"%.*s", 2, u"abcdef"), u"ab"},
      // Percent signs and the file-name template.
      {qx::FormatW(u"100%% %d%%", 5), u"100% 5%"},
      {qx::FormatW(u"%sLogs/QuoteAPI_%d%02d%02d_%02d%02d%02d%03d_%d.dmp", u"/opt/VantoRelease/", 2024, 3, 9, 8, 5, 7,
                   42, 1234),
       u"/opt/VantoRelease/Logs/QuoteAPI_20240309_080507042_1234.dmp"},
      {qx::FormatW(u"GetDispatchFromCookieX fail(2). GetLastError=%d, dwCookie=%x", 5, 0xBEEFu),
       u"GetDispatchFromCookieX fail(2). GetLastError=5, dwCookie=beef"},
      {qx::FormatW(u"%04lld%06lld", 7LL, 42LL), u"0007000042"},
      // Mismatched arguments are converted.
      {qx::FormatW(u"[%s][%s][%s]", 42, -7LL, 2.5), u"[42][-7][2.5]"},
      {qx::FormatW(u"[%d][%5d][%f][%x]", u"text", "narrow", u"x", owned), u"[0][    0][0.000000][0]"},
      {qx::FormatW(u"[%d][%u][%d]", 3.99, -2.0, 1e30), u"[3][18446744073709551614][9223372036854775807]"},
      {qx::FormatW(u"[%f][%.1f][%e]", 3, -2LL, 7u), u"[3.000000][-2.0][7.000000e+00]"},
      {qx::FormatW(u"[%s]", reinterpret_cast<int*>(0)), u"[(null)]"},
      // Missing arguments print nothing for their conversion.
      {qx::FormatW(u"a=%d b=%s c=%f."), u"a= b= c=."},
      {qx::FormatW(u"a=%d b=%5s.", 1), u"a=1 b=."},
      {qx::FormatW(u"[%*d]"), u"[]"},
      // Extra arguments are ignored.
      {qx::FormatW(u"%d", 1, 2, 3), u"1"},
      // Unknown conversions and a trailing '%' are copied as written.
      {qx::FormatW(u"[%k][%5y]%d", 9), u"[%k][%5y]9"},
      {qx::FormatW(u"end%"), u"end%"},
      {qx::FormatW(u"end%-08.3"), u"end%-08.3"},
      {qx::FormatW(u"%n|%d", 1, 2), u"|2"},
      // Formats given as strings, or null.
      {qx::FormatW(std::u16string(u"%d-%d"), 1, 2), u"1-2"},
      {qx::FormatW(null_wide, 1), u""},
  };
  // The rows have no names, so a failure is reported by its zero-based position in the table.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Narrow(cases[i].got), Narrow(cases[i].expected)) << "case " << i;
  }
}

TEST(FormatW, HugeWidthAndPrecisionAreCapped) {
  const std::u16string s = qx::FormatW(u"%999999999d|%.999999999d", 1, 2);
  // Width and precision are each limited to 65536 characters. The first field is 65535 spaces and
  // then the 1, so index 65535 holds the 1, followed by the bar and the first of the zeros that
  // pad the 2.
  EXPECT_EQ(s.size(), 65536u + 1u + 65536u);
  EXPECT_EQ(s.substr(65535, 3), u"1|0");
  EXPECT_EQ(s.back(), u'2');
}

TEST(FormatW, AppendsAndFormatsUtf8) {
  std::u16string out = u"head:";
  // The text already in the string must stay in front of the formatted output.
  qx::AppendFormatW(out, u"%d,%s", 1, u"two");
  EXPECT_EQ(out, u"head:1,two");

  // The narrow form takes and returns UTF-8, so the wide argument is converted on the way: U+6307
  // becomes the three bytes e6 8c 87.
  EXPECT_EQ(qx::Format("%s=%d %S", "\xe5\x8f\xb0", 5, u"\u6307"), "\xe5\x8f\xb0=5 \xe6\x8c\x87");
  EXPECT_EQ(qx::Format(static_cast<const char*>(nullptr), 1), "");
  // 2.25 is exact in binary, so one decimal is a true tie and rounds to the even digit, 2.2; the
  // zero flag then fills the field to five characters.
  EXPECT_EQ(qx::Format(std::string("%05.1f"), 2.25), "002.2");
}

// A scoped enum has no implicit conversion to an integer, so the formatter has to convert it. With
// an 8-bit underlying type it must still print the number 3, not a character.
enum class Color : std::uint8_t { kRed = 3 };
TEST(FormatW, EnumsPrintTheirValue) { EXPECT_EQ(qx::FormatW(u"%d", Color::kRed), u"3"); }

}  // namespace
