// The command line of qxquote: which command runs (live quotes, ticks, bars,
// the version, the self-check, help) with its options, or why the line is
// refused. A pure function of the arguments; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxcli {

struct CommandLine {
  enum class Command { Live, Ticks, Bars, Help };
  enum class Output { Auto, Json, Plain };  // Auto: a terminal when standard output is one

  Command command = Command::Live;
  Output output = Output::Auto;
  bool version = false;
  bool selfCheck = false;
  std::vector<std::string> symbols;  // Live: any number; Ticks/Bars: exactly one
  std::string root;                  // empty: the default installation root
  std::string depthSymbol;           // Live
  std::string scenarioFile;
  double seconds = 0;       // 0: until SIGINT/SIGTERM
  double marketRate = -1;   // negative: the scenario's
  bool daily = false;       // Bars: daily bars instead of 1-minute bars
  std::uint64_t count = 0;  // Ticks/Bars: stop after this many live items; 0: no limit
  // Ticks/Bars: how many of the newest history items are shown; -1: all.
  std::int64_t history = -1;

  std::string error;  // not empty: a bad command line (exit code 2)
};

// Parses the arguments after the program name. The first argument that is
// not an option (and not an option's value) may be the command "ticks" or
// "bars"; every other such argument is a symbol.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string UsageText();

}  // namespace qxcli
