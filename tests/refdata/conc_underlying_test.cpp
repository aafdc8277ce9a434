// The underlying fields on many client threads while the login opens the
// symbol database, the host's updates empty the caches, switch the greeks
// mode and replace the contract-list names: every answer is one that some
// state of the host gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "tests/support/client_threads.h"

namespace {

using sim::host::FieldUpdate;
using UnderlyingConcurrencyTest = refdatatest::RefDataClientTest;

TEST_F(UnderlyingConcurrencyTest, AnswersWhileCachesEmptyAndTheGreeksModeChanges) {
  auto info = [&](const char16_t* type, const char16_t* symbol) {
    BStr t(type), s(symbol);
    BSTR out = nullptr;
    api->GetInstrumentInfo(t, s, &out);
    std::string answer = qx::Utf16ToUtf8(BstrText(out));
    SysFreeString(out);
    return answer;
  };
  const std::string file = SymbolFile() + ".info";
  refdatatest::WriteSearchDb(file);
  refdatatest::ExecSql(file, R"sql(
    INSERT INTO SymbolInfo VALUES ('QX.O.CME.ES', '{"Underlying":"QX.F.CME.ES","Underlying.F":"QX.F.CME.ES"}');
    INSERT INTO SymbolSearch VALUES
      ('QX.F.CME.ES.202406', 'ES 202406', 'ES', 'F', '', '1', 2, '20240621', 'ES.6', 'ES202406', '', 'ES', 'es', 'CME');
  )sql");
  std::filesystem::rename(file, SymbolFile());
  ASSERT_TRUE(sim::host::Control().UpdateRecord(u"GREEKS.SETTINGS",
                                                {FieldUpdate::Field(u"NexumGreeks:Future", Variant(u"0;0;0;0;2"))}));

  // Before the database opens: empty, or the futures form while the host
  // answers the information but the names cannot be read yet; after: the
  // named contract, and the futures' hot contract (mode 2) or the option's
  // own futures form (mode 3).
  const std::set<std::string> underlyings = {"", "QX.F.U_CME.ES.202406", "QX.F.CME.ES.202406"};
  const std::set<std::string> greeks = {"", "QX.F.CME.ES.202406", "QX.F.U_CME.ES.202409"};
  std::atomic<int> fromDb{0};
  qxtest::ClientThreads clients;
  clients.Start(4, [&](int, std::size_t) {
    const std::string u = info(u"Underlying", u"QX.O.CME.ES.202406.C.5000");
    const std::string g = info(u"Underlying.G", u"QX.O.CME.ES.202409.C.5000");
    if (!underlyings.count(u) || !greeks.count(g)) clients.Wrong(u + " / " + g);
    if (u == "QX.F.CME.ES.202406" && !g.empty()) fromDb.fetch_add(1);
  });

  LogIn();
  const std::vector<std::uint8_t> names = {1, 0, 1, 'A', 1, 'a'};  // one entry
  for (int round = 0; round < 20; ++round) {
    sim::host::Control().UpdateRecord(u"Security.Info", {FieldUpdate::Field(u"Touched", Variant(std::int32_t{round}))});
    sim::host::Control().UpdateRecord(
        u"GREEKS.SETTINGS",
        {FieldUpdate::Field(u"NexumGreeks:Future", Variant(round % 2 ? u"0;0;0;0;3" : u"0;0;0;0;2"))});
    Variant array;
    array.vt = VT_ARRAY | VT_UI1;
    array.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(names.size()));
    std::memcpy(array.parray->pvData, names.data(), names.size());
    sim::host::Control().UpdateRecord(u"Contract.List.Name", {FieldUpdate::Field(u"ContractListName", array)});
  }
  const bool answered = qxtest::WaitUntil([&] { return fromDb.load() >= 20; });
  clients.Stop();
  EXPECT_TRUE(answered) << fromDb.load();
  EXPECT_EQ(clients.WrongCount(), 0) << clients.FirstWrong();
  EXPECT_EQ(info(u"Underlying", u"QX.O.CME.ES.202406.C.5000"), "QX.F.CME.ES.202406") << "what stays";
  EXPECT_TRUE(qxtest::WaitUntil([] { return LogLinesStarting(u"LoadContractListNames: 1 names") == 20; }));
}

}  // namespace
