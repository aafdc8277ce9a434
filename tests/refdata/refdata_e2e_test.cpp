// The reference data through the loaded module: the login opens the local
// databases (by login type, at the second attempt, again after a failure or a
// refusal of the component; by itself when the host completes the login),
// SymbolLookup answers from them, the host's name updates empty the
// display-name cache and DoSomething 101 copies the symbol database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "e2e_fixture.h"
#include "sim/db/open_control.h"

namespace {

using refdatatest::RefDataClientTest;

// The whole answer to a type 2 search for IF, in the exact order the tests compare. They also poll
// for it as the sign that the symbol database is open, because until then the same search answers
// an empty text.
constexpr const char* kIfFutures =
    "QX.F.CFFEX.IF.HOT,IF HOT|QX.F.CFFEX.IF.2406,IF 2406|QX.F.CFFEX.IF.2409,IF 2409|QX.F.CFFEX.IH.2406,IH 2406";

class RefDataE2eTest : public RefDataClientTest {
 protected:
  // Refusals are set through free functions of sim::db and not held by the fixture, so one left
  // over, above all kRefuseAlways, would block the opens of a later test in the same process.
  void TearDown() override {
    RefDataClientTest::TearDown();
    sim::db::ClearOpenRefusals();
  }
};

TEST_F(RefDataE2eTest, TheLoginOpensTheSymbolDatabaseAndSearchesAnswerFromIt) {
  EXPECT_EQ(Lookup(2, "IF"), "") << "nothing open before the login";
  refdatatest::WriteSearchDb(SymbolFile());
  LogIn();
  // The databases may open after LogIn has returned, so the first search is polled; the checks
  // below rely on that wait.
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Lookup(2, "IF") == kIfFutures; })) << Lookup(2, "IF");
  // The prefix is compared letter for letter with what the component logs, so its spelling has to
  // stay as it is here.
  EXPECT_EQ(LogLinesStarting(u"DbAPI Connecnt OK"), 1u);
  EXPECT_EQ(LogLinesStarting(u"DbAPI Open error"), 0u);
  // The form is page||size||keyword. Page 0 of size 2 lists two entries, while the 4 in front
  // counts all the matches, the same four as in kIfFutures.
  EXPECT_EQ(Lookup(2, "0||2||IF"), "4|QX.F.CFFEX.IF.HOT,IF HOT|QX.F.CFFEX.IF.2406,IF 2406");
  // The form is keyword##column##value. The IF rows are on CFFEX, so the condition on SHFE leaves
  // none; an unknown column, as in the next check, also answers empty.
  EXPECT_EQ(Lookup(0, "IF##Exchange##SHFE"), "");
  EXPECT_EQ(Lookup(0, "IF##NotAColumn##CFFEX"), "");
  EXPECT_EQ(Lookup(0, "ONLYEXCHANGE"), "CFFEX|CME|SHFE|SSE");
  EXPECT_EQ(Lookup(-1, "QX.F.CFFEX.IF"), "Index/IF");
  // The leading ZZ becomes QX, and the U behind the underscore moves from the product to the front
  // of the exchange: CME.ES_U turns into U_CME.ES.
  EXPECT_EQ(Lookup(-3, "ZZ.F.CME.ES_U"), "QX.F.U_CME.ES");
  // The row QX.F.CFFEX.IF.HOT is in the database, as the type 2 search shows, but a HOT keyword is
  // first replaced by its contract, and without one nothing is searched.
  EXPECT_EQ(Lookup(0, "QX.F.CFFEX.IF.HOT"), "") << "no hot month contract yet";
  // A lower bound, since the polling above runs an unknown number of searches.
  EXPECT_GE(LogLinesStarting(u"GetDBRecordSet 1:"), 2u);
}

TEST_F(RefDataE2eTest, LoginTypeNineOpensTheReplayDatabase) {
  // Only the file with the ReplayPLT_ prefix is written, so an answer proves that the login type
  // chose the file.
  refdatatest::WriteSearchDb(SymbolFile("ReplayPLT_"));
  LogIn(9);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Lookup(2, "IF") == kIfFutures; })) << Lookup(2, "IF");
  EXPECT_EQ(LogLinesStarting(u"DbAPI Open error"), 0u);
}

