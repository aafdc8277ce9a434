/*
 * Opens, uses and closes a client session with the quote module, and holds the process-wide stop
 * flag. OpenSession loads the module, creates its objects, advises the sink and connects;
 * Subscribe adds to the session's list, and Close undoes it all. The module's messages come back
 * through the sink into a QuoteBoard, so code that needs one waits on the board.
 */
#include "cli/module_session.h"

#include <csignal>

#include "com/class_registry.h"
#include "com/variant.h"
#include "common/utf.h"
#include "include/qxquote/classes.h"
#include "sim/host/host_control.h"

namespace qxcli {
namespace {

// Of a type that a signal handler may write. Nothing sets it back to 0, so a stop request is final
// for the process.
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int) { g_stopSignal = 1; }

using Clock = std::chrono::steady_clock;

bool IsSystemConnected(const CommandMessage& m) {
  return m.msgType == 2 && m.msgCode == 1 && m.text == "System Connected";
}

// Waits for "System Connected". The host posts it on the first update of
// the exchange permissions after the login, so the exchange permissions are
// touched until it comes.
bool WaitConnected(QuoteBoard& board, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!g_stopSignal && Clock::now() < deadline) {
    // Each round waits up to 250 ms before touching the record again, so the 10 s limit of
    // OpenSession allows about 40 rounds.
    if (board.WaitCommand(0, IsSystemConnected, 250)) return true;
    sim::host::Control().UpdateRecord(u"PERMISSIONS.EXCHANGES",
                                      {sim::host::FieldUpdate::Field(u"QuoteExgType", Variant(std::int32_t{0}))});
  }
  // A last look without waiting, for a message that came after the final update.
  return board.WaitCommand(0, IsSystemConnected, 0);
}

}  // namespace

bool LoadScenario(const std::string& file, std::string* error) {
  return file.empty() || sim::host::Control().LoadScenarioFile(file, error);
}

MarketRun::MarketRun(double rate) {
  // Zero is a rate of its own and is set; only a negative one keeps the present rate. Set before
  // the start, so the market never runs at the old rate.
  if (rate >= 0) sim::host::Control().SetMarketRate(rate);
  sim::host::Control().StartMarket();
}

MarketRun::~MarketRun() { sim::host::Control().StopMarket(); }

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Otherwise a write to a closed pipe would kill the process before Close could run.
  std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return g_stopSignal != 0; }
void RequestStop() { g_stopSignal = 1; }

// Order matters: unsubscribe while still connected, detach the sink, disconnect, then release each
// pointer before FreeModule, because the code behind them lies in the module. The tests and resets
// let it run on a half-opened session and a second time.
void ModuleSession::Close() {
  for (Subscription& s : subscriptions) {
    LONG ret = 0;
    if (api) api->UnsubQuote(s.dataType, s.parameters.Get(), &ret);
  }
  if (point && cookie) point->Unadvise(cookie);
  cookie = 0;
  if (api && connected) api->Disconnect();
  connected = false;
  subscriptions.clear();
  point.Reset();
  api.Reset();
  sink.Reset();
  parametersFactory.Reset();
  quoteFactory.Reset();
  if (module) platform::FreeModule(module);
  module = nullptr;
}

