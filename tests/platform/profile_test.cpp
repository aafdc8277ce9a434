/*
 * Checks reading and writing of ini files against real files in a folder that lives for one test.
 * A test puts exact bytes in place with File, calls the profile functions on that path, and looks
 * at the answer through Get or, after writes, at the raw bytes through Content. Raw bytes matter
 * there because a write has to leave comments, blank lines and line ends as they were. Section and
 * key names match regardless of case, so several tests ask with another spelling than the file
 * has.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/error.h"
#include "platform_test_support.h"

namespace platform {
namespace {

class ProfileTest : public ::testing::Test {
 protected:
  std::u16string File(const std::string& content) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the caller reads them. Opening it also empties the file, and binary mode keeps CR LF pairs
    // as written.
    std::ofstream(path_, std::ios::binary) << content;
    return file_;
  }
  std::string Content() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::u16string Get(const char16_t* section, const char16_t* key, const char16_t* def = u"<def>",
                     std::uint32_t size = 260, std::uint32_t* copied = nullptr) {
    // The filler makes a wrong count visible: an answer that claims more characters than were
    // copied would show '#' or the terminator.
    std::u16string buf(size, u'#');
    std::uint32_t n = GetPrivateProfileString(section, key, def, buf.data(), size, file_.c_str());
    if (copied) *copied = n;
    // Cutting by the returned count, not at the first NUL, keeps the NULs inside section and key
    // lists.
    return buf.substr(0, n);
  }

  // These three members are initialised in this order and each needs the one before it, so they
  // must not be rearranged.
  platform_test::ScopedMachineDir dir_;
  std::string path_ = dir_.path() + "/CustomSetting.ini";
  std::u16string file_ = platform_test::U16(path_);
};

TEST_F(ProfileTest, ReadsValuesByTheHomePlatformsRules) {
  File(
      "\xEF\xBB\xBF; comment = not a key\n"
      "top=ignored before any section\n"
      "[TRADE]\r\n"
      "StockSymbols = 2330;2317  \r\n"
      "  Quoted = \"  spaced  \"\n"
      "Single='x'\n"
      "Mismatched=\"x'\n"
      "Empty=\n"
      ";Commented=1\n"
      "Dup=first\n"
      "Dup=second\n"
      "Eq=a=b\n"
      "  [ Other ]  \n"
      "Key=other\n"
      "[trade]\n"
      "Late=second section of the same name is not read\n"
      "[\xE4\xB8\xAD]\n"
      "\xE5\x90\x8D=\xE5\x80\xBC\n");
  // An expected "<def>" means that the key was not found, which differs from a key with an empty
  // value, as the Empty case shows.
  struct Case {
    const char16_t* section;
    const char16_t* key;
    std::u16string expected;
  } cases[] = {
      {u"TRADE", u"StockSymbols", u"2330;2317"},
      {u"trade", u"stocksymbols", u"2330;2317"},
      {u"TRADE", u"Quoted", u"  spaced  "},
      {u"TRADE", u"Single", u"x"},
      {u"TRADE", u"Mismatched", u"\"x'"},
      {u"TRADE", u"Empty", u""},
      {u"TRADE", u"Commented", u"<def>"},
      {u"TRADE", u";Commented", u"<def>"},
      {u"TRADE", u"comment", u"<def>"},
      {u"TRADE", u"top", u"<def>"},
      {u"TRADE", u"Dup", u"first"},
      {u"TRADE", u"Eq", u"a=b"},
      {u"TRADE", u"Late", u"<def>"},
      {u"other", u"KEY", u"other"},
      {u"Missing", u"Key", u"<def>"},
      {u"\u4e2d", u"\u540d", u"\u503c"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Get(cases[i].section, cases[i].key), cases[i].expected) << "case " << i;
}

TEST_F(ProfileTest, DefaultsTruncationAndMissingFiles) {
  // The value has ten characters and the size counts the terminator: 5 leaves room for four, 11
  // fits exactly, and 1 holds the terminator alone.
  File("[S]\nLong=0123456789\n");
  std::uint32_t n = 0;
  EXPECT_EQ(Get(u"S", u"Long", u"", 5, &n), u"0123");
  EXPECT_EQ(n, 4u) << "size - 1 characters";
  EXPECT_EQ(Get(u"S", u"Long", u"", 11, &n), u"0123456789");
  EXPECT_EQ(Get(u"S", u"Long", u"", 1, &n), u"");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Get(u"S", u"Nope", u"dflt  "), u"dflt") << "trailing blanks of the default go";
  EXPECT_EQ(Get(u"S", u"Nope", nullptr), u"");
  EXPECT_EQ(Get(u"S", u"Nope", u"abcdefgh", 4), u"abc");

  char16_t buf[8];
  // Called directly because Get is tied to the fixture's file. A file that cannot be opened gives
  // the default, not an error.
  EXPECT_EQ(GetPrivateProfileString(u"S", u"Long", u"d", buf, 8, u"/no/such/file.ini"), 1u);
  EXPECT_EQ(std::u16string(buf), u"d");
  EXPECT_EQ(GetPrivateProfileString(u"S", u"Long", u"d", nullptr, 8, file_.c_str()), 0u);
  EXPECT_EQ(GetProfileString(u"S", u"Long", u"", file_), u"0123456789");
  EXPECT_EQ(GetProfileString(u"S", u"Nope", u"x", u"/no/such/file.ini"), u"x");
}

TEST_F(ProfileTest, ListsSectionsAndKeysWithNullArguments) {
  File("[A]\nk1=1\n;c=2\nk2=2\n[B]\n");
  std::uint32_t n = 0;
  // The count takes in the NUL after each name but not the one that closes the list. The explicit
  // length 4 is needed because a literal alone would end at its first NUL.
  EXPECT_EQ(Get(nullptr, nullptr, u"", 64, &n), std::u16string(u"A\0B\0", 4));
  EXPECT_EQ(Get(u"a", nullptr, u"", 64, &n), std::u16string(u"k1\0k2\0", 6));
  EXPECT_EQ(Get(u"B", nullptr, u"", 64, &n), u"");
  // Cut lists end in two NULs and answer size - 2.
  char16_t buf[5];
  // Of "k1", NUL, "k2", NUL, three units fit beside the two closing NULs, so the second key is
  // lost whole.
  EXPECT_EQ(GetPrivateProfileString(u"A", nullptr, u"", buf, 5, file_.c_str()), 3u);
  EXPECT_EQ(std::u16string(buf, 5), std::u16string(u"k1\0\0\0", 5));
}

TEST_F(ProfileTest, ReadsIntegers) {
  File("[N]\ndec= 42 \nneg=-5\nhex=0x1F\ntail=12abc\ntext=abc\nempty=\n");
  EXPECT_EQ(GetPrivateProfileInt(u"N", u"dec", 7, file_.c_str()), 42u);
  // The result is unsigned, so a negative number comes back wrapped and has to be cast.
  EXPECT_EQ(static_cast<std::int32_t>(GetPrivateProfileInt(u"N", u"neg", 7, file_.c_str())), -5);
  EXPECT_EQ(GetPrivateProfileInt(u"N", u"hex", 7, file_.c_str()), 31u);
  EXPECT_EQ(GetPrivateProfileInt(u"N", u"tail", 7, file_.c_str()), 12u);
  // Text without leading digits counts as 0, while an empty or missing value gives the default 7.
  // With "12abc" the digits before the text are used.
  EXPECT_EQ(GetPrivateProfileInt(u"N", u"text", 7, file_.c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileInt(u"N", u"empty", 7, file_.c_str()), 7u);
  EXPECT_EQ(GetPrivateProfileInt(u"N", u"missing", 7, file_.c_str()), 7u);
}

TEST_F(ProfileTest, WritesCreateReplaceAndDeleteKeepingComments) {
  const std::string newFile = dir_.path() + "/new.ini";
  const std::u16string nf = platform_test::U16(newFile);
  ASSERT_TRUE(WritePrivateProfileString(u"S", u"k", u"v", nf.c_str()));
  EXPECT_EQ(GetProfileString(u"s", u"K", u"", nf), u"v") << "file created";

  File("; header comment\r\n[A]\r\nx=1\r\n; inside A\r\n\r\n[B]\r\ny=2\r\n");
  ASSERT_TRUE(WritePrivateProfileString(u"a", u"X", u"10", file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileString(u"A", u"new", u"n", file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileString(u"C", u"z", u"3", file_.c_str()));
  // The key x keeps its place and its spelling in the file. The new key goes after the last
  // non-blank line of [A], ahead of the blank line, and the unknown section C is added at the end.
  EXPECT_EQ(Content(), "; header comment\r\n[A]\r\nx=10\r\n; inside A\r\nnew=n\r\n\r\n[B]\r\ny=2\r\n[C]\r\nz=3\r\n");

  ASSERT_TRUE(WritePrivateProfileString(u"A", u"x", nullptr, file_.c_str()));
  EXPECT_EQ(GetProfileString(u"A", u"x", u"gone", file_), u"gone");
  EXPECT_EQ(GetProfileString(u"A", u"new", u"", file_), u"n");
  // A null key removes the whole section, header included. The blank line before [B] belongs to
  // [A] and stays.
  ASSERT_TRUE(WritePrivateProfileString(u"b", nullptr, nullptr, file_.c_str()));
  EXPECT_EQ(Content(), "; header comment\r\n[A]\r\n; inside A\r\nnew=n\r\n\r\n[C]\r\nz=3\r\n");

  EXPECT_TRUE(WritePrivateProfileString(u"Missing", u"k", nullptr, file_.c_str())) << "nothing to delete";
  EXPECT_FALSE(WritePrivateProfileString(nullptr, u"k", u"v", file_.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
  // A missing file is created, as at the start of this test, but a missing folder is not.
  EXPECT_FALSE(WritePrivateProfileString(u"S", u"k", u"v", u"/no/such/folder/x.ini"));
}

}  // namespace
}  // namespace platform
