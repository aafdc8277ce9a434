// The series runs of qxquote: `ticks SYMBOL` subscribes the tick series of a
// symbol and prints its history, then each new tick; `bars SYMBOL` subscribes
// its 1-minute (or daily) bars, draws them as a chart and redraws it as the
// last bar changes (or, with JSON, prints one object per bar). Both start
// the embedded simulated platform and its market as the live run does.
// RunSeries is called once, on the main thread; the event sink only hands
// the delivered series object over, the main thread reads it and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qxcli {

struct SeriesOptions {
  enum class Kind { Ticks, Bars };
  enum class Output { Terminal, Json, Plain };
  Kind kind = Kind::Ticks;
  bool daily = false;  // bars: daily instead of 1-minute bars
  std::filesystem::path root;
  std::string symbol;
  Output output = Output::Plain;
  double seconds = 0;            // run time; 0: until SIGINT/SIGTERM (or the count)
  double marketRate = -1;        // market events per second; negative: the scenario's
  std::string scenarioFile;      // empty: the built-in default scenario
  std::uint64_t count = 0;       // stop after this many live items; 0: no limit
  std::int64_t history = -1;     // newest history items shown; -1: all
  int columns = 80, lines = 24;  // terminal size for the chart
};

// The run; answers the exit code: 0 when the series was subscribed, 1 when
// the platform refused it (a refusal code, or it could not create the
// series object) or the set-up failed.
int RunSeries(const SeriesOptions& options);

}  // namespace qxcli
