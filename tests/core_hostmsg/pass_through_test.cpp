// The pass-through component's real-time subscription maximum, computed from
// the host's answer, the application key and the VIP count, with the handler
// of the fake context and the real bridge in front of the simulated host.
#include "core/pass_through.h"

#include <gtest/gtest.h>

#include <optional>

#include "hostmsg_fixture.h"

namespace hostmsg {
namespace {

using sim::host::JournalKind;

TEST_F(HostMsgTest, MaxRtSubCountFromTheHostAnswerTheKeyAndTheVipCount) {
  struct Case {
    const char* name;
    std::optional<Variant> answer;  // the host's answer to query 106 (none, first: the scenario's "2000:SIMUSER01")
    std::u16string appKey;
    const char16_t* vipJson;  // null: no VIP count
    LONG expected;
  };
  const std::u16string trial = u"TRIALKEY0000000000000000000000AP";
  const Case cases[] = {
      {"scenario", std::nullopt, trial, nullptr, 2000},
      {"one keeps 2000", Variant(u"1:SIMUSER01"), trial, nullptr, 2000},
      {"granted", Variant(u"2500:SIMUSER01"), trial, nullptr, 2500},
      {"lower than the default", Variant(u"150:x"), trial, nullptr, 150},
      {"zero", Variant(u"0:x"), trial, nullptr, 2000},
      {"negative", Variant(u"-7:x"), trial, nullptr, 2000},
      {"not a number", Variant(u"many:x"), trial, nullptr, 2000},
      {"nothing before the colon", Variant(u":x"), trial, nullptr, 2000},
      {"no colon", Variant(u"2500"), trial, nullptr, 2000},
      {"not a string", Variant(std::int32_t{2500}), trial, nullptr, 2000},
      {"internal key, host grants less", Variant(u"2500:x"), u"VNT_INTERNAL", nullptr, 3000},
      {"internal key, host grants more", Variant(u"5000:x"), u"VNT_INTERNAL", nullptr, 3000},
      {"internal key is exact", Variant(u"2500:x"), u"vnt_internal", nullptr, 2500},
      {"VIP raises", Variant(u"2500:x"), trial, u"{\"MaxRTSub\":\"3500\"}", 3500},
      {"VIP raises the internal key", Variant(u"2500:x"), u"VNT_INTERNAL", u"{\"MaxRTSub\":\"3200\"}", 3200},
      {"VIP never lowers", Variant(u"2500:x"), trial, u"{\"MaxRTSub\":\"100\"}", 2500},
  };
  Login();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      Host().ClearRules();
      sim::host::AnswerRule rule;
      rule.kind = sim::host::RuleKind::Query;
      rule.number = 106;
      rule.answer = *c.answer;
      Host().AddRule(rule);
    }
    ctx_->appKey = c.appKey;
    // The VIP count of an earlier case goes: an empty object leaves it, so
    // the count is set to 0 through a JSON text that names it.
    Update(u"PERMISSIONS.NEXUM_VIP", {Field(u"VIP_APP", Variant(c.vipJson ? c.vipJson : u"{\"MaxRTSub\":\"0\"}"))});
    qx::core::PassThrough passThrough(*ctx_, *ctx_, H(), u"VNT_INTERNAL");
    H().SetMaxRtSubCount(-1);
    const std::uint64_t mark = Host().GetJournal().LastSeq();
    EXPECT_EQ(passThrough.RefreshMaxRtSubCount(), c.expected);
    EXPECT_EQ(H().MaxRtSubCount(), c.expected);
    // One query 106 with the host id and no value.
    std::size_t queries = 0;
    for (const auto& e : Host().GetJournal().Entries(mark)) {
      if (e.kind != JournalKind::Query || e.number != 106) continue;
      ++queries;
      EXPECT_EQ(e.param, 1);
      EXPECT_EQ(e.strParam, u"SIMUSER01");
      EXPECT_TRUE(e.value.IsEmpty());
    }
    EXPECT_EQ(queries, 1u);
  }
  EXPECT_TRUE(ctx_->HasLog(u"GetMaxRtSubCount:2500, strResult=2500:SIMUSER01"));
  EXPECT_TRUE(ctx_->HasLog(u"GetMaxRtSubCount:2000, strResult=2500"));
}

TEST_F(HostMsgTest, MaxRtSubCountWithoutABridgeIsTheDefault) {
  Login();
  Update(u"PERMISSIONS.NEXUM_VIP", {Field(u"VIP_APP", Variant(u"{\"MaxRTSub\":\"0\"}"))});
  ctx_->DropBridge();
  qx::core::PassThrough passThrough(*ctx_, *ctx_, H(), u"VNT_INTERNAL");
  EXPECT_EQ(passThrough.RefreshMaxRtSubCount(), 2000);
  ctx_->appKey = u"VNT_INTERNAL";
  EXPECT_EQ(passThrough.RefreshMaxRtSubCount(), 3000);
}

}  // namespace
}  // namespace hostmsg
