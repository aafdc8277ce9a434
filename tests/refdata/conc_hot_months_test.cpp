// GetHotMonthByDateTime on several client threads while the host's answers
// and search-name updates empty the hot-change cache, its files are written
// again and one product's file is still to be requested: every answer is the
// one a quiet call gives, and the missing file is asked for once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "tests/support/client_threads.h"

namespace {

using HotMonthsConcurrencyTest = refdatatest::RefDataClientTest;

TEST_F(HotMonthsConcurrencyTest, CallsWhileTheCacheIsEmptiedSeeTheQuietAnswers) {
  auto hot = [&](const std::u16string& symbol, const char16_t* date, const char16_t* time) {
    BStr s(symbol), d(date), t(time);
    BSTR out = nullptr;
    api->GetHotMonthByDateTime(s, d, t, &out);
    std::string answer = qx::Utf16ToUtf8(BstrText(out));
    SysFreeString(out);
    return answer;
  };
  LogIn();
  // Named events are seen by every process: products of this process's own,
  // which the host's month record names.
  const std::u16string pid = qx::Utf8ToUtf16(std::to_string(::getpid()));
  const std::u16string es = u"QX.F.CME.ES" + pid, txf = u"QX.F.TWF.TXF" + pid, zc = u"QX.F.CBOT.ZC" + pid;
  using sim::host::FieldUpdate;
  sim::host::Control().UpdateRecord(u"HOTMONTHTABLE", {FieldUpdate::Field(es + u".HOT", Variant(es + u".202406")),
                                                       FieldUpdate::Field(es + u".HOT2", Variant(es + u".202409")),
                                                       FieldUpdate::Field(txf + u".HOT", Variant(txf + u".202406")),
                                                       FieldUpdate::Field(txf + u".HOT2", Variant(txf + u".202407")),
                                                       FieldUpdate::Field(zc + u".HOT", Variant(zc + u".202407"))});
  ASSERT_TRUE(sim::host::Control().WriteHotChangeFiles(es));
  ASSERT_TRUE(sim::host::Control().WriteHotChangeFiles(txf));
  struct Call {
    std::u16string symbol;
    const char16_t *date, *time;
    std::string expected;
  };
  std::vector<Call> calls = {
      {es + u".HOT", u"20240517", u"120000", {}}, {es + u".HOT2", u"20240517", u"120000", {}},
      {es + u".HOT", u"20240101", u"0", {}},      {txf + u".HOT", u"20240517", u"120000", {}},
      {txf + u".HOT2", u"0", u"0", {}},
  };
  for (Call& c : calls) {
    c.expected = hot(c.symbol, c.date, c.time);
    ASSERT_FALSE(c.expected.empty()) << qx::Utf16ToUtf8(c.symbol);
  }
  const std::uint64_t mark = JournalMark();

  std::atomic<int> made{0};
  std::string firstMissing;  // the first answer for the product whose file is missing
  std::mutex missingMu;
  qxtest::ClientThreads clients;
  clients.Start(4, [&](int t, std::size_t round) {
    const Call& c = calls[(t + round) % calls.size()];
    const std::string answer = hot(c.symbol, c.date, c.time);
    const std::string missing = hot(zc + u".HOT", u"20240517", u"120000");
    bool ok = answer == c.expected && missing.starts_with(qx::Utf16ToUtf8(zc) + ".202407:");
    {
      std::lock_guard lock(missingMu);
      if (firstMissing.empty()) firstMissing = missing;
      ok = ok && missing == firstMissing;
    }
    if (!ok) clients.Wrong(answer + " / " + missing);
    made.fetch_add(1);
  });
  for (int round = 0; round < 40; ++round) {
    sim::host::Control().SendSetTopic(u"HOTCHANGE.REQUEST", 1, 1, round % 2 ? es + u".HOT2" : txf, Variant());
    sim::host::Control().UpdateRecord(u"Symbol.Search.Name",
                                      {sim::host::FieldUpdate::Field(u"Touched", Variant(std::int32_t{round}))});
    sim::host::Control().WriteHotChangeFiles(round % 2 ? txf : es);
    const int before = made.load();
    ASSERT_TRUE(qxtest::WaitUntil([&] { return made.load() >= before + 4; }));
  }
  clients.Stop();
  EXPECT_EQ(0, clients.WrongCount()) << clients.FirstWrong();
  std::size_t requests = 0;
  for (const sim::host::JournalEntry& e : sim::host::Control().GetJournal().Entries(mark))
    requests += e.kind == sim::host::JournalKind::PublishTopic && e.text == u"HOTCHANGE.REQUEST";
  EXPECT_EQ(1u, requests);
}

}  // namespace
