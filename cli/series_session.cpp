/*
 * Runs one tick or bar series from set-up to exit code. RunSeries loads the scenario, starts the
 * market, opens the module session with a SeriesSink and subscribes. After that, the sink posts
 * series objects from the event thread into SeriesInbox, and the main loop takes the newest one,
 * wraps it in a TickSource or BarSource and hands it to the matching SeriesFollower, whose step
 * says which rows to write. Command messages take a second path through the shared QuoteBoard,
 * which Writer drains. The inbox lock guards the hand-over, so reading and writing stay on the
 * main thread.
 */
#include "cli/series_session.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "cli/bar_chart.h"
#include "cli/module_session.h"
#include "cli/quote_board.h"
#include "cli/render.h"
#include "cli/series_follower.h"
#include "cli/series_format.h"
#include "com/apartment.h"
#include "com/object.h"
#include "common/utf.h"
#include "include/qxquote/classes.h"
#include "platform/lock.h"
#include "sim/host/host_control.h"

namespace qxcli {
namespace {

using Clock = std::chrono::steady_clock;

// The newest series object the event thread delivered, and how many
// deliveries there were.
class SeriesInbox {
 public:
  void Post(IDispatch* object) {
    {
      // The inner scope ends the lock before the notify, so a woken waiter does not at once block
      // on the mutex.
      qx::MutexLock lock(mu_);
      latest_ = ComPtr<IDispatch>(object);
      ++deliveries_;
    }
    wake_.notify_all();
  }
  // Waits at most `ms` for a delivery after `seen`; the object when one came.
  ComPtr<IDispatch> Wait(std::uint64_t* seen, int ms) {
    qx::UniqueLock lock(mu_);
    // The predicate compares counters, so a spurious wake goes back to waiting and a delivery
    // posted before this call is found without waiting.
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [&]() QX_REQUIRES(mu_) { return deliveries_ != *seen; });
    if (deliveries_ == *seen) return {};
    *seen = deliveries_;
    return latest_;
  }

 private:
  qx::Mutex mu_;
  qx::CondVar wake_;
  ComPtr<IDispatch> latest_ QX_GUARDED_BY(mu_);
  std::uint64_t deliveries_ QX_GUARDED_BY(mu_) = 0;
};

// Runs on the module's event thread: command messages into the board, the
// series object of the wanted data types into the inbox.
class SeriesSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<SeriesSink, _IQuoteAPIEventsSink> {
 public:
  QX_INTERFACES(SeriesSink, QX_INTERFACE(_IQuoteAPIEvents), QX_INTERFACE_VIA(IDispatch, _IQuoteAPIEvents))

  std::shared_ptr<QuoteBoard> board;   // set before Advise
  std::shared_ptr<SeriesInbox> inbox;  // set before Advise
  // The data type let through to the inbox. It is read on the event thread without a lock, so it
  // too must be set before the session opens.
  LONG dataType = 0;

  STDMETHOD(OnCommandMsg)(LONG MsgType, LONG MsgCode, BSTR MsgString) override {
    board->AddCommand(MsgType, MsgCode, qx::Utf16ToUtf8(BstrView(MsgString)));
    return S_OK;
  }
  STDMETHOD(OnQuoteData)(LONG, LONG DataType, IDispatch* QuoteData) override {
    // Deliveries of another type or without an object are dropped and still answered with S_OK.
    if (DataType == dataType && QuoteData) inbox->Post(QuoteData);
    return S_OK;
  }
};

// Writes the output lines; a failed write (closed pipe) stops the run.
class Writer {
 public:
  explicit Writer(SeriesOptions::Output kind) : kind_(kind) {}
  bool Json() const { return kind_ == SeriesOptions::Output::Json; }
  void Line(const std::string& text) {
    // RequestStop only raises the stop request: the main loop ends at its next check and the run
    // still closes the session in order.
    if (std::fputs(text.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF) RequestStop();
  }
  void Raw(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) < 0) RequestStop();
  }
  // A board event (command, subscribed, refusal) as the live run writes it.
  void Event(const BoardEvent& e) {
    const std::string text = Json() ? JsonLine(e) : PlainEventLine(e);
    // Terminal runs write no event lines, because they would land in the middle of the chart.
    // Events without a text form are skipped in the other modes.
    if (!text.empty() && kind_ != SeriesOptions::Output::Terminal) Line(text);
  }
  void Drain(QuoteBoard& board) {
    for (const BoardEvent& e : board.TakeEvents()) Event(e);
    // One flush after the whole batch, so a reader on a pipe gets the lines now and not when the
    // buffer fills.
    std::fflush(stdout);
  }
  // A notice: a JSON event, or a plain line.
  void Notice(const std::string& event, const std::string& plain, const std::string& symbol) {
    if (Json())
      Line(JsonEvent(event, {{"symbol", symbol}}));
    else if (kind_ == SeriesOptions::Output::Plain)
      Line(plain);
  }
  // Failures: standard error always, and a JSON event for --json.
  void Error(const std::string& text) {
    std::fprintf(stderr, "qxquote: %s\n", text.c_str());
    if (Json()) Line(JsonEvent("error", {{"text", text}}));
    std::fflush(stdout);
  }

