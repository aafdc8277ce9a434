// The simulated host's hot-change files: the roll history agrees with the
// current-month record, a published request writes both files and answers
// the session, and the controls make the answer late, absent or fileless.
#include "sim/host/hot_change.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "common/utf.h"
#include "tests/support/wait.h"

namespace {

using bridge_test::BridgeTest;
using qx::contracts::bridge::DISPID_PublishTopic;

// Covers hot-change files from the text generator up to requests made through a bridge. The first
// test parses generated text directly; the others publish a request, poll the sink for answers and
// look at the files on disk. Answers accumulate within a test, so each step waits for the next
// total instead of a fresh answer. The small helpers split text into lines, build the file paths
// and read files whole, and the fixture empties the folder before each test.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Files are read in binary mode, so a line ending in CR LF still carries its CR here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The tests also call this with a dummy name and take parent_path() to get the folder itself.
std::filesystem::path HotFile(const std::string& name, bool second = false) {
  return std::filesystem::path(qx::Utf16ToUtf8(platform::GetCommonDataFolder())) / "Vanto" / "HotChange" /
         (name + (second ? ".HOT2.txt" : ".HOT.txt"));
}

// A file that cannot be opened reads as an empty string, which splits into no lines, so the size
// assertions fail before any line is indexed.
std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HotChangeFileText, NewestEntryIsTheCurrentMonthAndDatesFallBackwards) {
  struct Case {
    // Months are written as YYYYMM and days as YYYYMMDD; step is the number of months between
    // rolls.
    std::uint32_t month;
    int step;
    std::int32_t today;
    const char* newest;
  };
  const Case cases[] = {
      {202406, 3, 20240517, "->202406"},          // quarterly: rolled in March
      {202406, 1, 20240517, "->202406"},          // monthly: rolled in May
      {202407, 1, 20240517, "20240517->202407"},  // due after today: in force from today
      {202401, 1, 20231205, "->202401"},          // across a year
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.month) + " step " + std::to_string(c.step));
    const std::vector<std::string> lines =
        Lines(sim::host::HotChangeFileText(u"QX.F.CME.ES", c.month, c.step, c.today));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::string::npos, lines[0].find("->"));
    EXPECT_NE(std::string::npos, lines[1].find(c.newest)) << lines[1];
    // One above the limit, so that the strict comparison lets the newest entry be dated today, as
    // the third case needs, but no later. The month below works the same way.
    std::int64_t previousDate = c.today + 1;
    std::uint32_t previousMonth = c.month + 1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // Eight digits of date, the two characters of the arrow and six digits of month make 16, so
      // the month starts at offset 10.
      ASSERT_EQ(16u, lines[i].size()) << lines[i];
      const std::int64_t date = std::stoll(lines[i].substr(0, 8));
      const std::uint32_t month = static_cast<std::uint32_t>(std::stoul(lines[i].substr(10)));
      EXPECT_LT(date, previousDate) << lines[i];
      EXPECT_LT(month, previousMonth) << lines[i];
      EXPECT_LT(date / 100, month) << lines[i];  // dated before the month it names
      previousDate = date;
      previousMonth = month;
    }
  }
  // The same product, month and day give the same text.
  EXPECT_EQ(sim::host::HotChangeFileText(u"QX.F.TWF.TXF", 202406, 1, 20240517),
            sim::host::HotChangeFileText(u"QX.F.TWF.TXF", 202406, 1, 20240517));
}

class HotChangeHostTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    std::error_code ec;
    // Files outlive a test, so leftovers would upset the checks for presence and absence. The
    // error code keeps a failed removal from throwing.
    std::filesystem::remove_all(HotFile("x").parent_path(), ec);
  }
  // The 0 before the symbol is part of what makes this a request; the same call with 1 there gets
  // no answer.
  void Request(bridge_test::Bridge& b, const char16_t* symbol) {
    b.Call(DISPID_PublishTopic, u"HOTCHANGE.REQUEST", 1, 0, symbol, static_cast<VARIANT*>(nullptr));
  }
  // The session's answers so far.
  static std::vector<bridge_test::Received> Answers(bridge_test::Bridge& b) {
    // Filters by both event and topic, as the sink also holds events that are not answers.
    std::vector<bridge_test::Received> out;
    for (const bridge_test::Received& r : b.Sink().All())
      if (r.id == qx::contracts::bridge::DISPID_SetTopic && r.text == u"HOTCHANGE.REQUEST") out.push_back(r);
    return out;
  }
};

