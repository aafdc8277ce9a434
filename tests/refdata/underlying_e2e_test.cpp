// The underlying fields and the contract-list names through the loaded
// module: the host's month tables, futures-to-option map and greeks settings
// reach the answers, and the contract-list record's section or byte array
// is loaded on its update.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "e2e_fixture.h"
#include "platform/shared_memory.h"

namespace {

using sim::host::FieldUpdate;

class UnderlyingE2eTest : public refdatatest::RefDataClientTest {
 protected:
  std::string Info(const std::string& type, const std::string& symbol) {
    BStr t(qx::Utf8ToUtf16(type)), s(qx::Utf8ToUtf16(symbol));
    BSTR out = nullptr;
    api->GetInstrumentInfo(t, s, &out);
    std::string answer = qx::Utf16ToUtf8(BstrText(out));
    SysFreeString(out);
    return answer;
  }
  // Logged in with the symbol database open and the host's option lists loaded.
  void LogInWithDatabase() {
    const std::string file = SymbolFile() + ".info";
    refdatatest::WriteSearchDb(file);
    refdatatest::ExecSql(file, R"sql(
      INSERT INTO SymbolInfo VALUES
        ('QX.O.TWF.TXO', '{"Underlying":"QX.F.TWF.TXF","Underlying.F":"QX.F.TWF.TXF"}'),
        ('QX.O.CME.ES', '{"Underlying":"QX.F.CME.ES","Underlying.F":"QX.F.CME.ES"}');
      INSERT INTO SymbolSearch VALUES
        ('QX.F.TWF.TXF.202406', 'TXF 202406', 'TXF', 'F', '', '1', 2, '20240619', 'TXF.6', 'TXF202406', '', 'TXF',
         'txf', 'TWF');
    )sql");
    std::filesystem::rename(file, SymbolFile());
    LogIn();
    ASSERT_TRUE(qxtest::WaitUntil([&] { return !Lookup(2, "IF").empty(); })) << "the symbol database opens";
    ASSERT_TRUE(qxtest::WaitUntil([&] { return LogLinesStarting(u"ThreadID.") == 1; })) << "the login's last step";
  }
};

TEST_F(UnderlyingE2eTest, TheHostsRecordsReachTheUnderlyingFields) {
  LogInWithDatabase();
  EXPECT_EQ(Info("Underlying.F", "QX.O.TWF.TXO.202406.C.21000"), "QX.F.TWF.TXF.202406");
  EXPECT_EQ(Info("Underlying.F", "QX.O.TWF.TXO.202409.C.21000"), "QX.F.U_TWF.TXO.202409") << "the host's option map";
  EXPECT_EQ(Info("Underlying.F", "QX.O.TWF.TXO"), "QX.F.TWF.TXF.202406") << "the option's hot month";
  EXPECT_EQ(Info("Underlying.O", "QX.F.CME.ES.202406"), "QX.O.CME.ES.202406") << "the search finds the option";

  // The greeks settings: the futures' hot contract (mode 2), then by the
  // greeks adapter the record names once its status is not 0 (mode 3).
  ASSERT_TRUE(sim::host::Control().UpdateRecord(
      u"GREEKS.SETTINGS", {FieldUpdate::Field(u"NexumGreeks:Future", Variant(u"0;0;0;0;2")),
                           FieldUpdate::Field(u"GreeksAdapterKel:Future", Variant(u"0;0;0;0;3"))}));
  EXPECT_EQ(Info("Underlying.G", "QX.O.CME.ES.202409.C.5000"), "QX.F.CME.ES.202406");
  ASSERT_TRUE(
      sim::host::Control().UpdateRecord(u"GREEKS.SETTINGS", {FieldUpdate::Field(u"Status", Variant(std::int32_t{1}))}));
  EXPECT_TRUE(qxtest::WaitUntil([&] {
    return Info("Underlying.G", "QX.O.CME.ES.202409.C.5000") == "QX.F.U_CME.ES.202409";
  })) << Info("Underlying.G", "QX.O.CME.ES.202409.C.5000");
}

TEST_F(UnderlyingE2eTest, TheContractListNamesLoadOnTheRecordsUpdate) {
  LogIn();
  std::vector<std::uint8_t> bytes = {2, 0};  // the count, then keys and values of 8-bit characters
  for (const char* s : {"TW.Stock", "Stocks", "US.Futures", "Futures"}) {
    bytes.push_back(static_cast<std::uint8_t>(std::strlen(s)));
    bytes.insert(bytes.end(), s, s + std::strlen(s));
  }
  const std::u16string name = qx::Utf8ToUtf16("qx_cln_e2e_" + system);
  platform::SharedSection section = platform::SharedSection::Create(name, bytes.size());
  ASSERT_TRUE(section && section.Write(0, bytes.data(), bytes.size()));
  ASSERT_TRUE(sim::host::Control().UpdateRecord(
      u"Contract.List.Name",
      {FieldUpdate::Field(u"ContractListName", Variant(name)),
       FieldUpdate::Field(u"ContractListNameLen", Variant(static_cast<std::int32_t>(bytes.size())))}));
  EXPECT_TRUE(qxtest::WaitUntil([] { return LogLinesStarting(u"LoadContractListNames: 2 names") == 1; }));

  // A byte array of one entry, then a length beyond the section's bytes.
  Variant array;
  array.vt = VT_ARRAY | VT_UI1;
  const std::vector<std::uint8_t> one = {1, 0, 1, 'A', 1, 'a'};
  array.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(one.size()));
  std::memcpy(array.parray->pvData, one.data(), one.size());
  ASSERT_TRUE(
      sim::host::Control().UpdateRecord(u"Contract.List.Name", {FieldUpdate::Field(u"ContractListName", array)}));
  EXPECT_TRUE(qxtest::WaitUntil([] { return LogLinesStarting(u"LoadContractListNames: 1 names") == 1; }));
  ASSERT_TRUE(sim::host::Control().UpdateRecord(
      u"Contract.List.Name",
      {FieldUpdate::Field(u"ContractListName", Variant(name)),
       FieldUpdate::Field(u"ContractListNameLen", Variant(static_cast<std::int32_t>(bytes.size() + 1)))}));
  EXPECT_TRUE(qxtest::WaitUntil([] { return LogLinesStarting(u"LoadContractListNames: 0 names") == 1; }));
}

}  // namespace
