// What every qxquote run that talks to the module shares: the stop flag set
// by SIGINT/SIGTERM, and a session of the module loaded from the
// installation (QuoteAPI with an event sink advised, connected to the
// embedded simulated platform) with its subscriptions. Used by the main
// thread only; the sink is the caller's and runs on the module's event
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/quote_board.h"
#include "com/comptr.h"
#include "include/qxquote/qxquote.h"
#include "platform/module.h"

namespace qxcli {

// Installs the SIGINT/SIGTERM handlers (they only set a flag) and ignores SIGPIPE.
void InstallStopHandlers();
bool StopRequested();
void RequestStop();

// Loads a scenario file of the embedded platform in place of the default;
// an empty name loads nothing. False with *error set.
bool LoadScenario(const std::string& file, std::string* error);

// Runs the embedded platform's market while it lives (`rate` events per
// second; negative: the scenario's).
class MarketRun {
 public:
  explicit MarketRun(double rate);
  ~MarketRun();
  MarketRun(const MarketRun&) = delete;
  MarketRun& operator=(const MarketRun&) = delete;
};

struct Subscription {
  std::string requested;  // as given
  std::string symbol;     // the identifier SubQuote built (the quote's topic)
  LONG dataType = 1;
  ComPtr<pDataParameters> parameters;
};

// Everything the module handed out, released in order on scope exit.
struct ModuleSession {
  platform::ModuleHandle module = nullptr;
  ComPtr<IClassFactory> quoteFactory;
  ComPtr<IClassFactory> parametersFactory;
  ComPtr<IQuoteAPI> api;
  ComPtr<IConnectionPoint> point;
  ComPtr<_IQuoteAPIEvents> sink;
  DWORD cookie = 0;
  bool connected = false;
  std::vector<Subscription> subscriptions;

  ~ModuleSession() { Close(); }
  // Unsubscribes, unadvises, disconnects and releases; a second call does nothing.
  void Close();
};

// Loads the module under `root`, creates QuoteAPI, advises `sink` (which
// copies command messages into `board`), connects and waits for "System
// Connected" (touching the exchange permissions until it comes). False with
// *error when a step fails; *warning is set when the connection came up
// without "System Connected" in time.
bool OpenSession(ModuleSession& m, const std::filesystem::path& root, const ComPtr<_IQuoteAPIEvents>& sink,
                 QuoteBoard& board, std::string* error, std::string* warning);

// The outcome of one SubQuote.
struct SubscribeOutcome {
  bool accepted = false;  // result 1, or -20 (accepted while the data core is away)
  LONG code = 0;
  std::string symbol;   // the identifier SubQuote built, or the requested one
  std::string message;  // a refusal's command message (MsgType 1), may be empty
  std::string error;    // not empty: the request could not be made at all
};

// SubQuote of `symbol` (security type 9: classified by the module) with
// `dataType`; an accepted subscription is kept in m.subscriptions for Close.
SubscribeOutcome Subscribe(ModuleSession& m, QuoteBoard& board, LONG dataType, const std::string& symbol);

}  // namespace qxcli
