// End-to-end support of the reference-data tests: a QuoteAPI object of the
// loaded module logged in to the simulated host under a system name of its
// own, whose symbol databases the test writes into the installation's
// "Data/API" folder (and removes again).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "refdata_fixture.h"
#include "tests/core/core_fixture.h"

namespace refdatatest {

// Short pauses between failed opens of the symbol database.
class RetryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* file = std::getenv("QX_QUOTEAPI_SETTINGS"))
      std::ofstream(file, std::ios::app) << "DbOpenRetryMs=20\n";
  }
};
inline ::testing::Environment* const kRetryEnv = ::testing::AddGlobalTestEnvironment(new RetryEnvironment);

inline std::string InstallationDataApi() { return std::string(QX_ROOT_DIR) + "/VantoRelease/Data/API"; }

class RefDataClientTest : public coretest::ClientTest {
 protected:
  void SetUp() override {
    coretest::ClientTest::SetUp();
    system = UniqueSystemName("E2E");
  }
  void TearDown() override {
    if (api) api->Disconnect();
    coretest::ClientTest::TearDown();
    std::error_code ec;
    for (const char* prefix : {"Plumtart_", "ReplayPLT_"}) std::filesystem::remove(SymbolFile(prefix), ec);
  }
  std::string SymbolFile(const char* prefix = "Plumtart_") const {
    return InstallationDataApi() + "/" + prefix + system + ".db";
  }
  // Connect under this test's system name, then the login, the first
  // exchange permissions ("System Connected") and the general permissions
  // with `loginType` (which open the local databases).
  void LogIn(LONG loginType = 0) {
    const std::size_t logins = coretest::LoginLines();
    BStr host(u"127.0.0.1"), name(qx::Utf8ToUtf16(system)), app(u"API");
    LONG ret = -100;
    ASSERT_HRESULT_SUCCEEDED(api->Connect(host, name, app, 0, &ret));
    ASSERT_EQ(ret, 1);
    ASSERT_TRUE(qxtest::WaitUntil([&] { return coretest::LoginLines() > logins; }));
    sim::host::Control().UpdateRecord(u"PERMISSIONS.EXCHANGES",
                                      {sim::host::FieldUpdate::Field(u"QuoteExgType", Variant(std::int32_t{0}))});
    ASSERT_TRUE(sink->WaitFor([](const coretest::Event& e) { return coretest::IsCmd(e, 2, 1, u"System Connected"); }));
    SetGeneralPermissions(loginType);
  }
  std::string Lookup(LONG type, const std::string& keyword) {
    BStr k(qx::Utf8ToUtf16(keyword));
    BSTR out = nullptr;
    if (FAILED(api->SymbolLookup(type, k, &out))) return "<failed>";
    std::string s = qx::Utf16ToUtf8(BstrText(out));
    SysFreeString(out);
    return s;
  }
  // Host log lines that begin with "QuoteAPI64--" + `prefix`.
  static std::size_t LogLinesStarting(std::u16string_view prefix) {
    std::size_t n = 0;
    const std::u16string full = u"QuoteAPI64--" + std::u16string(prefix);
    for (const std::u16string& l : sim::host::Control().LogLines()) n += l.starts_with(full);
    return n;
  }
  static void SetGeneralPermissions(LONG loginType) {
    sim::host::Control().UpdateRecord(u"PERMISSIONS.General",
                                      {sim::host::FieldUpdate::Field(u"LoginType", Variant(std::int32_t{loginType}))});
  }

  std::string system;
};

// The small symbol database with an option chain row, its underlying's
// names and a contract list; written beside and renamed into place, so the
// component never meets it half written.
inline void WriteSearchDb(const std::string& target) {
  const std::string file = target + ".part";
  std::error_code ec;
  std::filesystem::remove(file, ec);
  simdb_test::WriteSymbolDb(file);
  ExecSql(file, R"sql(
    INSERT INTO SymbolSearch VALUES
      ('QX.O.CME.ES.202406.C.5000', 'ES 202406 C 5000', 'ES', 'O', '', '1', 3, '20240621', 'ES.C5000', 'ES2406C5000',
       'QX.F.CME.ES.202406', 'ES', 'es', 'CME');
    CREATE TABLE SymbolName (Symbol TEXT, ENG TEXT, CHT TEXT, CHS TEXT);
    INSERT INTO SymbolName VALUES ('QX.F.CME.ES.202406', 'Mini 500 Jun', 'MiniCHT', 'MiniCHS');
    CREATE TABLE ContractList (Symbol TEXT, Path TEXT, Lang TEXT);
    INSERT INTO ContractList VALUES ('QX.F.CFFEX.IF', 'Index/IF', 'ENG');
  )sql");
  std::filesystem::rename(file, target);
}

}  // namespace refdatatest
