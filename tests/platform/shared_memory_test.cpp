/*
 * Covers named shared memory between handles and between processes. One handle creates a section
 * and writes to it, while others open it by name and read it through mapped views. Names come from
 * UniqueName because other processes can see them. For the cross-process test this binary starts
 * itself again, and both sides compute the expected bytes with Pattern, so the child needs nothing
 * but the name.
 */
#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "platform/error.h"
#include "platform/named_event.h"
#include "platform_test_support.h"

namespace platform {
namespace {

using platform_test::U16;
using platform_test::UniqueName;

// Byte i is i * 7 + 3 modulo 256, for example 3, 10, 17 and, at index 37, 262 - 256 = 6.
// Neighbouring bytes differ, so shifted or unwritten data fails the comparison.
std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

TEST(SharedSection, CreateWriteOpenAndMapViews) {
  const std::u16string name = U16(UniqueName("SectionTest.Basic"));
  EXPECT_FALSE(SharedSection::Open(name).Valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND_CODE);

  const auto bytes = Pattern(10000);
  // Starts as true so that the check for false proves that Create sets it.
  bool existed = true;
  SharedSection host = SharedSection::Create(name, bytes.size(), &existed);
  ASSERT_TRUE(host.Valid());
  EXPECT_FALSE(existed);
  EXPECT_EQ(host.Size(), bytes.size());
  ASSERT_TRUE(host.Write(0, bytes.data(), bytes.size()));

  SharedSection reader = SharedSection::Open(name, 0xF001F);
  ASSERT_TRUE(reader.Valid());
  EXPECT_EQ(reader.Size(), bytes.size());
  SectionView view = reader.MapView(bytes.size());
  ASSERT_TRUE(view.Valid());
  ASSERT_EQ(view.Size(), bytes.size());
  EXPECT_EQ(std::memcmp(view.Data(), bytes.data(), bytes.size()), 0);

  // Later writes are seen through an existing view.
  const std::uint8_t patch[] = {0xAA, 0xBB};
  // Offsets 9998 and 9999 are the last two bytes, so this write ends exactly at the section's end.
  ASSERT_TRUE(host.Write(9998, patch, 2));
  EXPECT_EQ(view.Data()[9998], 0xAA);
  EXPECT_EQ(view.Data()[9999], 0xBB);

  SectionView head = reader.MapView(16);
  ASSERT_TRUE(head.Valid());
  EXPECT_EQ(head.Size(), 16u);
  // A size of 0 asks for the whole section.
  SectionView whole = reader.MapView(0);
  EXPECT_EQ(whole.Size(), bytes.size());

  // The view outlives the handles.
  reader.Close();
  host.Close();
  EXPECT_EQ(view.Data()[0], bytes[0]);
  // Three views are still mapped here, so the name depends on open handles and not on views.
  EXPECT_FALSE(SharedSection::Open(name).Valid()) << "the last close removed the name";
}

TEST(SharedSection, RefusesShortSectionsBadRangesAndWritesByReaders) {
  const std::u16string name = U16(UniqueName("SectionTest.Errors"));
  SharedSection host = SharedSection::Create(name, 100);
  ASSERT_TRUE(host.Valid());
  SharedSection reader = SharedSection::Open(name);
  ASSERT_TRUE(reader.Valid());

  // The limit is the size asked for at creation, even though the memory behind it comes in whole
  // pages.
  EXPECT_FALSE(reader.MapView(101).Valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
  EXPECT_TRUE(reader.MapView(100).Valid());

  std::uint8_t b[8] = {};
  EXPECT_FALSE(reader.Write(0, b, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED_CODE);
  // 96 + 8 is 104 and passes the end, while 92 + 8 further down is exactly 100 and fits.
  EXPECT_FALSE(host.Write(96, b, 8));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
  // The largest offset plus 2 wraps round to 1, so a check that simply adds the two would let this
  // through.
  EXPECT_FALSE(host.Write(~std::size_t{0}, b, 2));
  EXPECT_TRUE(host.Write(92, b, 8));

  // Creating the name again opens the existing section with its size.
  bool existed = false;
  // The requested 5000 is ignored, as a section does not grow once it exists.
  SharedSection again = SharedSection::Create(name, 5000, &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(again.Size(), 100u);

  SharedSection none;
  EXPECT_FALSE(none.MapView(1).Valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE_CODE);
  EXPECT_EQ(none.Size(), 0u);
}

TEST(SharedSection, SectionsAndEventsDoNotShareNames) {
  const std::u16string name = U16(UniqueName("SectionTest.Namespace"));
  SharedSection s = SharedSection::Create(name, 10);
  ASSERT_TRUE(s.Valid());
  EXPECT_FALSE(NamedEvent::Open(name).Valid());
}

// The skip keeps an ordinary run from failing here, where no parent has created a section.
TEST(PlatformChild, ReadSectionAndCheckPattern) {
  if (!platform_test::IsChild()) GTEST_SKIP() << "runs as a child of the cross-process tests";
  SharedSection s = SharedSection::Open(U16(platform_test::ChildArg()));
  ASSERT_TRUE(s.Valid());
  // The pattern is built from the size the child sees, so a size rounded up to whole pages would
  // fail the comparison too.
  const auto bytes = Pattern(s.Size());
  SectionView v = s.MapView(bytes.size());
  ASSERT_TRUE(v.Valid());
  ASSERT_EQ(std::memcmp(v.Data(), bytes.data(), bytes.size()), 0);
}

TEST(SharedSection, AnotherProcessReadsWhatWasWritten) {
  const std::string name = UniqueName("SectionTest.Process");
  const auto bytes = Pattern(70000);  // more than one page
  // This handle must stay open until the child has ended, because the last close removes the name
  // the child looks up.
  SharedSection host = SharedSection::Create(U16(name), bytes.size());
  ASSERT_TRUE(host.Write(0, bytes.data(), bytes.size()));
  pid_t child = platform_test::StartChild("PlatformChild.ReadSectionAndCheckPattern", name);
  // Must stop the test on failure: StartChild answers -1 then, and waitpid takes -1 to mean any
  // child.
  ASSERT_GT(child, 0);
  EXPECT_EQ(platform_test::WaitChild(child), 0);
}

}  // namespace
}  // namespace platform
