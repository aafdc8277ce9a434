// The live run of qxquote: starts the embedded simulated platform and its
// market, loads the module from the installation, connects, subscribes the
// symbols as real-time quotes and shows them until the time is up or a
// SIGINT/SIGTERM arrives, then unsubscribes and tears everything down.
// RunLive is called once, on the main thread; event sinks only copy values
// into a QuoteBoard, all output is written by the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qxcli {

struct LiveOptions {
  enum class Output { Terminal, Json, Plain };
  std::filesystem::path root;        // the folder holding VantoRelease
  std::vector<std::string> symbols;  // symbol identifiers; empty: the default set
  std::string depthSymbol;           // whose depth the table shows; empty: the first
  Output output = Output::Plain;
  double seconds = 0;        // run time; 0: until SIGINT/SIGTERM
  double marketRate = -1;    // market events per second; negative: the scenario's
  std::string scenarioFile;  // empty: the built-in default scenario
};

// The run; answers the exit code: 0 when at least one symbol was
// subscribed, 1 when nothing could be subscribed or the set-up failed.
int RunLive(const LiveOptions& options);

}  // namespace qxcli
