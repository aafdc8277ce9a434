// Subscription delivery driven directly: store records of the simulated host,
// stand-in data objects filed in the global interface table, and a recording
// host that shows what would reach the event thread.
#include "subscribe/delivery.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "com/git.h"
#include "common/utf.h"
#include "fake_data_object.h"
#include "host/base_data.h"
#include "host/module_paths.h"
#include "recording_events.h"
#include "sim/host/host_control.h"
#include "tests/support/wait.h"

namespace {

using qx::subscribe::SubscriptionDelivery;
using sim::host::Control;

using FakeObject = coretest::FakeDataObject;

class RecordingHost : public subscribetest::RecordingEvents, public qx::subscribe::SubscriptionLevelSource {
 public:
  LONG level = 0;
  LONG SubscriptionLevel() const override { return level; }
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::host::SetOwnModuleFolder(qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/"));
    Control().Reset();
    CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf());
    qx::subscribe::SubCommandPorts ports;
    ports.events = &host;
    workers.AttachPorts(ports);
  }
  void TearDown() override {
    workers.WaitReSubscribes();
    workers.DetachPorts(1000);
    records.clear();
    for (DWORD c : cookies) git->RevokeInterfaceFromGlobal(c);
  }
  // A host record for `topic` with the given keyed integers, and a filed
  // stand-in object (filed = false: nothing filed for the topic).
  CBaseData* Record(const std::u16string& topic, std::vector<std::pair<const char16_t*, int>> fields,
                    FakeObject** object, bool filed = true) {
    sim::host::RecordDef def;
    for (auto& [k, v] : fields) def.fields.emplace_back(k, Variant(std::int32_t{v}));
    const DWORD rc = Control().DefineRecord(topic, def);
    records.push_back(CBaseData::FromCookie(rc, nullptr));
    if (filed) {
      ComPtr<IDispatch> d;
      *object = new FakeObject;
      (*object)->answer = 1;  // IsPublish: something new
      d.Attach(*object);
      DWORD cookie = 0;
      git->RegisterInterfaceInGlobal(d.Get(), IID_IDispatch, &cookie);
      cookies.push_back(cookie);
      workers.Objects().FileObject(topic, cookie);
    }
    return records.back().get();
  }

  ComPtr<IGlobalInterfaceTable> git;
  RecordingHost host;
  qx::subscribe::SubscriptionWorkers workers{std::make_shared<qx::host::HostLink>(), qx::subscribe::WorkerSettings{}};
  SubscriptionDelivery delivery{workers, host, host};
  std::vector<std::unique_ptr<CBaseData>> records;
  std::vector<DWORD> cookies;
};

TEST_F(DeliveryTest, QuotesWaitForMcodeAndFollowTheSubscriptionLevel) {
  FakeObject* o = nullptr;
  CBaseData* r = Record(u"QX.S.TWSE.2330", {{u"MCODE", 0}}, &o);
  delivery.Deliver(r, u"3");
  EXPECT_TRUE(host.posts.empty());
  EXPECT_TRUE(o->calls.empty());  // not bound before data exists
  Control().UpdateRecord(u"QX.S.TWSE.2330", {sim::host::FieldUpdate::Field(u"MCODE", Variant(std::int32_t{1}))});
  delivery.Deliver(r, u"3");
  ASSERT_EQ(host.posts.size(), 1u);
  EXPECT_EQ(host.posts[0].symbolType, 1);
  EXPECT_EQ(host.posts[0].dataType, 1);
  EXPECT_TRUE(o->Called(1, {static_cast<LONG>(r->GetOwnCookie())}));  // bound to the record
  host.level = 1;
  delivery.Deliver(r, u"3;4");
  ASSERT_EQ(host.syn.size(), 1u);
  EXPECT_EQ(host.syn[0].topic, u"3;4");
  EXPECT_EQ(host.posts.size(), 1u);
}

TEST_F(DeliveryTest, SeriesNeedStatusAndPublishedData) {
  FakeObject* ticks = nullptr;
  CBaseData* t = Record(u"KSSP.10.0.0.0.QX.SP.CME.ES", {{u"Status", 1}}, &ticks);
  delivery.Deliver(t, u"");
  EXPECT_TRUE(host.posts.empty());  // status 1: not ready
  Control().UpdateRecord(u"KSSP.10.0.0.0.QX.SP.CME.ES",
                         {sim::host::FieldUpdate::Field(u"Status", Variant(std::int32_t{2}))});
  ticks->answer = 0;
  delivery.Deliver(t, u"");
  EXPECT_TRUE(host.posts.empty());  // nothing new published
  ticks->answer = 1;
  delivery.Deliver(t, u"");
  ASSERT_EQ(host.posts.size(), 1u);
  EXPECT_EQ(host.posts[0].dataType, 12);
  EXPECT_EQ(host.posts[0].symbolType, 2);
  EXPECT_TRUE(ticks->Called(0x12, {}));  // the time-and-sales IsPublish method
}

TEST_F(DeliveryTest, AtTheMoneyChainGetsItsExtendGreeksBeforeTheEvent) {
  FakeObject* chain = nullptr;
  const std::u16string topic = u"ATM.0.0.0.0.QX.O.TWF.TXO";
  CBaseData* r = Record(topic, {{u"Status", 2}}, &chain);
  workers.Objects().SetChainParams(topic, u"PiecewiseKey=W;ExtendGreeks=5");
  delivery.Deliver(r, u"");
  ASSERT_EQ(host.posts.size(), 1u);
  EXPECT_EQ(host.posts[0].dataType, 500);
  EXPECT_TRUE(chain->Called(1, {2}));                                     // SetMode(2)
  EXPECT_TRUE(chain->Called(6, {-2, 5}));                                 // GetItemValue(-2, 5)
  EXPECT_TRUE(chain->Called(3, {static_cast<LONG>(r->GetOwnCookie())}));  // put_DataCookie
}

