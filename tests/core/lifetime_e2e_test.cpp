// The QuoteAPI object's life against a host that hangs or a sink that blocks:
// Disconnect and the final release return within their bounds, a caller that
// comes back after the release finds live (closed) components, a reconnect
// whose stop command could not run in time still logs in, and construction
// and release leave the callers' apartment counts as they were.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "com/apartment.h"
#include "core_fixture.h"
#include "include/qxquote/quote_data.h"
#include "platform/event.h"

namespace coretest {
namespace {

using sim::host::Control;
using sim::host::FieldUpdate;
using std::chrono::milliseconds;

// The bound of every wait of the object in these tests (settings file).
constexpr std::uint32_t kBoundMs = 300;

// Runs f on a thread of its own and answers whether it returned within ms
// (*took: how long it ran). A call that does not return in time is let go by
// releasing the host's holds, then joined, so a failing check ends the test
// instead of hanging it.
bool ReturnsWithin(std::uint32_t ms, const std::function<void()>& f, milliseconds* took = nullptr) {
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    f();
    done = true;
  });
  const bool inTime = qxtest::WaitUntil([&] { return done.load(); }, milliseconds(ms));
  if (took) *took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  if (!inTime) Control().ReleaseHeldTopics();
  t.join();
  return inTime;
}

LONGLONG PriceOf(IDispatch* d) {
  ComPtr<IDispatch> object(d);
  ComPtr<qdStock> q;
  LONGLONG v = 0;
  if (SUCCEEDED(object.As(&q))) q->get_TradingPrice(&v);
  return v;
}

class LifetimeTest : public ClientTest {
 protected:
  void SetUp() override {
    if (const char* current = std::getenv("QX_QUOTEAPI_SETTINGS")) saved_ = current;
    settings_ = std::filesystem::temp_directory_path() / ("qx_lifetime_" + std::to_string(::getpid()) + ".ini");
    // The watchdog stays out of the way (a long release cycle).
    std::ofstream(settings_) << "[QuoteAPI]\nReleaseCycleMs=60000\nEventThreadStopMs=" << kBoundMs
                             << "\nWorkerStopMs=" << kBoundMs << "\nStopCommandWaitMs=" << kBoundMs << "\n";
    setenv("QX_QUOTEAPI_SETTINGS", settings_.c_str(), 1);
    ClientTest::SetUp();
  }
  void TearDown() override {
    Control().ReleaseHeldTopics();
    ClientTest::TearDown();
    setenv("QX_QUOTEAPI_SETTINGS", saved_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove(settings_, ec);
  }

  // Connect and a complete login (connection state 2); the connected
  // message and the first statuses come once per object.
  static void LogIn(const ComPtr<IQuoteAPI>& a, Sink* s) {
    const bool first = s->Count([](const Event& e) { return IsCmd(e, 2, 1, u"System Connected"); }) == 0;
    ASSERT_NO_FATAL_FAILURE(coretest::LogIn(a, s));
    if (first) {
      ASSERT_NO_FATAL_FAILURE(coretest::DataCoreUp(s));
    }
    // Connect answers the kept state of a live session without touching it.
    ASSERT_TRUE(qxtest::WaitUntil([&] { return Connect(a) == 2; }));
  }
  static LONG Sub(const ComPtr<IQuoteAPI>& a, std::u16string_view symbol) {
    LONG r = -100;
    a->SubQuote(1, BySymbol(symbol).Get(), &r);
    return r;
  }
  // The client lets go of the object: the sink's connection and the last reference.
  void ReleaseObject() {
    point->Unadvise(cookie);
    point.Reset();
    api.Reset();
  }

 private:
  std::string saved_;
  std::filesystem::path settings_;
};

// A host whose SubscribeTopic never returns: Disconnect and the final release
// still return within their bounds, and a later object of the same process
// connects and gets quotes while the hung call still waits.
TEST_F(LifetimeTest, AHungSubscribeTopicBlocksNeitherDisconnectNorTheReleaseNorALaterObject) {
  LogIn(api, sink);
  Control().HoldTopic(u"QX.S.TWSE.2330");
  EXPECT_EQ(Sub(api, u"QX.S.TWSE.2330"), 1);
  ASSERT_TRUE(qxtest::WaitUntil([] { return Control().HeldCalls() == 1; }));

  milliseconds took{};
  EXPECT_TRUE(ReturnsWithin(
      5000, [&] { api->Disconnect(); }, &took))
      << "Disconnect waits on the hung call";
  point->Unadvise(cookie);
  point.Reset();
  // The teardown's waits: the ports, the threads and the bridge, each bounded.
  EXPECT_TRUE(ReturnsWithin(
      10 * kBoundMs + 5000, [&] { api.Reset(); }, &took))
      << "the release waits on the hung call";
  ASSERT_EQ(Control().HeldCalls(), 1u) << "the hold ended early: the checks above proved nothing";

  ComPtr<IQuoteAPI> later = CreateQuoteAPI();
  ASSERT_TRUE(later);
  ComPtr<IConnectionPoint> cp = PointOf(later);
  Sink* s = nullptr;
  ComPtr<Sink> ref = MakeSink(&s);
  DWORD c = 0;
  ASSERT_HRESULT_SUCCEEDED(cp->Advise(s, &c));
  LogIn(later, s);
  EXPECT_EQ(Sub(later, u"QX.F.TWF.TXF.202406"), 1);
  EXPECT_TRUE(s->WaitFor([](const Event& e) { return e.dispid == 2 && e.a == 2; }));

  // The hung call returns into components that are still there.
  Control().ReleaseHeldTopics();
  EXPECT_TRUE(qxtest::WaitUntil([] { return Control().HeldCalls() == 0; }));
  later->Disconnect();
  cp->Unadvise(c);
  cp.Reset();
  later.Reset();
  // The given-up thread of the first object finished its batch and ended.
  EXPECT_TRUE(qxtest::WaitUntil([] { return ThreadsNamed("QuoteAPI.") == 0; }));
}

// A level-1 sink blocks in OnQuoteDataSyn on a store thread while the client
// releases the object; after the release has returned it reads its data
// object and returns into the object's components, which must still be
// there (AddressSanitizer reports a use after free otherwise).
TEST_F(LifetimeTest, ALevelOneSinkThatOutlastsTheReleaseReturnsIntoLiveComponents) {
  LogIn(api, sink);
  api->SetSubscriptionLevel(1);
  EXPECT_EQ(Sub(api, u"QX.S.TWSE.2330"), 1);
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 13; }));  // first data, sub-command thread

  std::atomic<bool> armed{false};
  platform::Event entered{true, false}, released{true, false};
  std::atomic<LONGLONG> readBack{0};
  std::atomic<bool> readDone{false};
  sink->onEvent = [&](const Event& e) {
    if (e.dispid != 13 || !armed.exchange(false)) return;
    entered.Set();
    released.Wait(5000);
    readBack = PriceOf(e.obj.Get());
    readDone = true;
  };
  armed = true;
  ASSERT_TRUE(Control().UpdateRecord(u"QX.S.TWSE.2330", {FieldUpdate::Number(3, 8490000000000LL)}));
  ASSERT_EQ(entered.Wait(kWaitMs), platform::WAIT_OBJECT_0);

  const auto start = std::chrono::steady_clock::now();
  ReleaseObject();
  const auto took = std::chrono::steady_clock::now() - start;
  released.Set();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return readDone.load(); }));
  EXPECT_EQ(readBack.load(), 8490000000000LL);
  ASSERT_TRUE(sim::store::StoreEngine().Flush());  // the store thread is back from the sink
  // Bounded: the callbacks and the record's gate each give up on the sink.
  EXPECT_LT(took, milliseconds(3000 + 10 * kBoundMs + 3000));
}

