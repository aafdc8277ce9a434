#include "cli/options.h"

#include <cstdlib>

namespace qxcli {
namespace {

// A number in (0, 1e9], or [0, 1e9] with allowZero.
bool ParseNumber(const std::string& text, bool allowZero, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v > 0 || (allowZero && v == 0)) || v > 1e9) return false;
  *out = v;
  return true;
}

// A whole number in [minimum, 1e12].
bool ParseWhole(const std::string& text, std::int64_t minimum, std::int64_t* out) {
  if (text.empty() || text.size() > 13) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const std::int64_t v = std::strtoll(text.c_str(), nullptr, 10);
  if (v < minimum || v > 1'000'000'000'000) return false;
  *out = v;
  return true;
}

bool IsSeries(CommandLine::Command c) { return c == CommandLine::Command::Ticks || c == CommandLine::Command::Bars; }

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool commandSeen = false;  // the first positional argument was taken
  bool countGiven = false, historyGiven = false, depthGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version") {
      cl.version = true;
    } else if (a == "--self-check") {
      cl.selfCheck = true;
    } else if (a == "--json") {
      cl.output = CommandLine::Output::Json;
    } else if (a == "--plain") {
      if (cl.output != CommandLine::Output::Json) cl.output = CommandLine::Output::Plain;
    } else if (a == "--daily") {
      cl.daily = true;
    } else if (a == "--help" || a == "-h") {
      cl.command = CommandLine::Command::Help;
      return cl;
    } else if (a == "--root" || a == "--depth" || a == "--scenario" || a == "--seconds" || a == "--rate" ||
               a == "--count" || a == "--history") {
      if (i + 1 >= args.size()) {
        cl.error = a + " needs a value";
        return cl;
      }
      const std::string& value = args[++i];
      std::int64_t whole = 0;
      if (a == "--root") {
        cl.root = value;
      } else if (a == "--depth") {
        cl.depthSymbol = value;
        depthGiven = true;
      } else if (a == "--scenario") {
        cl.scenarioFile = value;
      } else if (a == "--seconds" || a == "--rate") {
        const bool seconds = a == "--seconds";
        if (!ParseNumber(value, !seconds, seconds ? &cl.seconds : &cl.marketRate)) {
          cl.error = a + " needs a " + (seconds ? "positive" : "non-negative") + " number, not '" + value + "'";
          return cl;
        }
      } else if (!ParseWhole(value, a == "--count" ? 1 : 0, &whole)) {
        cl.error =
            a + " needs a " + (a == "--count" ? "positive" : "non-negative") + " whole number, not '" + value + "'";
        return cl;
      } else if (a == "--count") {
        cl.count = static_cast<std::uint64_t>(whole);
        countGiven = true;
      } else {
        cl.history = whole;
        historyGiven = true;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      cl.error = "unknown argument '" + a + "'";
      return cl;
    } else if (!commandSeen && (a == "ticks" || a == "bars")) {
      commandSeen = true;
      cl.command = a == "ticks" ? CommandLine::Command::Ticks : CommandLine::Command::Bars;
    } else {
      commandSeen = true;
      cl.symbols.push_back(a);
    }
  }
  const char* name = cl.command == CommandLine::Command::Ticks ? "ticks" : "bars";
  if (IsSeries(cl.command)) {
    if (cl.symbols.size() != 1)
      cl.error = std::string(name) + " needs exactly one SYMBOL";
    else if (depthGiven)
      cl.error = std::string("--depth does not apply to ") + name;
  } else if (countGiven || historyGiven) {
    cl.error = std::string(countGiven ? "--count" : "--history") + " applies to ticks and bars only";
  }
  if (cl.error.empty() && cl.daily && cl.command != CommandLine::Command::Bars)
    cl.error = "--daily applies to bars only";
  return cl;
}

std::string UsageText() {
  return "usage: qxquote [options] [SYMBOL...]\n"
         "       qxquote ticks [options] SYMBOL\n"
         "       qxquote bars [--daily] [options] SYMBOL\n"
         "Runs the embedded simulated platform, subscribes real-time quotes of the\n"
         "symbols (default: QX.S.TWSE.2330, QX.F.TWF.TXF.202406 and an option of the\n"
         "scenario) and shows them live until Ctrl-C or --seconds.\n"
         "ticks: prints the tick history of SYMBOL (date, time, price, quantity, bid,\n"
         "ask, volume), then each new tick as it arrives.\n"
         "bars: draws the 1-minute bars of SYMBOL (daily bars with --daily) as a chart\n"
         "and redraws it as the last bar changes; without a terminal the chart is\n"
         "drawn once in plain characters, then one line per new or changed bar.\n"
         "  --json          one JSON object per event (per tick, per bar) on standard output\n"
         "  --plain         plain text lines (the default without a terminal)\n"
         "  --seconds N     stop after N seconds\n"
         "  --count N       ticks, bars: stop after N live ticks / bar updates\n"
         "  --history N     ticks, bars: show only the newest N items of the history\n"
         "  --rate N        market events per second (0 pauses; default: the scenario's)\n"
         "  --depth SYMBOL  whose nine-level depth the table shows (default: the first)\n"
         "  --scenario FILE a scenario of the simulated platform instead of the default\n"
         "  --root DIR      installation root (the folder holding VantoRelease)\n"
         "  --version       print the version\n"
         "  --self-check    verify the installation and the module's exports\n"
         "  --help          this text\n"
         "Exit code 0 when at least one symbol was subscribed, 1 when none or the\n"
         "set-up failed (a symbol the platform refuses included), 2 for a bad\n"
         "command line.\n";
}

}  // namespace qxcli
