#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Only A-Z and a-z meet across case: units 32 apart that are not letters,
// and letters outside ASCII, stay distinct.
TEST(PlatformText, EqualsAsciiNoCaseFoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  } const cases[] = {
      {"", "", true},
      {"QX_Data.BaseData.1", "qx_data.basedata.1", true},
      {"AZ", "az", true},
      {"user", "users", false},
      {"@[\\]^", "`{|}~", false},
      {"\xC3\x84", "\xC3\xA4", false},  // A and a with diaeresis
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::EqualsAsciiNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    const std::u16string a = platform::MultiByteToUtf16(c.a), b = platform::MultiByteToUtf16(c.b);
    EXPECT_EQ(platform::EqualsAsciiNoCase(a, b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
