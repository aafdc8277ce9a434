// The local databases over the database component loaded from a private
// installation layout: which databases open and when they are tried again,
// the symbol database's name and attempts, plain system names, the two
// readers and the copy of the symbol database.
#include "refdata/local_databases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "layout.h"
#include "refdata_fixture.h"

namespace {

using qx::refdata::LocalDatabases;
using refdatatest::RecordingHost;
using refdatatest::TheLayout;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A file that cannot be opened reads as an empty string. Binary mode keeps the bytes as they are
// for comparing database files.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// All tests of the process share one installation layout. The symbol database carries the system
// name in its file name, so a unique name per test keeps those files apart; the back-adjustment
// and holiday files do not, and tests that need them absent must remove them first.
class LocalDatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.moduleFolder = TheLayout().ModuleFolder();
    system_ = refdatatest::UniqueSystemName("LD");
    host_.SetSystemName(qx::Utf8ToUtf16(system_));
  }
  void TearDown() override {
    // The databases go first, so that their files are no longer in use when they are removed.
    databases_.reset();
    std::error_code ec;
    for (const char* prefix : {"Plumtart_", "ReplayPLT_"})
      std::filesystem::remove(TheLayout().DataApi() + "/" + prefix + system_ + ".db", ec);
  }
  std::string SymbolFile(const char* prefix = "Plumtart_") const {
    return TheLayout().DataApi() + "/" + prefix + system_ + ".db";
  }
  // Replaces any earlier instance. The third argument stands in for the real sleep: it records the
  // milliseconds and runs onSleep_ inside Open, so a retry costs no time and a test can act
  // between two attempts.
  LocalDatabases& Make() {
    databases_ = std::make_unique<LocalDatabases>(host_, 1000, [this](std::uint32_t ms) {
      sleeps_.push_back(ms);
      if (onSleep_) onSleep_();
    });
    return *databases_;
  }

  RecordingHost host_;
  std::string system_;
  std::vector<std::uint32_t> sleeps_;
  std::function<void()> onSleep_;
  // Declared last and therefore destroyed first: it was given host_, and its sleep function uses
  // sleeps_ and onSleep_.
  std::unique_ptr<LocalDatabases> databases_;
};

