/*
 * Turns the argument list into a CommandLine, or into the error text that explains why it is
 * refused. One pass over the arguments fills the fields and stops at the first malformed option. A
 * second stage then checks which options and operands fit the command, because an option may stand
 * before the command word. For search, info, name and hot that stage also rewrites the operands
 * into their final fields. Nothing is printed or thrown for a bad line; the outcome is in `error`,
 * and the other fields may be half filled when it is set.
 */
#include "cli/options.h"

#include <cstdlib>

namespace qxcli {
namespace {

// A number in (0, 1e9], or [0, 1e9] with allowZero.
bool ParseNumber(const std::string& text, bool allowZero, double* out) {
  // strtod leaves `end` at the first character it could not use, so "5x" fails the terminator
  // test. Empty text needs its own test, because there `end` already points at the terminator and
  // v is 0, which allowZero would accept. The range test is written as !(v > 0 ...) so that NaN,
  // for which every comparison is false, is refused; infinity fails the 1e9 limit.
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v > 0 || (allowZero && v == 0)) || v > 1e9) return false;
  *out = v;
  return true;
}

// A whole number in [minimum, 1e12].
bool ParseWhole(const std::string& text, std::int64_t minimum, std::int64_t* out) {
  // 1e12 has 13 digits, so the length limit admits the whole range while keeping strtoll far from
  // overflow. Leading zeros count towards the 13. The digit loop rules out signs and spaces, which
  // strtoll would otherwise accept.
  if (text.empty() || text.size() > 13) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const std::int64_t v = std::strtoll(text.c_str(), nullptr, 10);
  if (v < minimum || v > 1'000'000'000'000) return false;
  *out = v;
  return true;
}

// A decimal integer in [minimum, maximum], with an optional "-".
bool ParseInteger(const std::string& text, std::int64_t minimum, std::int64_t maximum, std::int64_t* out) {
  // The sign is stripped and the rest goes through ParseWhole, so a lone "-" (empty remainder) and
  // "--5" are both refused. The magnitude is at most 1e12, so negating it cannot overflow. *out is
  // written only on success.
  const bool negative = !text.empty() && text[0] == '-';
  std::int64_t magnitude = 0;
  if (!ParseWhole(negative ? text.substr(1) : text, 0, &magnitude)) return false;
  const std::int64_t v = negative ? -magnitude : magnitude;
  if (v < minimum || v > maximum) return false;
  *out = v;
  return true;
}

bool IsSeries(CommandLine::Command c) { return c == CommandLine::Command::Ticks || c == CommandLine::Command::Bars; }

// These commands ask one question and take the CheckReference path; the live-run options --depth,
// --seconds and --rate are refused for them.
bool IsReference(CommandLine::Command c) {
  using C = CommandLine::Command;
  return c == C::Search || c == C::Info || c == C::Name || c == C::Hot;
}

const char* CommandName(CommandLine::Command c) {
  switch (c) {
    case CommandLine::Command::Ticks:
      return "ticks";
    case CommandLine::Command::Bars:
      return "bars";
    case CommandLine::Command::Search:
      return "search";
    case CommandLine::Command::Info:
      return "info";
    case CommandLine::Command::Name:
      return "name";
    case CommandLine::Command::Hot:
      return "hot";
    default:
      return "the live run";
  }
}

// Matches the whole word, case-sensitively. On a miss *out keeps its value, which the caller
// relies on: the command then stays Live and the word is taken as a symbol.
bool ParseCommand(const std::string& word, CommandLine::Command* out) {
  static constexpr std::pair<const char*, CommandLine::Command> kCommands[] = {
      {"ticks", CommandLine::Command::Ticks},   {"bars", CommandLine::Command::Bars},
      {"search", CommandLine::Command::Search}, {"info", CommandLine::Command::Info},
      {"name", CommandLine::Command::Name},     {"hot", CommandLine::Command::Hot}};
  for (const auto& [name, command] : kCommands)
    if (word == name) {
      *out = command;
      return true;
    }
  return false;
}

