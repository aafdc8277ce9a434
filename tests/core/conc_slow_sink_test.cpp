// Back-pressure on the event thread. A sink that takes 1 ms per event while
// quotes are posted at 100,000 per second. Quote events of an object that
// already has one queued merge into it above the high-water mark, so posting
// never waits or drops, every topic's last value reaches the sink, the client
// hears of the episode once, and delivery is one event per post again once
// the sink has caught up. The long form (10 s) runs with
// QX_SLOW_SINK_SECONDS=10 (scripts/slow_sink.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/comptr.h"
#include "com/git.h"
#include "com/object.h"
#include "core/event_dispatcher.h"
#include "include/qxquote/quote_api.h"
#include "include/qxquote/quote_data.h"
#include "platform/lock.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTopics = 200;
constexpr DISPID kDispIndex = 1;
constexpr DISPID kDispLive = 2;

// The live values of the topics, as a store record would hold them.
std::atomic<LONG> g_live[kTopics];

// A quote data object: answers its topic index and the topic's live value.
class LiveObject final : public IDispatch {
 public:
  explicit LiveObject(LONG index) : index_(index) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) && !IsEqualIID(riid, qxquote::IID_qdStock))
      return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (!result) return E_POINTER;
    result->vt = VT_I4;
    result->lVal = id == kDispIndex ? index_ : g_live[index_].load(std::memory_order_acquire);
    return S_OK;
  }

 private:
  const LONG index_;
  std::atomic<ULONG> refs_{1};
};

LONG ReadI4(IDispatch* d, DISPID id) {
  VARIANT v;
  v.vt = VT_EMPTY;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr);
  return v.vt == VT_I4 ? v.lVal : -1;
}

class SlowSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<SlowSink, _IQuoteAPIEventsSink> {
 public:
  QX_INTERFACES(SlowSink, QX_INTERFACE(_IQuoteAPIEvents), QX_INTERFACE_VIA(IDispatch, _IQuoteAPIEvents))

  STDMETHOD(OnCommandMsg)(LONG MsgType, LONG MsgCode, BSTR text) override {
    if (MsgType == 1 && MsgCode == 77) lastCommandAfterMarker.store(marker.load(), std::memory_order_release);
    if (MsgType == qx::subscribe::kMsgTypeDelivery && MsgCode == qx::subscribe::kMsgSlowConsumer &&
        BstrView(text) == qx::core::EventDispatcher::kSlowConsumerText)
      slowMessages.fetch_add(1);
    return S_OK;
  }
  // The events are handled in posting order: a marker seen means every
  // event posted before it has been handled.
  STDMETHOD(OnServerTimeDiff)(LONG value) override {
    marker.store(value, std::memory_order_release);
    return S_OK;
  }
  STDMETHOD(OnQuoteData)(LONG, LONG, IDispatch* data) override {
    entered.fetch_add(1, std::memory_order_release);
    while (hold.load(std::memory_order_acquire)) std::this_thread::yield();
    const LONG index = ReadI4(data, kDispIndex);
    if (index >= 0 && index < kTopics) seen[index].store(ReadI4(data, kDispLive), std::memory_order_release);
    if (const int us = delayUs.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
    quotes.fetch_add(1, std::memory_order_release);
    return S_OK;
  }

  std::atomic<int> delayUs{1000};
  std::atomic<bool> hold{false};  // OnQuoteData waits while set
  std::atomic<int> entered{0};
  std::atomic<LONG> lastCommandAfterMarker{-1};
  std::atomic<std::int64_t> quotes{0};
  std::atomic<int> slowMessages{0};
  std::atomic<LONG> marker{0};
  std::atomic<LONG> seen[kTopics];
};

class LogHost : public qx::core::EventDispatcherHost {
 public:
  bool IsDisconnecting() override { return false; }
  void OnDisconnectRequest() override {}
  void OnUnresolvedQuoteData(LONG, LONG, const std::u16string&) override { unresolved.fetch_add(1); }
  void WriteDebugLog(std::u16string_view text) override {
    if (text.starts_with(u"Slow Consumer: ")) episodesEnded.fetch_add(1);
  }
  void WriteBridgeLog(std::u16string_view text) override {
    if (text.find(u"Fail!") != std::u16string_view::npos) failedPosts.fetch_add(1);
  }
  std::atomic<int> unresolved{0};
  std::atomic<int> episodesEnded{0};
  std::atomic<int> failedPosts{0};
};

int FeedSeconds() {
  const char* s = std::getenv("QX_SLOW_SINK_SECONDS");
  const int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 1;
}

// The topics' data objects, registered in the global interface table.
struct Objects {
  Objects() {
    EXPECT_TRUE(SUCCEEDED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf())));
    for (int i = 0; i < kTopics; ++i) {
      g_live[i].store(-1);
      LiveObject* o = new LiveObject(i);
      EXPECT_TRUE(SUCCEEDED(git->RegisterInterfaceInGlobal(o, IID_IDispatch, &cookies[i])));
      o->Release();
      topics[i] = u"QX.S.T" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + u"." +
                  std::u16string(1, static_cast<char16_t>(u'0' + i / 26));
    }
  }
  ~Objects() {
    for (DWORD c : cookies) git->RevokeInterfaceFromGlobal(c);
  }
  ComPtr<IGlobalInterfaceTable> git;
  std::vector<DWORD> cookies = std::vector<DWORD>(kTopics);
  std::vector<std::u16string> topics = std::vector<std::u16string>(kTopics);
};

