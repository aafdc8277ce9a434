// The store dump file appears whole or not at all: it replaces an older file
// of the same name only once complete, and leaves no temporary file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/base_data.h"
#include "host/diagnostics/store_dump.h"
#include "host_test_util.h"
#include "sim/store/store_control.h"

namespace {

using hosttest::U16;
using sim::store::StoreRecord;

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t FilesIn(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(StoreDumpFile, ReplacesAnOlderFileWholeAndLeavesNoTemporaryFile) {
  hosttest::TempDir dir;
  const std::string path = dir.Path() + "dump.txt";
  std::ofstream(path) << "an older dump";
  StoreRecord quote(u"QX.S.US.AAPL");
  std::unique_ptr<CBaseData> q = CBaseData::FromCookie(quote.Cookie(), nullptr);
  const std::vector<StoreDumpEntry> records = {{u"QX.S.US.AAPL", q.get()}};
  EXPECT_EQ(WriteStoreDump(U16(path), records), U16(path));
  const std::string text = ReadAll(path);
  EXPECT_EQ(text.rfind("========= QX.S.US.AAPL =========\r\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 34), std::string(32, '*') + "\r\n");
  EXPECT_EQ(FilesIn(dir.Path()), 1u);
}

TEST(StoreDumpFile, AFileThatCannotBeWrittenLeavesTheOlderOneAlone) {
  hosttest::TempDir dir;
  // The name is taken by a folder: the dump is written aside and cannot take
  // the name, so nothing of it stays.
  const std::string path = dir.Path() + "taken";
  std::filesystem::create_directories(path + "/inside");
  EXPECT_EQ(WriteStoreDump(U16(path), {}), u"");
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
  EXPECT_EQ(FilesIn(dir.Path()), 1u);
}

}  // namespace