bool AllDigits(const std::string& text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// yyyymmdd of a real day.
bool IsDate(const std::string& text) {
  // The length and digit tests must come first: they make the substr calls valid and keep stoi
  // from throwing.
  if (text.size() != 8 || !AllDigits(text)) return false;
  const int year = std::stoi(text.substr(0, 4)), month = std::stoi(text.substr(4, 2)),
            day = std::stoi(text.substr(6, 2));
  // February is listed with 29 days, so 29 February passes this table and is settled by the
  // leap-year test below: 20000229 is accepted, while 19000229 is refused because 1900 divides by
  // 100 but not by 400.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month != 2 || day < 29 || leap;
}

// hhmmss of a time of day, leading zeros optional (93000 is 09:30:00).
bool IsTime(const std::string& text) {
  // At most six digits, so stoi cannot overflow. The number is split by position: 93000 gives
  // 93000 / 10000 = 9, 93000 / 100 % 100 = 30 and 93000 % 100 = 0. Short text reads as the low
  // digits, so "5" is 00:00:05.
  if (text.size() > 6 || !AllDigits(text)) return false;
  const int v = std::stoi(text);
  return v / 10000 < 24 && v / 100 % 100 < 60 && v % 100 < 60;
}

// The hot-month word of an identifier: ".HOT", ".HOT2", ".QUT" or ".QUT2"
// as a whole "."-part; empty when it has none.
std::string HotWord(const std::string& symbol) {
  for (const char* word : {".HOT2", ".QUT2", ".HOT", ".QUT"}) {
    const std::string w = word;
    // Looks at every occurrence, since an early one may be only the start of a longer part: in
    // "A.HOTEL.HOT" the first ".HOT" is followed by "E" and skipped, the second ends the text and
    // matches. The word is returned without its dot, here "HOT".
    for (std::size_t at = symbol.find(w); at != std::string::npos; at = symbol.find(w, at + 1)) {
      const std::size_t end = at + w.size();
      if (end == symbol.size() || symbol[end] == '.') return w.substr(1);
    }
  }
  return {};
}

// The checks of a reference-data command's operands and options; the error
// text, or empty.
std::string CheckReference(CommandLine& cl, bool typeGiven) {
  using C = CommandLine::Command;
  const char* name = CommandName(cl.command);
  // Both fields start at -1 and the parser stores only values from 0, so a non-negative value
  // means the option was given. This has to be read before the search case fills in the missing
  // one.
  const bool paged = cl.page >= 0 || cl.pageSize >= 0;
  // Only one offending option is named, in the order --type, --page, --size, --where. The page
  // options are told apart by their sign, as above.
  if (cl.command != C::Search && (typeGiven || paged || !cl.whereColumn.empty()))
    return std::string(typeGiven ? "--type"
                       : paged   ? (cl.page >= 0 ? "--page" : "--size")
                                 : "--where") +
           " applies to search only";
  for (const std::string& operand : cl.symbols)
    if (operand.empty()) return std::string(name) + " needs non-empty operands";
  switch (cl.command) {
    case C::Search: {
      if (cl.symbols.size() != 1) return "search needs exactly one KEYWORD";
      const std::string& keyword = cl.symbols.front();
      // "|" separates the paged form and the answer's entries, "##" the
      // condition form; the command line builds both forms itself.
      if (keyword.find('|') != std::string::npos) return "KEYWORD may not contain '|'";
      if (keyword.find("##") != std::string::npos) return "KEYWORD may not contain '##'; use --where";
      if (paged && !cl.whereColumn.empty()) return "--where does not combine with --page and --size";
      if (paged) {
        // Giving either option makes the search paged, so the other gets its default: "--size 20"
        // alone means page 0 of 20 rows, "--page 2" alone means page 2 of kDefaultPageSize rows.
        // From here on both are set or both are -1.
        if (cl.page < 0) cl.page = 0;
        if (cl.pageSize < 0) cl.pageSize = kDefaultPageSize;
      }
      return {};
    }
    case C::Info: {
      if (cl.symbols.empty()) return "info needs a SYMBOL";
      std::vector<std::string> types;
      // Operand 0 is the symbol and the rest are types. Repeats are dropped and the first position
      // is kept, so "info S 2 ALL 2" asks for 2 and then ALL.
      for (std::size_t i = 1; i < cl.symbols.size(); ++i) {
        bool seen = false;
        for (const std::string& t : types) seen |= t == cl.symbols[i];
        if (!seen) types.push_back(cl.symbols[i]);
      }
      cl.infoTypes = types.empty() ? DefaultInfoTypes() : types;
      // The types now live in infoTypes; cutting the operands back leaves the symbol alone, as the
      // field's contract in the header says.
      cl.symbols.resize(1);
      return {};
    }
    case C::Name:
      return cl.symbols.size() == 1 ? std::string() : "name needs exactly one SYMBOL";
    case C::Hot: {
      // Two operands are refused: a date without a time is not accepted. With three, date and time
      // are both filled; with one, both stay empty, which means now.
      if (cl.symbols.size() != 1 && cl.symbols.size() != 3) return "hot needs a SYMBOL, optionally with DATE and TIME";
      const std::string word = HotWord(cl.symbols.front());
      if (word.empty()) return "hot needs a hot-month identifier (a .HOT, .HOT2, .QUT or .QUT2 part)";
      if (cl.symbols.size() == 3) {
        // rfind with position 0 is a prefix test: it holds for HOT and HOT2 and fails for QUT and
        // QUT2.
        if (word.rfind("HOT", 0) != 0) return "a date and time apply to .HOT and .HOT2 identifiers only";
        if (!IsDate(cl.symbols[1])) return "DATE must be yyyymmdd, not '" + cl.symbols[1] + "'";
        if (!IsTime(cl.symbols[2])) return "TIME must be hhmmss, not '" + cl.symbols[2] + "'";
        cl.date = cl.symbols[1];
        cl.time = cl.symbols[2];
        cl.symbols.resize(1);
      }
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

const std::vector<std::string>& DefaultInfoTypes() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The order matters, as it becomes the order of infoTypes.
  static const std::vector<std::string> kTypes{"2", "1", "4", "5", "3", "Currency", "SpreadType", "ALL"};
  return kTypes;
}

// Reads the arguments left to right, then checks combinations. The flags ending in Given exist
// because a stored value can equal the default: "--type 0" leaves searchType at 0 yet must still
// be refused outside search.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool commandSeen = false;  // the first positional argument was taken
  bool countGiven = false, historyGiven = false, depthGiven = false, typeGiven = false;
  std::string timing;  // --seconds or --rate, when given
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version") {
      cl.version = true;
    } else if (a == "--self-check") {
      cl.selfCheck = true;
    } else if (a == "--json") {
      cl.output = CommandLine::Output::Json;
    } else if (a == "--plain") {
      // --json wins over --plain whichever comes first, because --plain never replaces it.
      if (cl.output != CommandLine::Output::Json) cl.output = CommandLine::Output::Plain;
    } else if (a == "--daily") {
      cl.daily = true;
    } else if (a == "--help" || a == "-h") {
      // Help ends parsing at once, so nothing after it is looked at and the combination checks are
      // skipped. A malformed option before it has already returned its error.
      cl.command = CommandLine::Command::Help;
      return cl;
    } else if (a == "--root" || a == "--depth" || a == "--scenario" || a == "--seconds" || a == "--rate" ||
               a == "--count" || a == "--history" || a == "--type" || a == "--page" || a == "--size" ||
               a == "--where") {
      if (i + 1 >= args.size()) {
        cl.error = a + " needs a value";
        return cl;
      }
      // The next argument is consumed as the value whatever it looks like: "--root --json" sets
      // the root to "--json". A repeated option overwrites the earlier value.
      const std::string& value = args[++i];
      std::int64_t whole = 0;
      if (a == "--root") {
        cl.root = value;
      } else if (a == "--depth") {
        cl.depthSymbol = value;
        depthGiven = true;
      } else if (a == "--scenario") {
        cl.scenarioFile = value;
      } else if (a == "--type") {
        std::int64_t type = 0;
        // ParseInteger's wide bounds only limit the size; the second condition picks the accepted
        // types. Going through ParseInteger means that "-0" is read as 0, while 4 to 10 and
        // negative numbers are refused.
        if (!ParseInteger(value, -1'000'000, 1'000'000, &type) ||
            !((type >= 0 && type <= 3) || (type >= 11 && type <= 16))) {
          cl.error = "--type needs a symbol type (0 to 3, 11 to 16), not '" + value + "'";
          return cl;
        }
        cl.searchType = static_cast<std::int32_t>(type);
        typeGiven = true;
      } else if (a == "--page" || a == "--size") {
        const bool page = a == "--page";
        if (!ParseWhole(value, 0, page ? &cl.page : &cl.pageSize) || (!page && cl.pageSize > 10'000)) {
          cl.error = a + " needs a whole number " + (page ? "from 0" : "from 0 to 10000") + ", not '" + value + "'";
          return cl;
        }
      } else if (a == "--where") {
        // The first "=" splits the pair, so "A=B=C" is column A with value "B=C"; neither side may
        // be empty. "##" and "|" are refused because the search keyword uses them as separators.
        const std::size_t eq = value.find('=');
        if (eq == 0 || eq == std::string::npos || eq + 1 == value.size() || value.find("##") != std::string::npos ||
            value.find('|') != std::string::npos) {
          cl.error = "--where needs COLUMN=VALUE (no '##' or '|'), not '" + value + "'";
          return cl;
        }
        cl.whereColumn = value.substr(0, eq);
        cl.whereValue = value.substr(eq + 1);
      } else if (a == "--seconds" || a == "--rate") {
        const bool seconds = a == "--seconds";
        // Keeps the name of the last timing option, which serves both as a given flag and as the
        // wording of the later error for reference commands.
        timing = a;
        if (!ParseNumber(value, !seconds, seconds ? &cl.seconds : &cl.marketRate)) {
          cl.error = a + " needs a " + (seconds ? "positive" : "non-negative") + " number, not '" + value + "'";
          return cl;
        }
      } else if (!ParseWhole(value, a == "--count" ? 1 : 0, &whole)) {
        cl.error =
            a + " needs a " + (a == "--count" ? "positive" : "non-negative") + " whole number, not '" + value + "'";
        return cl;
      } else if (a == "--count") {
        cl.count = static_cast<std::uint64_t>(whole);
        countGiven = true;
      } else {
        cl.history = whole;
        historyGiven = true;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      cl.error = "unknown argument '" + a + "'";
      return cl;
    } else if (!commandSeen && ParseCommand(a, &cl.command)) {
      commandSeen = true;
    } else {
      commandSeen = true;
      cl.symbols.push_back(a);
    }
  }
  // The checks below keep the first error found: the later ones run only while cl.error is empty,
  // so they cannot overwrite it.
  const char* name = CommandName(cl.command);
  if (IsSeries(cl.command)) {
    if (cl.symbols.size() != 1)
      cl.error = std::string(name) + " needs exactly one SYMBOL";
    else if (depthGiven)
      cl.error = std::string("--depth does not apply to ") + name;
  } else if (countGiven || historyGiven) {
    cl.error = std::string(countGiven ? "--count" : "--history") + " applies to ticks and bars only";
  }
  if (cl.error.empty() && cl.daily && cl.command != CommandLine::Command::Bars)
    cl.error = "--daily applies to bars only";
  if (cl.error.empty() && IsReference(cl.command)) {
    if (depthGiven || !timing.empty())
      cl.error = (depthGiven ? std::string("--depth") : timing) + " does not apply to " + name;
    else
      cl.error = CheckReference(cl, typeGiven);
  } else if (cl.error.empty() && (typeGiven || cl.page >= 0 || cl.pageSize >= 0 || !cl.whereColumn.empty())) {
    cl.error = "--type, --page, --size and --where apply to search only";
  }
  return cl;
}

std::string UsageText() {
  // Adjacent literals join into one string, so every line needs its own \n. The limits and
  // defaults quoted here (page size 50 and 10000, the type numbers) are plain text and must be
  // changed together with the parser and kDefaultPageSize.
  return "usage: qxquote [options] [SYMBOL...]\n"
         "       qxquote ticks [options] SYMBOL\n"
         "       qxquote bars [--daily] [options] SYMBOL\n"
         "       qxquote search [--type N] [--page P] [--size S] [--where COLUMN=VALUE] KEYWORD\n"
         "       qxquote info SYMBOL [TYPE...]\n"
         "       qxquote name SYMBOL\n"
         "       qxquote hot SYMBOL [DATE TIME]\n"
         "Runs the embedded simulated platform, subscribes real-time quotes of the\n"
         "symbols (default: QX.S.TWSE.2330, QX.F.TWF.TXF.202406 and an option of the\n"
         "scenario) and shows them live until Ctrl-C or --seconds.\n"
         "ticks: prints the tick history of SYMBOL (date, time, price, quantity, bid,\n"
         "ask, volume), then each new tick as it arrives.\n"
         "bars: draws the 1-minute bars of SYMBOL (daily bars with --daily) as a chart\n"
         "and redraws it as the last bar changes; without a terminal the chart is\n"
         "drawn once in plain characters, then one line per new or changed bar.\n"
         "search: the symbols whose product, symbol, name, search id, underlying or\n"
         "spelling match KEYWORD, one line each (symbol, a tab, the name); at most 50\n"
         "unless paged. --type: 0 all (default), 1 stocks, 2 futures, 3 options, 11 to\n"
         "16 main types STOCK, INDEX, BOND, REPOBOND, FUND, FUNDT0. --page P (from 0)\n"
         "and --size S (default 50, at most 10000; 0 gives the total alone) page the\n"
         "answer and print the total first. --where COLUMN=VALUE keeps the rows whose\n"
         "symbol-database column COLUMN is VALUE (up to 10000 rows).\n"
         "info: the information TYPEs of SYMBOL, one line each (type, a tab, the\n"
         "answer); default types 2 1 4 5 3 Currency SpreadType ALL (2 tick size,\n"
         "1 ticks per point, 4 multiplier, 5 denominator, 3 trading hours, ALL the\n"
         "whole information object; any field name works).\n"
         "name: the name of SYMBOL. hot: the contract a .HOT, .HOT2, .QUT or .QUT2\n"
         "identifier stands for now, or (.HOT, .HOT2) at DATE (yyyymmdd) and TIME\n"
         "(hhmmss), with the moments the answer holds from and until.\n"
         "  --json          one JSON object per event (per tick, per bar; per search,\n"
         "                  info, name, hot answer) on standard output\n"
         "  --plain         plain text lines (the default without a terminal)\n"
         "  --seconds N     stop after N seconds\n"
         "  --count N       ticks, bars: stop after N live ticks / bar updates\n"
         "  --history N     ticks, bars: show only the newest N items of the history\n"
         "  --rate N        market events per second (0 pauses; default: the scenario's)\n"
         "  --depth SYMBOL  whose nine-level depth the table shows (default: the first)\n"
         "  --scenario FILE a scenario of the simulated platform instead of the default\n"
         "  --root DIR      installation root (the folder holding VantoRelease)\n"
         "  --version       print the version\n"
         "  --self-check    verify the installation and the module's exports\n"
         "  --help          this text\n"
         "Exit code 0 when at least one symbol was subscribed (search, info, name, hot:\n"
         "when there is an answer), 1 when none or the set-up failed (a symbol the\n"
         "platform refuses included; an empty answer), 2 for a bad command line.\n";
}

}  // namespace qxcli
