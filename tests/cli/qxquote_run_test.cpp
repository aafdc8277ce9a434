// qxquote run as a child process, as a user runs it: the embedded simulated
// platform, the module from the installation layout, real-time quotes of
// the default symbols, refusals, a clean stop on SIGINT, the series and the
// reference-data questions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The exit code stays -1 when the pipes cannot be made, which no exited or signalled child can
// produce.
struct RunResult {
  int exitCode = -1;
  std::vector<std::string> lines;  // standard output
  std::string errors;              // standard error
};

// A machine folder of this test process for the children, removed at the end.
class MachineFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    dir = (std::filesystem::temp_directory_path() / ("qx_cli_test_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // With an error code the removal reports failure without throwing, so a leftover file cannot
    // turn a finished test run into a failure.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Empty until SetUp, which GoogleTest calls before the first test, so it must not be read during
  // static initialization.
  static inline std::string dir;
};
::testing::Environment* const kMachineFolder = ::testing::AddGlobalTestEnvironment(new MachineFolderEnvironment);

std::string MachineFolder() { return MachineFolderEnvironment::dir; }

// Runs qxquote with `args`; onLine sees every output line with the child's
// pid as it arrives.
RunResult RunQxquote(const std::vector<std::string>& args,
                     const std::function<void(const std::string&, pid_t)>& onLine = {}) {
  RunResult result;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return result;
  const std::string binary = std::string(QX_BIN_DIR) + "/qxquote";
  // The pointers refer to the strings in `binary` and `args`, which stay alive until the child has
  // called execv. The casts are needed because execv takes non-const pointers; it does not write
  // through them.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string machine = MachineFolder();
  const pid_t pid = fork();
  // The child puts the pipes in place of its standard output and error and then closes the four
  // original descriptors. The environment variable is set after the fork, so the test process
  // keeps its own environment.
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    setenv("QX_MACHINE_DIR", machine.c_str(), 1);
    execv(binary.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output
    // inherited from the test process, which would otherwise run or appear twice; the caller sees
    // exit code 127.
    _exit(127);
  }
  // The parent has to give up its copies of the write ends: while one is open, read never reports
  // the end of the output and the loop below would not finish.
  close(out[1]);
  close(err[1]);
  // Standard error is read without blocking between reads of standard
  // output, so a chatty child never stalls on a full pipe.
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  // Returns as soon as the pipe is empty, since a non-blocking read then gives -1.
  auto drainErrors = [&] {
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) result.errors.append(buf, static_cast<std::size_t>(n));
  };
  std::string pending;
  char buf[4096];
  // A read can end in the middle of a line or bring several. Complete lines are cut off and the
  // rest waits in `pending`: after "a\nb" the line "a" is delivered and "b" stays.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      result.lines.push_back(pending.substr(0, eol));
      pending.erase(0, eol + 1);
      // The child has not been waited for yet, so its pid cannot have passed to another process
      // and the callback may send it a signal.
      if (onLine) onLine(result.lines.back(), pid);
    }
    drainErrors();
  }
  // A last line without a newline is kept too, though onLine does not see it.
  if (!pending.empty()) result.lines.push_back(pending);
  int status = 0;
  waitpid(pid, &status, 0);
  // The child has ended, so blocking reads are fine now and collect what is left up to the end of
  // the pipe.
  fcntl(err[0], F_SETFL, 0);
  drainErrors();
  close(out[0]);
  close(err[0]);
  // Follows the shell's convention: a child killed by SIGINT (2) gives 130, which keeps it apart
  // from one that caught the signal and exited with 0.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// An absent member, a non-string one and an empty text all give "". Tests that must tell them
// apart check HasMember as well.
std::string Text(const rapidjson::Value& v, const char* name) {
  return v.IsObject() && v.HasMember(name) && v[name].IsString() ? v[name].GetString() : "";
}

// Every line as a JSON object with an "event" name.
std::vector<rapidjson::Document> ParseAll(const RunResult& r) {
  std::vector<rapidjson::Document> docs;
  for (const std::string& line : r.lines) {
    rapidjson::Document d;
    d.Parse(line.c_str());
    // Uses EXPECT because ASSERT needs a function returning void. The document is kept even after
    // a failure, so documents and output lines stay in step.
    EXPECT_FALSE(d.HasParseError()) << "not JSON: " << line;
    EXPECT_TRUE(d.IsObject() && !Text(d, "event").empty()) << line;
    // rapidjson documents cannot be copied, so the document is moved into the list.
    docs.push_back(std::move(d));
  }
  return docs;
}

