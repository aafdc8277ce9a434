// DbAPIObj against the database component loaded from the installation
// layout: connect, open, query into record sets, the events, and finding the
// component (missing module, module without a class object).
#include "host/db_api_obj.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "contracts/database.h"
#include "host_test_util.h"

namespace {

using hosttest::U16;

// Collects the component's events for the tests. The lock covers both members and the getters
// return copies, so a test may read while an event is coming in.
class LogReceiver : public CDataBaseEventReceiver {
 public:
  void OnCommandMsg() override {
    std::lock_guard lock(mu_);
    ++commands_;
  }
  void OnWriteLog(const std::u16string& text) override {
    std::lock_guard lock(mu_);
    lines_.push_back(text);
  }
  std::vector<std::u16string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  std::mutex mu_;
  std::vector<std::u16string> lines_;
  int commands_ = 0;
};

// A database file with one table.
std::string MakeDatabase(const hosttest::TempDir& dir) {
  // The path is joined without a separator, which requires the directory's path to end in a slash.
  const std::string path = dir.Path() + "symbols.db";
  sqlite3* db = nullptr;
  // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Two of the three rows share the symbol TXF, which gives the count of 2 in the query test, and
  // only AAPL starts with "A".
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE TABLE SymbolSearch(Symbol TEXT, Name TEXT);"
                         "INSERT INTO SymbolSearch VALUES('TXF','Index future'),('AAPL','Apple'),('TXF','Again');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The handle is closed before the component opens the same file.
  sqlite3_close(db);
  return path;
}

TEST(DbAPIObj, ConnectOpenQueryAndReadRows) {
  hosttest::TempDir dir;
  const std::string file = MakeDatabase(dir);
  // Declared before db and so destroyed after it, which keeps the receiver valid for events raised
  // while db shuts down.
  LogReceiver receiver;
  DbAPIObj db;
  ASSERT_EQ(db.Create(&receiver, U16(hosttest::ComponentsDir())), 1);
  EXPECT_EQ(db.ModuleFolder(), U16(hosttest::ComponentsDir()));
  EXPECT_GT(db.DbConnect(u".", u"QX"), 0);
  ASSERT_EQ(db.DbOpen(u"*" + U16(file), u"SymbolSearch", u""), 1);

  ComPtr<IDispatch> set = db.CreateObject(qx::contracts::db::kProgIdRecordSet);
  ComPtr<IDispatch> item = db.CreateObject(qx::contracts::db::kProgIdRecordItem);
  ASSERT_TRUE(set && item);
  // The rows land in the set passed in; the return value is checked only for not being zero, and
  // the count is read from the set.
  EXPECT_NE(db.DbQuery(u"SymbolSearch", u"Symbol", u"TXF", set.Get()), 0);
  ASSERT_EQ(DbAPIObj::RecordSetCount(set.Get()), 2);
  ASSERT_TRUE(DbAPIObj::RecordSetGetItem(set.Get(), 1, item.Get()));
  const std::u16string second = DbAPIObj::RecordItemField(item.Get(), u"Name");
  // The rows have no requested order, so row 1 may be either of the two TXF entries.
  EXPECT_TRUE(second == u"Index future" || second == u"Again");
  EXPECT_EQ(DbAPIObj::RecordItemField(item.Get(), u"NoSuchColumn"), u"");
  // With two rows, index 5 is past the end and is refused instead of giving an empty item.
  EXPECT_FALSE(DbAPIObj::RecordSetGetItem(set.Get(), 5, item.Get()));

  EXPECT_EQ(
      db.DbQueryEx(uR"({"table":"SymbolSearch","where":[{"column":"Symbol","op":"prefix","value":"A"}]})", set.Get()),
      1);
  // Text that cannot be parsed answers -1, which stays distinct from a count of zero.
  EXPECT_EQ(db.DbQueryEx(u"not json", set.Get()), -1);
  EXPECT_GT(receiver.Commands(), 0);  // the component's OnCommandMsg reached the receiver

  // A refused operation: the component's OnWriteLog reaches the receiver.
  const std::size_t before = receiver.Lines().size();
  EXPECT_EQ(db.DbQuery(u"NoTable", u"Symbol", u"TXF", set.Get()), 0);
  EXPECT_GT(receiver.Lines().size(), before);

  // An unknown name gives null rather than an object of some default class.
  EXPECT_EQ(db.CreateObject(u"Vanto.Unknown.1"), nullptr);
  set.Reset();
  item.Reset();
}

TEST(DbAPIObj, WithoutConnectionOperationsAnswerZero) {
  DbAPIObj db;
  EXPECT_FALSE(db.HasConnection());
  EXPECT_EQ(db.DbConnect(u".", u"QX"), 0);
  EXPECT_EQ(db.DbOpen(u"x", u"y"), 0);
  EXPECT_EQ(db.DbQuery(u"a", u"b", u"c", nullptr), 0);
  EXPECT_EQ(db.DbQueryEx(u"{}", nullptr), 0);
  // The static helpers take any object pointer, so they have to answer for null on their own: 0,
  // false and an empty text.
  EXPECT_EQ(DbAPIObj::RecordSetCount(nullptr), 0);
  EXPECT_FALSE(DbAPIObj::RecordSetGetItem(nullptr, 0, nullptr));
  EXPECT_EQ(DbAPIObj::RecordItemField(nullptr, u"x"), u"");
}

TEST(DbAPIObj, MissingModuleIsRetriedAndReported) {
  hosttest::TempDir dir;  // no x64/QXDataBaseAPI64.so in it, no class registered
  LogReceiver receiver;
  DbAPIObj db;
  const std::u16string before = platform::GetCurrentDirectory();
  EXPECT_EQ(db.Create(&receiver, U16(dir.Path())), 0);
  // The directory must be back in place after a failed load as well, not only after a successful
  // one.
  EXPECT_EQ(platform::GetCurrentDirectory(), before);
  const std::vector<std::u16string> lines = receiver.Lines();
  // Every failed load writes one line, so 30 × 2 = 60 also pins the number of retries.
  ASSERT_EQ(lines.size(), 60u);  // 30 attempts, two loads each
  const std::u16string path = U16(dir.Path()) + u"x64/QXDataBaseAPI64.so";
  // Error 126 is ERROR_MOD_NOT_FOUND. The first two lines are the two loads of the first attempt,
  // told apart by Fail.1 and Fail.2.
  EXPECT_EQ(lines[0], u"CreateDispatchX.Fail.1 strDllPath=" + path + u", m_hModule=0, dw=126.");
  EXPECT_EQ(lines[1], u"CreateDispatchX.Fail.2 strDllPath=" + path + u", m_hModule=0, dw=126.");
}

TEST(DbAPIObj, ModuleWithoutClassObjectIsRefused) {
  hosttest::TempDir dir;
  // The copy takes the name and subfolder the loader looks for, so the load succeeds and the
  // failure moves to the next step.
  hosttest::CopyFile(hosttest::NoClassObjectModule(), dir.Path() + "x64/QXDataBaseAPI64.so");
  LogReceiver receiver;
  DbAPIObj db;
  EXPECT_EQ(db.Create(&receiver, U16(dir.Path())), 0);
  EXPECT_TRUE(receiver.Lines().empty());  // it loaded; only the class object was missing
}

}  // namespace
