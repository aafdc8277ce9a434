/*
 * Exercises the string registry, which is kept in files under the machine folder. Tests set
 * values, read them back by root, key path and name, and delete them again, with reads answering
 * nullopt for anything absent. Since the fixture makes a new folder per test, each test begins
 * with an empty store and may reuse key names freely. One test opens the stored file itself, to
 * see what the calls do not reveal.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform_test_support.h"

namespace platform {
namespace {

constexpr auto HKLM = RegistryRoot::LocalMachine;

class RegistryTest : public ::testing::Test {
 protected:
  // As a fixture member it is built before the test body runs and destroyed after it, so the
  // folder variable is already set at the first registry call.
  platform_test::ScopedMachineDir machine_;
};

TEST_F(RegistryTest, SetGetAndMissingKeysOrValues) {
  const std::u16string key = u"SOFTWARE\\QUILLMARK\\Sys1";
  EXPECT_EQ(RegGetString(HKLM, key, u"Vanto"), std::nullopt) << "empty store";
  EXPECT_FALSE(RegKeyExists(HKLM, key));

  ASSERT_TRUE(RegSetString(HKLM, key, u"Vanto", u"/opt/vanto/"));
  EXPECT_EQ(RegGetString(HKLM, key, u"Vanto"), u"/opt/vanto/");
  EXPECT_EQ(RegGetString(HKLM, key, u"Other"), std::nullopt) << "missing value";
  EXPECT_EQ(RegGetString(HKLM, key, u""), std::nullopt) << "no default value yet";
  EXPECT_EQ(RegGetString(HKLM, u"SOFTWARE\\QUILLMARK\\Sys2", u"Vanto"), std::nullopt) << "missing key";
  EXPECT_TRUE(RegKeyExists(HKLM, u"SOFTWARE\\QUILLMARK")) << "parents are created";
  EXPECT_TRUE(RegKeyExists(HKLM, u"SOFTWARE"));

  ASSERT_TRUE(RegSetString(HKLM, key, u"Vanto", u"/srv/"));
  EXPECT_EQ(RegGetString(HKLM, key, u"Vanto"), u"/srv/") << "overwritten";

  // The empty name stands for the key's own default value, which is absent until it is set even
  // when the key has named values.
  ASSERT_TRUE(RegSetString(HKLM, key, u"", u"default"));
  EXPECT_EQ(RegGetString(HKLM, key, u""), u"default");
  ASSERT_TRUE(RegSetString(HKLM, key, u"Empty", u""));
  EXPECT_EQ(RegGetString(HKLM, key, u"Empty"), u"") << "an empty value is not a missing one";
}

TEST_F(RegistryTest, KeysAndValueNamesIgnoreCaseAndKeepTheirSpelling) {
  ASSERT_TRUE(RegSetString(HKLM, u"Software\\Quillmark\\MixedCase", u"Path", u"v1"));
  EXPECT_EQ(RegGetString(HKLM, u"SOFTWARE\\QUILLMARK\\MIXEDCASE", u"PATH"), u"v1");
  EXPECT_EQ(RegGetString(HKLM, u"\\software\\\\quillmark\\mixedcase\\", u"path"), u"v1") << "empty parts are ignored";
  ASSERT_TRUE(RegSetString(HKLM, u"SOFTWARE\\QUILLMARK\\MIXEDCASE", u"PATH", u"v2"));
  EXPECT_EQ(RegGetString(HKLM, u"Software\\Quillmark\\MixedCase", u"Path"), u"v2") << "same value, not a second one";

  // Lookups ignore case, so they cannot tell which spelling was stored. The file can: the second
  // write must have changed the existing key in place instead of adding one in capitals.
  std::string text;
  std::ifstream in(machine_.path() + "/Registry/HKEY_LOCAL_MACHINE.reg");
  text.assign(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("Software\\Quillmark\\MixedCase"), std::string::npos) << "first spelling kept";
  EXPECT_EQ(text.find("MIXEDCASE"), std::string::npos);
}

TEST_F(RegistryTest, RootsAreSeparateAndBothViewsAreOneStore) {
  ASSERT_TRUE(RegSetString(RegistryRoot::ClassesRoot, u"Vanto.QuoteAPI.1\\CLSID", u"", u"{1}"));
  EXPECT_EQ(RegGetString(RegistryRoot::ClassesRoot, u"Vanto.QuoteAPI.1\\CLSID", u""), u"{1}");
  EXPECT_EQ(RegGetString(HKLM, u"Vanto.QuoteAPI.1\\CLSID", u""), std::nullopt);
  EXPECT_EQ(RegGetString(RegistryRoot::CurrentUser, u"Vanto.QuoteAPI.1\\CLSID", u""), std::nullopt);

  // Written through one view and read through another, the value must be the same.
  ASSERT_TRUE(RegSetString(HKLM, u"SOFTWARE\\X", u"v", u"64", RegistryView::View64));
  EXPECT_EQ(RegGetString(HKLM, u"SOFTWARE\\X", u"v", RegistryView::Default), u"64");
}

TEST_F(RegistryTest, DeleteValueAndTree) {
  ASSERT_TRUE(RegSetString(HKLM, u"A\\B\\C", u"x", u"1"));
  ASSERT_TRUE(RegSetString(HKLM, u"A\\B\\C", u"y", u"2"));
  ASSERT_TRUE(RegSetString(HKLM, u"A\\BB", u"z", u"3"));

  // Deleting a value leaves the key and its other values alone, which the later read of y
  // confirms.
  EXPECT_TRUE(RegDeleteValue(HKLM, u"a\\b\\c", u"X"));
  EXPECT_FALSE(RegDeleteValue(HKLM, u"A\\B\\C", u"x")) << "already gone";
  EXPECT_FALSE(RegDeleteValue(HKLM, u"A\\Nope", u"x"));
  EXPECT_EQ(RegGetString(HKLM, u"A\\B\\C", u"y"), u"2");

  // Paths must be compared part by part. A\B\C lies below A\B and goes with it, but A\BB merely
  // begins with the same three characters and is a different key.
  EXPECT_TRUE(RegDeleteTree(HKLM, u"a\\B"));
  EXPECT_FALSE(RegKeyExists(HKLM, u"A\\B"));
  EXPECT_FALSE(RegKeyExists(HKLM, u"A\\B\\C")) << "sub-keys go with it";
  EXPECT_EQ(RegGetString(HKLM, u"A\\BB", u"z"), u"3") << "a sibling that shares a prefix stays";
  EXPECT_TRUE(RegKeyExists(HKLM, u"A"));
  EXPECT_FALSE(RegDeleteTree(HKLM, u"A\\B"));
}

TEST_F(RegistryTest, ValuesWithAnyCharactersSurviveTheFile) {
  // Holds characters that a text file could confuse with its own syntax: tab, line ends, a closing
  // backslash and a literal "%25" that must not come back as "%". The last character before the
  // blank needs two UTF-16 units.
  const std::u16string odd = u"tab\there\nnew line\r% 100%25 \u00e9\u4e2d\U0001F600 \\";
  ASSERT_TRUE(RegSetString(HKLM, u"K\u00e9y", u"n\tame", odd));
  EXPECT_EQ(RegGetString(HKLM, u"K\u00e9y", u"n\tame"), odd);
}

TEST_F(RegistryTest, AnUnwritableMachineFolderFailsCleanly) {
  ::setenv("QX_MACHINE_DIR", "/proc/qx-no-such-folder", 1);
  // The variable was changed after the fixture had set it, so the store has to follow the current
  // value and not a folder remembered from before. The fixture still removes its own folder, whose
  // path it keeps.
  EXPECT_FALSE(RegSetString(HKLM, u"K", u"v", u"x"));
  EXPECT_EQ(RegGetString(HKLM, u"K", u"v"), std::nullopt);
}

}  // namespace
}  // namespace platform