// Login type 9 selects the ReplayPLT_ file, 0 and 1 the Plumtart_ file. The two failing rows write
// only the other file, which shows that one is never opened in place of the other.
TEST_F(LocalDatabasesTest, TheSymbolDatabaseIsNamedByTheLoginType) {
  struct Case {
    LONG loginType;
    const char* present;  // the one file written
    bool opens;
    const char* pathPrefix;
  } cases[] = {
      {0, "Plumtart_", true, "Plumtart_"},   {9, "ReplayPLT_", true, "ReplayPLT_"}, {1, "Plumtart_", true, "Plumtart_"},
      {9, "Plumtart_", false, "ReplayPLT_"}, {0, "ReplayPLT_", false, "Plumtart_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.loginType) + " " + c.present);
    // Run by hand to give each case a new system name and no leftover files. Neither call resets
    // sleeps_ or the host's lines, so the loop clears those itself.
    TearDown();
    SetUp();
    sleeps_.clear();
    simdb_test::WriteSymbolDb(SymbolFile(c.present));
    host_.loginType = c.loginType;
    LocalDatabases& dbs = Make();
    dbs.Open();
    EXPECT_EQ(dbs.SymbolOpen(), c.opens);
    // The path is known even when opening failed, and it keeps its ".." unresolved: from
    // <root>/Components/ it leads to <root>/Data/API.
    EXPECT_EQ(qx::Utf16ToUtf8(dbs.SymbolDatabasePath()),
              TheLayout().ModuleFolder() + "../Data/API/" + c.pathPrefix + system_ + ".db");
    if (c.opens) {
      EXPECT_THAT(host_.LinesStarting("DbAPI Open error"), IsEmpty());
      EXPECT_THAT(sleeps_, IsEmpty());
    } else {
      EXPECT_THAT(host_.LinesStarting("DbAPI Open error"),
                  ElementsAre("DbAPI Open error:1", "DbAPI Open error:2", "DbAPI Open error:3"));
      // Every failed attempt is followed by a sleep, the third and last one included.
      EXPECT_THAT(sleeps_, ElementsAre(1000, 1000, 1000));
    }
    // The lines about making the client appear in the failing cases as well, since they come from
    // the component and not from the database file.
    EXPECT_THAT(host_.LinesStarting("DbAPI"),
                ::testing::IsSupersetOf({"DbAPI Connecnt OK", "DbAPI RecordSet OK", "DbAPI RecordItem OK"}));
    host_.ClearLines();
  }
}

TEST_F(LocalDatabasesTest, OpensAtTheSecondAttemptAfterOneErrorAndOneSleepWithoutTheLock) {
  LocalDatabases& dbs = Make();
  bool readerFinished = false;
  // Runs on the thread that is inside Open. If Open held the database lock while sleeping, the
  // reader would not finish within the ten seconds and readerFinished would stay false.
  onSleep_ = [&] {
    // Another thread reads meanwhile: the database lock is free while we sleep.
    auto reader = std::async(std::launch::async, [&] { return dbs.GetPltFromDb(u"QX.F.CFFEX.IF"); });
    readerFinished = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (readerFinished) {
      EXPECT_EQ(reader.get(), u"") << "not open yet";
    }
    // Written only after the reader is done, so the read above surely finds nothing open and the
    // second attempt is the first that can succeed.
    simdb_test::WriteSymbolDb(SymbolFile());
  };
  dbs.Open();
  EXPECT_TRUE(readerFinished);
  EXPECT_TRUE(dbs.SymbolOpen());
  EXPECT_THAT(host_.LinesStarting("DbAPI Open error"), ElementsAre("DbAPI Open error:1"));
  EXPECT_EQ(sleeps_.size(), 1u);
  EXPECT_EQ(dbs.GetPltFromDb(u"QX.F.CFFEX.IF"), u"{\"TickSize\":\"0.2\"}");
}

TEST_F(LocalDatabasesTest, OpenDatabasesAreSkippedAndFailedOnesTriedAgain) {
  std::error_code ec;
  // These two files have no system name in their path, so an earlier test may have left them
  // behind.
  std::filesystem::remove(TheLayout().CqyzFile(), ec);
  std::filesystem::remove(TheLayout().DataApi() + "/OBHoliday.db", ec);
  simdb_test::WriteHolidayDb(TheLayout().DataApi() + "/OBHoliday.db");
  LocalDatabases& dbs = Make();

  // Back-adjustment and symbol databases missing: the holiday one still opens.
  dbs.Open();
  EXPECT_FALSE(dbs.CqyzOpen());
  EXPECT_TRUE(dbs.HolidayOpen());
  EXPECT_FALSE(dbs.SymbolOpen());
  // All three sleeps belong to the symbol database; the missing back-adjustment database is tried
  // without waiting.
  EXPECT_EQ(sleeps_.size(), 3u);

  // Both appear: the next call opens them on the clients already made.
  simdb_test::WriteCqyzDb(TheLayout().CqyzFile());
  simdb_test::WriteSymbolDb(SymbolFile());
  host_.ClearLines();
  dbs.Open();
  EXPECT_TRUE(dbs.CqyzOpen());
  EXPECT_TRUE(dbs.HolidayOpen());
  EXPECT_TRUE(dbs.SymbolOpen());
  EXPECT_THAT(host_.LinesStarting("DbAPI"), IsEmpty()) << "no new client, no failed attempt";
  // The count runs on from the first call, so 3 means that no sleep was added.
  EXPECT_EQ(sleeps_.size(), 3u);

  // Everything open: nothing is done again, even after the files go away.
  std::filesystem::remove(SymbolFile(), ec);
  // The open state is remembered and the file is not looked at again. Another attempt on the
  // removed file would log errors and sleep.
  dbs.Open();
  EXPECT_TRUE(dbs.SymbolOpen());
  EXPECT_EQ(sleeps_.size(), 3u);
  EXPECT_THAT(host_.Lines(), IsEmpty());
}

TEST_F(LocalDatabasesTest, NothingOpensUnlessTheSystemNameIsPlain) {
  std::error_code ec;
  std::filesystem::remove(TheLayout().CqyzFile(), ec);
  // This file exists and its path does not contain the system name, so only the check of the name
  // can keep it closed.
  simdb_test::WriteCqyzDb(TheLayout().CqyzFile());
  // Separators, two dots in a row anywhere, control characters and the empty name are refused. The
  // length 3 keeps the NUL inside its string.
  const std::u16string names[] = {u"a/b",   u"a\\b",  u"..", u"x..y",          std::u16string(u"a\0b", 3),
                                  u"a\x01", u"a\x7f", u"",   u"../Plumtart_QX"};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(qx::Utf16ToUtf8(name));
    host_.SetSystemName(name);
    host_.ClearLines();
    LocalDatabases& dbs = Make();
    dbs.Open();
    EXPECT_FALSE(dbs.CqyzOpen());
    EXPECT_FALSE(dbs.SymbolOpen());
    EXPECT_THAT(host_.LinesStarting("DbAPI"), IsEmpty());
    EXPECT_EQ(dbs.SymbolDatabasePath(), u"");
    // The name is refused before the first attempt, so there is nothing to retry.
    EXPECT_THAT(sleeps_, IsEmpty());
  }
  host_.SetSystemName(qx::Utf8ToUtf16(system_));  // a plain one does
  LocalDatabases& dbs = Make();
  dbs.Open();
  EXPECT_TRUE(dbs.CqyzOpen());
}