TEST(SlowSink, QuotesMergeUnderBackPressureKeepTheLastValueAndRecover) {
  Objects objects;
  const std::vector<DWORD>& cookies = objects.cookies;
  const std::vector<std::u16string>& topics = objects.topics;

  auto hostOwner = std::make_shared<LogHost>();
  LogHost& host = *hostOwner;
  SlowSink* sink = nullptr;
  ComPtr<_IQuoteAPIEvents> sinkRef;
  qx::com::MakeObject<SlowSink>(&sinkRef, &sink);
  for (auto& s : sink->seen) s.store(-2);
  qx::core::EventDispatcher dispatcher;
  dispatcher.SetHost(hostOwner);
  DWORD adviseCookie = 0;
  ASSERT_TRUE(SUCCEEDED(dispatcher.Advise(sink, &adviseCookie)));
  ASSERT_TRUE(dispatcher.StartThread());

  // 100 posts per millisecond against 1 ms per event; each post writes the
  // topic's live value first, as the store does before it notifies.
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(FeedSeconds());
  std::int64_t posted = 0;
  auto longestPost = Clock::duration::zero();
  for (;;) {
    const auto due = start + std::chrono::microseconds(posted * 10);
    if (due >= end) break;
    while (Clock::now() < due) std::this_thread::yield();
    const int t = static_cast<int>(posted % kTopics);
    g_live[t].store(static_cast<LONG>(posted), std::memory_order_release);
    const auto before = Clock::now();
    dispatcher.PostQuoteData(1, 1, cookies[t], topics[t]);
    longestPost = std::max(longestPost, Clock::now() - before);
    ++posted;
  }
  const std::int64_t handledWhileSlow = sink->quotes.load();

  // Nothing waited out a retry pause or was dropped, and the sink was behind.
  EXPECT_EQ(host.failedPosts.load(), 0);
  EXPECT_LT(longestPost, std::chrono::milliseconds(20));
  EXPECT_LT(handledWhileSlow, posted / 4);
  // Every post was handled, is still queued (at most the ring) or merged.
  const auto merged = static_cast<std::int64_t>(dispatcher.MergedQuoteEvents());
  EXPECT_GT(merged, 0);
  EXPECT_GE(merged + handledWhileSlow + static_cast<std::int64_t>(qx::core::EventQueue::kDefaultCapacity), posted);

  // The sink speeds up: the backlog drains and every topic shows its last value.
  sink->delayUs.store(0);
  EXPECT_TRUE(qxtest::WaitUntil([&] {
    for (int i = 0; i < kTopics; ++i)
      if (sink->seen[i].load(std::memory_order_acquire) != g_live[i].load()) return false;
    return true;
  }));
  EXPECT_TRUE(qxtest::WaitUntil([&] { return host.episodesEnded.load() == 1; }));
  ASSERT_TRUE(dispatcher.PostServerTimeDiff(1));
  ASSERT_TRUE(qxtest::WaitUntil([&] { return sink->marker.load() == 1; }));
  EXPECT_EQ(sink->slowMessages.load(), 1);
  EXPECT_EQ(dispatcher.SlowConsumerEpisodes(), 1u);

  // Recovered: at a pace the sink keeps up with, one event per post again.
  const std::uint64_t mergedBefore = dispatcher.MergedQuoteEvents();
  const std::int64_t before = sink->quotes.load();
  for (int i = 0; i < 2000; ++i) {
    const int t = i % kTopics;
    g_live[t].store(static_cast<LONG>(posted + i), std::memory_order_release);
    dispatcher.PostQuoteData(1, 1, cookies[t], topics[t]);
    // A pace the sink keeps up with: each hundred handled before the next.
    if (i % 100 == 99) {
      ASSERT_TRUE(qxtest::WaitUntil([&] { return sink->quotes.load() >= before + i + 1; }));
    }
  }
  ASSERT_TRUE(dispatcher.PostServerTimeDiff(2));
  ASSERT_TRUE(qxtest::WaitUntil([&] { return sink->marker.load() == 2; }));
  EXPECT_EQ(sink->quotes.load(), before + 2000);
  EXPECT_EQ(dispatcher.MergedQuoteEvents(), mergedBefore);
  EXPECT_EQ(host.unresolved.load(), 0);

  dispatcher.StopThread(3000);
  dispatcher.DetachHost();
  dispatcher.UnadviseAll();
}