TEST_F(RefDataE2eTest, ASymbolDatabaseThatFailedOpensOnTheNextGeneralPermissions) {
  // No symbol file exists yet, so the opens of this login fail. The file must not be written
  // before the error:3 line has been seen, or this round could still succeed.
  LogIn();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LogLinesStarting(u"DbAPI Open error:3") == 1; }));
  EXPECT_EQ(LogLinesStarting(u"DbAPI Open error:1"), 1u);
  EXPECT_EQ(Lookup(2, "IF"), "");
  // With nothing open a paged search still reports a total, 0, where the plain form answers an
  // empty text.
  EXPECT_EQ(Lookup(2, "0||20||IF"), "0");

  refdatatest::WriteSearchDb(SymbolFile());
  SetGeneralPermissions(0);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Lookup(2, "IF") == kIfFutures; })) << Lookup(2, "IF");
  EXPECT_EQ(LogLinesStarting(u"DbAPI Connecnt OK"), 1u) << "the client made at the login is used again";
  // Still the single line from the login: the second round opened the file without a failed first
  // attempt.
  EXPECT_EQ(LogLinesStarting(u"DbAPI Open error:1"), 1u);
}

TEST_F(RefDataE2eTest, AHostThatCompletesTheLoginOpensTheDatabasesWithItsGeneralPermissions) {
  refdatatest::WriteSearchDb(SymbolFile());
  // The current behaviour is read and only completeLogin changed, so the other settings of the
  // simulated host stay as they were.
  sim::host::ConnectDef def = sim::host::Control().GetConnectBehaviour();
  def.completeLogin = true;
  sim::host::Control().SetConnectBehaviour(def);
  BStr host(u"127.0.0.1"), name(qx::Utf8ToUtf16(system)), app(u"API");
  // A start value other than the expected 1, so the check below proves that Connect wrote its
  // result.
  LONG ret = -100;
  ASSERT_HRESULT_SUCCEEDED(api->Connect(host, name, app, 0, &ret));
  ASSERT_EQ(ret, 1);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Lookup(2, "IF") == kIfFutures; })) << Lookup(2, "IF");
  EXPECT_EQ(LogLinesStarting(u"DbAPI Connecnt OK"), 1u);
}

TEST_F(RefDataE2eTest, ASymbolDatabaseRefusedOnceOpensAtTheSecondAttempt) {
  refdatatest::WriteSearchDb(SymbolFile());
  // Has to be set before the login, which makes the first attempt. The count of 1 is used up by
  // that attempt and the next one gets through.
  sim::db::RefuseOpens("Plumtart_" + system, 1);
  LogIn();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Lookup(2, "IF") == kIfFutures; })) << Lookup(2, "IF");
  // Zero left shows that an attempt really met the refusal; without this check an open that never
  // tried the name would go unnoticed.
  EXPECT_EQ(sim::db::OpenRefusalsLeft("Plumtart_" + system), 0);
  EXPECT_EQ(LogLinesStarting(u"DbAPI Open error:1"), 1u);
  EXPECT_EQ(LogLinesStarting(u"DbAPI Open error"), 1u) << "one failed attempt, then the open";
  EXPECT_EQ(LogLinesStarting(u"DbAPI Connecnt OK"), 1u);
}

