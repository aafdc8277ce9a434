// GetInstrumentInfo and GetSymbolName on many client threads while the login
// opens the symbol database (after failed attempts), subscriptions read tick
// sizes on the sub-command thread and the host's updates empty the caches:
// every answer is the default or the database's, never anything else.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "tests/support/client_threads.h"

namespace {

using InstrumentInfoConcurrencyTest = refdatatest::RefDataClientTest;

TEST_F(InstrumentInfoConcurrencyTest, CallsDuringOpensAndCacheClearsSeeDefaultOrDatabaseAnswers) {
  auto info = [&](const char16_t* type, const char16_t* symbol) {
    BStr t(type), s(symbol);
    BSTR out = nullptr;
    api->GetInstrumentInfo(t, s, &out);
    std::string answer = qx::Utf16ToUtf8(BstrText(out));
    SysFreeString(out);
    return answer;
  };
  auto name = [&](const char16_t* keyword) {
    BStr k(keyword);
    BSTR out = nullptr;
    api->GetSymbolName(k, &out);
    std::string answer = qx::Utf16ToUtf8(BstrText(out));
    SysFreeString(out);
    return answer;
  };

  std::atomic<int> fromDb{0};
  qxtest::ClientThreads clients;
  clients.Start(4, [&](int, std::size_t) {
    const std::string tick = info(u"2", u"QX.F.CFFEX.IF.2406");
    const std::string all = info(u"ALL", u"QX.F.CFFEX.IF.2406");
    const std::string n = name(u"QX.F.CFFEX.IF.2406");
    // "{}": the host's empty answer before the permissions name the database.
    const bool ok = (tick == "0.001" || tick == "0.2") &&
                    (all.empty() || all == "{}" || all == R"({"QX.F.CFFEX.IF":{"TickSize":"0.2"},"QX.F.CFFEX":{}})") &&
                    (n.empty() || n == "IF 2406");
    if (!ok) clients.Wrong(tick + " / " + all + " / " + n);
    if (tick == "0.2" && n == "IF 2406") fromDb.fetch_add(1);
  });

  LogIn();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LogLinesStarting(u"DbAPI Open error:1") >= 1; }));
  refdatatest::WriteSearchDb(SymbolFile());
  for (int round = 0; round < 20; ++round) {
    SetGeneralPermissions(0);
    LONG r = 0;
    api->SubQuote(1, coretest::BySymbol(u"QX.F.TWF.TXF.202406").Get(), &r);
    for (const char16_t* record : {u"Security.Info", u"Symbol.Search.Name"})
      sim::host::Control().UpdateRecord(record,
                                        {sim::host::FieldUpdate::Field(u"Touched", Variant(std::int32_t{round}))});
    api->UnsubQuote(1, coretest::BySymbol(u"QX.F.TWF.TXF.202406").Get(), &r);
  }
  const bool answered = qxtest::WaitUntil([&] { return fromDb.load() >= 20; });
  clients.Stop();
  EXPECT_TRUE(answered) << fromDb.load();
  EXPECT_EQ(clients.WrongCount(), 0) << clients.FirstWrong();
}

}  // namespace
