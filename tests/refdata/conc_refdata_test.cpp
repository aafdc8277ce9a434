// SymbolLookup on many client threads while the login opens the local
// databases (after failed attempts), the general permissions open them again
// and the host's name updates empty the display-name cache: every answer is
// the empty one or the whole one, never a part.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "tests/support/client_threads.h"

namespace {

using refdatatest::RefDataClientTest;

using RefDataConcurrencyTest = RefDataClientTest;

TEST_F(RefDataConcurrencyTest, LookupsDuringOpensAndCacheClearsSeeEmptyOrWholeAnswers) {
  const std::string search =
      "QX.F.CFFEX.IF.HOT,IF HOT|QX.F.CFFEX.IF.2406,IF 2406|QX.F.CFFEX.IF.2409,IF 2409|"
      "QX.F.CFFEX.IH.2406,IH 2406";
  const std::string page = "4|QX.F.CFFEX.IF.2409,IF 2409|QX.F.CFFEX.IH.2406,IH 2406";
  const std::string display = "Mini 500 Jun ES 202406 C 5000";
  // The option's name alone: the database opened between the underlying's
  // read and the name's.
  const std::string nameAlone = "ES 202406 C 5000";
  const std::string option = "QX.O.CME.ES.202406.C.5000";

  std::atomic<int> whole{0};
  qxtest::ClientThreads clients;
  clients.Start(4, [&](int t, std::size_t) {
    const std::string a = Lookup(2, "IF");
    const std::string b = Lookup(2, "1||2||IF");
    const std::string c = Lookup(-4, option);
    const bool ok =
        (a.empty() || a == search) && (b == "0" || b == page) && (c.empty() || c == display || c == nameAlone);
    if (!ok) clients.Wrong(a + " / " + b + " / " + c);
    if (a == search && b == page) whole.fetch_add(1);
    if (t == 0) std::this_thread::yield();
  });

  // The database appears only after the first failed attempt of the login.
  LogIn();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LogLinesStarting(u"DbAPI Open error:1") >= 1; }));
  refdatatest::WriteSearchDb(SymbolFile());
  for (int round = 0; round < 20; ++round) {
    SetGeneralPermissions(0);
    sim::host::Control().UpdateRecord(u"Symbol.Search.Name",
                                      {sim::host::FieldUpdate::Field(u"Touched", Variant(std::int32_t{round}))});
  }
  const bool answered = qxtest::WaitUntil([&] { return whole.load() >= 20; });
  clients.Stop();
  EXPECT_TRUE(answered) << whole.load();
  EXPECT_EQ(clients.WrongCount(), 0) << clients.FirstWrong();
  // An answer cached before the open goes with the next name update.
  sim::host::Control().UpdateRecord(u"Symbol.Search.Name",
                                    {sim::host::FieldUpdate::Field(u"Touched", Variant(std::int32_t{99}))});
  EXPECT_TRUE(qxtest::WaitUntil([&] { return Lookup(-4, option) == display; })) << Lookup(-4, option);
}

}  // namespace