TEST_F(RefDataE2eTest, DatabasesTheComponentRefusedAreTriedAgainOnTheNextGeneralPermissions) {
  refdatatest::WriteSearchDb(SymbolFile());
  sim::db::RefuseOpens("Plumtart_" + system, sim::db::kRefuseAlways);
  // Two refusals, one for each round: the login's attempt takes the count from 2 to 1, the one
  // after the general permissions from 1 to 0.
  sim::db::RefuseOpens("OBHoliday", 2);
  LogIn();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LogLinesStarting(u"DbAPI Open error:3") == 1; }));
  EXPECT_EQ(Lookup(2, "IF"), "") << "the file is there, the component refused it";
  EXPECT_EQ(sim::db::OpenRefusalsLeft("OBHoliday"), 1) << "the login's holiday open was refused";

  // A count of 0 lifts the refusal of the symbol database alone. ClearOpenRefusals would also drop
  // the holiday count that is checked below.
  sim::db::RefuseOpens("Plumtart_" + system, 0);
  SetGeneralPermissions(0);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Lookup(2, "IF") == kIfFutures; })) << Lookup(2, "IF");
  EXPECT_EQ(sim::db::OpenRefusalsLeft("OBHoliday"), 0) << "the refused holiday database was tried again";
  EXPECT_EQ(LogLinesStarting(u"DbAPI Open error:3"), 1u) << "opened at the first attempt of the second round";
  EXPECT_EQ(LogLinesStarting(u"DbAPI Connecnt OK"), 1u) << "the client made at the login is used again";
}

TEST_F(RefDataE2eTest, NameUpdatesOfTheHostEmptyTheDisplayNameCache) {
  refdatatest::WriteSearchDb(SymbolFile());
  LogIn();
  const std::string option = "QX.O.CME.ES.202406.C.5000";
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Lookup(2, "IF") == kIfFutures; }));
  // The underlying's name, a blank and the option's own name.
  const std::string own = " ES 202406 C 5000";
  EXPECT_EQ(Lookup(-4, option), "Mini 500 Jun" + own);
  // The name the cache is expected to hold; each round of the loop starts from the one the round
  // before left there.
  std::string current = "Mini 500 Jun" + own;
  for (const char16_t* record : {u"Symbol.Search.Name", u"Contract.List"}) {
    SCOPED_TRACE(qx::Utf16ToUtf8(record));
    const std::string renamed = "Renamed by " + qx::Utf16ToUtf8(record);
    // Written straight to the file, so the component gets no notice of the change and goes on
    // answering the old name.
    refdatatest::ExecSql(SymbolFile(),
                         "UPDATE SymbolName SET ENG = '" + renamed + "' WHERE Symbol = 'QX.F.CME.ES.202406'");
    EXPECT_EQ(Lookup(-4, option), current) << "answered from the cache";
    sim::host::Control().UpdateRecord(record, {sim::host::FieldUpdate::Field(u"Touched", Variant(std::int32_t{1}))});
    // The host's update may take effect after UpdateRecord returns, so the lookup is repeated
    // until the emptied cache makes it read the file again.
    ASSERT_TRUE(qxtest::WaitUntil([&] { return Lookup(-4, option) == renamed + own; })) << Lookup(-4, option);
    current = renamed + own;
  }
}

TEST_F(RefDataE2eTest, DoSomething101CopiesTheSymbolDatabase) {
  namespace fs = std::filesystem;
  const std::string target = std::string(QX_ROOT_DIR) + "/VantoRelease/Data/Plumtart.db";
  std::error_code ec;
  // A copy left by an earlier run would make the first check fail. The error code keeps a missing
  // file from throwing.
  fs::remove(target, ec);
  refdatatest::WriteSearchDb(SymbolFile());
  BStr none(u"");
  api->DoSomething(101, 0, none, nullptr);
  EXPECT_FALSE(fs::exists(target)) << "not connected: nothing happens";

  LogIn();
  // Waits until the symbol database is open, so that the second call runs with the login complete.
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Lookup(2, "IF") == kIfFutures; }));
  api->DoSomething(101, 0, none, nullptr);
  // Reads the whole file as bytes. A missing file reads as an empty string, which is why the
  // existence of the target is checked separately.
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(read(target), read(SymbolFile()));
  // One line for two calls: the call made before the login logged nothing.
  EXPECT_EQ(LogLinesStarting(u"CopyPlumtartDb:"), 1u);
  // The target has a fixed name, not one made for this test, so it is removed again.
  fs::remove(target, ec);
}

}  // namespace
