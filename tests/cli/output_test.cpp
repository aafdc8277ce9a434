// The text forms qxquote writes: price-scale decimals and JSON lines that a
// JSON reader takes back unchanged.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "cli/format.h"
#include "cli/render.h"

namespace qxcli {
namespace {

// Prices are integers scaled by 10^10. At least two decimals are kept and further trailing zeros
// dropped: 1825000000 gives "0.1825", 2500000000 gives "0.25" and 0 gives "0.00". The extreme
// values check that no digit is lost, as it would be through a double.
TEST(FormatPrice, ScaleDecimalsSignAndAbsence) {
  struct Case {
    std::int64_t value;
    const char* text;
  } cases[] = {
      {8450000000000, "845.00"},
      {2500000000, "0.25"},
      {1825000000, "0.1825"},
      {-2500000000, "-0.25"},
      {0, "0.00"},
      {1, "0.0000000001"},
      {-98000000000, "-9.80"},
      {210830000000000, "21083.00"},
      {INT64_MAX, "922337203.6854775807"},
      {INT64_MIN + 1, "-922337203.6854775807"},
      {kNoValue, "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatPrice(c.value), c.text) << c.value;
  EXPECT_EQ(FormatPrice(kNoValue, "null"), "null");
  EXPECT_EQ(FormatCount(kNoValue), "-");
  EXPECT_EQ(FormatCount(-5), "-5");
}

// The marker keeps an absent or non-string member from passing as an empty text.
std::string Member(const rapidjson::Value& v, const char* name) {
  return v.HasMember(name) && v[name].IsString() ? v[name].GetString() : "<missing>";
}

TEST(JsonLine, EscapesTextAndWritesAbsentValuesAsNull) {
  // Holds a quote, a backslash, control characters and multi-byte UTF-8. A raw newline would also
  // split the event over two lines.
  const std::string awkward = "say \"hi\"\\ \n\t\x01 caf\xc3\xa9 \xe5\x8f\xb0";
  BoardEvent command;
  command.kind = BoardEvent::Kind::Command;
  command.msgType = 1;
  command.msgCode = 4;
  command.text = awkward;
  rapidjson::Document d;
  const std::string line = JsonLine(command);
  ASSERT_FALSE(d.Parse(line.c_str()).HasParseError()) << line;
  EXPECT_EQ(Member(d, "event"), "command");
  EXPECT_EQ(Member(d, "text"), awkward);
  EXPECT_EQ(d["msgCode"].GetInt(), 4);

  BoardEvent quote;
  quote.kind = BoardEvent::Kind::Quote;
  // Only a few fields are set; the others must come out as null and not as 0. Index 8 is the last
  // of the nine levels, so a list that is cut short or shifted shows.
  quote.quote.symbol = "QX.S.TWSE.2330";
  quote.quote.bid = 8450000000000;
  quote.quote.bids[8] = -2500000000;
  quote.quote.askVolumes[0] = 85;
  const std::string q = JsonLine(quote);
  ASSERT_FALSE(d.Parse(q.c_str()).HasParseError()) << q;
  EXPECT_TRUE(d["last"].IsNull());
  EXPECT_TRUE(d["volume"].IsNull());
  EXPECT_DOUBLE_EQ(d["bid"].GetDouble(), 845.0);
  ASSERT_EQ(d["bids"].Size(), 9u);
  EXPECT_TRUE(d["bids"][0].IsNull());
  EXPECT_DOUBLE_EQ(d["bids"][8].GetDouble(), -0.25);
  EXPECT_EQ(d["askVolumes"][0].GetInt(), 85);

  BoardEvent refusal;
  refusal.kind = BoardEvent::Kind::Refusal;
  refusal.symbol = "QX.X.BAD";
  // The code must reach the reader with a text of its own, even when no message is given.
  refusal.code = -1;
  const std::string r = JsonLine(refusal);
  ASSERT_FALSE(d.Parse(r.c_str()).HasParseError()) << r;
  EXPECT_TRUE(d["message"].IsNull());  // the limit refusal comes without a message
  EXPECT_EQ(Member(d, "meaning"), "limit reached");
}

}  // namespace
}  // namespace qxcli