TEST_F(LocalDatabasesTest, ReadersAnswerFirstOrEveryRowAndEmptyWithoutDatabase) {
  LocalDatabases& dbs = Make();
  // Nothing open yet.
  EXPECT_EQ(dbs.GetPltFromDb(u"QX.F.CFFEX.IF"), u"");
  // The last argument chooses between the first row (true) and all rows (false).
  EXPECT_EQ(dbs.GetFieldFromDb(u"QX.F.CFFEX.IF", u"JsonString", u"SymbolInfo", false), u"");
  EXPECT_THAT(host_.Lines(), IsEmpty());

  simdb_test::WriteSymbolDb(SymbolFile());
  dbs.Open();
  ASSERT_TRUE(dbs.SymbolOpen()) << ::testing::PrintToString(host_.Lines());
  host_.ClearLines();
  // Every row is preceded by a bar, so two rows give a leading bar as well. With the first row
  // alone, as in the next check, there is no bar.
  EXPECT_EQ(dbs.GetFieldFromDb(u"QX.F.CFFEX.IF", u"JsonString", u"SymbolInfo", false),
            u"|{\"TickSize\":\"0.2\"}|second");
  EXPECT_EQ(dbs.GetFieldFromDb(u"QX.F.CFFEX.IF", u"JsonString", u"SymbolInfo", true), u"{\"TickSize\":\"0.2\"}");
  // The quote in the key must reach the query as data; otherwise it would end the SQL string early
  // and the row would not be found.
  EXPECT_EQ(dbs.GetFieldFromDb(u"it's", u"JsonString", u"SymbolInfo", true), u"quoted");
  EXPECT_EQ(dbs.GetFieldFromDb(u"nothing", u"JsonString", u"SymbolInfo", true), u"");
  EXPECT_EQ(dbs.GetPltFromDb(u"QX.F.CFFEX.IF"), u"{\"TickSize\":\"0.2\"}");
  EXPECT_EQ(dbs.GetPltFromDb(u"QX.F.NONE.X"), u"");
  EXPECT_THAT(host_.Lines(), IsEmpty()) << "a symbol without information logs nothing";
  // A query that fails answers empty, just like one without rows.
  EXPECT_EQ(dbs.GetFieldFromDb(u"QX.F.CFFEX.IF", u"JsonString", u"NoSuchTable", false), u"");
}

TEST_F(LocalDatabasesTest, CopiesReplaceTheTargetsThroughATemporaryFile) {
  namespace fs = std::filesystem;
  // The targets lie one folder above the sources and have no system name, so they are shared by
  // the whole process and removed both before and after the test.
  const std::string target = TheLayout().Data() + "/Plumtart.db";
  const std::string rawSource = TheLayout().DataApi() + "/Plumtart_rawdata.db";
  const std::string rawTarget = TheLayout().Data() + "/Plumtart_rawdata.db";
  std::error_code ec;
  fs::remove(target, ec);
  fs::remove(rawSource, ec);
  fs::remove(rawTarget, ec);
  LocalDatabases& dbs = Make();

  dbs.CopyPlumtartDb();  // never opened: the line alone
  EXPECT_THAT(host_.Lines(), ElementsAre("CopyPlumtartDb:"));
  EXPECT_FALSE(fs::exists(target));

  simdb_test::WriteSymbolDb(SymbolFile());
  dbs.Open();
  host_.ClearLines();
  // With a target already in place, the comparison below shows that it is replaced as a whole and
  // not kept or appended to.
  std::ofstream(target) << "an older copy";
  dbs.CopyPlumtartDb();
  EXPECT_THAT(host_.Lines(),
              ElementsAre("CopyPlumtartDb:" + TheLayout().ModuleFolder() + "../Data/API/Plumtart_" + system_ + ".db"));
  EXPECT_EQ(ReadFile(target), ReadFile(SymbolFile()));
  // The raw-data file is optional: its absence does not stop the copy of the symbol database.
  EXPECT_FALSE(fs::exists(rawTarget)) << "no raw-data file to copy";

  std::ofstream(rawSource) << "raw rows";
  dbs.CopyPlumtartDb();
  EXPECT_EQ(ReadFile(rawTarget), "raw rows");
  // After both copies no temporary file may be left beside the targets.
  for (const auto& e : fs::directory_iterator(TheLayout().Data()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  fs::remove(target, ec);
  fs::remove(rawSource, ec);
  fs::remove(rawTarget, ec);
}

}  // namespace
