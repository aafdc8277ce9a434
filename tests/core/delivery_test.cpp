// Subscription delivery driven directly: store records of the simulated host,
// stand-in data objects filed in the global interface table, and a recording
// host that shows what would reach the event thread.
#include "core/delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/git.h"
#include "common/utf.h"
#include "fake_data_object.h"
#include "host/base_data.h"
#include "host/module_paths.h"
#include "sim/host/host_control.h"

namespace {

using qx::core::SubscriptionDelivery;
using sim::host::Control;

using FakeObject = coretest::FakeDataObject;

// Each callback appends what it was handed to a plain vector, so a test can read the outcome as
// soon as Deliver returns. The vectors have no lock; keep the calls on the test's thread.
class RecordingHost : public qx::core::DeliveryHost {
 public:
  // One shape serves three callbacks: cookie is 0 in syn and resubscribes, and in syn the topic
  // member carries the modified field list instead of a topic.
  struct Post {
    LONG symbolType, dataType;
    DWORD cookie;
    std::u16string topic;
  };
  std::vector<Post> posts, syn, resubscribes;
  // Handed to the delivery when it asks: at 0 the quote test expects a post, at 1 a direct
  // OnQuoteDataSyn call.
  LONG level = 0;
  LONG DeliverySubscriptionLevel() override { return level; }
  void DeliveryReSubscribe(LONG st, LONG dt, std::u16string_view topic) override {
    resubscribes.push_back({st, dt, 0, std::u16string(topic)});
  }
  void DeliveryPostQuoteData(LONG st, LONG dt, DWORD cookie, std::u16string_view topic) override {
    posts.push_back({st, dt, cookie, std::u16string(topic)});
  }
  void DeliveryFireQuoteDataSyn(LONG st, LONG dt, IDispatch*, std::u16string_view fields) override {
    syn.push_back({st, dt, 0, std::u16string(fields)});
  }
  void DeliveryLog(std::u16string_view) override {}
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::host::SetOwnModuleFolder(qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/"));
    Control().Reset();
    CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf());
  }
  void TearDown() override {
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
    // The vector owns the wrapper; the raw pointer returned below stays valid while the vector
    // grows, until TearDown clears it.
    records.push_back(CBaseData::FromCookie(rc, nullptr));
    if (filed) {
      ComPtr<IDispatch> d;
      *object = new FakeObject;
      (*object)->answer = 1;  // IsPublish: something new
      // Attach takes over the reference from new without adding one. The table then holds its own,
      // which keeps *object alive after d goes out of scope.
      d.Attach(*object);
      DWORD cookie = 0;
      git->RegisterInterfaceInGlobal(d.Get(), IID_IDispatch, &cookie);
      cookies.push_back(cookie);
      std::lock_guard guard(core.dataObjectLock);
      // This entry is how a topic leads to its object; with filed = false it is left out and
      // *object stays as the caller set it.
      core.topicToQuoteData.SetAt(topic, cookie);
    }
    return records.back().get();
  }

  ComPtr<IGlobalInterfaceTable> git;
  qx::core::WorkerCore core{qx::core::CoreSettings{}};
  RecordingHost host;
  // Built from core and host, so it must stay declared after both.
  SubscriptionDelivery delivery{core, host};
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
  // The level counts per delivery: the same record, already posted once at level 0, now goes to
  // syn and the post count stays at 1.
  host.level = 1;
  delivery.Deliver(r, u"3;4");
  ASSERT_EQ(host.syn.size(), 1u);
  EXPECT_EQ(host.syn[0].topic, u"3;4");
  EXPECT_EQ(host.posts.size(), 1u);
}

TEST_F(DeliveryTest, SeriesNeedStatusAndPublishedData) {
  FakeObject* ticks = nullptr;
  // Record presets answer to 1, so in the first delivery only Status 1 can hold the event back.
  CBaseData* t = Record(u"KSSP.10.0.0.0.QX.SP.CME.ES", {{u"Status", 1}}, &ticks);
  delivery.Deliver(t, u"");
  EXPECT_TRUE(host.posts.empty());  // status 1: not ready
  Control().UpdateRecord(u"KSSP.10.0.0.0.QX.SP.CME.ES",
                         {sim::host::FieldUpdate::Field(u"Status", Variant(std::int32_t{2}))});
  // Status is now 2, so clearing the answer leaves IsPublish as the only reason for silence.
  ticks->answer = 0;
  delivery.Deliver(t, u"");
  EXPECT_TRUE(host.posts.empty());  // nothing new published
  ticks->answer = 1;
  delivery.Deliver(t, u"");
  ASSERT_EQ(host.posts.size(), 1u);
  EXPECT_EQ(host.posts[0].dataType, 12);
  EXPECT_EQ(host.posts[0].symbolType, 2);
  // The first argument is a method number, 0x12 or 18 in decimal, not the data type 12 checked
  // above.
  EXPECT_TRUE(ticks->Called(0x12, {}));  // the time-and-sales IsPublish method
}

TEST_F(DeliveryTest, AtTheMoneyChainGetsItsExtendGreeksBeforeTheEvent) {
  FakeObject* chain = nullptr;
  const std::u16string topic = u"ATM.0.0.0.0.QX.O.TWF.TXO";
  CBaseData* r = Record(topic, {{u"Status", 2}}, &chain);
  {
    // The inner block frees the lock before Deliver runs, so Deliver can take it itself.
    std::lock_guard guard(core.dataObjectLock);
    // Filed under the record's own topic; the 5 of ExtendGreeks must come back as the second
    // argument of GetItemValue below.
    core.optionChainParams.SetAt(topic, u"PiecewiseKey=W;ExtendGreeks=5");
  }
  delivery.Deliver(r, u"");
  ASSERT_EQ(host.posts.size(), 1u);
  EXPECT_EQ(host.posts[0].dataType, 500);
  EXPECT_TRUE(chain->Called(1, {2}));                                     // SetMode(2)
  EXPECT_TRUE(chain->Called(6, {-2, 5}));                                 // GetItemValue(-2, 5)
  // Method numbers belong to the object's class: the record cookie goes to method 3 here, but to
  // method 1 for the stock quote above.
  EXPECT_TRUE(chain->Called(3, {static_cast<LONG>(r->GetOwnCookie())}));  // put_DataCookie
}

TEST_F(DeliveryTest, MissingObjectOrUnknownTopicIsResubscribed) {
  FakeObject* none = nullptr;
  // MCODE is 1 in both records, so neither is merely waiting for data: this one lacks a filed
  // object, while the next has one but a topic of no known family.
  CBaseData* a = Record(u"QX.S.TWSE.1101", {{u"MCODE", 1}}, &none, /*filed=*/false);
  CBaseData* b = Record(u"NOPE.1.2", {{u"MCODE", 1}}, &none);
  delivery.Deliver(a, u"");
  delivery.Deliver(b, u"");
  ASSERT_EQ(host.resubscribes.size(), 2u);
  EXPECT_EQ(host.resubscribes[0].topic, u"QX.S.TWSE.1101");
  EXPECT_EQ(host.resubscribes[1].topic, u"NOPE.1.2");
  EXPECT_TRUE(host.posts.empty());
}

}  // namespace
