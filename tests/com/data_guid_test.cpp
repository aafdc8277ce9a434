// GUID text: StringFromGUID2, CLSIDFromString / IIDFromString and guid.h.
#include <gtest/gtest.h>

#include <string>

#include "com/guid.h"
#include "com/oleauto.h"

namespace {

// Checks GUID text in both directions, first at compile time with static_assert and then through
// the run-time functions. kSample is shared by the tests: its text mixes upper and lower case
// digits, so it shows that parsing takes both while formatting writes upper case. It also serves
// as the marker value that a failed parse must leave alone.
constexpr GUID kSample = MakeGuid("{12345678-9ABC-DEF0-0fed-cba987654321}");
static_assert(kSample.Data1 == 0x12345678 && kSample.Data2 == 0x9ABC && kSample.Data3 == 0xDEF0);
// Data4 holds the last two groups byte by byte in text order: "0fed" gives 0F and ED, and the
// final pair "21" lands at index 7.
static_assert(kSample.Data4[0] == 0x0F && kSample.Data4[1] == 0xED && kSample.Data4[7] == 0x21);
static_assert(MakeGuid("{00020400-0000-0000-C000-000000000046}") == IID_IDispatch);
// The lambda supplies a local GUID for the parser to write to, and the assertion holds only if the
// UTF-16 parser can run in a constant expression.
static_assert([] {
  GUID g{};
  return ParseGuidText(std::u16string_view(u"{00000000-0000-0000-C000-000000000046}"), &g) && g == IID_IUnknown;
}());

TEST(DataGuid, FormatsBracedUpperCase) {
  OLECHAR buf[40];
  // 32 digits, 4 dashes and 2 braces make 38 characters, and the returned count adds the
  // terminator.
  EXPECT_EQ(StringFromGUID2(IID_IDispatch, buf, 40), 39);
  EXPECT_EQ(std::u16string(buf), u"{00020400-0000-0000-C000-000000000046}");
  // A buffer of exactly 39 is the smallest that works.
  EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{12345678-9ABC-DEF0-0FED-CBA987654321}");
  EXPECT_EQ(GuidToString(kSample), u"{12345678-9ABC-DEF0-0FED-CBA987654321}");

  // The marker shows that a buffer that is too small is not written to at all, not even with a
  // cut-off text.
  buf[0] = u'?';
  EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);  // no room for the terminator
  EXPECT_EQ(buf[0], u'?');
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 40), 0);
}

TEST(DataGuid, TextRoundTrip) {
  // The values cover all bits clear, all bits set and fields with leading zeros, where 0x0000000A
  // must be written as 0000000A to be read back.
  const GUID guids[] = {
      GUID_NULL,
      IID_IConnectionPoint,
      kSample,
      {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x0000000A, 0x00B0, 0x0C00, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
  };
  for (const GUID& g : guids) {
    const std::u16string text = GuidToString(g);
    GUID back{};
    ASSERT_TRUE(GuidFromString(text, &back)) << std::string(text.begin(), text.end());
    EXPECT_TRUE(back == g);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromString(text.c_str(), &clsid), S_OK);
    EXPECT_TRUE(clsid == g);
    IID iid{};
    ASSERT_EQ(IIDFromString(text.c_str(), &iid), S_OK);
    EXPECT_TRUE(iid == g);
  }
  GUID lower{};
  ASSERT_TRUE(GuidFromString(u"{b196b286-bab4-101a-b69c-00aa00341d07}", &lower));
  EXPECT_TRUE(lower == IID_IConnectionPoint);
}

TEST(DataGuid, MalformedTextIsRejected) {
  const std::u16string bad[] = {
      u"",
      u"{}",
      u"00020400-0000-0000-C000-000000000046",     // no braces
      u"{00020400-0000-0000-C000-000000000046",    // missing closing brace
      u"00020400-0000-0000-C000-000000000046}",    // missing opening brace
      u"(00020400-0000-0000-C000-000000000046)",   // wrong brackets
      u"{00020400-0000-0000-C000-00000000004}",    // one digit short
      u"{00020400-0000-0000-C000-0000000000460}",  // one digit long
      u"{0002040-00000-0000-C000-000000000046}",   // dash in the wrong place
      u"{00020400-0000-0000-C0000000000000046}",   // missing dash
      u"{00020400+0000-0000-C000-000000000046}",   // wrong separator
      u"{0002040G-0000-0000-C000-000000000046}",   // bad digit
      u"{00020400-0000-0000-C000-00000000004 }",   // blank inside
      u"{ 0020400-0000-0000-C000-000000000046}",   // blank inside
      u"{00020400-0000-0000-C000-000000000046}x",  // extra characters
      u" {00020400-0000-0000-C000-000000000046}",  // leading blank
      u"{00020400-0000-0000-C000-000000000046}}",  // doubled brace
      u"{0x020400-0000-0000-C000-000000000046}",   // hex prefix
      u"{-0020400-0000-0000-C000-000000000046}",   // sign
  };
  for (const std::u16string& text : bad) {
    // Starting from a known value shows that none of the three functions touches its output on
    // failure.
    GUID g = kSample;
    EXPECT_FALSE(GuidFromString(text, &g)) << std::string(text.begin(), text.end());
    EXPECT_TRUE(g == kSample);
    EXPECT_EQ(CLSIDFromString(text.c_str(), &g), CO_E_CLASSSTRING) << std::string(text.begin(), text.end());
    EXPECT_EQ(IIDFromString(text.c_str(), &g), CO_E_CLASSSTRING);
    EXPECT_TRUE(g == kSample);
  }
  // A terminator inside the braced form ends the text there.
  const OLECHAR embedded[] = u"{00020400-0000\0-0000-C000-000000000046}";
  GUID g{};
  EXPECT_EQ(CLSIDFromString(embedded, &g), CO_E_CLASSSTRING);
  // The view spans all 39 units, including the NUL at index 14 and the closing brace.
  // CLSIDFromString stops at that NUL and sees only "{00020400-0000", while this call gets the
  // full length and must still refuse it.
  EXPECT_FALSE(GuidFromString(std::u16string_view(embedded, 39), &g));
}

TEST(DataGuid, NullArguments) {
  // Null pointers are told apart from malformed text, which gives CO_E_CLASSSTRING. GuidFromString
  // has only false for both.
  GUID g{};
  EXPECT_EQ(CLSIDFromString(nullptr, &g), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromString(u"{00020400-0000-0000-C000-000000000046}", nullptr), E_INVALIDARG);
  EXPECT_EQ(IIDFromString(nullptr, &g), E_INVALIDARG);
  EXPECT_EQ(IIDFromString(u"{00020400-0000-0000-C000-000000000046}", nullptr), E_INVALIDARG);
  EXPECT_FALSE(GuidFromString(u"{00020400-0000-0000-C000-000000000046}", nullptr));
}

}  // namespace
