/*
 * Carries one reference-data question from set-up to exit code on the calling thread. RunReference
 * loads the scenario, opens the session with a sink that feeds the board, waits for the local
 * databases, lets Ask put the question and print, then closes the session. The board is shared
 * between the run and the sink, which writes to it from the module's event thread. Answers go to
 * stdout and notes about empty ones to stderr, so the output can be piped. What Ask returns
 * becomes the exit code.
 */
#include "cli/refdata_session.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/module_session.h"
#include "cli/quote_board.h"
#include "cli/refdata_format.h"
#include "com/apartment.h"
#include "com/object.h"
#include "com/variant.h"
#include "common/utf.h"
#include "sim/host/host_control.h"

namespace qxcli {
namespace {

// Runs on the module's event thread: command messages into the board, for
// the wait for "System Connected".
class CommandSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<CommandSink, _IQuoteAPIEventsSink> {
 public:
  QX_INTERFACES(CommandSink, QX_INTERFACE(_IQuoteAPIEvents), QX_INTERFACE_VIA(IDispatch, _IQuoteAPIEvents))

  std::shared_ptr<QuoteBoard> board;  // set before Advise

  STDMETHOD(OnCommandMsg)(LONG MsgType, LONG MsgCode, BSTR MsgString) override {
    board->AddCommand(MsgType, MsgCode, qx::Utf16ToUtf8(BstrView(MsgString)));
    return S_OK;
  }
};

// The embedded platform's login ends with the general permissions, which
// open the module's local databases. A host that completes the login sends
// them itself; the embedded one is given them here, as OpenSession gives it
// the exchange permissions (a repeated update changes nothing). The
// databases open on a store thread: this waits, at most `limit`, until the
// symbol database answers (its exchanges); false when it did not.
bool OpenLocalDatabases(IQuoteAPI* api, std::chrono::milliseconds limit) {
  sim::host::Control().UpdateRecord(u"PERMISSIONS.General", {});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Declared inside the loop, so each lookup writes into a fresh, empty string.
    BStr exchanges;
    api->SymbolLookup(0, BStr(u"ONLYEXCHANGE"), &exchanges);
    if (!exchanges.Empty()) return true;
    // Tested after the lookup, so the database is asked at least once even with a limit of zero.
    // The wait can overrun the limit by one nap and one lookup.
    if (StopRequested() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

void Print(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) Print(l);
}

// Writes the answer; true when there is one.
bool Ask(IQuoteAPI* api, const CommandLine& cl) {
  const bool json = cl.output == CommandLine::Output::Json;
  // Needs at least one symbol on the command line: front() on an empty vector is undefined.
  const std::string& operand = cl.symbols.front();
  switch (cl.command) {
    case CommandLine::Command::Search: {
      SearchQuery q;
      q.keyword = operand;
      q.type = cl.searchType;
      q.page = cl.page;
      q.size = cl.pageSize;
      q.whereColumn = cl.whereColumn;
      q.whereValue = cl.whereValue;
      BStr answer;
      // The returned status is not looked at; the answer text alone decides whether something
      // matched.
      api->SymbolLookup(q.type, BStr(std::string_view(SearchKeyword(q))), &answer);
      // Must use the same Paged() that shaped the keyword, because a leading number is read as the
      // total only in a paged answer.
      const SearchAnswer a = ParseSearchAnswer(answer.ToUtf8(), q.Paged());
      // Printed even when nothing matched, so a JSON reader still gets an object; the note below
      // goes to stderr.
      if (json)
        Print(SearchJson(q, a));
      else
        Print(SearchLines(q, a));
      if (IsEmpty(q, a)) std::fprintf(stderr, "qxquote: nothing matches '%s'\n", operand.c_str());
      return !IsEmpty(q, a);
    }
    case CommandLine::Command::Info: {
      std::vector<InfoItem> items;
      // Both flags gather over all the types asked: one answer that is not empty is enough for
      // success, and one S_FALSE adds the hint to the note.
      bool any = false, partial = false;
      for (const std::string& type : cl.infoTypes) {
        BStr answer;
        // S_FALSE: the identifier has fewer than four parts.
        partial |=
            api->GetInstrumentInfo(BStr(std::string_view(type)), BStr(std::string_view(operand)), &answer) == S_FALSE;
        // Types with an empty answer are kept too, so the items stay in the order of the types
        // asked.
        items.push_back({type, answer.ToUtf8()});
        any |= !items.back().value.empty();
      }
      if (json)
        Print(InfoJson(operand, items));
      else if (any)
        Print(InfoLines(items));
      if (!any)
        std::fprintf(stderr, "qxquote: no information about %s%s\n", operand.c_str(),
                     partial ? " (a symbol identifier has at least four parts)" : "");
      return any;
    }
    case CommandLine::Command::Name: {
      BStr answer;
      api->GetSymbolName(BStr(std::string_view(operand)), &answer);
      const std::string name = answer.ToUtf8();
      // ToUtf8 gives a plain string, so the null check on the BSTR itself is what tells no answer
      // from an empty name.
      if (json)
        Print(NameJson(operand, name, answer.Get() != nullptr));
      else if (!name.empty())
        Print(PlainField(name));
      if (name.empty()) std::fprintf(stderr, "qxquote: no name for %s\n", operand.c_str());
      return !name.empty();
    }
    case CommandLine::Command::Hot: {
      const bool dated = !cl.date.empty();
      BStr answer;
      if (dated) {
        api->GetHotMonthByDateTime(BStr(std::string_view(operand)), BStr(std::string_view(cl.date)),
                                   BStr(std::string_view(cl.time)), &answer);
      } else {
        // The information type of the identifier's hot-month word.
        const bool second = operand.find(".HOT2") != std::string::npos || operand.find(".QUT2") != std::string::npos;
        // Only ".HOT" is looked for here. An operand with ".HOT2" asks for "HotMonth2"; one with
        // ".QUT2" and no ".HOT" asks for "QutMonth2".
        const bool qut = operand.find(".HOT") == std::string::npos;
        const std::string type = std::string(qut ? "QutMonth" : "HotMonth") + (second ? "2" : "");
        api->GetInstrumentInfo(BStr(std::string_view(type)), BStr(std::string_view(operand)), &answer);
      }
      // `dated` has to match the call made above, since the two calls answer in different shapes.
      const HotAnswer a = ParseHotAnswer(answer.ToUtf8(), dated);
      if (json)
        Print(HotJson(operand, cl.date, cl.time, a));
      else if (!a.contract.empty())
        Print(HotLine(a));
      if (a.contract.empty())
        std::fprintf(stderr, "qxquote: %s stands for no contract%s%s%s%s\n", operand.c_str(), dated ? " at " : "",
                     cl.date.c_str(), dated ? " " : "", cl.time.c_str());
      return !a.contract.empty();
    }
    default:
      return false;
  }
}

}  // namespace

int RunReference(const CommandLine& cl, const std::filesystem::path& root) {
  // Declared first so that it is destroyed last, after the session and the sink, whose COM
  // references must be released while the apartment still exists.
  qx::com::ApartmentScope apartment;
  if (std::string error; !LoadScenario(cl.scenarioFile, &error)) {
    std::fprintf(stderr, "qxquote: scenario %s: %s\n", cl.scenarioFile.c_str(), error.c_str());
    return 1;
  }
  auto board = std::make_shared<QuoteBoard>(false);
  ModuleSession m;
  CommandSink* sinkImpl = nullptr;
  ComPtr<_IQuoteAPIEvents> sink;
  // sinkImpl is a borrowed pointer; the ComPtr holds the reference. The board is set before
  // OpenSession receives the sink, because OnCommandMsg uses it without a check.
  if (SUCCEEDED(qx::com::MakeObject<CommandSink>(&sink, &sinkImpl))) sinkImpl->board = board;
  std::string error, warning;
  if (!OpenSession(m, root, sink, *board, &error, &warning)) {
    std::fprintf(stderr, "qxquote: %s\n", error.c_str());
    return 1;
  }
  if (!warning.empty()) std::fprintf(stderr, "qxquote: %s\n", warning.c_str());
  // A timeout only warns, and the question is still asked. The warning is left out after a stop
  // request, which also ends the wait early. Its "5 s" repeats the limit passed here, so change
  // both together.
  if (!OpenLocalDatabases(m.api.Get(), std::chrono::seconds(5)) && !StopRequested())
    std::fprintf(stderr, "qxquote: the local databases did not open within 5 s; asking anyway\n");
  const bool answered = Ask(m.api.Get(), cl);
  // Pushes the answer out of the stdio buffer before disconnecting, so a reader does not wait for
  // Close.
  std::fflush(stdout);
  m.Close();
  return answered ? 0 : 1;
}

}  // namespace qxcli
