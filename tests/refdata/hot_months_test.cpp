// HotMonths over files in a private data root and a host whose request
// answers the test makes: reset times (seasons, midnight), the file reader,
// the lookup, the answers and the path, the request and its bounded wait,
// names that may not become file or event names, and the cache.
#include "refdata/hot_months.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/utf.h"
#include "platform/named_event.h"
#include "refdata/instrument_info.h"
#include "tests/support/wait.h"

namespace {

using qx::refdata::HotChangeEntry;
using qx::refdata::HotMonths;
using qx::refdata::ResetTime;

std::u16string U(const std::string& s) { return qx::Utf8ToUtf16(s); }
std::string N(std::u16string_view s) { return qx::Utf16ToUtf8(s); }

// OpenCloseTime by product key, as the symbol database's TradingHours holds it.
class HoursStore : public qx::refdata::InfoStore {
 public:
  std::u16string InformationText(std::u16string_view) override { return {}; }
  std::u16string FirstField(std::u16string_view key, std::u16string_view column, std::u16string_view table) override {
    if (table != u"TradingHours" || column != u"OpenCloseTime") return {};
    auto it = hours.find(N(key));
    return it == hours.end() ? u"" : U(it->second);
  }
  std::map<std::string, std::string> hours;
};

class FakeHost : public qx::refdata::RefDataHost {
 public:
  void WriteDebugLog(std::u16string_view) override {}
  std::u16string ModuleFolder() override { return {}; }
  std::u16string SystemName() override { return u"QX"; }
  LONG LoginType() override { return 0; }
  std::u16string GeneralServiceField(std::u16string_view) override { return {}; }
  LONG InformationSource() override { return 1; }
  bool PublishTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam) override {
    {
      std::lock_guard lock(mu_);
      publishes.push_back(N(topic) + "|" + std::to_string(lParam) + "|" + N(strParam));
    }
    if (!bridge) return false;
    if (onPublish) onPublish(std::u16string(strParam));
    return true;
  }
  std::vector<std::string> Publishes() {
    std::lock_guard lock(mu_);
    return publishes;
  }

  bool bridge = true;
  std::function<void(std::u16string)> onPublish;  // on the publishing thread

 private:
  std::mutex mu_;
  std::vector<std::string> publishes;
};

// What the host's answer does: the event the waiting call named.
void SignalAnswer(const std::u16string& name) {
  platform::NamedEvent e = platform::NamedEvent::Create(u"HotChangeRequestEventKey." + name, true, false);
  e.Set();
}

class HotMonthsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("qx_hot_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root / "Vanto" / "HotChange");
    store.hours = {
        {"QX.F.CFFEX.IF", "09:30~11:30;13:00~15:00"},
        {"QX.F.CME.ES", "06:00~05:00"},
        {"QX.F.SGX.FEF", "23:50"},
        {es, "06:00~05:00"},
        {cffex, "09:30~11:30;13:00~15:00"},
    };
    Make();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void Make(std::uint32_t waitMs = 300) {
    HotMonths::Options o;
    o.dataRoot = U(root.string());
    o.requestWaitMs = waitMs;
    o.sleep = [this](std::uint32_t ms) {
      std::lock_guard lock(mu);
      sleeps.push_back(ms);
    };
    o.todayUtc = [this] { return today.load(); };
    hot = std::make_unique<HotMonths>(host, info, std::move(o));
  }
  std::filesystem::path File(const std::string& name, bool second = false) {
    return root / "Vanto" / "HotChange" / (name + (second ? ".HOT2.txt" : ".HOT.txt"));
  }
  void Write(const std::string& name, const std::string& text, bool second = false) {
    const std::filesystem::path target = File(name, second);
    std::filesystem::path temp = target;
    temp += ".part";
    std::ofstream(temp, std::ios::binary) << text;
    std::filesystem::rename(temp, target);
  }
  std::string Resolve(const std::string& symbol, const std::string& date, const std::string& time) {
    return N(hot->Resolve(U(symbol), U(date), U(time)));
  }
  std::size_t Sleeps() {
    std::lock_guard lock(mu);
    return sleeps.size();
  }

  // Named events are seen by every process: tests that request files use
  // products of this process's own, so that tests running side by side do
  // not answer each other.
  const std::string es = "QX.F.CME.ES" + std::to_string(::getpid());
  const std::string cffex = "QX.F.CFFEX.IF" + std::to_string(::getpid());
  std::filesystem::path root;
  FakeHost host;
  HoursStore store;
  qx::refdata::InstrumentInfo info{host, store};
  std::atomic<std::int32_t> today{20240115};
  std::mutex mu;
  std::vector<std::uint32_t> sleeps;
  std::unique_ptr<HotMonths> hot;
};