 private:
  SeriesOptions::Output kind_;
};

// Asks the module's own DllGetClassObject for a factory, so no registry entry is looked up. A
// missing export, a refused factory or a failed creation leaves the result null, which the caller
// must test.
template <class I>
ComPtr<I> CreateItem(const ModuleSession& m, const CLSID& clsid) {
  ComPtr<I> item;
  auto getClass = reinterpret_cast<PFN_DllGetClassObject>(platform::GetModuleSymbol(m.module, "DllGetClassObject"));
  ComPtr<IClassFactory> factory;
  if (getClass && SUCCEEDED(getClass(clsid, IID_IClassFactory, factory.ReleaseAndGetVoidAddress())) && factory)
    factory->CreateInstance(nullptr, IidOf<I>(), item.ReleaseAndGetVoidAddress());
  return item;
}

// The delivered time-and-sales object read through the caller's item.
class TickSource : public SeriesSource<TickRow> {
 public:
  TickSource(qdTimeAndSales* series, qdiTimeAndSalesItem* item) : series_(series), item_(item) {}
  std::int32_t Count() override {
    LONG n = 0;
    // A failed count reads as an empty series.
    return SUCCEEDED(series_->get_ItemCount(&n)) ? n : 0;
  }
  std::optional<TickRow> Item(std::int32_t index) override {
    VARIANT_BOOL ok = VARIANT_FALSE;
    // GetItem fills the one reusable item, so the fields are copied into a row before the next
    // call overwrites them. Both the HRESULT and the flag must report success.
    if (FAILED(series_->GetItem(index, item_, &ok)) || ok == VARIANT_FALSE) return std::nullopt;
    TickRow t;
    t.index = index;
    LONG v = 0;
    LONGLONG w = 0;
    // v and w are reused from field to field. Without the SUCCEEDED test a failed getter could
    // store the previous field's value, whereas now the row keeps its default.
    if (SUCCEEDED(item_->get_Date(&v))) t.date = v;
    if (SUCCEEDED(item_->get_FilledTime(&v))) t.time = v;
    if (SUCCEEDED(item_->get_PreciseTime(&w))) t.preciseTime = w;
    if (SUCCEEDED(item_->get_TradingPrice(&w))) t.price = w;
    if (SUCCEEDED(item_->get_Bid(&w))) t.bid = w;
    if (SUCCEEDED(item_->get_Ask(&w))) t.ask = w;
    if (SUCCEEDED(item_->get_TradeQuantity(&v))) t.quantity = v;
    if (SUCCEEDED(item_->get_TradeVolume(&v))) t.volume = v;
    return t;
  }

 private:
  // Borrowed pointers: the ComPtrs in RunSeries must outlive the source, which lives for a single
  // read.
  qdTimeAndSales* series_;
  qdiTimeAndSalesItem* item_;
};

