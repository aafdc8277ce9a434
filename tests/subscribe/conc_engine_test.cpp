// SubQuote and UnsubQuote from several client threads while the real
// sub-command thread runs its batches without the queue lock and the release
// thread's work (watchdog look, release pass) runs beside them: every call
// returns, and once the queue is drained the objects filed match the
// subscription table exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allow_all_rights.h"
#include "com/comptr.h"
#include "com/git.h"
#include "com/object.h"
#include "common/utf.h"
#include "data/data_parameters.h"
#include "fake_data_object.h"
#include "host/async_bridge_api.h"
#include "host/module_paths.h"
#include "sim/host/host_control.h"
#include "subscribe/subscriptions.h"
#include "tests/support/wait.h"

namespace {

using qx::subscribe::SubscriptionEngine;
using qx::subscribe::SubscriptionWorkers;

using subscribetest::AllowAll;

class CountingEvents : public qx::subscribe::ClientEvents {
 public:
  std::atomic<int> messages{0};
  void PostCommandMsg(LONG, LONG, std::u16string_view) override { ++messages; }
  void PostQuoteData(LONG, LONG, DWORD, std::u16string_view) override {}
  HRESULT FireOnQuoteDataSyn(LONG, LONG, IDispatch*, std::u16string_view) override { return S_OK; }
  void PostSimpleEvent(UINT) override {}
  void PostSetTopic(std::u16string_view, LONG, std::u16string_view, const VARIANT*) override {}
  void PostGeneralQueryReturn(LONG, std::u16string_view, const VARIANT*) override {}
  void PostUserConfigUpdate(std::u16string_view, std::u16string_view) override {}
  void PostStatusInfo(std::u16string_view, LONG) override {}
  bool PostServerTimeDiff(LONG) override { return true; }
  void PostDisconnectRequest() override {}
  bool ThreadRunning() const override { return true; }
  DWORD ThreadId() const override { return 1; }
};

// Data objects published in the global interface table under their cookie,
// as the real ones publish themselves.
class PublishingCreator : public qx::host::ObjectCreator {
 public:
  ComPtr<IDispatch> Create(std::u16string_view) override {
    auto* raw = new coretest::FakeDataObject;
    ComPtr<IDispatch> d;
    d.Attach(raw);
    ComPtr<IGlobalInterfaceTable> git;
    DWORD cookie = 0;
    if (SUCCEEDED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf())) && git)
      git->RegisterInterfaceInGlobal(d.Get(), IID_IDispatch, &cookie);
    raw->answer = static_cast<LONG>(cookie);
    return d;
  }
};

class Sink : public CBaseDataEventReceiver {
 public:
  void OnDataUpdate(CBaseData*, LONG, const std::u16string&) override {}
};

class NullBridgeReceiver : public CAsyncEventReceiver {
 public:
  Variant OnSystemCommand(LONG, LONG, const std::u16string&, VARIANT*) override { return Variant(); }
  bool OnSetTopic(const std::u16string&, LONG, LONG, const std::u16string&, VARIANT*) override { return false; }
};

ComPtr<pDataParameters> Parameters(std::u16string_view symbol) {
  ComPtr<pDataParameters> p;
  EXPECT_EQ(qx::com::MakeObject<qx::data::CDataParameters>(&p, static_cast<qx::data::CDataParameters**>(nullptr)),
            S_OK);
  p->put_SecurityType(9);
  BStr s(symbol);
  p->put_Symbol(s);
  return p;
}

TEST(EngineConcurrency, ClientsSubscribeWhileBatchesAndTheWatchdogRun) {
  qx::host::SetOwnModuleFolder(qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/"));
  sim::host::Control().Reset();
  NullBridgeReceiver bridgeReceiver;
  auto link = std::make_shared<qx::host::HostLink>();
  auto bridge = std::make_shared<CAsyncBridgeAPI>();
  ASSERT_EQ(bridge->Create(&bridgeReceiver), 1);
  link->Slot().Set(bridge);
  bridge.reset();
  link->SetState(qx::host::kStateConnected);
  AllowAll rights;
  CountingEvents events;
  PublishingCreator creator;
  Sink sink;
  {
    SubscriptionWorkers workers(link, qx::subscribe::WorkerSettings{});
    qx::subscribe::SubCommandPorts ports;
    ports.objects = &creator;
    ports.events = &events;
    ports.storeSink = &sink;
    workers.AttachPorts(ports);
    SubscriptionEngine engine(rights, events, workers);
    workers.StartThreads();

    constexpr int kClients = 4;
    constexpr int kTopics = 12;
    std::atomic<int> running{kClients};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        std::vector<ComPtr<pDataParameters>> params;
        for (int t = 0; t < kTopics; ++t)
          params.push_back(Parameters(u"QX.S.TWSE." + qx::Utf8ToUtf16(std::to_string(t))));
        unsigned seed = 7u + static_cast<unsigned>(c);
        for (int i = 0; i < 300; ++i) {
          seed = seed * 1103515245u + 12345u;
          const int t = static_cast<int>((seed >> 8) % kTopics);
          LONG r = 0;
          if ((seed >> 4) & 1)
            engine.SubQuote(1, params[t].Get(), &r);
          else
            engine.UnsubQuote(1, params[t].Get(), &r);
        }
        --running;
      });
    // The watchdog's looks read the counters while batches run; looks this
    // close together would take a working batch for a stuck one, so the
    // stamp it compares is renewed before it could act (its action is
    // tested with a batch that really hangs).
    for (std::int64_t look = 1; running.load() > 0; ++look) {
      if (look % 3 == 0) workers.SetSubCommandTime(look);
      workers.CheckSubCommand();
      workers.ReleasePass(false);
      std::this_thread::yield();
    }
    for (std::thread& t : clients) t.join();
    workers.Queue().Notify();
    ASSERT_TRUE(qxtest::WaitUntil([&] { return workers.Queue().Count() == 0; }));

    for (int t = 0; t < kTopics; ++t) {
      const std::u16string topic = u"QX.S.TWSE." + qx::Utf8ToUtf16(std::to_string(t));
      bool subscribed = false;
      {
        qx::subscribe::SubCommandQueue::Locked q = workers.Queue().Lock();
        const LONG* state = q.Find(topic);
        subscribed = state && *state == 1;
      }
      EXPECT_EQ(workers.Objects().HasObject(topic), subscribed) << t;
    }
    workers.StopThreads();
    workers.DetachPorts(1000);
    workers.ReleaseDataObjects();
  }
  qx::host::DestroyBridge(link->Slot().Take(), 1000);
}

}  // namespace
