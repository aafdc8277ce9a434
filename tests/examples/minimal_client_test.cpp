// examples/minimal_client run as a child process: nothing but the public
// interface, so the embedded platform must finish the login and run the
// market by itself for quotes to arrive.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ExampleRun {
  int exitCode = -1;  // -1: killed at the deadline
  std::vector<std::string> lines;
};

// Runs the example for `seconds` with a private machine folder; the child is
// killed when it has not ended by the deadline.
ExampleRun RunExample(int seconds, std::chrono::seconds deadline) {
  ExampleRun run;
  const std::string machine =
      (std::filesystem::temp_directory_path() / ("qx_example_test_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(machine);
  const std::string binary = std::string(QX_BIN_DIR) + "/minimal_client";
  const std::string secondsArg = std::to_string(seconds);
  const std::string root = QX_ROOT_DIR;
  int out[2];
  if (pipe(out) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("QX_MACHINE_DIR", machine.c_str(), 1);
    execl(binary.c_str(), binary.c_str(), secondsArg.c_str(), root.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // the child closed its output
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
  std::error_code ec;
  std::filesystem::remove_all(machine, ec);
  return run;
}

TEST(MinimalClientTest, ConnectsSubscribesAndPrintsLiveQuotes) {
  const ExampleRun run = RunExample(3, std::chrono::seconds(90));
  std::string all;
  for (const std::string& l : run.lines) all += l + "\n";
  ASSERT_EQ(0, run.exitCode) << all;
  const std::set<std::string> symbols{"QX.S.TWSE.2330", "QX.F.TWF.TXF.202406"};
  bool connected = false;
  std::set<std::string> subscribed;
  std::size_t quotes = 0;
  for (const std::string& l : run.lines) {
    std::istringstream in(l);
    std::string word, symbol;
    in >> word >> symbol;
    if (l == "System Connected") {
      EXPECT_TRUE(subscribed.empty() && quotes == 0) << "subscribed before the connection";
      connected = true;
    } else if (word == "subscribed") {
      EXPECT_NE(std::string::npos, l.find("(1)")) << l;
      subscribed.insert(symbol);
    } else if (word == "quote") {
      // "quote SYMBOL last L bid B ask A": a live price of a subscribed symbol
      std::string lastWord;
      double last = 0;
      in >> lastWord >> last;
      EXPECT_EQ(1u, symbols.count(symbol)) << l;
      EXPECT_EQ("last", lastWord) << l;
      EXPECT_GT(last, 0) << l;
      ++quotes;
    }
  }
  EXPECT_TRUE(connected) << all;
  EXPECT_EQ(symbols, subscribed) << all;
  EXPECT_GE(quotes, 1u) << all;
}

}  // namespace
