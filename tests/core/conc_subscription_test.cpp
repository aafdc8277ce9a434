// Subscriptions under load: client threads subscribe and unsubscribe the same
// and different topics while the host floods updates and the sink reads the
// delivered objects. Afterwards every topic left subscribed still delivers.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "include/qxquote/quote_data.h"

namespace coretest {
namespace {

using sim::host::Control;
using sim::host::FieldUpdate;

std::u16string Topic(int i) { return u"QX.F.CME.T" + qx::Utf8ToUtf16(std::to_string(i)) + u".202406"; }

TEST(SubscriptionConcurrency, ClientsSubscribeAndUnsubscribeWhileTheHostFloods) {
  Control().Reset();
  ASSERT_TRUE(NewParameters());
  constexpr int kTopics = 16;
  // Topics 0..15 are the load; topic 16 marks the end of the clients' requests.
  for (int i = 0; i <= kTopics; ++i) {
    sim::host::RecordDef def;
    def.numbers[3] = 1000000000000LL + i;
    def.fields.emplace_back(u"MCODE", Variant(std::int32_t{1}));
    ASSERT_NE(Control().DefineRecord(Topic(i), def), 0u);
  }

  ComPtr<IQuoteAPI> api = CreateQuoteAPI();
  ASSERT_TRUE(api);
  ComPtr<IConnectionPoint> point = PointOf(api);
  Sink* sink = nullptr;
  ComPtr<Sink> sinkRef = MakeSink(&sink);
  std::atomic<long> reads{0};
  std::atomic<long> bad{0};
  std::mutex deliveredLock;
  std::map<std::u16string, long> delivered;  // symbol -> value of `reads` at its latest event
  sink->onEvent = [&](const Event& e) {
    if (e.dispid != 2) return;
    ComPtr<qdFuture> f;
    if (FAILED(e.obj.As(&f))) {
      ++bad;
      return;
    }
    LONGLONG last = 0;
    BSTR sym = nullptr;
    f->get_TradingPrice(&last);
    f->get_Symbol(&sym);
    if (SysStringLen(sym) == 0 || last < 1000000000000LL) ++bad;
    const long n = ++reads;
    {
      std::lock_guard guard(deliveredLock);
      delivered[std::u16string(sym ? sym : u"", SysStringLen(sym))] = n;
    }
    SysFreeString(sym);
  };
  DWORD cookie = 0;
  ASSERT_HRESULT_SUCCEEDED(point->Advise(sink, &cookie));
  ASSERT_EQ(Connect(api), 1);
  ASSERT_TRUE(qxtest::WaitUntil([] { return LoginLines() > 0; }));

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (std::int64_t n = 0; !stop.load(); ++n)
      Control().UpdateRecord(Topic(static_cast<int>(n % kTopics)), {FieldUpdate::Number(3, 1000000000000LL + n)});
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < 40; ++round) {
        // Half the clients share topics, half work on their own.
        const int t = c % 2 == 0 ? round % kTopics : (c * 5 + round) % kTopics;
        auto p = BySymbol(Topic(t));
        LONG r = 0;
        api->SubQuote(1, p.Get(), &r);
        if (round % 3 != 0) api->UnsubQuote(1, p.Get(), &r);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // The flood goes on until the sub-command thread has worked through every
  // request of the clients: the queue is in order, so until the marker topic
  // subscribed behind them reaches the host.
  const std::uint64_t mark = Control().GetJournal().LastSeq();
  LONG marked = 0;
  api->SubQuote(1, BySymbol(Topic(kTopics)).Get(), &marked);
  EXPECT_EQ(marked, 1);
  EXPECT_TRUE(Control()
                  .GetJournal()
                  .WaitFor(
                      [&](const sim::host::JournalEntry& e) {
                        return e.kind == sim::host::JournalKind::SubscribeTopic && e.text == Topic(kTopics);
                      },
                      kWaitMs, mark)
                  .has_value());
  stop = true;
  flood.join();

  // Bring every topic to "subscribed" and check each one still delivers.
  for (int i = 0; i < kTopics; ++i) {
    auto p = BySymbol(Topic(i));
    LONG r = 0;
    api->SubQuote(1, p.Get(), &r);
    EXPECT_TRUE(r == 1 || r == 0) << r;
  }
  // Every topic delivers an event after this point: the update below, or
  // the first data of a subscription still on its way.
  const long before = reads.load();
  for (int i = 0; i < kTopics; ++i) Control().UpdateRecord(Topic(i), {FieldUpdate::Number(3, 2000000000000LL + i)});
  auto silent = [&] {
    std::lock_guard guard(deliveredLock);
    std::string names;
    for (int i = 0; i < kTopics; ++i)
      if (auto it = delivered.find(Topic(i)); it == delivered.end() || it->second <= before)
        names += qx::Utf16ToUtf8(Topic(i)) + " ";
    return names;
  };
  EXPECT_TRUE(qxtest::WaitUntil([&] { return silent().empty(); }, std::chrono::milliseconds(20000)))
      << "no event since the updates: " << silent();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);

  api->Disconnect();
  point->Unadvise(cookie);
  sink->onEvent = nullptr;
}

}  // namespace
}  // namespace coretest