// The event thread held inside a sink call, for the fill-ups below.
class HeldDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::com::MakeObject<SlowSink>(&sinkRef, &sink);
    sink->delayUs.store(0);
    sink->hold.store(true);
    dispatcher.SetHost(host);
    ASSERT_TRUE(SUCCEEDED(dispatcher.Advise(sink, &adviseCookie)));
    ASSERT_TRUE(dispatcher.StartThread());
    // The first quote is taken and its sink call waits.
    dispatcher.PostQuoteData(1, 1, objects.cookies[0], objects.topics[0]);
    ASSERT_TRUE(qxtest::WaitUntil([&] { return sink->entered.load() == 1; }));
  }
  void TearDown() override {
    sink->hold.store(false);
    dispatcher.StopThread(3000);
    dispatcher.DetachHost();
    dispatcher.UnadviseAll();
  }
  // Posts markers until the queue holds n records; answers the last marker.
  LONG FillTo(std::size_t n) {
    LONG i = 0;
    for (std::size_t depth = 0; depth < n; ++depth) EXPECT_TRUE(dispatcher.PostServerTimeDiff(++i));
    return i;
  }

  Objects objects;
  std::shared_ptr<LogHost> host = std::make_shared<LogHost>();
  SlowSink* sink = nullptr;
  ComPtr<_IQuoteAPIEvents> sinkRef;
  qx::core::EventDispatcher dispatcher;
  DWORD adviseCookie = 0;
};

// An object whose event was queued while the queue was short merges its
// later updates once the queue is past the high-water mark; an object with
// nothing queued is posted.
TEST_F(HeldDispatcher, AnEventQueuedBelowTheMarkTakesTheUpdatesAboveIt) {
  g_live[1].store(10);
  dispatcher.PostQuoteData(1, 1, objects.cookies[1], objects.topics[1]);
  FillTo(qx::core::EventQueue::kMergeDepth);
  g_live[1].store(11);
  dispatcher.PostQuoteData(1, 1, objects.cookies[1], objects.topics[1]);
  EXPECT_EQ(dispatcher.MergedQuoteEvents(), 1u);
  g_live[2].store(20);
  dispatcher.PostQuoteData(1, 1, objects.cookies[2], objects.topics[2]);
  EXPECT_EQ(dispatcher.MergedQuoteEvents(), 1u);

  sink->hold.store(false);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return sink->quotes.load() == 3; }));
  EXPECT_EQ(sink->seen[1].load(), 11);
  EXPECT_EQ(sink->seen[2].load(), 20);
  EXPECT_TRUE(qxtest::WaitUntil([&] { return sink->slowMessages.load() == 1; }));
}

// A post that finds the ring full goes on as soon as the event thread has
// drained it, in order behind what was queued: no failed attempt, no pause.
TEST_F(HeldDispatcher, APostIntoAFullRingGoesOnOnceTheEventThreadDrainsIt) {
  dispatcher.SetRetryPauseMs(30000);
  LONG last = 0;
  while (dispatcher.PostServerTimeDiff(last + 1)) ++last;
  EXPECT_EQ(static_cast<std::size_t>(last), qx::core::EventQueue::kDefaultCapacity - 1);
  std::atomic<bool> posted{false};
  std::thread producer([&] {
    dispatcher.PostCommandMsg(1, 77, u"after the backlog");
    posted.store(true);
  });
  EXPECT_TRUE(qxtest::StaysFalse([&] { return posted.load(); }, std::chrono::milliseconds(50)));
  sink->hold.store(false);
  EXPECT_TRUE(qxtest::WaitUntil([&] { return posted.load(); }));
  producer.join();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return sink->lastCommandAfterMarker.load() != -1; }));
  EXPECT_EQ(sink->lastCommandAfterMarker.load(), last);
  EXPECT_EQ(host->failedPosts.load(), 0);
}

}  // namespace
