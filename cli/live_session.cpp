/*
 * Runs one live session from start to stop and turns what the module reports into output. Events
 * reach EventSink, which copies them into a QuoteBoard; RunLive reads that board and writes
 * through Output, either line by line (JSON and plain) or as whole redrawn frames (terminal). The
 * scenario has to be loaded first, because the default symbols are taken from its instruments, and
 * the sink needs its board before the session opens. A stop request, from a signal or a failed
 * write, ends the loop, after which the session is closed and the closing line written.
 */
#include "cli/live_session.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "cli/module_session.h"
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
  // A failed read gives kNoValue whatever the call left in v, so an absent field stays distinct
  // from a real 0.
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
  // Levels count from 1 while the arrays start at 0, so level 1 lands in bids[0].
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
    // The BSTR belongs to the caller and may be freed after the return, so its text is converted
    // to a UTF-8 string here.
    board->AddCommand(MsgType, MsgCode, qx::Utf16ToUtf8(BstrView(MsgString)));
    return S_OK;
  }
  STDMETHOD(OnQuoteData)(LONG SymbolType, LONG DataType, IDispatch* QuoteData) override {
    Snapshot s;
    s.symbolType = SymbolType;
    s.dataType = DataType;
    // The first interface that matches stops the chain, so a snapshot is added once. An object
    // that is none of the three still reaches the board through AddData, with its two type numbers
    // only.
    if (ReadSnapshot<qdStock>(QuoteData, &s) || ReadSnapshot<qdFuture>(QuoteData, &s) ||
        ReadSnapshot<qdOption>(QuoteData, &s))
      board->AddQuote(s);
    else
      board->AddData(SymbolType, DataType);
    return S_OK;
  }
};

// Writes the output lines; a failed write (closed pipe) stops the run.
class Output {
 public:
  explicit Output(LiveOptions::Output kind) : kind_(kind) {}
  void Line(const std::string& text) {
    // Empty text means there is nothing to show and is dropped instead of giving a blank line. As
    // InstallStopHandlers ignores SIGPIPE, a closed pipe shows up below as a write error, and
    // RequestStop lets RunLive leave its loop and close the session in order.
    if (text.empty()) return;
    if (std::fputs(text.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF) RequestStop();
  }
  // Terminal output matches neither branch, so events give no lines there; RunLive draws frames
  // instead.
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
  // Only a fallback: the first instrument of kind "option" replaces it, since a scenario may list
  // other contracts.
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

// %g leaves out needless zeros: 30.0 gives "30" and 2.5 gives "2.5".
std::string FormatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

int RunLive(const LiveOptions& options) {
  const bool terminal = options.output == LiveOptions::Output::Terminal;
  Output out(options.output);
  auto board = std::make_shared<QuoteBoard>(!terminal);
  qx::com::ApartmentScope apartment;

  if (std::string error; !LoadScenario(options.scenarioFile, &error)) {
    out.Error("scenario " + options.scenarioFile + ": " + error);
    return 1;
  }
  const std::vector<std::string> requested = options.symbols.empty() ? DefaultSymbols() : options.symbols;
  // Starts the market; its destructor stops it on every return below, the error return included.
  MarketRun market(options.marketRate);
  ModuleSession m;  // declared after the market: released before it stops
  EventSink* sinkImpl = nullptr;
  ComPtr<_IQuoteAPIEvents> sink;
  // sinkImpl is the object behind sink, seen as its own class so that board can be set. If the
  // object cannot be made, sink stays empty and OpenSession reports the failure.
  if (SUCCEEDED(qx::com::MakeObject<EventSink>(&sink, &sinkImpl))) sinkImpl->board = board;
  std::string error, warning;
  if (!OpenSession(m, options.root, sink, *board, &error, &warning)) {
    // Events gathered during the failed set-up go out first, so a reader sees what led to the
    // error.
    out.Drain(*board);
    out.Error(error);
    return 1;
  }
  if (!warning.empty()) out.Error(warning);

  std::vector<std::string> notes;  // refusals, for the terminal table and its summary
  for (const std::string& symbol : requested) {
    if (StopRequested()) break;
    const SubscribeOutcome o = Subscribe(m, *board, 1, symbol);
    // An error means that no request could be made and ends the loop; symbols subscribed so far
    // keep running. A refusal only adds a note, and the next symbol is tried.
    if (!o.error.empty()) {
      out.Error(o.error);
      break;
    }
    BoardEvent e;
    e.symbol = o.symbol;
    e.code = o.code;
    e.text = o.message;
    if (o.accepted) {
      e.kind = BoardEvent::Kind::Subscribed;
    } else {
      e.kind = BoardEvent::Kind::Refusal;
      notes.push_back(RefusalText(symbol, o.code, o.message));
    }
    board->AddLocal(std::move(e));
    out.Drain(*board);
  }

  std::vector<std::string> shown;
  for (const Subscription& s : m.subscriptions) shown.push_back(s.symbol);
  // The first subscription is the default. The wanted depth symbol may match the name as typed or
  // the one the module built; without a match the default stays.
  std::string depth = shown.empty() ? std::string() : shown.front();
  for (const Subscription& s : m.subscriptions)
    if (!options.depthSymbol.empty() && (s.requested == options.depthSymbol || s.symbol == options.depthSymbol))
      depth = s.symbol;

  const auto start = Clock::now();
  auto nextDraw = start;
  // The first listing waits 500 ms so that quotes can arrive; later ones are a second apart.
  auto nextPlain = start + std::chrono::milliseconds(500);
  // Hides the cursor and clears the screen. The loop must be left through the line after it, which
  // shows the cursor again, so a return inside the loop would leave it hidden.
  if (terminal && !shown.empty()) std::fputs("\x1b[?25l\x1b[2J", stdout);
  while (!shown.empty() && !StopRequested()) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (options.seconds > 0 && elapsed >= options.seconds) break;
    if (terminal) {
      // Redraws at most every 250 ms although the loop wakes every 50 ms, so a stop or the time
      // limit is noticed well before the next frame is due.
      if (now >= nextDraw) {
        char status[160];
        std::snprintf(status, sizeof status, "market %.0f events/s, %.0f s", sim::host::Control().MarketRate(),
                      elapsed);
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

  // Taken before the closing output, because a failed write there sets the same flag and would
  // turn "time" into "signal". A pipe that closed during the loop counts as "signal" too.
  const bool bySignal = StopRequested();
  const bool subscribed = !shown.empty();
  if (options.output == LiveOptions::Output::Plain) PlainQuotes(out, *board, shown);
  // Closing before the last Drain lets events that arrive while unsubscribing still be written.
  // shown is a copy, so it outlives the subscription list that Close clears.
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