// Disconnect while the sub-command thread is stuck in a batch (its stop
// command queued behind a hung UnsubscribeTopic), then Connect: the stop
// cannot run in time, the new session logs in, and when the old batch finally
// goes on its stop leaves the new session alone.
TEST_F(LifetimeTest, AReconnectWhoseStopCouldNotRunStillLogsInAndStaysConnected) {
  LogIn(api, sink);
  EXPECT_EQ(Sub(api, u"QX.S.TWSE.2330"), 1);
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 2 && e.a == 1; }));
  // The unsubscription hangs in its host call, so the stop Disconnect queues
  // cannot run in time.
  Control().HoldTopic(u"QX.S.TWSE.2330");
  LONG r = -100;
  api->UnsubQuote(1, BySymbol(u"QX.S.TWSE.2330").Get(), &r);
  EXPECT_EQ(r, 1);
  ASSERT_TRUE(qxtest::WaitUntil([] { return Control().HeldCalls() == 1; }));
  ASSERT_TRUE(ReturnsWithin(5000, [&] { api->Disconnect(); })) << "Disconnect waits on the batch";

  LogIn(api, sink);
  Control().ReleaseHeldTopics();
  ASSERT_TRUE(qxtest::WaitUntil([] { return Control().HeldCalls() == 0; }));
  // The old batch's stop has had its turn; the session it would have ended stays.
  EXPECT_EQ(Sub(api, u"QX.F.TWF.TXF.202406"), 1);
  const bool quote = sink->WaitFor([](const Event& e) { return e.dispid == 2 && e.a == 2; });
  EXPECT_TRUE(quote);
  if (!quote)
    for (const std::u16string& l : Control().LogLines())
      if (l.find(u"QuoteAPI64") == 0) ADD_FAILURE() << qx::Utf16ToUtf8(l);
  EXPECT_EQ(Connect(api), 2);  // the kept state of a live session
  api->Disconnect();
}

// Construction and the final release, on two different threads, leave each
// thread's apartment count as it was.
TEST(QuoteAPIApartments, CreateOnOneThreadReleaseOnAnotherLeavesBothCountsAlone) {
  Control().Reset();
  ComPtr<IQuoteAPI> object;
  ULONG creatorBefore = 0, creatorAfter = 0, releaserBefore = 0, releaserAfter = 0;
  std::thread([&] {
    creatorBefore = qx::com::ApartmentInitCount();
    object = CreateQuoteAPI();
    creatorAfter = qx::com::ApartmentInitCount();
  }).join();
  ASSERT_TRUE(object);
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // a client thread in the apartment
    releaserBefore = qx::com::ApartmentInitCount();
    object.Reset();
    releaserAfter = qx::com::ApartmentInitCount();
    CoUninitialize();
  }).join();
  EXPECT_EQ(creatorAfter, creatorBefore);
  EXPECT_EQ(releaserAfter, releaserBefore);
}

}  // namespace
}  // namespace coretest