// Appended to the assertions, so that a failed run shows the child's whole output and not just the
// value that differed.
std::string Dump(const RunResult& r) {
  std::string s = "exit " + std::to_string(r.exitCode) + "\n";
  for (const std::string& l : r.lines) s += l + "\n";
  return s + "stderr:\n" + r.errors;
}

TEST(QxquoteRun, JsonStreamsQuotesOfTheDefaultSymbolsAndStopsInTime) {
  // No symbols are given, so the program has to choose its default ones, and the two seconds must
  // end the run.
  const RunResult r = RunQxquote({"--json", "--seconds", "2"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  const auto docs = ParseAll(r);
  ASSERT_FALSE(docs.empty());

  bool connected = false;
  std::set<std::string> subscribed;
  std::map<std::string, int> quoteTypes;  // symbol -> symbolType of its quotes
  for (const auto& d : docs) {
    const std::string event = Text(d, "event");
    if (event == "command" && Text(d, "text") == "System Connected") connected = true;
    if (event == "subscribed") subscribed.insert(Text(d, "symbol"));
    if (event == "quote") {
      EXPECT_EQ(d["dataType"].GetInt(), 1);
      EXPECT_TRUE(d["last"].IsNumber() && d["last"].GetDouble() > 0) << Text(d, "symbol");
      EXPECT_TRUE(d["bids"].IsArray() && d["bids"].Size() == 9);
      quoteTypes[Text(d, "symbol")] = d["symbolType"].GetInt();
    }
  }
  EXPECT_TRUE(connected) << Dump(r);
  // The option's full identifier is not fixed here, so it is found by its prefix; rfind with
  // position 0 is a "starts with" test.
  std::string option;
  for (const std::string& s : subscribed)
    if (s.rfind("QX.O.", 0) == 0) option = s;
  ASSERT_FALSE(option.empty()) << Dump(r);
  // Comparing whole sets also catches extra symbols: a second option would be in `subscribed` but
  // not in `expected`.
  const std::set<std::string> expected{"QX.S.TWSE.2330", "QX.F.TWF.TXF.202406", option};
  EXPECT_EQ(subscribed, expected);
  // operator[] gives 0 for a symbol without quotes, so each of these checks also proves that a
  // quote arrived.
  EXPECT_EQ(quoteTypes["QX.S.TWSE.2330"], 1) << Dump(r);
  EXPECT_EQ(quoteTypes["QX.F.TWF.TXF.202406"], 2) << Dump(r);
  EXPECT_EQ(quoteTypes[option], 3) << Dump(r);
  EXPECT_EQ(Text(docs.back(), "event"), "stopped");
  EXPECT_EQ(Text(docs.back(), "reason"), "time");
}

TEST(QxquoteRun, RefusalsAreReadableWithTheirCodeAndFailOnlyWhenNothingIsSubscribed) {
  // One good symbol beside the bad one: the refusal is reported, the run succeeds.
  RunResult r = RunQxquote({"--json", "--seconds", "1", "QX.S.TWSE.2330", "QX.X.BAD"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  bool refusal = false;
  for (const auto& d : ParseAll(r))
    if (Text(d, "event") == "refusal") {
      refusal = true;
      EXPECT_EQ(Text(d, "symbol"), "QX.X.BAD");
      EXPECT_EQ(d["code"].GetInt(), -10);
      EXPECT_EQ(Text(d, "meaning"), "not permitted");
      EXPECT_EQ(Text(d, "message"), "Bad Parameters in SubQuote");
    }
  EXPECT_TRUE(refusal) << Dump(r);

  // Only the bad one, plain text: a readable line and a failing exit code.
  r = RunQxquote({"--plain", "--seconds", "1", "QX.X.BAD"});
  EXPECT_EQ(r.exitCode, 1) << Dump(r);
  bool line = false;
  for (const std::string& l : r.lines)
    line |= l == "refused QX.X.BAD: code -10 (not permitted): Bad Parameters in SubQuote";
  EXPECT_TRUE(line) << Dump(r);
  // The summary is looked for on standard error, apart from the refusal line on standard output.
  EXPECT_NE(r.errors.find("nothing could be subscribed"), std::string::npos) << Dump(r);
}

TEST(QxquoteRun, SigintStopsCleanlyWithExitCodeZero) {
  // The signal goes out at the first quote, when the stream is known to be running, and just once,
  // because more quotes may arrive before the child reacts. The 60 seconds are a limit that should
  // not be reached; if they were, the reason would be "time" and not "signal".
  bool sent = false;
  const RunResult r =
      RunQxquote({"--json", "--seconds", "60", "QX.F.TWF.TXF.202406"}, [&](const std::string& l, pid_t pid) {
        if (!sent && l.find("\"event\":\"quote\"") != std::string::npos) {
          sent = true;
          kill(pid, SIGINT);
        }
      });
  // Without a quote no signal was sent, and the checks below would be about some other kind of
  // end.
  ASSERT_TRUE(sent) << Dump(r);
  EXPECT_EQ(r.exitCode, 0) << Dump(r);
  const auto docs = ParseAll(r);
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(Text(docs.back(), "reason"), "signal") << Dump(r);
}

TEST(QxquoteRun, BadCommandLinesAnswerTwo) {
  // Covers values out of range or not numeric, unknown options, missing or surplus arguments,
  // options that belong to another command, and a date with month 13 (20241301). Exit code 2 sets
  // these apart from 1, which the other tests expect when a valid command gets no result.
  const std::vector<std::vector<std::string>> cases{{"--seconds", "0"},
                                                    {"--seconds", "soon"},
                                                    {"--rate", "-3"},
                                                    {"--depth"},
                                                    {"--bogus"},
                                                    {"ticks"},
                                                    {"bars", "A", "B"},
                                                    {"ticks", "QX.S.TWSE.2330", "--daily"},
                                                    {"QX.S.TWSE.2330", "--count", "3"},
                                                    {"search"},
                                                    {"search", "--type", "9", "IF"},
                                                    {"search", "--where", "Exchange", "IF"},
                                                    {"info"},
                                                    {"name", "A", "B"},
                                                    {"hot", "QX.F.TWF.TXF.202406"},
                                                    {"hot", "QX.F.TWF.TXF.HOT", "20241301", "0"}};
  for (const auto& args : cases) {
    const RunResult r = RunQxquote(args);
    EXPECT_EQ(r.exitCode, 2) << args[0] << "\n" << Dump(r);
    EXPECT_NE(r.errors.find("usage: qxquote"), std::string::npos) << args[0] << "\n" << Dump(r);
  }
}

// The series items of a JSON run (events "tick" or "bar"), in order.
std::vector<const rapidjson::Document*> Items(const std::vector<rapidjson::Document>& docs, const char* event) {
  // The pointers refer into `docs`, which must outlive the result and must not grow or shrink
  // meanwhile.
  std::vector<const rapidjson::Document*> out;
  for (const auto& d : docs)
    if (Text(d, "event") == event) out.push_back(&d);
  return out;
}

TEST(QxquoteRun, TicksPrintTheNewestHistoryThenLiveTicksUpToTheCount) {
  const std::vector<std::string> args{"ticks",     "--json", "--history",     "5", "--count", "3",
                                      "--seconds", "60",     "QX.S.TWSE.2330"};
  const RunResult r = RunQxquote(args);
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  const auto docs = ParseAll(r);
  const auto ticks = Items(docs, "tick");
  // Five from history plus three live: the count limits the live ticks alone.
  ASSERT_EQ(ticks.size(), 8u) << Dump(r);
  std::int64_t volume = 0;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const rapidjson::Document& t = *ticks[i];
    EXPECT_EQ(Text(t, "phase"), i < 5 ? "history" : "live") << i;
    EXPECT_EQ(Text(t, "symbol"), "QX.S.TWSE.2330");
    if (i > 0) {
      // This also holds at i = 5, so the first live tick follows the last history tick without a
      // gap or a repeat.
      EXPECT_EQ(t["index"].GetInt(), (*ticks[i - 1])["index"].GetInt() + 1) << i;
    }
    EXPECT_TRUE(t["price"].IsNumber() && t["price"].GetDouble() > 0) << i;
    EXPECT_TRUE(t["bid"].IsNumber() && t["ask"].IsNumber() && t["bid"].GetDouble() <= t["ask"].GetDouble()) << i;
    EXPECT_GE(t["volume"].GetInt64(), volume) << i;  // the total volume never falls
    volume = t["volume"].GetInt64();
    // The time with its sub-seconds, the same moment as the precise time.
    const std::int64_t precise = t["preciseTime"].GetInt64();
    // The precise time reads as hours, minutes, seconds and six sub-second digits in one number.
    // 93015123456 splits into 9, 30, 15 and 123456 and gives "09:30:15.123456"; divided by 1000000
    // it gives the filled time 93015. The zero padding matters, because the number itself has no
    // leading zero before ten o'clock.
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06lld", static_cast<long long>(precise / 10000000000),
                  static_cast<long long>(precise / 100000000 % 100), static_cast<long long>(precise / 1000000 % 100),
                  static_cast<long long>(precise % 1000000));
    EXPECT_EQ(Text(t, "time"), text) << i;
    EXPECT_EQ(t["filledTime"].GetInt64(), precise / 1000000) << i;
  }
  EXPECT_EQ(Text(docs.back(), "event"), "stopped");
  EXPECT_EQ(Text(docs.back(), "reason"), "count");
}

TEST(QxquoteRun, BarsAsJsonAndAsAPlainChart) {
  RunResult r =
      RunQxquote({"bars", "--json", "--history", "3", "--count", "2", "--seconds", "60", "QX.F.TWF.TXF.202406"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  const auto docs = ParseAll(r);
  const auto bars = Items(docs, "bar");
  // Three bars of history and two updates; a change to a bar already shown counts as an update,
  // just like a new bar.
  ASSERT_EQ(bars.size(), 5u) << Dump(r);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const rapidjson::Document& b = *bars[i];
    const std::string phase = Text(b, "phase");
    // The conditional applies to the whole "live or changed" part, so after the history either
    // phase is accepted.
    const bool expected = i < 3 ? phase == "history" : phase == "live" || phase == "changed";
    EXPECT_TRUE(expected) << i << " " << phase;
    // A changed bar is one already shown; a live one is the next bar.
    if (i > 0) {
      // For example, after index 7 a changed bar has index 7 again and a live one has index 8.
      EXPECT_EQ(b["index"].GetInt(), (*bars[i - 1])["index"].GetInt() + (phase == "changed" ? 0 : 1)) << i;
    }
    const double low = b["low"].GetDouble(), high = b["high"].GetDouble();
    // Open and close must lie within low and high; a bar whose prices are all equal passes.
    for (const char* price : {"open", "close"}) {
      EXPECT_LE(low, b[price].GetDouble()) << i << " " << price;
      EXPECT_GE(high, b[price].GetDouble()) << i << " " << price;
    }
  }
  EXPECT_EQ(Text(docs.back(), "reason"), "count");

  // Without a terminal: the chart in plain characters, once, then a line per bar change.
  r = RunQxquote({"bars", "--seconds", "1", "QX.S.TWSE.1101"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  // The number of lines serves as "not found", since no index can have that value. It also makes
  // the first match count, because later lines are tested only while the value is unchanged.
  std::size_t title = r.lines.size(), axis = r.lines.size();
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    if (title == r.lines.size() && r.lines[i].rfind("QX.S.TWSE.1101 1-min (", 0) == 0) title = i;
    if (axis == r.lines.size() && r.lines[i].find(" +--") != std::string::npos) axis = i;
  }
  ASSERT_LT(title, r.lines.size()) << Dump(r);
  ASSERT_LT(axis, r.lines.size()) << Dump(r);
  EXPECT_EQ(axis - title, 18u) << Dump(r);  // 20 lines: the title, 17 plot rows, the axis, the labels
  std::size_t candles = 0;
  // Counts the plot rows with at least one candle character, so an empty frame does not pass as a
  // chart.
  for (std::size_t i = title + 1; i < axis; ++i) candles += r.lines[i].find_first_of("O#") != std::string::npos;
  EXPECT_GT(candles, 0u) << Dump(r);
  EXPECT_EQ(r.lines.back(), "stopped (time)") << Dump(r);
}

TEST(QxquoteRun, ASeriesThePlatformRefusesFailsWithItsReason) {
  // Both series commands must report the refusal on standard error, whereas the quote run prints
  // the same text as a line of its output.
  for (const char* command : {"ticks", "bars"}) {
    const RunResult r = RunQxquote({command, "--seconds", "5", "QX.S.NOEX.1"});
    EXPECT_EQ(r.exitCode, 1) << command << "\n" << Dump(r);
    EXPECT_NE(r.errors.find("refused QX.S.NOEX.1: code -10 (not permitted): Bad Parameters in SubQuote"),
              std::string::npos)
        << command << "\n"
        << Dump(r);
  }
}

// The one JSON object of a reference-data run.
rapidjson::Document Answer(const RunResult& r) {
  rapidjson::Document d;
  // Uses EXPECT because the function returns a value. Without output it returns a null document,
  // which Symbols and Text accept.
  EXPECT_EQ(r.lines.size(), 1u) << Dump(r);
  if (r.lines.empty()) return d;
  d.Parse(r.lines.front().c_str());
  EXPECT_TRUE(!d.HasParseError() && d.IsObject()) << Dump(r);
  return d;
}

std::vector<std::string> Symbols(const rapidjson::Document& d) {
  std::vector<std::string> out;
  // A missing or malformed list gives an empty result, the same as a search without matches.
  if (d.IsObject() && d.HasMember("results") && d["results"].IsArray())
    for (const auto& e : d["results"].GetArray()) out.push_back(Text(e, "symbol"));
  return out;
}

TEST(QxquoteReference, SearchListsPagesAndFilters) {
  RunResult r = RunQxquote({"search", "--json", "--type", "2", "TXF"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  const rapidjson::Document all = Answer(r);
  const std::vector<std::string> symbols = Symbols(all);
  // At least three are needed, because the page test below takes the first three from this list.
  ASSERT_GE(symbols.size(), 3u) << Dump(r);
  EXPECT_LE(symbols.size(), 50u);
  EXPECT_EQ(symbols.front().rfind("QX.F.TWF.TXF.", 0), 0u) << Dump(r);  // the product's own rows first
  bool contract = false;
  for (const auto& e : all["results"].GetArray()) {
    EXPECT_EQ(Text(e, "symbol").rfind("QX.F", 0), 0u) << Dump(r);  // futures only
    EXPECT_FALSE(Text(e, "name").empty()) << Dump(r);
    contract |= Text(e, "symbol") == "QX.F.TWF.TXF.202406" && Text(e, "name") == "臺股期貨 202406";
  }
  EXPECT_TRUE(contract) << Dump(r);

  // Plain: the same entries, a tab between symbol and name.
  r = RunQxquote({"search", "--type", "2", "TXF"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  // Equal sizes are required before the loop, which indexes both lists by the same number.
  ASSERT_EQ(r.lines.size(), symbols.size()) << Dump(r);
  for (std::size_t i = 0; i < symbols.size(); ++i)
    EXPECT_EQ(r.lines[i], symbols[i] + "\t" + Text(all["results"][static_cast<rapidjson::SizeType>(i)], "name"));

  // A page: the total first, then the first entries of the same list.
  r = RunQxquote({"search", "--json", "--type", "2", "--page", "0", "--size", "3", "TXF"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  const rapidjson::Document page = Answer(r);
  const std::int64_t total = page["total"].GetInt64();
  // The total may exceed the list above, since a search without a page shows at most 50 entries.
  EXPECT_GE(total, static_cast<std::int64_t>(symbols.size())) << Dump(r);
  EXPECT_EQ(Symbols(page), std::vector<std::string>(symbols.begin(), symbols.begin() + 3)) << Dump(r);
  // A page past the end still answers the total.
  r = RunQxquote({"search", "--type", "2", "--page", "100000", "--size", "10", "TXF"});
  EXPECT_EQ(r.exitCode, 0) << Dump(r);
  // Past the end the total is the only line, and the run still succeeds because the search itself
  // has matches.
  EXPECT_EQ(r.lines, std::vector<std::string>{"total " + std::to_string(total)}) << Dump(r);

  // A condition keeps the rows of that exchange.
  r = RunQxquote({"search", "--json", "--where", "Exchange=CFFEX", "IF"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  const std::vector<std::string> cffex = Symbols(Answer(r));
  ASSERT_FALSE(cffex.empty()) << Dump(r);
  for (const std::string& s : cffex) EXPECT_NE(s.find(".CFFEX."), std::string::npos) << s;

  // The exchanges alone, each on its own line.
  r = RunQxquote({"search", "ONLYEXCHANGE"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  const std::set<std::string> exchanges(r.lines.begin(), r.lines.end());
  // A set drops repeats, so equal sizes mean that no exchange is listed twice.
  EXPECT_EQ(exchanges.size(), r.lines.size()) << Dump(r);
  for (const char* exchange : {"TWSE", "TWF", "CFFEX", "CME"}) EXPECT_EQ(exchanges.count(exchange), 1u) << Dump(r);

  // Nothing matches, or a column the symbol database does not have: exit code 1.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"search", "ZQXJ9W"},
                                               std::vector<std::string>{"search", "--where", "NoSuchColumn=1", "IF"}}) {
    r = RunQxquote(args);
    EXPECT_EQ(r.exitCode, 1) << args.back() << "\n" << Dump(r);
    EXPECT_TRUE(r.lines.empty()) << Dump(r);
    EXPECT_NE(r.errors.find("nothing matches"), std::string::npos) << Dump(r);
  }
  // With JSON the exit code is 1 as well, but one object with an empty list is still written, so a
  // reader gets something to parse.
  r = RunQxquote({"search", "--json", "ZQXJ9W"});
  EXPECT_EQ(r.exitCode, 1) << Dump(r);
  EXPECT_TRUE(Symbols(Answer(r)).empty()) << Dump(r);
}

TEST(QxquoteReference, InfoAnswersEachTypeInOrder) {
  RunResult r = RunQxquote({"info", "--json", "QX.F.TWF.TXF.202406"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  const rapidjson::Document d = Answer(r);
  ASSERT_TRUE(d.HasMember("info") && d["info"].IsObject()) << Dump(r);
  const rapidjson::Value& info = d["info"];
  // rapidjson keeps members in the order of the text, so this list shows the order in which the
  // answers were written.
  std::vector<std::string> types;
  for (const auto& m : info.GetObject()) types.push_back(m.name.GetString());
  EXPECT_EQ(types, (std::vector<std::string>{"2", "1", "4", "5", "3", "Currency", "SpreadType", "ALL"}));
  EXPECT_EQ(Text(info, "4"), "200");
  EXPECT_EQ(Text(info, "Currency"), "TWD");
  EXPECT_EQ(Text(info, "SpreadType"), "0");
  // The whole information object agrees with the single answers.
  rapidjson::Document object;
  // The value of "ALL" is itself JSON held in a string, so it needs a second parse. Its key is the
  // product without the month: QX.F.TWF.TXF for the contract QX.F.TWF.TXF.202406.
  object.Parse(Text(info, "ALL").c_str());
  ASSERT_TRUE(!object.HasParseError() && object.IsObject() && object.HasMember("QX.F.TWF.TXF")) << Dump(r);
  EXPECT_EQ(Text(object["QX.F.TWF.TXF"], "TickSize"), Text(info, "2"));
  EXPECT_EQ(Text(object["QX.F.TWF.TXF"], "OpenCloseTime"), Text(info, "3"));

  r = RunQxquote({"info", "QX.S.TWSE.2330", "Currency", "2"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  ASSERT_EQ(r.lines.size(), 2u) << Dump(r);
  // Answers come in the order asked: Currency was named before 2.
  EXPECT_EQ(r.lines[0], "Currency\tTWD");
  ASSERT_EQ(r.lines[1].rfind("2\t", 0), 0u) << Dump(r);
  // Skips the type and the tab, two characters, to reach the number.
  EXPECT_GT(std::strtod(r.lines[1].c_str() + 2, nullptr), 0.0) << Dump(r);

  // Fewer than four parts: no answer at all.
  r = RunQxquote({"info", "QX.F.CME"});
  EXPECT_EQ(r.exitCode, 1) << Dump(r);
  EXPECT_TRUE(r.lines.empty()) << Dump(r);
  EXPECT_NE(r.errors.find("four parts"), std::string::npos) << Dump(r);
}

TEST(QxquoteReference, NameOfASymbolAndOfNone) {
  RunResult r = RunQxquote({"name", "QX.S.TWSE.2330"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  EXPECT_EQ(r.lines, std::vector<std::string>{"福爾摩沙半導體"});
  r = RunQxquote({"name", "--json", "QX.S.TWSE.000000"});
  EXPECT_EQ(r.exitCode, 1) << Dump(r);
  const rapidjson::Document d = Answer(r);
  // The member has to be there with an empty text; Text alone would also return "" if it were
  // missing.
  EXPECT_TRUE(d.HasMember("name") && d["name"].IsString() && Text(d, "name").empty()) << Dump(r);
}

TEST(QxquoteReference, HotOfAProductWithoutHotMonthsAnswersNothing) {
  const RunResult r = RunQxquote({"hot", "--json", "QX.F.TWF.NOSUCH.HOT"});
  EXPECT_EQ(r.exitCode, 1) << Dump(r);
  // JSON output is still one object when there is no contract; the exit code and the text on
  // standard error tell the failure.
  EXPECT_EQ(Text(Answer(r), "contract"), "") << Dump(r);
  EXPECT_NE(r.errors.find("stands for no contract"), std::string::npos) << Dump(r);
}

// The contracts are those of the default scenario's HOTMONTHTABLE and
// QUTMONTHTABLE records.
TEST(QxquoteReference, HotAnswersTheCurrentContractAndItsName) {
  // The cases cover the first and second hot month and the second entry of the QUT series, so
  // mixing up the two tables or their positions shows.
  const struct {
    const char* symbol;
    const char* contract;
  } cases[] = {{"QX.F.TWF.TXF.HOT", "QX.F.TWF.TXF.202406"},
               {"QX.F.TWF.TXF.HOT2", "QX.F.TWF.TXF.202407"},
               {"QX.F.TWF.TXF.QUT2", "QX.F.TWF.TXF.202409"}};
  for (const auto& c : cases) {
    const RunResult r = RunQxquote({"hot", c.symbol});
    EXPECT_EQ(r.exitCode, 0) << c.symbol << "\n" << Dump(r);
    EXPECT_EQ(r.lines, std::vector<std::string>{c.contract}) << Dump(r);
  }
  const RunResult r = RunQxquote({"name", "QX.F.TWF.TXF.HOT"});
  EXPECT_EQ(r.exitCode, 0) << Dump(r);
  // The name keeps "HOT" and is not replaced by that of the contract it currently stands for.
  EXPECT_EQ(r.lines, std::vector<std::string>{"臺股期貨 HOT"}) << Dump(r);
}

// The simulated host writes the hot-change files on request. At the default
// scenario's system moment (20240517 093015) the dated answer is the current
// hot contract.
TEST(QxquoteReference, HotAtADateAndTimeAnswersTheContractOfThatMoment) {
  RunResult r = RunQxquote({"hot", "QX.F.TWF.TXF.HOT"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  ASSERT_EQ(r.lines.size(), 1u) << Dump(r);
  // Taken from the undated answer, so the dated one is compared with the program's own result and
  // not with a fixed month.
  const std::string current = r.lines.front();

  r = RunQxquote({"hot", "--json", "QX.F.TWF.TXF.HOT", "20240517", "093015"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  const rapidjson::Document d = Answer(r);
  EXPECT_EQ(Text(d, "contract"), current) << Dump(r);
  ASSERT_TRUE(d.HasMember("from") && d["from"].IsInt64()) << Dump(r);
  // Moments are written as one number, date times 1000000 plus time: 20240517 and 093015 give
  // 20240517093015. The contract holds from `from` up to but not including `until`, and a null
  // `until` means that no later change is known.
  EXPECT_LE(d["from"].GetInt64(), 20240517093015) << Dump(r);
  ASSERT_TRUE(d.HasMember("until")) << Dump(r);
  EXPECT_TRUE(d["until"].IsNull() || d["until"].GetInt64() > 20240517093015) << Dump(r);

  // Plain: contract, from and until (or "-") separated by tabs.
  r = RunQxquote({"hot", "QX.F.TWF.TXF.HOT", "20240517", "93015"});
  ASSERT_EQ(r.exitCode, 0) << Dump(r);
  ASSERT_EQ(r.lines.size(), 1u) << Dump(r);
  // The closing tab makes the whole `from` value match, not just its first digits.
  EXPECT_EQ(r.lines.front().rfind(current + "\t" + std::to_string(d["from"].GetInt64()) + "\t", 0), 0u) << Dump(r);
}
}  // namespace