TEST_F(HotChangeHostTest, ARequestWritesBothFilesThenAnswersTheSession) {
  auto b = NewBridge();
  Request(*b, u"QX.F.CME.ES.HOT2");
  // The files are written before the answer goes out, so once it has arrived they can be read
  // without further waiting.
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Answers(*b).size() == 1; }));
  const bridge_test::Received answer = Answers(*b)[0];
  EXPECT_EQ(1, answer.a);
  EXPECT_EQ(1, answer.b);
  // The answer names the bare product, without the .HOT2 suffix of the request.
  EXPECT_EQ(u"QX.F.CME.ES", answer.strParam);
  // The default scenario: ES.HOT is 202406 and ES.HOT2 202409, a quarterly roll.
  const std::vector<std::string> first = Lines(Read(HotFile("QX.F.CME.ES")));
  const std::vector<std::string> second = Lines(Read(HotFile("QX.F.CME.ES", true)));
  ASSERT_GE(first.size(), 2u);
  ASSERT_GE(second.size(), 2u);
  EXPECT_TRUE(first[1].ends_with("->202406")) << first[1];
  EXPECT_TRUE(second[1].ends_with("->202409")) << second[1];
  EXPECT_EQ(first[1].substr(0, 8), second[1].substr(0, 8));  // both roll together
  EXPECT_TRUE(first[2].ends_with("->202403")) << first[2];
  // Nothing is left under a temporary name.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(HotFile("x").parent_path())) {
    EXPECT_EQ(".txt", e.path().extension()) << e.path();
    ++files;
  }
  EXPECT_EQ(2u, files);

  // A product the record does not know: an answer, no file. Another lParam
  // or topic is no request.
  Request(*b, u"QX.F.CME.NOPE.HOT");
  // The total is cumulative: one answer from the first request and one for this unknown product.
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Answers(*b).size() == 2; }));
  EXPECT_FALSE(std::filesystem::exists(HotFile("QX.F.CME.NOPE")));
  // The product is one the host can serve, so a missing file shows that the lParam, and in the
  // next call the topic, was what ruled it out.
  b->Call(DISPID_PublishTopic, u"HOTCHANGE.REQUEST", 1, 1, u"QX.F.TWF.TXF.HOT", static_cast<VARIANT*>(nullptr));
  b->Call(DISPID_PublishTopic, u"EXPIREDATE.REQUEST", 1, 0, u"QX.F.TWF.TXF.HOT", static_cast<VARIANT*>(nullptr));
  EXPECT_TRUE(qxtest::StaysFalse([&] { return Answers(*b).size() > 2; }, std::chrono::milliseconds(200)));
  EXPECT_FALSE(std::filesystem::exists(HotFile("QX.F.TWF.TXF")));
}

TEST_F(HotChangeHostTest, ControlsMakeTheAnswerLateAbsentOrFileless) {
  auto b = NewBridge();
  sim::host::HotChangeBehaviour late;
  late.delayMs = 300;
  late.answerWithName = false;
  Host().SetHotChangeBehaviour(late);
  // Taken before the request, so the measured time includes the whole delay.
  const auto begin = std::chrono::steady_clock::now();
  Request(*b, u"QX.F.TWF.TXF.HOT");
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Answers(*b).size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
  // With answerWithName off, the symbol comes back as it was sent, suffix included.
  EXPECT_EQ(u"QX.F.TWF.TXF.HOT", Answers(*b)[0].strParam);
  EXPECT_TRUE(std::filesystem::exists(HotFile("QX.F.TWF.TXF")));

  // A new object starts from the defaults, so the delay and naming set above do not carry over.
  sim::host::HotChangeBehaviour fileless;
  fileless.writeFiles = false;
  Host().SetHotChangeBehaviour(fileless);
  Request(*b, u"QX.F.CME.ES.HOT");
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Answers(*b).size() == 2; }));
  EXPECT_FALSE(std::filesystem::exists(HotFile("QX.F.CME.ES")));

  sim::host::HotChangeBehaviour never;
  never.answer = false;
  Host().SetHotChangeBehaviour(never);
  Request(*b, u"QX.F.CBOT.ZC.HOT");
  // No answer will come to wait for, so the file's appearance shows that the request was handled.
  // Only then does the quiet period mean anything.
  ASSERT_TRUE(qxtest::WaitUntil([&] { return std::filesystem::exists(HotFile("QX.F.CBOT.ZC")); }));
  EXPECT_TRUE(qxtest::StaysFalse([&] { return Answers(*b).size() > 2; }, std::chrono::milliseconds(200)));

  // Reset restores the default.
  Host().Reset();
  EXPECT_TRUE(Host().GetHotChangeBehaviour().answer);
  EXPECT_TRUE(Host().GetHotChangeBehaviour().writeFiles);
  EXPECT_EQ(0u, Host().GetHotChangeBehaviour().delayMs);
}

TEST_F(HotChangeHostTest, NamesThatWouldLeaveTheFolderGetNothing) {
  auto b = NewBridge();
  // A parent step, both kinds of separator, and a symbol that leaves no product name once its
  // suffix is gone.
  for (const char16_t* symbol : {u"../QX.F.CME.ES.HOT", u"QX.F/CME.ES.HOT", u"QX.F\\CME.ES.HOT", u".HOT"})
    Request(*b, symbol);
  // Unlike an unknown product, which is answered without a file, these names get no answer either.
  EXPECT_TRUE(qxtest::StaysFalse([&] { return !Answers(*b).empty(); }, std::chrono::milliseconds(200)));
  // The folder above the hot-change one is where the "../" symbol would have landed.
  EXPECT_FALSE(std::filesystem::exists(HotFile("x").parent_path().parent_path() / "QX.F.CME.ES.HOT.txt"));
}

}  // namespace