TEST_F(DeliveryTest, AFiledRecordCarriesTheObjectFiledForItsTopicUntilEitherIsTakenOut) {
  FakeObject* first = nullptr;
  const std::u16string topic = u"QX.S.TWSE.2603";
  CBaseData* r = Record(topic, {{u"MCODE", 1}}, &first);
  const DWORD firstCookie = cookies.back();
  qx::subscribe::DataObjectTable& table = workers.Objects();
  table.FileRecord(topic, std::move(records.back()));
  records.pop_back();
  EXPECT_EQ(r->BoundDataObject(), firstCookie);
  delivery.Deliver(r, u"");
  ASSERT_EQ(host.posts.size(), 1u);
  EXPECT_EQ(host.posts[0].cookie, firstCookie);

  // Another object filed for the topic: the record follows it.
  FakeObject* second = nullptr;
  Record(u"QX.S.TWSE.OTHER", {}, &second);
  const DWORD secondCookie = cookies.back();
  const std::size_t firstCalls = first->calls.size();
  table.FileObject(topic, secondCookie);
  EXPECT_EQ(r->BoundDataObject(), secondCookie);
  delivery.Deliver(r, u"");
  ASSERT_EQ(host.posts.size(), 2u);
  EXPECT_EQ(host.posts[1].cookie, secondCookie);
  // The interface kept from the first delivery is not used for the new binding.
  EXPECT_TRUE(second->Called(1, {static_cast<LONG>(r->GetOwnCookie())}));
  EXPECT_EQ(first->calls.size(), firstCalls);

  // The object withdrawn: nothing is delivered from a stale binding.
  table.RemoveObject(topic);
  EXPECT_EQ(r->BoundDataObject(), 0u);
  delivery.Deliver(r, u"");
  EXPECT_EQ(host.posts.size(), 2u);

  // The record taken out (unsubscribe, stop) is unbound too.
  table.FileObject(topic, firstCookie);
  EXPECT_EQ(r->BoundDataObject(), firstCookie);
  bool filed = false;
  records.push_back(table.TakeRecord(topic, &filed));
  ASSERT_TRUE(filed);
  EXPECT_EQ(r->BoundDataObject(), 0u);
  table.FileRecord(topic, std::move(records.back()));
  records.pop_back();
  std::vector<DWORD> objects;
  std::vector<std::unique_ptr<CBaseData>> taken;
  table.TakeAll(&objects, &taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->BoundDataObject(), 0u);
}

TEST_F(DeliveryTest, MissingObjectOrUnknownTopicIsResubscribed) {
  FakeObject* none = nullptr;
  CBaseData* a = Record(u"QX.S.TWSE.1101", {{u"MCODE", 1}}, &none, /*filed=*/false);
  CBaseData* b = Record(u"NOPE.1.2", {{u"MCODE", 1}}, &none);
  for (const char16_t* t : {u"QX.S.TWSE.1101", u"NOPE.1.2"}) workers.Queue().Lock().Mark(t, 1);
  delivery.Deliver(a, u"");
  delivery.Deliver(b, u"");
  // Each topic is given up and subscribed again by a re-subscribe thread.
  EXPECT_TRUE(qxtest::WaitUntil([&] { return workers.Queue().Count() >= 4; }));
  std::multiset<std::pair<LONG, std::u16string>> commands;
  for (const qx::subscribe::SubCmd& c : workers.Queue().Lock().Commands()) commands.insert({c.command, c.topic});
  const std::multiset<std::pair<LONG, std::u16string>> expected = {
      {1, u"QX.S.TWSE.1101"}, {2, u"QX.S.TWSE.1101"}, {1, u"NOPE.1.2"}, {2, u"NOPE.1.2"}};
  EXPECT_EQ(commands, expected);
  EXPECT_TRUE(host.posts.empty());
}

// Cookies made after the table's generations wrap still name their objects:
// the quote is posted, and nothing is given up and subscribed again.
TEST_F(DeliveryTest, QuotesDeliveredAcrossTheCookieGenerationWrap) {
  int n = 0;
  for (DWORD start : {DWORD{8190}, DWORD{8191}, DWORD{16383}}) {
    SCOPED_TRACE(start);
    qx::com::GlobalInterfaceTableTestHookSetGenerations(start);
    const std::u16string topic = u"QX.S.TWSE." + qx::Utf8ToUtf16(std::to_string(2330 + n++));
    FakeObject* o = nullptr;
    CBaseData* r = Record(topic, {{u"MCODE", 1}}, &o);
    workers.Queue().Lock().Mark(topic, 1);
    const std::size_t posted = host.posts.size();
    delivery.Deliver(r, u"3");
    ASSERT_EQ(host.posts.size(), posted + 1);
    EXPECT_EQ(host.posts.back().cookie, cookies.back());
    EXPECT_TRUE(o->Called(1, {static_cast<LONG>(r->GetOwnCookie())}));
    EXPECT_GT(static_cast<LONG>(r->GetOwnCookie()), 0);
  }
  workers.WaitReSubscribes();
  EXPECT_EQ(workers.Queue().Count(), 0u);
}

}  // namespace