// The delivered technical-analysis object read through the caller's item.
class BarSource : public SeriesSource<BarRow> {
 public:
  BarSource(qdTechanicalAnalysis* series, qdiTechanicalAnalysisItem* item) : series_(series), item_(item) {}
  std::int32_t Count() override {
    LONG n = 0;
    return SUCCEEDED(series_->get_ItemCount(&n)) ? n : 0;
  }
  std::optional<BarRow> Item(std::int32_t index) override {
    VARIANT_BOOL ok = VARIANT_FALSE;
    // As for ticks, the shared item is valid only until the next GetItem, and an index without an
    // item gives nullopt.
    if (FAILED(series_->GetItem(index, item_, &ok)) || ok == VARIANT_FALSE) return std::nullopt;
    BarRow b;
    b.index = index;
    LONG v = 0;
    LONGLONG w = 0;
    if (SUCCEEDED(item_->get_Date(&v))) b.date = v;
    if (SUCCEEDED(item_->get_Time(&v))) b.time = v;
    if (SUCCEEDED(item_->get_Open(&w))) b.open = w;
    if (SUCCEEDED(item_->get_High(&w))) b.high = w;
    if (SUCCEEDED(item_->get_Low(&w))) b.low = w;
    if (SUCCEEDED(item_->get_Close(&w))) b.close = w;
    if (SUCCEEDED(item_->get_Volume(&w))) b.volume = w;
    return b;
  }

 private:
  qdTechanicalAnalysis* series_;
  qdiTechanicalAnalysisItem* item_;
};

// The "Fail to create object" message of a subscription the module could
// not give a data object (MsgType 1, MsgCode 0).
bool IsCreationFailure(const CommandMessage& c) {
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the rest of the text.
  return c.msgType == 1 && c.msgCode == 0 && c.text.rfind("Fail to create object", 0) == 0;
}

// The prices come from the last bar. Without bars the title ends after the count, as in "ABC daily
// (0)", since back() needs a non-empty vector.
std::string ChartTitle(const SeriesOptions& o, const std::string& symbol, const std::vector<BarRow>& bars) {
  std::string title = symbol + (o.daily ? " daily" : " 1-min") + " (" + std::to_string(bars.size()) + ")";
  if (bars.empty()) return title;
  const BarRow& b = bars.back();
  return title + " " + (o.daily ? FormatDate(b.date) : FormatBarTime(b.time)) + " O " + FormatPrice(b.open) + " H " +
         FormatPrice(b.high) + " L " + FormatPrice(b.low) + " C " + FormatPrice(b.close) + " V " +
         FormatCount(b.volume);
}

}  // namespace

