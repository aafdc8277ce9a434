// Hot months through the loaded module against the simulated host: the
// current contracts from the host's month records, and GetHotMonthByDateTime
// over the files the host writes when asked, with its one request per
// missing file and an answer that ends the wait early.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <tuple>

#include "e2e_fixture.h"

namespace {

// A wait that only an answer can end within a test's patience.
class HotChangeWaitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* file = std::getenv("QX_QUOTEAPI_SETTINGS"))
      std::ofstream(file, std::ios::app) << "HotChangeWaitMs=20000\n";
  }
};
::testing::Environment* const kHotWaitEnv = ::testing::AddGlobalTestEnvironment(new HotChangeWaitEnvironment);

class HotMonthsE2eTest : public refdatatest::RefDataClientTest {
 protected:
  // Named events are seen by every process: the tests that request files ask
  // for products of this process's own, which the host's month record names.
  void AddProducts() {
    for (const auto& [name, hot, hot2] : {std::tuple{es, "202406", "202409"}, std::tuple{txf, "202406", "202407"}})
      sim::host::Control().UpdateRecord(
          u"HOTMONTHTABLE",
          {sim::host::FieldUpdate::Field(qx::Utf8ToUtf16(name + ".HOT"), Variant(qx::Utf8ToUtf16(name + "." + hot))),
           sim::host::FieldUpdate::Field(qx::Utf8ToUtf16(name + ".HOT2"),
                                         Variant(qx::Utf8ToUtf16(name + "." + hot2)))});
  }
  const std::string es = "QX.F.CME.ES" + std::to_string(::getpid());
  const std::string txf = "QX.F.TWF.TXF" + std::to_string(::getpid());

  std::string Info(const char16_t* type, const char16_t* symbol) {
    BStr t(type), s(symbol);
    BSTR out = nullptr;
    api->GetInstrumentInfo(t, s, &out);
    std::string answer = qx::Utf16ToUtf8(BstrText(out));
    SysFreeString(out);
    return answer;
  }
  std::string Hot(const std::u16string& symbol, const char16_t* date, const char16_t* time) {
    BStr s(symbol), d(date), t(time);
    BSTR out = nullptr;
    if (FAILED(api->GetHotMonthByDateTime(s, d, t, &out))) return "<failed>";
    std::string answer = qx::Utf16ToUtf8(BstrText(out));
    SysFreeString(out);
    return answer;
  }
  // The hot-change requests the host received since `mark`.
  std::vector<std::u16string> Requests(std::uint64_t mark) {
    std::vector<std::u16string> out;
    for (const sim::host::JournalEntry& e : sim::host::Control().GetJournal().Entries(mark))
      if (e.kind == sim::host::JournalKind::PublishTopic && e.text == u"HOTCHANGE.REQUEST" && e.param == 0)
        out.push_back(e.strParam);
    return out;
  }
  static std::string HotFilePath(const std::string& name) {
    return qx::Utf16ToUtf8(platform::GetCommonDataFolder()) + "/Vanto/HotChange/" + name + ".HOT.txt";
  }
};

TEST_F(HotMonthsE2eTest, CurrentContractsComeFromTheHostsMonthRecords) {
  LogIn();
  sim::host::Control().UpdateRecord(
      u"HOTMONTHTABLE",
      {sim::host::FieldUpdate::Field(u"QX.O.TWF.TXO.HOT.C.17000", Variant(u"QX.O.TWF.TXO.202406.C.17000"))});
  struct Case {
    const char16_t *type, *symbol;
    const char* answer;
  };
  const Case cases[] = {
      {u"HotMonth", u"QX.F.CME.ES.HOT", "QX.F.CME.ES.202406"},
      {u"HotMonth2", u"QX.F.CME.ES.HOT2", "QX.F.CME.ES.202409"},
      {u"QutMonth", u"QX.F.TWF.TXF.QUT", "QX.F.TWF.TXF.202406"},
      {u"QutMonth2", u"QX.F.TWF.TXF.QUT2", "QX.F.TWF.TXF.202409"},
      {u"HotMonth", u"QX.O.TWF.TXO.HOT", "QX.O.TWF.TXO.202406"},
      {u"HotMonth", u"QX.O.TWF.TXO.HOT.C.17000", "QX.O.TWF.TXO.202406.C.17000"},  // the rest after the month
      {u"HotMonth", u"QX.F.CME.NOSUCH.HOT", ""},                                  // a product without months
      {u"QutMonth2", u"QX.F.CME.NOSUCH.QUT2", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.answer, Info(c.type, c.symbol)) << qx::Utf16ToUtf8(c.type) << " " << qx::Utf16ToUtf8(c.symbol);
}

TEST_F(HotMonthsE2eTest, AMissingFileIsRequestedOnceAndAnswersAgreeWithTheMonthRecord) {
  LogIn();
  AddProducts();
  const std::u16string hot = qx::Utf8ToUtf16(es + ".HOT"), hot2 = qx::Utf8ToUtf16(es + ".HOT2");
  const std::uint64_t mark = JournalMark();
  // The host's day (20240517): the contracts HOTMONTHTABLE names.
  const std::string now = Hot(hot, u"20240517", u"120000");
  EXPECT_TRUE(now.starts_with(es + ".202406:") && now.ends_with("~-1")) << now;
  EXPECT_EQ(std::vector<std::u16string>{hot}, Requests(mark));
  // The entry before it ends where the current one starts.
  const std::string start = now.substr(now.find(':') + 1, 14);
  const std::string before = Hot(hot, u"20240101", u"120000");
  EXPECT_TRUE(before.starts_with(es + ".202403:") && before.ends_with("~" + start)) << before;
  const std::string second = Hot(hot2, u"20240517", u"120000");
  EXPECT_TRUE(second.starts_with(es + ".202409:") && second.ends_with("~-1")) << second;
  // Date and time 0: the first-month file, for either identifier.
  EXPECT_EQ(HotFilePath(es), Hot(hot, u"0", u"0"));
  EXPECT_EQ(HotFilePath(es), Hot(hot2, u"0", u"0"));
  EXPECT_EQ(1u, Requests(mark).size());
  // Names that may not become file or event names are never asked for.
  EXPECT_EQ("", Hot(u"QX.F.CME/../ES.HOT", u"20240517", u"120000"));
  EXPECT_EQ("", Hot(std::u16string(u"QX.F.CME\0ES.HOT", 15), u"20240517", u"120000"));
  EXPECT_EQ(1u, Requests(mark).size());
}

TEST_F(HotMonthsE2eTest, AnAnswerNamingTheHotIdentifierEndsTheWaitEarly) {
  LogIn();
  AddProducts();
  sim::host::HotChangeBehaviour late;
  late.delayMs = 200;
  late.answerWithName = false;  // strParam "<product>.HOT2": the handler cuts it to the product
  sim::host::Control().SetHotChangeBehaviour(late);
  const std::u16string hot2 = qx::Utf8ToUtf16(txf + ".HOT2");
  const std::uint64_t mark = JournalMark();
  const auto begin = std::chrono::steady_clock::now();
  const std::string answer = Hot(hot2, u"20240517", u"120000");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));  // the wait is 20 s
  EXPECT_TRUE(answer.starts_with(txf + ".202407:") && answer.ends_with("~-1")) << answer;
  EXPECT_EQ(std::vector<std::u16string>{hot2}, Requests(mark));
}

}  // namespace
