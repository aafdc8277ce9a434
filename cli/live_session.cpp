#include "cli/live_session.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "cli/quote_board.h"
#include "cli/render.h"
#include "com/apartment.h"
#include "com/class_registry.h"
#include "com/comptr.h"
#include "com/object.h"
#include "com/variant.h"
#include "common/utf.h"
#include "include/qxquote/classes.h"
#include "include/qxquote/quote_fields.h"
#include "platform/module.h"
#include "sim/host/host_control.h"

namespace qxcli {
namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int) { g_stopSignal = 1; }

using Clock = std::chrono::steady_clock;

// Reads one snapshot object through interface I; false when it is not one.
template <class I>
bool ReadSnapshot(IDispatch* data, Snapshot* s) {
  ComPtr<I> q;
  if (!data || FAILED(data->QueryInterface(IidOf<I>(), q.ReleaseAndGetVoidAddress())) || !q) return false;
  BStr symbol;
  if (SUCCEEDED(q->get_Symbol(&symbol))) s->symbol = symbol.ToUtf8();
  LONG filled = 0;
  if (SUCCEEDED(q->get_FilledTime(&filled))) s->filledTime = filled;
  auto value = [&](LONG index) {
    LONGLONG v = kNoValue;
    return SUCCEEDED(q->GetValueFromIndex(index, &v)) ? std::int64_t{v} : kNoValue;
  };
  s->last = value(qxquote::kFieldLast);
  s->change = value(qxquote::kFieldChange);
  s->volume = value(qxquote::kFieldTradeVolume);
  s->open = value(qxquote::kFieldOpeningPrice);
  s->high = value(qxquote::kFieldHighPrice);
  s->low = value(qxquote::kFieldLowPrice);
  s->reference = value(qxquote::kFieldReferencePrice);
  s->bid = value(qxquote::kFieldBid);
  s->bidVolume = value(qxquote::kFieldBidVolume);
  s->ask = value(qxquote::kFieldAsk);
  s->askVolume = value(qxquote::kFieldAskVolume);
  for (LONG level = 1; level <= qxquote::kDepthLevels; ++level) {
    s->bids[level - 1] = value(qxquote::BidField(level));
    s->bidVolumes[level - 1] = value(qxquote::BidVolumeField(level));
    s->asks[level - 1] = value(qxquote::AskField(level));
    s->askVolumes[level - 1] = value(qxquote::AskVolumeField(level));
  }
  return true;
}

// Runs on the module's event thread: copies what it is given into the board.
class EventSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<EventSink, _IQuoteAPIEventsSink> {
 public:
  QX_INTERFACES(EventSink, QX_INTERFACE(_IQuoteAPIEvents), QX_INTERFACE_VIA(IDispatch, _IQuoteAPIEvents))

  std::shared_ptr<QuoteBoard> board;  // set before Advise

  STDMETHOD(OnCommandMsg)(LONG MsgType, LONG MsgCode, BSTR MsgString) override {
    board->AddCommand(MsgType, MsgCode, qx::Utf16ToUtf8(BstrView(MsgString)));
    return S_OK;
  }
  STDMETHOD(OnQuoteData)(LONG SymbolType, LONG DataType, IDispatch* QuoteData) override {
    Snapshot s;
    s.symbolType = SymbolType;
    s.dataType = DataType;
    if (ReadSnapshot<qdStock>(QuoteData, &s) || ReadSnapshot<qdFuture>(QuoteData, &s) ||
        ReadSnapshot<qdOption>(QuoteData, &s))
      board->AddQuote(s);
    else
      board->AddData(SymbolType, DataType);
    return S_OK;
  }
};

struct Subscription {
  std::string requested;  // as given
  std::string symbol;     // the identifier SubQuote built (the quote's topic)
  ComPtr<pDataParameters> parameters;
};