TEST(HotChangeResetTime, StartsOfListedDates) {
  struct Case {
    const char* openClose;
    bool us;
    std::int32_t today, date;
    std::int64_t start;
  };
  const Case cases[] = {
      {"09:30~11:30;13:00~15:00", false, 20240115, 20240315, 20240315153001},  // close + 30 min
      {"09:30~11:30;13:00~15:00", false, 20240701, 20240315, 20240315153001},  // no season elsewhere
      {"23:50", false, 20240115, 20240315, 20240316002001},                    // past midnight: the next day
      {"21:00~23:45", false, 20240115, 20241231, 20250101001501},              // ... of the next year
      {"", false, 20240115, 20240315, 20240315003001},                         // missing: 00:00
      {"25:99", false, 20240115, 20240315, 20240315003001},                    // unreadable: 00:00
      {"084500~134500", false, 20240115, 20240315, 20240315003001},            // not hh:mm
      // US daylight saving: the close in today's season, an hour apart in the other.
      {"06:00~05:00", true, 20240701, 20240710, 20240710050001},
      {"06:00~05:00", true, 20240701, 20240110, 20240110060001},
      {"06:00~05:00", true, 20240115, 20240710, 20240710040001},
      {"06:00~05:00", true, 20240115, 20240110, 20240110050001},
      {"06:00~05:00", true, 20240115, 20240310, 20240310040001},  // first day of the window
      {"06:00~05:00", true, 20240115, 20241103, 20241103050001},  // first day after it
      {"06:00~05:00", true, 20270701, 20270710, 20270710050001},  // no end year to the rule
      {"06:00~05:00", true, 20270701, 20270313, 20270313060001},  // 2027's window opens on the 14th
      {"~00:30", true, 20240115, 20240710, 20240709233001},       // summer an hour earlier: the day before
      {"~23:30", true, 20240701, 20240110, 20240111003001},       // winter an hour later: the day after
      {"09:00~15:00", false, 20240115, 20240230, 0},              // invalid date
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.openClose) + " " + std::to_string(c.date) + " today " + std::to_string(c.today));
    const ResetTime r = qx::refdata::ResetTimeOf(U(c.openClose), c.us, c.today);
    EXPECT_EQ(c.start, qx::refdata::ChangeStart(c.date, r));
  }
  EXPECT_TRUE(qx::refdata::IsUsDaylightExchange(u"QX.F.NYBOT.CT.HOT"));
  EXPECT_TRUE(qx::refdata::IsUsDaylightExchange(u"QX.F.CFE.VX.HOT"));
  EXPECT_FALSE(qx::refdata::IsUsDaylightExchange(u"QX.F.CMEX.ES.HOT"));
}

TEST(HotChangeFile, SkipsMalformedLinesAndSortsNewestFirst) {
  const ResetTime reset = qx::refdata::ResetTimeOf(u"15:00", false, 20240115);
  const std::string text =
      "\xEF\xBB\xBFHotChange QX.F.CFFEX.IF\r\n"
      "20240216->202403\r\n"
      "\r\n"
      "20240315->202406  \r\n"
      "2024031->202406\n"                                // seven digits
      "x20240315->202406\n"                              // not a date first
      "20240230->202406\n"                               // no such day
      "20240415->\n"                                     // no month
      "20240415->20x406\n"                               // not a number
      "20240415->0\n"                                    // month 0
      "20240415->4294967296\n"                           // beyond 32 bits
      "20240415-202406\n"                                // no arrow
      "20240101->202312\n"                               // older, out of order
      "20240315->202407\n"                               // the same start as another: after it
      + std::string("2024") + '\0' + "0415->202409\n" +  // NUL inside
      "20240515->4294967295";                            // last line without its end
  const std::vector<HotChangeEntry> expected = {
      {20240515153001, 4294967295u}, {20240315153001, 202406}, {20240315153001, 202407},
      {20240216153001, 202403},      {20240101153001, 202312},
  };
  EXPECT_EQ(expected, qx::refdata::ParseHotChangeFile(text, reset));
  EXPECT_TRUE(qx::refdata::ParseHotChangeFile("", reset).empty());
  EXPECT_TRUE(qx::refdata::ParseHotChangeFile("header only\n", reset).empty());
}

