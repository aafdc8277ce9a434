#include "common/string_util.h"

#include <gtest/gtest.h>

namespace {

using Pieces = std::vector<std::u16string>;

TEST(SplitString, Table) {
  struct Case {
    std::u16string text, sep;
    Pieces expected;
  };
  const Case cases[] = {
      {u"a;;b;", u";", {u"a", u"", u"b"}},  // empty middle piece, no trailing one
      {u"", u";", {}},                      // empty text: no pieces
      {u"abc", u";", {u"abc"}},             // no separator: one piece
      {u";a", u";", {u"", u"a"}},           // leading separator: empty first piece
      {u";", u";", {u""}},
      {u";;", u";", {u"", u""}},
      {u"QX.F.TW.TXF.202406", u".", {u"QX", u"F", u"TW", u"TXF", u"202406"}},
      {u"a::b::::c", u"::", {u"a", u"b", u"", u"c"}},  // multi-unit separator
      {u"a:b", u"::", {u"a:b"}},
      {u"ab::", u"::", {u"ab"}},
      {u"a:::b", u"::", {u"a", u":b"}},  // scanning resumes after the separator
      {u"abc", u"", {u"abc"}},           // empty separator: whole text
      {u"", u"", {}},
      {u"x\U0001F600y", u"\U0001F600", {u"x", u"y"}},  // separator of a surrogate pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitString(c.text, c.sep), c.expected)
        << "text of " << c.text.size() << " units, separator of " << c.sep.size();
  }
}

TEST(SplitString, NullPointersReadAsEmpty) {
  EXPECT_TRUE(SplitString(static_cast<const char16_t*>(nullptr), u";").empty());
  EXPECT_EQ(SplitString(u"a;b", static_cast<const char16_t*>(nullptr)), (Pieces{u"a;b"}));
}

}  // namespace
