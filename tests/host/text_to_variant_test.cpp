// TextToVariant: the array kinds, the documented edge cases and a table of
// malformed texts (none may fail, leak or crash).
#include "host/text_to_variant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "com/variant.h"

namespace {

Variant Convert(std::u16string_view text) {
  Variant in(text);
  Variant out;
  EXPECT_EQ(TextToVariant(in, out.Receive()), S_OK);
  return out;
}

template <class T>
std::vector<T> Elements(const Variant& v) {
  std::vector<T> out;
  EXPECT_TRUE(v.vt & VT_ARRAY);
  if (v.vt & VT_ARRAY) {
    EXPECT_EQ(SafeArrayToVector(v.parray, &out), S_OK);
  }
  return out;
}

VARIANT Element(const Variant& v, LONG index) {
  VARIANT e;
  VariantInit(&e);
  EXPECT_EQ(SafeArrayGetElement(v.parray, &index, &e), S_OK);
  return e;
}

TEST(TextToVariant, I4ArrayWithGapsKeepsHeaderType) {
  Variant v = Convert(u"API_I4ARRAY=8195,3|0,7|2,9");
  EXPECT_EQ(v.vt, 8195);
  EXPECT_EQ(Elements<std::int32_t>(v), (std::vector<std::int32_t>{7, 0, 9}));
  LONG lower = -1;
  SafeArrayGetLBound(v.parray, 1, &lower);
  EXPECT_EQ(lower, 0);
}

TEST(TextToVariant, VariantArraySetsTypeAndValue) {
  Variant v = Convert(u"API_VARIANTARRAY=8204,4|1,8,abc|0,3,-42|2,5,2.5|3,11,-1");
  ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
  Variant e0, e1, e2, e3;
  *e0.Receive() = Element(v, 0);
  *e1.Receive() = Element(v, 1);
  *e2.Receive() = Element(v, 2);
  *e3.Receive() = Element(v, 3);
  EXPECT_EQ(e0.vt, VT_I4);
  EXPECT_EQ(e0.lVal, -42);
  EXPECT_EQ(e1.vt, VT_BSTR);
  EXPECT_EQ(e1.ToU16String(), u"abc");
  EXPECT_EQ(e2.vt, VT_R8);
  EXPECT_EQ(e2.dblVal, 2.5);
  EXPECT_EQ(e3.vt, VT_BOOL);
  EXPECT_EQ(e3.boolVal, VARIANT_TRUE);

  // A type without a reading rule sets only the type; an element written
  // twice keeps the last item (the first one's string is freed).
  Variant w = Convert(u"API_VARIANTARRAY=8204,2|1,8,abc|1,7,5");
  Variant t0, t1;
  *t0.Receive() = Element(w, 0);
  *t1.Receive() = Element(w, 1);
  EXPECT_EQ(t0.vt, VT_EMPTY);
  EXPECT_EQ(t1.vt, VT_DATE);
  EXPECT_EQ(t1.date, 0.0);
}

TEST(TextToVariant, TextWithoutMarkerOrNonTextIsCopied) {
  Variant in(u"API_I4ARRAY without equals");
  Variant out;
  ASSERT_EQ(TextToVariant(in, out.Receive()), S_OK);
  ASSERT_EQ(out.vt, VT_BSTR);
  EXPECT_NE(out.bstrVal, in.bstrVal);
  EXPECT_EQ(out.ToU16String(), in.ToU16String());

  Variant number(std::int32_t{17});
  Variant copy;
  ASSERT_EQ(TextToVariant(number, copy.Receive()), S_OK);
  EXPECT_EQ(copy.vt, VT_I4);
  EXPECT_EQ(copy.lVal, 17);

  EXPECT_EQ(TextToVariant(number, nullptr), E_POINTER);
}

TEST(TextToVariant, TypedArrays) {
  EXPECT_EQ(Elements<std::int16_t>(Convert(u"API_I2ARRAY=8194,2|0,-5|1,70000")),
            (std::vector<std::int16_t>{-5, static_cast<std::int16_t>(70000)}));
  EXPECT_EQ(Elements<float>(Convert(u"API_R4ARRAY=8196,2|1,1.25")), (std::vector<float>{0.0f, 1.25f}));
  EXPECT_EQ(Elements<double>(Convert(u"API_R8ARRAY=8197,2|0,-3e2|1, 0.5")), (std::vector<double>{-300.0, 0.5}));
  // A string keeps everything after the index, commas included.
  EXPECT_EQ(Elements<std::u16string>(Convert(u"API_BSTRARRAY=8200,3|2,a,b|0,")),
            (std::vector<std::u16string>{u"", u"", u"a,b"}));
}

TEST(TextToVariant, CharArrayCopiesBytesAfterFirstBar) {
  // The UTF-8 bytes that follow the first "|", including later bars.
  EXPECT_EQ(Elements<std::uint8_t>(Convert(u"API_CHARARRAY=8209,4|a|\u00e9")),
            (std::vector<std::uint8_t>{'a', '|', 0xC3, 0xA9}));
  // Fewer bytes than announced: the rest stays zero.
  EXPECT_EQ(Elements<std::uint8_t>(Convert(u"API_CHARARRAY=8209,3|x")), (std::vector<std::uint8_t>{'x', 0, 0}));
  EXPECT_EQ(Elements<std::uint8_t>(Convert(u"API_CHARARRAY=8209,2")), (std::vector<std::uint8_t>{0, 0}));
}

TEST(TextToVariant, MalformedTextNeverFails) {
  struct Case {
    const char16_t* text;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {u"API_I4ARRAY=", {}},                         // header without numbers
      {u"API_I4ARRAY=abc,xyz|0,5", {}},              // malformed count reads 0
      {u"API_I4ARRAY=8195,-4|0,1", {}},              // negative count
      {u"API_I4ARRAY=8195,99999999999|0,1", {}},     // beyond the element limit
      {u"API_I4ARRAY=8195,2|x,7|1,zz", {7, 0}},      // malformed index and value read 0
      {u"API_I4ARRAY=8195,2|5,9|-1,3|2,4", {0, 0}},  // indexes out of range ignored
      {u"API_I4ARRAY=8195,2|0,99999999999|1,-99999999999",
       {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}},
      {u"API_I4ARRAY=8195,2||,|||1", {0, 0}},          // empty items
      {u"API_I4ARRAY=8195,2|0,12abc|1, +8", {12, 8}},  // leading numbers are read
      {u"API_I4ARRAY=3,2|1,4", {0, 4}},                // header type that is no array
      {u"prefix API_I4ARRAY=8195,1|0,6", {6}},         // marker inside the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    Variant v = Convert(c.text);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
    EXPECT_EQ(Elements<std::int32_t>(v), c.expected);
  }
  // Other kinds with hostile items.
  EXPECT_EQ(Convert(u"API_VARIANTARRAY=8204,1|0,65535,x|0,9|0,8").vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(Elements<double>(Convert(u"API_R8ARRAY=8197,3|0,1e999|1,--2|2,nanx")).size(), 3u);
  EXPECT_EQ(Elements<double>(Convert(u"API_R8ARRAY=8197,1|0,1e999"))[0], std::numeric_limits<double>::infinity());
}

}  // namespace