TEST(HotChangeFile, LookupTakesTheLatestStartAtOrBeforeTheMoment) {
  const std::vector<std::int64_t> starts = {300, 200, 100};
  const std::pair<std::int64_t, int> cases[] = {{400, 0}, {300, 0}, {299, 1}, {200, 1}, {150, 2}, {100, 2}, {99, -1}};
  for (const auto& [moment, index] : cases) {
    const std::optional<std::size_t> found = qx::refdata::FindHotChange(starts, moment);
    EXPECT_EQ(index, found ? static_cast<int>(*found) : -1) << moment;
  }
  EXPECT_FALSE(qx::refdata::FindHotChange({}, 100));
}

TEST_F(HotMonthsTest, AnswersTheEntryInForceAtTheMoment) {
  Write("QX.F.CFFEX.IF", "HotChange\n20240315->202406\n20240216->202403\n");
  struct Case {
    const char *date, *time, *answer;
  };
  const Case cases[] = {
      {"20240315", "153000", "QX.F.CFFEX.IF.202403:20240216153001~20240315153001"},
      {"20240315", "153001", "QX.F.CFFEX.IF.202406:20240315153001~-1"},
      {"20991231", "235959", "QX.F.CFFEX.IF.202406:20240315153001~-1"},
      {"20240216", "153001", "QX.F.CFFEX.IF.202403:20240216153001~20240315153001"},
      {"20240216", "153000", ""},  // before the oldest
      {"x", "1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, Resolve("QX.F.CFFEX.IF.HOT", c.date, c.time)) << c.date << c.time;
  EXPECT_TRUE(host.Publishes().empty());
}

TEST_F(HotMonthsTest, UsLinesTakeTheirOwnSeasonWhicheverSeasonItIsToday) {
  Write("QX.F.CME.ES", "HotChange\n20240710->202409\n20240110->202403\n");
  // Today in summer: July gets the close (05:00), January an hour more.
  today = 20240701;
  Make();
  EXPECT_EQ("QX.F.CME.ES.202403:20240110060001~20240710050001", Resolve("QX.F.CME.ES.HOT", "20240710", "050000"));
  EXPECT_EQ("QX.F.CME.ES.202409:20240710050001~-1", Resolve("QX.F.CME.ES.HOT", "20240710", "050001"));
  // Today in winter: January gets the close, July an hour less.
  today = 20240115;
  Make();
  EXPECT_EQ("", Resolve("QX.F.CME.ES.HOT", "20240110", "050000"));
  EXPECT_EQ("QX.F.CME.ES.202403:20240110050001~20240710040001", Resolve("QX.F.CME.ES.HOT", "20240110", "050001"));
  EXPECT_EQ("QX.F.CME.ES.202409:20240710040001~-1", Resolve("QX.F.CME.ES.HOT", "20240710", "040001"));
}

TEST_F(HotMonthsTest, AResetTimePastMidnightCarriesTheDate) {
  Write("QX.F.SGX.FEF", "20240315->202405\n20240214->202404\n");
  EXPECT_EQ("QX.F.SGX.FEF.202404:20240215002001~20240316002001", Resolve("QX.F.SGX.FEF.HOT", "20240315", "235959"));
  EXPECT_EQ("QX.F.SGX.FEF.202405:20240316002001~-1", Resolve("QX.F.SGX.FEF.HOT", "20240316", "002001"));
}

TEST_F(HotMonthsTest, DateAndTimeZeroAnswerTheFirstMonthFilePath) {
  Write("QX.F.CME.ES", "HotChange\n20240110->202403\n");
  Write("QX.F.CME.ES", "HotChange\n20240110->202406\n", true);
  const std::string path = File("QX.F.CME.ES").string();
  for (const char* symbol : {"QX.F.CME.ES.HOT", "QX.F.CME.ES.HOT2"}) {
    SCOPED_TRACE(symbol);
    EXPECT_EQ(path, Resolve(symbol, "0", "0"));  // read now
    EXPECT_EQ(path, Resolve(symbol, "", "0"));   // from the cache
  }
  // A file that holds no entry still answers its path.
  Write("QX.F.CFFEX.IF", "HotChange\n");
  EXPECT_EQ(File("QX.F.CFFEX.IF").string(), Resolve("QX.F.CFFEX.IF.HOT", "0", "0"));
  // Without a file there is no path to give.
  host.bridge = false;
  EXPECT_EQ("", Resolve("QX.F.CBOT.ZC.HOT", "0", "0"));
}

TEST_F(HotMonthsTest, SecondHotMonthAnswersFromItsOwnFileElseFromTheFirst) {
  Write("QX.F.CME.ES", "20240110->202403\n");
  Write("QX.F.CME.ES", "20240110->202406\n", true);
  EXPECT_EQ("QX.F.CME.ES.202406:20240110050001~-1", Resolve("QX.F.CME.ES.HOT2", "20240601", "0"));
  EXPECT_EQ("QX.F.CME.ES.202403:20240110050001~-1", Resolve("QX.F.CME.ES.HOT", "20240601", "0"));
  Write("QX.F.CFFEX.IF", "20240110->202403\n");
  EXPECT_EQ("QX.F.CFFEX.IF.202403:20240110153001~-1", Resolve("QX.F.CFFEX.IF.HOT2", "20240601", "0"));
}

TEST_F(HotMonthsTest, AMissingFileIsRequestedOnceAndTheAnswerEndsTheWaitEarly) {
  Make(60000);  // a wait that ran out would fail the time check below
  // The host answers on a thread of its own, after the request: the waiting
  // call made its event before it published, so the answer finds it whenever
  // it comes.
  std::thread answerer;
  host.onPublish = [&](std::u16string) {
    answerer = std::thread([this] {
      Write(es, "HotChange\n20240110->202403\n");
      Write(es, "HotChange\n20240110->202406\n", true);
      hot->ClearEntries(U(es) + u".HOT");  // as the host's answer does
      SignalAnswer(U(es));
    });
  };
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(es + ".202406:20240110050001~-1", Resolve(es + ".HOT2", "20240601", "0"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  ASSERT_TRUE(answerer.joinable());
  answerer.join();
  EXPECT_EQ(std::vector<std::string>{"HOTCHANGE.REQUEST|0|" + es + ".HOT2"}, host.Publishes());
  // What was read after the answer is kept.
  Write(es, "HotChange\n20240110->202409\n", true);
  EXPECT_EQ(es + ".202406:20240110050001~-1", Resolve(es + ".HOT2", "20240601", "0"));
  // Both files came with the answer: no more requests.
  EXPECT_EQ(es + ".202403:20240110050001~-1", Resolve(es + ".HOT", "20240601", "0"));
  EXPECT_EQ(1u, host.Publishes().size());
  EXPECT_EQ(0u, Sleeps());
}

TEST_F(HotMonthsTest, WithoutAnAnswerTheWaitIsBoundedAndEachCallAsksAgain) {
  Make(200);
  for (int call = 1; call <= 2; ++call) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ("", Resolve(es + ".HOT", "20240601", "0"));
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(static_cast<std::size_t>(call), host.Publishes().size());
  }
  // An answer without the file: the file is opened once, and fails.
  host.onPublish = [this](std::u16string) { SignalAnswer(U(cffex)); };
  EXPECT_EQ("", Resolve(cffex + ".HOT", "20240601", "0"));
  // No bridge: no wait at all.
  Make(60000);
  host.bridge = false;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ("", Resolve(es + ".HOT", "20240601", "0"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_EQ(0u, Sleeps());
}

TEST_F(HotMonthsTest, ConcurrentCallsForOneMissingFileShareOneRequest) {
  Make(60000);
  std::atomic<bool> release{false};
  host.onPublish = [&](std::u16string) {
    qxtest::WaitUntil([&] { return release.load(); });  // the host takes its time
    Write(es, "20240110->202403\n");
    SignalAnswer(U(es));
  };
  constexpr std::size_t kCalls = 4;
  std::vector<std::string> answers(kCalls);
  std::atomic<qxtest::BlockedThread*> blocked[kCalls] = {};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      qxtest::BlockedThread self;
      if (i > 0) qxtest::WaitUntil([&] { return !host.Publishes().empty(); });
      self.Arm();
      blocked[i] = &self;
      answers[i] = Resolve(es + ".HOT", "20240601", "0");
    });
  }
  // The later calls wait for the first one's request rather than asking again.
  for (std::size_t i = 1; i < kCalls; ++i) {
    EXPECT_TRUE(qxtest::WaitUntil([&] { return blocked[i].load() != nullptr; }) && blocked[i].load()->WaitBlocked());
  }
  release = true;
  for (std::thread& t : threads) t.join();
  for (const std::string& a : answers) EXPECT_EQ(es + ".202403:20240110050001~-1", a);
  EXPECT_EQ(1u, host.Publishes().size());
}

TEST_F(HotMonthsTest, AFileThatCannotBeOpenedIsTriedFiveTimes) {
  std::filesystem::create_directories(File("QX.F.CME.ES"));  // there, but no file to read
  EXPECT_EQ("", Resolve("QX.F.CME.ES.HOT", "20240601", "0"));
  std::lock_guard lock(mu);
  EXPECT_EQ(std::vector<std::uint32_t>(4, 200), sleeps);  // between the five attempts
  EXPECT_TRUE(host.Publishes().empty());
}

TEST_F(HotMonthsTest, NamesThatMayNotBecomeFileOrEventNamesAnswerEmpty) {
  // A file the path of a traversing name would reach.
  std::ofstream(root / "Vanto" / "x.HOT.txt") << "20240110->202403\n";
  Make(60000);
  const std::u16string names[] = {
      u"../x", u"QX.F/CME.ES", u"QX.F.CME\\ES", u"QX..ES", u"QX.F.CME.ES\x01", std::u16string(u"QX.F\0.ES", 8), u""};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(N(name));
    EXPECT_EQ(u"", hot->Resolve(name + u".HOT", u"20240601", u"0"));
    EXPECT_EQ(u"", hot->Resolve(name + u".HOT", u"0", u"0"));
  }
  EXPECT_EQ("", Resolve("QX.F.CME.ES", "20240601", "0"));  // no ".HOT"
  EXPECT_TRUE(host.Publishes().empty());
  EXPECT_EQ(0u, Sleeps());
}

TEST_F(HotMonthsTest, TablesAreKeptUntilEmptied) {
  Write("QX.F.CME.ES", "20240110->202403\n");
  Write("QX.F.CME.ES", "20240110->202406\n", true);
  EXPECT_EQ("QX.F.CME.ES.202403:20240110050001~-1", Resolve("QX.F.CME.ES.HOT", "20240601", "0"));
  EXPECT_EQ("QX.F.CME.ES.202406:20240110050001~-1", Resolve("QX.F.CME.ES.HOT2", "20240601", "0"));
  Write("QX.F.CME.ES", "20240510->202409\n20240110->202403\n");
  Write("QX.F.CME.ES", "20240510->202412\n20240110->202406\n", true);
  EXPECT_EQ("QX.F.CME.ES.202403:20240110050001~-1", Resolve("QX.F.CME.ES.HOT", "20240601", "0"));
  // Emptying one key of a product empties every table of the product.
  hot->ClearEntries(u"QX.F.CME.ES.HOT2");
  EXPECT_EQ("QX.F.CME.ES.202409:20240510040001~-1", Resolve("QX.F.CME.ES.HOT", "20240601", "0"));
  EXPECT_EQ("QX.F.CME.ES.202412:20240510040001~-1", Resolve("QX.F.CME.ES.HOT2", "20240601", "0"));
  Write("QX.F.CME.ES", "20240110->202403\n");
  hot->ClearAll();
  EXPECT_EQ("QX.F.CME.ES.202403:20240110050001~-1", Resolve("QX.F.CME.ES.HOT", "20240601", "0"));
  EXPECT_TRUE(host.Publishes().empty());
}

}  // namespace