// Writes the output lines; a failed write (closed pipe) stops the run.
class Output {
 public:
  explicit Output(LiveOptions::Output kind) : kind_(kind) {}
  void Line(const std::string& text) {
    if (text.empty()) return;
    if (std::fputs(text.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF) g_stopSignal = 1;
  }
  void Event(const BoardEvent& e) {
    if (kind_ == LiveOptions::Output::Json)
      Line(JsonLine(e));
    else if (kind_ == LiveOptions::Output::Plain)
      Line(PlainEventLine(e));
  }
  void Drain(QuoteBoard& board) {
    for (const BoardEvent& e : board.TakeEvents()) Event(e);
    std::fflush(stdout);
  }
  // Set-up failures: stderr always, and a JSON event for --json.
  void Error(const std::string& text) {
    std::fprintf(stderr, "qxquote: %s\n", text.c_str());
    if (kind_ == LiveOptions::Output::Json) Line("{\"event\":\"error\",\"text\":" + JsonString(text) + "}");
    std::fflush(stdout);
  }

 private:
  LiveOptions::Output kind_;
};

// The default set: a stock, a future and the first option of the scenario.
std::vector<std::string> DefaultSymbols() {
  std::vector<std::string> symbols{"QX.S.TWSE.2330", "QX.F.TWF.TXF.202406"};
  std::string option = "QX.O.TWF.TXO.202406.C.21000";
  for (const sim::host::InstrumentDef& i : sim::host::Control().Instruments())
    if (i.kind == u"option") {
      option = qx::Utf16ToUtf8(i.symbol);
      break;
    }
  symbols.push_back(option);
  return symbols;
}

// The plain output's periodic lines: one per symbol with a quote.
void PlainQuotes(Output& out, const QuoteBoard& board, const std::vector<std::string>& symbols) {
  for (const std::string& symbol : symbols) {
    BoardRow row;
    if (board.Row(symbol, &row)) out.Line(PlainQuoteLine(symbol, row));
  }
  std::fflush(stdout);
}

std::string FormatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

bool IsSystemConnected(const CommandMessage& m) {
  return m.msgType == 2 && m.msgCode == 1 && m.text == "System Connected";
}

// Waits for "System Connected". The host posts it on the first update of
// the exchange permissions after the login, so the exchange permissions are
// touched until it comes.
bool WaitConnected(QuoteBoard& board, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!g_stopSignal && Clock::now() < deadline) {
    if (board.WaitCommand(0, IsSystemConnected, 250)) return true;
    sim::host::Control().UpdateRecord(u"PERMISSIONS.EXCHANGES",
                                      {sim::host::FieldUpdate::Field(u"QuoteExgType", Variant(std::int32_t{0}))});
  }
  return board.WaitCommand(0, IsSystemConnected, 0);
}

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
  void Close() {
    for (Subscription& s : subscriptions) {
      LONG ret = 0;
      if (api) api->UnsubQuote(1, s.parameters.Get(), &ret);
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
};

}  // namespace

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int RunLive(const LiveOptions& options) {
  const bool terminal = options.output == LiveOptions::Output::Terminal;
  Output out(options.output);
  auto board = std::make_shared<QuoteBoard>(!terminal);
  qx::com::ApartmentScope apartment;

  sim::host::HostControl& host = sim::host::Control();
  if (!options.scenarioFile.empty()) {
    std::string error;
    if (!host.LoadScenarioFile(options.scenarioFile, &error)) {
      out.Error("scenario " + options.scenarioFile + ": " + error);
      return 1;
    }
  }
  const std::vector<std::string> requested = options.symbols.empty() ? DefaultSymbols() : options.symbols;
  if (options.marketRate >= 0) host.SetMarketRate(options.marketRate);
  host.StartMarket();
  struct MarketStop {
    sim::host::HostControl& host;
    ~MarketStop() { host.StopMarket(); }
  } marketStop{host};

  ModuleSession m;  // declared after marketStop: released before the market stops
  const std::string modulePath = (options.root / "VantoRelease" / "Components" / "QXQuoteAPI64.so").string();
  HRESULT hr = ::GetClassObjectFromModule(qx::Utf8ToUtf16(modulePath), qxquote::CLSID_QuoteAPI, IID_IClassFactory,
                                          m.quoteFactory.ReleaseAndGetVoidAddress(), &m.module);
  if (FAILED(hr)) {
    out.Error("cannot load the module " + modulePath);
    return 1;
  }
  auto getClass = reinterpret_cast<PFN_DllGetClassObject>(platform::GetModuleSymbol(m.module, "DllGetClassObject"));
  if (!getClass || FAILED(getClass(qxquote::CLSID_DataParameters, IID_IClassFactory,
                                   m.parametersFactory.ReleaseAndGetVoidAddress()))) {
    out.Error("the module hands out no DataParameters class");
    return 1;
  }
  m.quoteFactory->CreateInstance(nullptr, IidOf<IQuoteAPI>(), m.api.ReleaseAndGetVoidAddress());
  ComPtr<IConnectionPointContainer> container;
  if (m.api) m.api.As(&container);
  if (container) container->FindConnectionPoint(IidOf<_IQuoteAPIEvents>(), m.point.ReleaseAndGetAddressOf());
  EventSink* sinkImpl = nullptr;
  if (!m.point || FAILED(qx::com::MakeObject<EventSink>(&m.sink, &sinkImpl))) {
    out.Error("cannot create QuoteAPI with its event connection point");
    return 1;
  }
  sinkImpl->board = board;
  if (FAILED(m.point->Advise(m.sink.Get(), &m.cookie))) {
    m.cookie = 0;
    out.Error("cannot advise the event sink");
    return 1;
  }

  BStr hostAddress(u"127.0.0.1"), systemName(u"QX"), appId(u"API");
  LONG connectResult = 0;
  m.api->Connect(hostAddress, systemName, appId, 0, &connectResult);
  if (connectResult != 1 && connectResult != 2) {
    CommandMessage why;
    board->WaitCommand(
        0, [](const CommandMessage& c) { return c.msgType == 1; }, 500, &why);
    out.Drain(*board);
    out.Error("connect refused (" + std::to_string(connectResult) + ")" + (why.text.empty() ? "" : ": " + why.text));
    return 1;
  }
  m.connected = true;
  if (!WaitConnected(*board, std::chrono::seconds(10)) && !g_stopSignal)
    out.Error("no \"System Connected\" within 10 s; subscribing anyway");

  std::vector<std::string> notes;  // refusals, for the terminal table and its summary
  for (const std::string& symbol : requested) {
    if (g_stopSignal) break;
    Subscription s{symbol, symbol, {}};
    m.parametersFactory->CreateInstance(nullptr, IidOf<pDataParameters>(), s.parameters.ReleaseAndGetVoidAddress());
    if (!s.parameters) {
      out.Error("cannot create a DataParameters object");
      break;
    }
    s.parameters->put_SecurityType(9);
    s.parameters->put_Symbol(BStr(std::string_view(symbol)));
    const std::uint64_t mark = board->LastCommandSeq();
    LONG code = 0;
    m.api->SubQuote(1, s.parameters.Get(), &code);
    BoardEvent e;
    e.symbol = symbol;
    e.code = code;
    if (code == 1 || code == -20) {  // -20: accepted, the data core is away
      BStr built;
      if (SUCCEEDED(s.parameters->get_Symbol(&built)) && !built.Empty()) s.symbol = built.ToUtf8();
      e.kind = BoardEvent::Kind::Subscribed;
      e.symbol = s.symbol;
      m.subscriptions.push_back(std::move(s));
    } else {
      // A refusal's message (MsgType 1) comes through the event thread.
      CommandMessage why;
      if (board->WaitCommand(
              mark, [](const CommandMessage& c) { return c.msgType == 1; }, 300, &why))
        e.text = why.text;
      e.kind = BoardEvent::Kind::Refusal;
      notes.push_back(RefusalText(symbol, code, e.text));
    }
    board->AddLocal(std::move(e));
    out.Drain(*board);
  }

  std::vector<std::string> shown;
  for (const Subscription& s : m.subscriptions) shown.push_back(s.symbol);
  std::string depth = shown.empty() ? std::string() : shown.front();
  for (const Subscription& s : m.subscriptions)
    if (!options.depthSymbol.empty() && (s.requested == options.depthSymbol || s.symbol == options.depthSymbol))
      depth = s.symbol;

  const auto start = Clock::now();
  auto nextDraw = start;
  auto nextPlain = start + std::chrono::milliseconds(500);
  if (terminal && !shown.empty()) std::fputs("\x1b[?25l\x1b[2J", stdout);
  while (!shown.empty() && !g_stopSignal) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (options.seconds > 0 && elapsed >= options.seconds) break;
    if (terminal) {
      if (now >= nextDraw) {
        char status[160];
        std::snprintf(status, sizeof status, "market %.0f events/s, %.0f s", host.MarketRate(), elapsed);
        std::string line = status;
        if (options.seconds > 0) line += " of " + FormatSeconds(options.seconds);
        line += "   Ctrl-C to quit";
        std::fputs(TerminalFrame(*board, shown, depth, notes, line).c_str(), stdout);
        std::fflush(stdout);
        nextDraw = now + std::chrono::milliseconds(250);
      }
    } else {
      out.Drain(*board);
      if (options.output == LiveOptions::Output::Plain && now >= nextPlain) {
        PlainQuotes(out, *board, shown);
        nextPlain = now + std::chrono::seconds(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (terminal && !shown.empty()) std::fputs("\x1b[?25h", stdout);

  const bool bySignal = g_stopSignal != 0;
  const bool subscribed = !shown.empty();
  if (options.output == LiveOptions::Output::Plain) PlainQuotes(out, *board, shown);
  m.Close();
  out.Drain(*board);
  if (terminal) {
    for (const std::string& note : notes) std::fprintf(stderr, "qxquote: %s\n", note.c_str());
  } else if (options.output == LiveOptions::Output::Json) {
    out.Line(std::string("{\"event\":\"stopped\",\"reason\":\"") +
             (bySignal     ? "signal"
              : subscribed ? "time"
                           : "nothing subscribed") +
             "\"}");
  } else {
    out.Line(std::string("stopped (") + (bySignal ? "signal" : subscribed ? "time" : "nothing subscribed") + ")");
  }
  std::fflush(stdout);
  if (!subscribed) {
    if (terminal || options.output == LiveOptions::Output::Plain)
      std::fprintf(stderr, "qxquote: nothing could be subscribed\n");
    return 1;
  }
  return 0;
}

}  // namespace qxcli