bool OpenSession(ModuleSession& m, const std::filesystem::path& root, const ComPtr<_IQuoteAPIEvents>& sink,
                 QuoteBoard& board, std::string* error, std::string* warning) {
  const std::string modulePath = (root / "VantoRelease" / "Components" / "QXQuoteAPI64.so").string();
  HRESULT hr = ::GetClassObjectFromModule(qx::Utf8ToUtf16(modulePath), qxquote::CLSID_QuoteAPI, IID_IClassFactory,
                                          m.quoteFactory.ReleaseAndGetVoidAddress(), &m.module);
  if (FAILED(hr)) {
    *error = "cannot load the module " + modulePath;
    return false;
  }
  auto getClass = reinterpret_cast<PFN_DllGetClassObject>(platform::GetModuleSymbol(m.module, "DllGetClassObject"));
  if (!getClass || FAILED(getClass(qxquote::CLSID_DataParameters, IID_IClassFactory,
                                   m.parametersFactory.ReleaseAndGetVoidAddress()))) {
    *error = "the module hands out no DataParameters class";
    return false;
  }
  // The result is not tested here: a failed step leaves the next pointer null, so the test of
  // m.point covers the whole chain.
  m.quoteFactory->CreateInstance(nullptr, IidOf<IQuoteAPI>(), m.api.ReleaseAndGetVoidAddress());
  ComPtr<IConnectionPointContainer> container;
  if (m.api) m.api.As(&container);
  if (container) container->FindConnectionPoint(IidOf<_IQuoteAPIEvents>(), m.point.ReleaseAndGetAddressOf());
  if (!m.point || !sink) {
    *error = "cannot create QuoteAPI with its event connection point";
    return false;
  }
  m.sink = sink;
  if (FAILED(m.point->Advise(m.sink.Get(), &m.cookie))) {
    // Keeps Close from calling Unadvise for a connection that was never made.
    m.cookie = 0;
    *error = "cannot advise the event sink";
    return false;
  }

  BStr hostAddress(u"127.0.0.1"), systemName(u"QX"), appId(u"API");
  LONG connectResult = 0;
  m.api->Connect(hostAddress, systemName, appId, 0, &connectResult);
  if (connectResult != 1 && connectResult != 2) {
    CommandMessage why;
    // The reason comes as a separate message of type 1, so up to 500 ms are spent waiting for it;
    // without one the error holds just the number.
    board.WaitCommand(
        0, [](const CommandMessage& c) { return c.msgType == 1; }, 500, &why);
    *error = "connect refused (" + std::to_string(connectResult) + ")" + (why.text.empty() ? "" : ": " + why.text);
    return false;
  }
  m.connected = true;
  // A timeout is only a warning and the session stays usable; after a stop request even the
  // warning is left out.
  if (!WaitConnected(board, std::chrono::seconds(10)) && !g_stopSignal)
    *warning = "no \"System Connected\" within 10 s; subscribing anyway";
  return true;
}

SubscribeOutcome Subscribe(ModuleSession& m, QuoteBoard& board, LONG dataType, const std::string& symbol) {
  SubscribeOutcome o;
  o.symbol = symbol;
  Subscription s{symbol, symbol, dataType, {}};
  m.parametersFactory->CreateInstance(nullptr, IidOf<pDataParameters>(), s.parameters.ReleaseAndGetVoidAddress());
  if (!s.parameters) {
    o.error = "cannot create a DataParameters object";
    return o;
  }
  s.parameters->put_SecurityType(9);
  s.parameters->put_Symbol(BStr(std::string_view(symbol)));
  // Taken before SubQuote, so that the wait below skips the refusal of an earlier symbol and
  // cannot miss a quick answer to this one.
  const std::uint64_t mark = board.LastCommandSeq();
  m.api->SubQuote(dataType, s.parameters.Get(), &o.code);
  if (o.code == 1 || o.code == -20) {  // -20: accepted, the data core is away
    BStr built;
    if (SUCCEEDED(s.parameters->get_Symbol(&built)) && !built.Empty()) s.symbol = built.ToUtf8();
    o.accepted = true;
    // Copied before s is moved into the list, which leaves its strings unspecified.
    o.symbol = s.symbol;
    m.subscriptions.push_back(std::move(s));
    return o;
  }
  // A refusal's message (MsgType 1) comes through the event thread.
  CommandMessage why;
  if (board.WaitCommand(
          mark, [](const CommandMessage& c) { return c.msgType == 1; }, 300, &why))
    o.message = why.text;
  return o;
}

}  // namespace qxcli
