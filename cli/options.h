// The command line of qxquote: which command runs (live quotes, ticks, bars,
// the reference-data questions search, info, name and hot, the version, the
// self-check, help) with its options, or why the line is refused. A pure
// function of the arguments; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxcli {

struct CommandLine {
  enum class Command { Live, Ticks, Bars, Search, Info, Name, Hot, Help };
  enum class Output { Auto, Json, Plain };  // Auto: a terminal when standard output is one

  Command command = Command::Live;
  Output output = Output::Auto;
  bool version = false;
  bool selfCheck = false;
  // Live: any number; Ticks/Bars/Name/Hot: exactly one; Search: the keyword;
  // Info: the symbol.
  std::vector<std::string> symbols;
  std::string root;         // empty: the default installation root
  std::string depthSymbol;  // Live
  std::string scenarioFile;
  double seconds = 0;       // 0: until SIGINT/SIGTERM
  double marketRate = -1;   // negative: the scenario's
  bool daily = false;       // Bars: daily bars instead of 1-minute bars
  std::uint64_t count = 0;  // Ticks/Bars: stop after this many live items; 0: no limit
  // Ticks/Bars: how many of the newest history items are shown; -1: all.
  std::int64_t history = -1;
  // Search: the symbol type (0 all, 1 to 3 stocks, futures, options, 11 to 16
  // a main type), the page (counted from 0) and its size, each -1 when not
  // given (both -1: not paged), and the condition column and value (empty:
  // none).
  std::int32_t searchType = 0;
  std::int64_t page = -1;
  std::int64_t pageSize = -1;
  std::string whereColumn, whereValue;
  // Info: the information types asked, each once, in order (the defaults
  // when none are given).
  std::vector<std::string> infoTypes;
  // Hot: the date (yyyymmdd) and time (hhmmss) to resolve at; empty: now.
  std::string date, time;

  std::string error;  // not empty: a bad command line (exit code 2)
};

// The page size of a paged search when only --page is given.
inline constexpr std::int64_t kDefaultPageSize = 50;

// The information types `info` asks when none are given.
const std::vector<std::string>& DefaultInfoTypes();

// Parses the arguments after the program name. The first argument that is
// not an option (and not an option's value) may be a command ("ticks",
// "bars", "search", "info", "name", "hot"); the others are its operands
// (symbols, the keyword, information types, date and time).
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string UsageText();

}  // namespace qxcli
