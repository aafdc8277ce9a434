// Input limits of SubQuote / UnsubQuote: over-long or unclean identifier
// fields, parameter strings, built identifiers and topics are refused with the
// bad-parameters answer before anything reaches the host (no log line, no
// queued command). The engine runs against a real bridge to the simulated
// host, with every right granted.
#include "subscribe/input_limits.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "com/object.h"
#include "common/utf.h"
#include "data/data_parameters.h"
#include "host/async_bridge_api.h"
#include "host/module_paths.h"
#include "recording_events.h"
#include "sim/host/host_control.h"
#include "subscribe/subscriptions.h"

namespace {

using qx::subscribe::kMaxSymbolLength;
using qx::subscribe::kMaxTopicLength;
using sim::host::Control;
using sim::host::JournalKind;

// Grants everything these tests ask for, so a refusal seen here comes from the input checks and
// not from a missing right. The 0 from MaxRtSubCount does not stop the accepted cases from being
// subscribed.
class AllRights : public qx::subscribe::SubscriptionRights {
 public:
  bool WhitelistAllows(const qx::subscribe::KeyPair&) const override { return true; }
  bool ExchangePermits(const qx::subscribe::KeyPair&) const override { return true; }
  bool IsBackAdjustmentEnabled() const override { return true; }
  bool IsUDHotMonthEnabled() const override { return false; }
  LONG MaxRtSubCount() const override { return 0; }
  bool DataCoreAvailable() const override { return true; }
  bool IsUnderlying(std::u16string_view) const override { return false; }
};

// Command messages with their type and code.
class MessageEvents : public subscribetest::RecordingEvents {
 public:
  struct Message {
    LONG type, code;
    std::u16string text;
  };
  std::vector<Message> all;
  // Replaces the base recorder without calling it: the inherited `messages` stays empty, and tests
  // read `all`. The text is copied because the view need not outlive the call.
  void PostCommandMsg(LONG type, LONG code, std::u16string_view text) override {
    all.push_back({type, code, std::u16string(text)});
  }
};

class NullBridgeReceiver : public CAsyncEventReceiver {
 public:
  Variant OnSystemCommand(LONG, LONG, const std::u16string&, VARIANT*) override { return Variant(); }
  bool OnSetTopic(const std::u16string&, LONG, LONG, const std::u16string&, VARIANT*) override { return false; }
};

std::u16string Repeat(char16_t c, std::size_t n) { return std::u16string(n, c); }

// What a test sets on a parameters object.
struct Fields {
  // The defaults form a valid request that builds QX.S.TWSE.2330, so a case changes only what it
  // is about. With security type 9, `symbol` is used as it stands instead of being built from the
  // other fields.
  LONG securityType = 1;
  std::u16string security = u"2330", exchange = u"TWSE", month, month2, callPut, callPut2, symbol, greeksType, extParam;
  LONGLONG strike = 0, strike2 = 0;
};

class InputLimitsTest : public ::testing::Test {
 protected:
  // The bridge goes into the slot before the link is marked connected. The worker threads are not
  // started here, so queued commands stay where Queued() can count them.
  void SetUp() override {
    qx::host::SetOwnModuleFolder(qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/"));
    Control().Reset();
    auto bridge = std::make_shared<CAsyncBridgeAPI>();
    ASSERT_EQ(bridge->Create(&bridgeReceiver), 1);
    link->Slot().Set(bridge);
    link->SetState(qx::host::kStateConnected);
  }
  // Taking the bridge out of the slot empties the link first. This runs before the fixture's
  // members are destroyed, so bridgeReceiver is still alive while the bridge goes down.
  void TearDown() override { qx::host::DestroyBridge(link->Slot().Take(), 1000); }

  static ComPtr<pDataParameters> Parameters(const Fields& f) {
    ComPtr<pDataParameters> p;
    EXPECT_EQ(qx::com::MakeObject<qx::data::CDataParameters>(&p, static_cast<qx::data::CDataParameters**>(nullptr)),
              S_OK);
    p->put_SecurityType(f.securityType);
    // Pairs each text setter with the field it takes. The pointers refer into `f`, which outlives
    // the loop below.
    const std::pair<HRESULT (STDMETHODCALLTYPE pDataParameters::*)(BSTR), const std::u16string*> texts[] = {
        {&pDataParameters::put_Security, &f.security}, {&pDataParameters::put_Exchange, &f.exchange},
        {&pDataParameters::put_Month, &f.month},       {&pDataParameters::put_Month2, &f.month2},
        {&pDataParameters::put_CallPut, &f.callPut},   {&pDataParameters::put_CallPut2, &f.callPut2},
        {&pDataParameters::put_Symbol, &f.symbol},     {&pDataParameters::put_GreeksType, &f.greeksType},
        {&pDataParameters::put_ExtParam, &f.extParam},
    };
    for (const auto& [put, text] : texts) {
      // The view carries the string's full length. Built from a bare pointer, the text would end
      // at its first NUL, and the NUL cases would send a shorter, harmless value.
      const BStr b{std::u16string_view(*text)};
      (p.Get()->*put)(b);
    }
    p->put_StrikePrice(f.strike);
    p->put_StrikePrice2(f.strike2);
    return p;
  }
  LONG Sub(LONG dataType, const Fields& f) {
    // -100 is neither the accepted 1 nor the refused 0, so a call that leaves the result unwritten
    // fails whichever answer is expected.
    LONG r = -100;
    // The temporary ComPtr lives until the end of this statement, so the raw pointer stays valid
    // for the whole call.
    engine.SubQuote(dataType, Parameters(f).Get(), &r);
    return r;
  }
  LONG Unsub(LONG dataType, const Fields& f) {
    LONG r = -100;
    engine.UnsubQuote(dataType, Parameters(f).Get(), &r);
    return r;
  }
  std::size_t Queued() { return workers.Queue().Count(); }

  NullBridgeReceiver bridgeReceiver;
  AllRights rights;
  MessageEvents events;
  // Order matters from here on: `workers` is built from `link`, and `engine` from `rights`,
  // `events` and `workers`. Members are destroyed in reverse, so the engine goes before what it
  // was given.
  std::shared_ptr<qx::host::HostLink> link = std::make_shared<qx::host::HostLink>();
  qx::subscribe::SubscriptionWorkers workers{link, qx::subscribe::WorkerSettings{}};
  qx::subscribe::SubscriptionEngine engine{rights, events, workers};
};

TEST_F(InputLimitsTest, RefusedWithBadParametersBeforeAnythingReachesTheHost) {
  // A request within the limits is accepted and logged (so a refusal's
  // silence towards the host can show).
  Fields plain;
  ASSERT_EQ(Sub(1, plain), 1);
  ASSERT_EQ(Queued(), 1u);
  bool logged = false;
  // Only the end of the line is compared, because the logged line may carry a prefix; one matching
  // line is enough.
  for (const std::u16string& line : Control().LogLines()) logged |= line.ends_with(u"subquote:QX.S.TWSE.2330");
  ASSERT_TRUE(logged);

  const std::u16string field257 = Repeat(u'A', 257);
  // Each `set` starts from fresh default Fields. `accepted` picks the branch in the loop below:
  // both calls succeed, or both are refused without a trace at the host.
  struct Case {
    const char* what;
    LONG dataType;
    std::function<void(Fields&)> set;
    bool accepted;
  } const cases[] = {
      {"security of 256 units", 1, [](Fields& f) { f.security = Repeat(u'A', 256); }, true},
      {"security of 257 units", 1, [&](Fields& f) { f.security = field257; }, false},
      {"symbol of 1 M units", 1,
       [](Fields& f) {
         f.securityType = 9;
         // 1 << 20 is 1,048,576 units after the ten of the prefix, far beyond any limit on a
         // single field.
         f.symbol = u"QX.S.TWSE." + Repeat(u'9', 1 << 20);
       },
       false},
      {"exchange with a NUL", 1, [](Fields& f) { f.exchange = std::u16string(u"TW\0SE", 5); }, false},
      {"symbol with a lone high surrogate", 1,
       [](Fields& f) {
         f.securityType = 9;
         f.symbol = u"QX.S.TWSE.\xD800";
       },
       false},
      {"symbol with a lone low surrogate", 1,
       [](Fields& f) {
         f.securityType = 9;
         // X is not a hexadecimal digit, so the escape ends after DC00 and the low surrogate is
         // followed by an ordinary letter.
         f.symbol = u"QX.S.TWSE.\xDC00X";
       },
       false},
      {"symbol with a reversed pair", 1,
       [](Fields& f) {
         f.securityType = 9;
         f.symbol = u"QX.S.TWSE.\xDC00\xD800";
       },
       false},
      {"symbol with a surrogate pair", 1,
       [](Fields& f) {
         f.securityType = 9;
         // A high surrogate followed by a low one is well-formed UTF-16 and must pass; only
         // unpaired or reversed halves are refused.
         f.symbol = u"QX.S.TWSE.\xD83D\xDE00";
       },
       true},
      {"month with a tab", 1,
       [](Fields& f) {
         f.securityType = 2;
         f.month = u"2024\t06";
       },
       false},
      {"month2 of 257 units", 1,
       [&](Fields& f) {
         f.securityType = 2;
         f.month = u"202406";
         f.month2 = field257;
       },
       false},
      {"call/put with DEL", 1,
       [](Fields& f) {
         f.securityType = 3;
         f.month = u"202406";
         f.callPut = u"C\x7F";
         f.strike = 185000000000000;
       },
       false},
      {"second call/put with a C1 control", 1,
       [](Fields& f) {
         f.securityType = 3;
         f.month = u"202406";
         f.callPut = u"C";
         f.callPut2 = u"P\x85";
         f.strike = 185000000000000;
       },
       false},
      {"greeks type of 257 units", 6, [&](Fields& f) { f.greeksType = field257; }, false},
      {"piecewise key of 257 units", 2, [&](Fields& f) { f.extParam = u"PiecewiseKey=" + field257; }, false},
      {"extend-greeks text with a newline", 9, [](Fields& f) { f.extParam = u"ExtendGreeks=A\nB"; }, false},
      {"parameter string of 4096 units", 2, [](Fields& f) { f.extParam = u"X=" + Repeat(u'Y', 4094); }, true},
      {"parameter string of 4097 units", 2, [](Fields& f) { f.extParam = u"X=" + Repeat(u'Y', 4095); }, false},
      {"parameter string with a NUL", 2, [](Fields& f) { f.extParam = std::u16string(u"A=1\0;B=2", 8); }, false},
      // Every field within its limit, the built identifier over its own.
      {"identifier over its limit", 1,
       [](Fields& f) {
         f.securityType = 2;
         // Exchange and security alone come to 512 units, before the prefix, the dots and the
         // month are added.
         f.exchange = Repeat(u'E', 256);
         f.security = Repeat(u'S', 256);
         f.month = u"202406";
       },
       false},
      // Fields and identifier within their limits, the topic over its own.
      {"topic over its limit", 9,
       [](Fields& f) {
         f.securityType = 9;
         // 5 + 251 gives a symbol of 256 units. With the greeks type and the two values below, the
         // parts come to 1024 units, while the parameter string itself is only 539, well under its
         // 4096.
         f.symbol = u"QX.S." + Repeat(u'S', 251);
         f.greeksType = Repeat(u'G', 256);
         f.extParam = u"ExtendGreeks=" + Repeat(u'X', 256) + u";PiecewiseKey=" + Repeat(u'K', 256);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fields f;
    c.set(f);
    // All cases share one engine and one host, so earlier cases leave entries behind. Each check
    // compares with counts taken just before its own calls.
    const std::size_t queued = Queued();
    const std::size_t logLines = Control().LogLines().size();
    const std::size_t messages = events.all.size();
    const std::size_t subscribed = Control().GetJournal().Entries(JournalKind::SubscribeTopic).size();
    if (c.accepted) {
      EXPECT_EQ(Sub(c.dataType, f), 1);
      // Checked before the Unsub below, which works on the same queue.
      EXPECT_EQ(Queued(), queued + 1);
      EXPECT_EQ(Unsub(c.dataType, f), 1);
      continue;
    }
    EXPECT_EQ(Sub(c.dataType, f), 0);
    // Nothing was subscribed, yet the unsubscribe must also answer bad parameters: the check comes
    // before any lookup of the topic.
    EXPECT_EQ(Unsub(c.dataType, f), 0);
    std::vector<std::u16string> expected = {u"1/4 Bad Parameters in SubQuote", u"1/4 Bad Parameters in UnsubQuote"};
    std::vector<std::u16string> sent;
    // Starts at the count taken before the two calls, so messages of earlier cases are left out.
    for (std::size_t i = messages; i < events.all.size(); ++i) {
      const MessageEvents::Message& m = events.all[i];
      // Written as "type/code text". The cut at 64 units keeps a message that repeats a huge field
      // out of the failure output; the expected texts are shorter, so they are still compared
      // whole.
      sent.push_back(qx::Utf8ToUtf16(std::to_string(m.type) + "/" + std::to_string(m.code) + " ") +
                     m.text.substr(0, 64));
    }
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(Queued(), queued);
    EXPECT_EQ(Control().LogLines().size(), logLines);
    EXPECT_EQ(Control().GetJournal().Entries(JournalKind::SubscribeTopic).size(), subscribed);
  }
}

// The limits on built identifiers and topics hold exactly at their values.
TEST(InputLimits, BuiltIdentifierAndTopicLengths) {
  qx::subscribe::SymbolFields f;
  f.security_type = 9;
  // "QX.S." takes 5 units, so the symbol is exactly at the limit and must come back unchanged.
  f.symbol = u"QX.S." + Repeat(u'S', kMaxSymbolLength - 5);
  EXPECT_EQ(qx::subscribe::BuildSymbol(f).symbol, f.symbol);
  f.security_type = 1;
  f.exchange = u"E";
  f.security = Repeat(u'S', kMaxSymbolLength - 7);  // "QX.S.E." + security
  // f.symbol still holds the equally long text from above, so this size alone would not show which
  // field was used; the longer security below does.
  EXPECT_EQ(qx::subscribe::BuildSymbol(f).symbol.size(), kMaxSymbolLength);
  f.security += u'S';
  const qx::subscribe::SymbolInfo over = qx::subscribe::BuildSymbol(f);
  // One unit over gives an empty result, not a shortened identifier, which could name another
  // instrument.
  EXPECT_TRUE(over.symbol.empty());
  EXPECT_TRUE(over.class_name.empty());

  qx::subscribe::TopicRequest t;
  t.data_type = 6;  // "OPT.<greeks>.<symbol>"
  t.greeks_type = u"REAL";
  // "OPT." and "REAL" take 4 units each and the dot before the symbol 1, which makes the 9
  // subtracted here.
  t.symbol = Repeat(u'Y', kMaxTopicLength - 9);
  EXPECT_EQ(qx::subscribe::BuildTopic(t).topic.size(), kMaxTopicLength);
  t.symbol += u'Y';
  const qx::subscribe::TopicInfo none = qx::subscribe::BuildTopic(t);
  EXPECT_TRUE(none.topic.empty());
  EXPECT_TRUE(none.class_name.empty());
}

}  // namespace