int RunSeries(const SeriesOptions& options) {
  const bool ticks = options.kind == SeriesOptions::Kind::Ticks;
  const bool terminal = options.output == SeriesOptions::Output::Terminal;
  // One number serves both the sink's filter and Subscribe. If the two differed, the deliveries of
  // the subscription would be dropped.
  const LONG dataType = ticks ? 2 : options.daily ? 5 : 4;
  Writer out(options.output);
  auto board = std::make_shared<QuoteBoard>(!terminal);
  auto inbox = std::make_shared<SeriesInbox>();
  qx::com::ApartmentScope apartment;

  if (std::string error; !LoadScenario(options.scenarioFile, &error)) {
    out.Error("scenario " + options.scenarioFile + ": " + error);
    return 1;
  }
  MarketRun market(options.marketRate);
  ModuleSession m;  // declared after the market: released before it stops
  SeriesSink* sinkImpl = nullptr;
  ComPtr<_IQuoteAPIEvents> sink;
  if (SUCCEEDED(qx::com::MakeObject<SeriesSink>(&sink, &sinkImpl))) {
    sinkImpl->board = board;
    sinkImpl->inbox = inbox;
    sinkImpl->dataType = dataType;
  }
  std::string error, warning;
  if (!OpenSession(m, options.root, sink, *board, &error, &warning)) {
    // Messages gathered during the failed opening are written first, so they come before the error
    // they may explain.
    out.Drain(*board);
    out.Error(error);
    return 1;
  }
  // A warning is reported but does not end the run.
  if (!warning.empty()) out.Error(warning);

  ComPtr<qdiTimeAndSalesItem> tickItem;
  ComPtr<qdiTechanicalAnalysisItem> barItem;
  if (ticks)
    tickItem = CreateItem<qdiTimeAndSalesItem>(m, qxquote::CLSID_TimeAndSalesItem);
  else
    barItem = CreateItem<qdiTechanicalAnalysisItem>(m, qxquote::CLSID_TechanicalAnalysisItem);
  // Only the item of the requested kind was created, so both are null exactly when that creation
  // failed.
  if (!tickItem && !barItem) {
    out.Error(std::string("the module hands out no ") + (ticks ? "TimeAndSalesItem" : "TechanicalAnalysisItem") +
              " class");
    return 1;
  }

  // Taken before subscribing, so that a creation failure reported while Subscribe is still running
  // is found by the main loop, while earlier messages are not mistaken for it.
  const std::uint64_t beforeSubscribe = board->LastCommandSeq();
  const SubscribeOutcome sub = Subscribe(m, *board, dataType, options.symbol);
  if (!sub.error.empty()) {
    out.Error(sub.error);
    return 1;
  }
  {
    // The outcome goes through the board as an event, so it is written by the same path as the
    // module's own messages.
    BoardEvent e;
    e.kind = sub.accepted ? BoardEvent::Kind::Subscribed : BoardEvent::Kind::Refusal;
    e.symbol = sub.symbol;
    e.code = sub.code;
    e.text = sub.message;
    board->AddLocal(std::move(e));
    out.Drain(*board);
  }
  if (!sub.accepted) {
    // With JSON the refusal event has already told the reader. A terminal run drops events, so
    // standard error is its only report.
    if (!out.Json()) std::fprintf(stderr, "qxquote: %s\n", RefusalText(options.symbol, sub.code, sub.message).c_str());
    return 1;
  }
  const std::string symbol = sub.symbol;
  const std::string what = ticks ? "ticks" : options.daily ? "daily bars" : "1-minute bars";

  // Both followers exist, but only the one matching `ticks` is fed. The two lambdas below hide
  // that choice from the loop.
  SeriesFollower<TickRow> tickFollower({options.history, options.count, false});
  SeriesFollower<BarRow> barFollower({options.history, options.count, true});
  auto countReached = [&] { return ticks ? tickFollower.CountReached() : barFollower.CountReached(); };
  auto historyShown = [&] { return ticks ? tickFollower.HistoryShown() : barFollower.HistoryShown(); };
  // Starts at 0 like the inbox counter, so a delivery that arrived during Subscribe is picked up
  // by the first Wait.
  std::uint64_t seen = 0;
  const auto start = Clock::now();
  auto nextDraw = start;
  bool chartDirty = false;
  bool refused = false;
  std::string refusal;

  // Draws the chart from the follower's rows. A frame moves the cursor home and overwrites line by
  // line, erasing only the rest of each line, which avoids the flicker of clearing the screen.
  auto chart = [&](bool frame) {
    ChartStyle style;
    style.terminal = terminal;
    style.daily = options.daily;
    style.width = terminal ? options.columns : 80;
    // One row is kept for the status line: a terminal of 24 lines leaves 23 for the chart.
    style.height = terminal ? options.lines - 1 : 20;
    const std::vector<BarRow>& bars = barFollower.Rows();
    const std::vector<std::string> lines = ChartLines(bars, style, ChartTitle(options, symbol, bars));
    std::string text = frame ? "\x1b[H" : "";
    for (const std::string& l : lines) text += l + (frame ? "\x1b[K\n" : "\n");
    if (frame) {
      char status[96];
      std::snprintf(status, sizeof status, "%.0f s   Ctrl-C to quit",
                    std::chrono::duration<double>(Clock::now() - start).count());
      // The status line has no newline, since one on the bottom row would scroll the screen. The
      // last sequence erases what an earlier, longer frame left below.
      text += std::string(status) + "\x1b[K\x1b[J";
    }
    out.Raw(text);
    std::fflush(stdout);
    chartDirty = false;
  };

  // The notices and items of one delivery, written.
  auto show = [&](const auto& step, auto&& line) {
    if (step.acknowledged) out.Notice("acknowledged", "acknowledged: no " + what + " yet", symbol);
    if (step.reset) out.Notice("reset", "reset: the " + what + " start again", symbol);
    for (const auto& [row, phase] : step.items) line(row, phase);
    // Only a reset or new items make a redraw necessary; an acknowledgement alone does not.
    chartDirty |= step.reset || !step.items.empty();
  };
  auto read = [&](IDispatch* object) {
    if (ticks) {
      ComPtr<qdTimeAndSales> tas;
      // An object without the expected interface is skipped, and the loop goes on to the next
      // delivery.
      if (FAILED(object->QueryInterface(IidOf<qdTimeAndSales>(), tas.ReleaseAndGetVoidAddress())) || !tas) return;
      TickSource source(tas.Get(), tickItem.Get());
      show(tickFollower.Follow(source), [&](const TickRow& t, ItemPhase phase) {
        out.Line(out.Json() ? TickJson(symbol, t, phase) : PlainTickLine(t));
      });
    } else {
      ComPtr<qdTechanicalAnalysis> ta;
      if (FAILED(object->QueryInterface(IidOf<qdTechanicalAnalysis>(), ta.ReleaseAndGetVoidAddress())) || !ta) return;
      BarSource source(ta.Get(), barItem.Get());
      const auto step = barFollower.Follow(source);
      // Plain output leaves out history bars because the chart below stands for them, and prints
      // only later ones. JSON prints each bar of the step.
      show(step, [&](const BarRow& b, ItemPhase phase) {
        if (out.Json())
          out.Line(BarJson(symbol, b, phase));
        else if (!terminal && phase != ItemPhase::History)
          out.Line(PlainBarLine(b, options.daily, phase));
      });
      // The chart of the history: the terminal's first frame, or drawn once in plain characters.
      if (step.historyShown && !out.Json()) {
        // Hides the cursor and clears the screen once; the end of the run shows the cursor again.
        // Drawing after show() also clears the dirty mark the history set.
        if (terminal) std::fputs("\x1b[?25l\x1b[2J", stdout);
        chart(terminal);
      }
    }
    std::fflush(stdout);
  };

  while (!StopRequested() && !countReached()) {
    // Checked once per turn, so a run can pass its limit by about one inbox wait plus the work of
    // that turn.
    if (options.seconds > 0 && std::chrono::duration<double>(Clock::now() - start).count() >= options.seconds) break;
    CommandMessage failure;
    // A timeout of 0 makes this a poll; the pause of each turn is the inbox wait below.
    if (board->WaitCommand(beforeSubscribe, IsCreationFailure, 0, &failure)) {
      refused = true;
      refusal = failure.text;
      break;
    }
    out.Drain(*board);
    // Waiting up to 50 ms keeps the loop from spinning, yet lets it notice a stop, a time limit or
    // a refusal soon.
    if (ComPtr<IDispatch> object = inbox->Wait(&seen, 50)) read(object.Get());
    // At most about five frames a second. A change inside the 200 ms keeps chartDirty set and is
    // drawn in a later turn.
    if (!ticks && terminal && historyShown() && chartDirty && Clock::now() >= nextDraw) {
      chart(true);
      nextDraw = Clock::now() + std::chrono::milliseconds(200);
    }
  }
  // Draws the change the frame limit may have held back, then restores the cursor. Before the
  // history was shown the cursor was not hidden, so nothing needs undoing.
  if (!ticks && terminal && historyShown()) {
    if (chartDirty) chart(true);
    std::fputs("\x1b[?25h\n", stdout);
  }
  // Read before closing, so a signal that arrives during Close does not change the reported
  // reason. A stop requested by a failed write counts here too.
  const bool bySignal = StopRequested();
  m.Close();
  // Draining after Close also writes the events recorded while the session was closing.
  out.Drain(*board);
  if (refused) {
    out.Error("the platform cannot serve the " + what + " of " + symbol + ": " + refusal);
    return 1;
  }
  // The first match wins: a run that reached its count and was also interrupted reports "signal".
  const char* reason = bySignal ? "signal" : countReached() ? "count" : "time";
  if (out.Json())
    out.Line(JsonEvent("stopped", {{"reason", reason}}));
  else if (!terminal)
    out.Line(std::string("stopped (") + reason + ")");
  // A series that was accepted but brought no history is only noted here; the exit code stays 0.
  if (!historyShown()) std::fprintf(stderr, "qxquote: no %s of %s arrived\n", what.c_str(), symbol.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace qxcli
