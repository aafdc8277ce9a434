/*
 * Answers which month a ".HOT" symbol stands for at a given moment, and for how long, from text
 * files of dated changes. Resolve looks in the cached tables first; on a miss it asks the host for
 * the file if it is absent, reads and parses it, and fills the tables. Entries are kept newest
 * first, and both the search and the end of a period rely on that order. Clearing the tables
 * raises generation_, which keeps a Resolve that is still reading from storing what it read before
 * the clearing.
 */
#include "refdata/hot_months.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "common/date_util.h"
#include "common/format.h"
#include "common/utf.h"
#include "platform/clock.h"
#include "platform/known_folders.h"
#include "platform/named_event.h"
#include "platform/thread.h"
#include "refdata/instrument_info.h"

namespace qx::refdata {
namespace {

// Also the beginning of ".HOT2", so a search for it finds both kinds of symbol.
constexpr std::u16string_view kHot = u".HOT";
constexpr int kDayMinutes = 24 * 60;

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A decimal 64-bit integer as the host's text gives it: leading blanks and a
// sign accepted, reading stops at the first non-digit, no digits give 0; out
// of range saturates.
std::int64_t ParseInt64(std::u16string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  std::uint64_t value = 0;
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(s[i] - u'0');
    // The limit is 9223372036854775807. With 922337203685477580 read so far, a 7 still fits, since
    // (limit - 7) / 10 is the same number, while an 8 gives one less and saturates. A negative
    // number saturates at minus the limit, which can be negated without overflow.
    if (value > (kLimit - digit) / 10) {  // checked before the product can wrap
      value = kLimit;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

// A run of decimal digits of at most `maxDigits`; false when `s` is anything else.
bool ParseDigits(std::string_view s, std::size_t maxDigits, std::uint64_t* value) {
  // The length cap also rules out overflow: the callers allow 8 and 10 digits, far below what 64
  // bits hold. `value` is written only on success.
  if (s.empty() || s.size() > maxDigits) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::int32_t TodayUtc() {
  platform::SYSTEMTIME st;
  platform::GetSystemTime(&st);
  // Packs the date as yyyymmdd, so 5 March 2024 becomes 20240305.
  return st.wYear * 10000 + st.wMonth * 100 + st.wDay;
}

// The answer of the entry in force at `moment`; nullopt when none applies or
// its month is 0.
std::optional<std::u16string> AnswerFrom(std::u16string_view name, const std::vector<std::int64_t>& starts,
                                         const std::vector<std::uint32_t>& months, std::int64_t moment) {
  const std::optional<std::size_t> i = FindHotChange(starts, moment);
  if (!i || months[*i] == 0) return std::nullopt;
  // With the newest first, the entry before this one is the next change, and -1 marks a period
  // with no known end. For starts 20240610153001 and 20240310153001 with months 2409 and 2406, the
  // moment 20240401120000 finds index 1 and gives "name.2406:20240310153001~20240610153001".
  const std::int64_t next = *i == 0 ? -1 : starts[*i - 1];
  return qx::FormatW(u"%s.%u:%lld~%lld", name, months[*i], starts[*i], next);
}

void Split(const std::vector<HotChangeEntry>& entries, std::vector<std::int64_t>* starts,
           std::vector<std::uint32_t>* months) {
  starts->clear();
  months->clear();
  starts->reserve(entries.size());
  months->reserve(entries.size());
  for (const HotChangeEntry& e : entries) {
    starts->push_back(e.start);
    months->push_back(e.month);
  }
}

}  // namespace

// ---- reset times and the file format ----------------------------------------------

bool IsUsDaylightExchange(std::u16string_view symbol) {
  // The dots on both sides are part of the match: "AB.CME.HOT" matches, a symbol that merely ends
  // in ".CME" does not.
  for (std::u16string_view exchange : {u".CME.", u".CBOT.", u".CFE.", u".NYBOT."})
    if (symbol.find(exchange) != std::u16string_view::npos) return true;
  return false;
}

ResetTime ResetTimeOf(std::u16string_view openCloseTime, bool usDaylightExchange, std::int32_t todayUtc) {
  // Only the part after the last tilde counts, the closing time; without a tilde the whole text is
  // taken as one.
  const std::size_t tilde = openCloseTime.rfind(u'~');
  const std::u16string_view close =
      tilde == std::u16string_view::npos ? openCloseTime : openCloseTime.substr(tilde + 1);
  const std::size_t colon = close.find(u':');
  std::int64_t hh = ParseInt64(close.substr(0, colon));
  std::int64_t mm = colon == std::u16string_view::npos ? 0 : ParseInt64(close.substr(colon + 1));
  if (hh < 0 || hh > 23 || mm < 0 || mm > 59) hh = mm = 0;  // unreadable: as a missing one
  const int minutes = static_cast<int>(hh * 60 + mm);
  ResetTime r;
  if (!usDaylightExchange) {
    // "09:00~15:00" closes at minute 900, so both seasons get 930.
    r.summerMinutes = r.winterMinutes = minutes + 30;
  } else if (IsUsDaylightTime(todayUtc)) {
    // The text gives the close as it is in today's season, and the other season's is derived from
    // it, winter being an hour later. A close of 16:00 gives 960 and 1020 when read in summer, but
    // 900 and 960 when read in winter.
    r.summerMinutes = minutes;
    r.winterMinutes = minutes + 60;
  } else {
    r.winterMinutes = minutes;
    // May go below zero: a winter close of 00:30 gives -30 here, which ChangeStart turns into
    // 23:30 of the day before.
    r.summerMinutes = minutes - 60;
  }
  return r;
}

std::int64_t ChangeStart(std::int32_t date, const ResetTime& reset) {
  if (!qx::IsValidDate(date)) return 0;
  // The season is that of the change date, not today's, so one file can mix both reset times.
  const int minutes = IsUsDaylightTime(date) ? reset.summerMinutes : reset.winterMinutes;
  // Rounds down for negative minutes too. For -30 it gives -(1469 / 1440) = -1 day, leaving 1410
  // minutes, or 23:30; plain division would give day 0 and a negative time. 1440 minutes become
  // 00:00 of the next day.
  const int days = minutes >= 0 ? minutes / kDayMinutes : -((kDayMinutes - 1 - minutes) / kDayMinutes);
  const int within = minutes - days * kDayMinutes;
  const std::int32_t day = days == 0 ? date : qx::AddDays(date, days);
  if (day == 0) return 0;
  // Builds yyyymmddhhmmss, one second past the reset: 20240310 with 930 minutes gives
  // 20240310153001.
  return std::int64_t{day} * 1000000 + (within / 60) * 10000 + (within % 60) * 100 + 1;
}

std::vector<HotChangeEntry> ParseHotChangeFile(std::string_view text, const ResetTime& reset) {
  std::vector<HotChangeEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = Trim(line);
    const std::size_t arrow = line.find("->");
    if (arrow == std::string_view::npos) continue;
    std::uint64_t date = 0, month = 0;
    // A usable line looks like "20240310->2406", with the arrow right after eight digits. Blanks
    // around the arrow, a zero month or trailing text make the line be skipped without failing the
    // file.
    if (arrow != 8 || !ParseDigits(line.substr(0, 8), 8, &date)) continue;
    if (!ParseDigits(line.substr(arrow + 2), 10, &month) || month == 0 ||
        month > std::numeric_limits<std::uint32_t>::max())
      continue;
    const std::int64_t start = ChangeStart(static_cast<std::int32_t>(date), reset);
    if (start == 0) continue;
    entries.push_back({start, static_cast<std::uint32_t>(month)});
  }
  // Among lines with the same start the stable sort keeps file order, and FindHotChange picks the
  // first of them, so the earlier line wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const HotChangeEntry& a, const HotChangeEntry& b) { return a.start > b.start; });
  return entries;
}

std::optional<std::size_t> FindHotChange(const std::vector<std::int64_t>& starts, std::int64_t moment) {
  // `starts` must be sorted newest first. A moment before the oldest start is refused here, so the
  // search below cannot run off the end. For starts 30, 20, 10 the moments 25 and 20 both give
  // index 1, and 9 gives nothing.
  if (starts.empty() || moment < starts.back()) return std::nullopt;
  // The first (newest) start at or before the moment.
  const auto it = std::lower_bound(starts.begin(), starts.end(), moment,
                                   [](std::int64_t start, std::int64_t m) { return start > m; });
  return static_cast<std::size_t>(it - starts.begin());
}

// ---- HotChangeTable ---------------------------------------------------------------

void HotChangeTable::Fill(std::u16string name, const std::vector<HotChangeEntry>& entries) {
  qx::MutexLock lock(lock_);
  name_ = std::move(name);
  Split(entries, &starts_, &months_);
}

void HotChangeTable::Clear() {
  qx::MutexLock lock(lock_);
  // The name stays, so ClearEntries can still match the table by it; the empty lists make Resolve
  // read the files again.
  starts_.clear();
  months_.clear();
}

std::u16string HotChangeTable::Name() {
  qx::MutexLock lock(lock_);
  return name_;
}

std::optional<std::u16string> HotChangeTable::Answer(std::int64_t moment, bool* empty) {
  qx::MutexLock lock(lock_);
  *empty = starts_.empty();
  // `empty` separates a table with no entries, for which Resolve goes to the files, from a filled
  // one where no entry covers the moment, which is a final answer.
  if (*empty) return std::nullopt;
  return AnswerFrom(name_, starts_, months_, moment);
}

// ---- HotMonths --------------------------------------------------------------------

HotMonths::HotMonths(RefDataHost& host, InstrumentInfo& info) : HotMonths(host, info, Options()) {}

HotMonths::HotMonths(RefDataHost& host, InstrumentInfo& info, Options options)
    : host_(host), info_(info), options_([&] {
        if (!options.sleep) options.sleep = [](std::uint32_t ms) { platform::Sleep(ms); };
        if (!options.todayUtc) options.todayUtc = TodayUtc;
        // With zero attempts Read would never open a file at all.
        if (options.openAttempts == 0) options.openAttempts = 1;
        return std::move(options);
      }()) {}

std::u16string HotMonths::NameOf(std::u16string_view symbol) {
  // "AB.CME.HOT2" gives "AB.CME"; a text without ".HOT" is returned whole.
  return std::u16string(symbol.substr(0, symbol.find(kHot)));
}

std::u16string HotMonths::FilePath(std::u16string_view name, bool second) {
  const std::u16string root = options_.dataRoot.empty() ? platform::GetCommonDataFolder() : options_.dataRoot;
  return root + u"/Vanto/HotChange/" + std::u16string(name) + (second ? u".HOT2.txt" : u".HOT.txt");
}

HotChangeTable& HotMonths::TableLocked(const std::u16string& key) {
  // The caller must hold lock_. Tables sit behind pointers, so a returned reference stays good
  // when the map grows.
  std::unique_ptr<HotChangeTable>& table = tables_[key];
  if (!table) table = std::make_unique<HotChangeTable>();
  return *table;
}

void HotMonths::ClearAll() {
  qx::MutexLock lock(lock_);
  // Raised under the same lock as the clearing, so Resolve can tell by one comparison whether a
  // clear came between. The order of locks is lock_ first, then a table's own.
  ++generation_;
  for (auto& [key, table] : tables_) table->Clear();
}

void HotMonths::ClearEntries(std::u16string_view key) {
  const std::u16string name = NameOf(key);
  qx::MutexLock lock(lock_);
  ++generation_;
  for (auto& [k, table] : tables_)
    if (k == key || table->Name() == name) table->Clear();
}

std::optional<std::string> HotMonths::Read(const std::string& path, std::uint32_t attempts) {
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    // Pauses only between tries: three attempts sleep twice. Each try starts with a fresh text, so
    // a failed read leaves no partial content behind.
    if (attempt > 0) options_.sleep(options_.openRetryMs);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) continue;
    struct stat st {};
    std::string text;
    // Opening a directory for reading can succeed on Linux, so the file type is checked too. An
    // empty regular file counts as read.
    bool ok = ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
      ok = !std::ferror(f);
    }
    std::fclose(f);
    if (ok) return text;
  }
  return std::nullopt;
}

std::uint32_t HotMonths::AwaitFirstMonthFile(std::u16string_view symbol, const std::u16string& name,
                                             const std::string& path) {
  auto exists = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  if (exists()) return options_.openAttempts;

  // One request per name at a time: a call that finds one in flight awaits
  // the same answer.
  bool leader = false;
  {
    qx::MutexLock lock(lock_);
    // The first caller to insert the name leads and sends the request; the others only wait. lock_
    // is not held during the wait, because clearing the tables needs it.
    leader = requesting_.insert(name).second;
  }
  // A request that ended since the look above brought the file.
  if (leader && exists()) {
    qx::MutexLock lock(lock_);
    requesting_.erase(name);
    leader = false;
  }
  if (!leader && exists()) return options_.openAttempts;
  // Created before the request goes out, so an answer that comes quickly still finds the event.
  platform::NamedEvent event = platform::NamedEvent::Create(u"HotChangeRequestEventKey." + name, true, false);
  bool await = event.Valid();
  if (leader) {
    // The publish stands on the left so that the request is sent even when the event could not be
    // created; only the waiting is then skipped.
    await = host_.PublishTopic(u"HOTCHANGE.REQUEST", 0, symbol) && await;
  } else if (exists()) {
    // Without this second look a follower whose event was made after the signal could sleep for
    // the whole time-out.
    await = false;  // the answer came while the event was made
  }
  if (await) event.Wait(options_.requestWaitMs);
  if (leader) {
    qx::MutexLock lock(lock_);
    // Released only after the wait, so callers arriving meanwhile join this request instead of
    // sending another.
    requesting_.erase(name);
  }
  event.Close();
  return 1;
}

std::u16string HotMonths::Resolve(std::u16string_view symbol, std::u16string_view date, std::u16string_view time) {
  if (symbol.find(kHot) == std::u16string_view::npos) return {};
  const std::u16string name = NameOf(symbol);
  // The name becomes part of a file path and an event name below, so one that is refused here goes
  // no further.
  if (!IsPlainName(name)) return {};
  // Date "20240401" and time "93000" make 20240401093000. The arithmetic is unsigned because
  // saturated input would overflow a signed product, which is undefined.
  const std::int64_t moment = static_cast<std::int64_t>(static_cast<std::uint64_t>(ParseInt64(date)) * 1000000u +
                                                        static_cast<std::uint64_t>(ParseInt64(time)));
  const std::u16string key(symbol);
  std::uint64_t generation = 0;
  {
    qx::MutexLock lock(lock_);
    auto it = tables_.find(key);
    if (it != tables_.end()) {
      bool empty = false;
      std::optional<std::u16string> answer = it->second->Answer(moment, &empty);
      if (!empty) {
        // A moment of 0, as empty date and time texts give, asks for the path of the first-month
        // file instead of a month.
        if (moment == 0) return FilePath(name, false);
        return answer.value_or(std::u16string());
      }
    }
  }

  const std::u16string path = FilePath(name, false);
  const std::string file = qx::Utf16ToUtf8(path);
  const std::uint32_t attempts = AwaitFirstMonthFile(symbol, name, file);
  {
    // Read after the host's answer has emptied the tables.
    qx::MutexLock lock(lock_);
    generation = generation_;
  }
  const std::optional<std::string> first = Read(file, attempts);
  if (!first) return {};
  // The second-month file is optional: it gets a single try and is not requested from the host.
  const std::optional<std::string> second = Read(qx::Utf16ToUtf8(FilePath(name, true)), 1);

  const ResetTime reset = ResetTimeOf(info_.Get(u"3", symbol), IsUsDaylightExchange(symbol), options_.todayUtc());
  const std::vector<HotChangeEntry> firstEntries = ParseHotChangeFile(*first, reset);
  std::optional<std::vector<HotChangeEntry>> secondEntries;
  if (second) secondEntries = ParseHotChangeFile(*second, reset);
  // A ".HOT2" symbol answers from the second-month file, or from the first
  // when that one could not be read.
  const bool hot2 = symbol.find(u".HOT2") != std::u16string_view::npos;
  const std::vector<HotChangeEntry>& own = hot2 && secondEntries ? *secondEntries : firstEntries;
  {
    qx::MutexLock lock(lock_);
    // A clear since the number was taken means the files may have been read before they changed,
    // so nothing is cached. This caller still gets its answer from the local entries.
    if (generation == generation_) {  // not emptied meanwhile
      TableLocked(name + u".HOT").Fill(name, firstEntries);
      if (secondEntries) TableLocked(name + u".HOT2").Fill(name, *secondEntries);
      // Gives any other spelling of the symbol its own table, as lookups go by the full symbol.
      // "AB.HOT2" comes here only when its file could not be read, and is then filled with the
      // first-month entries.
      if (key != name + u".HOT" && (key != name + u".HOT2" || !secondEntries)) TableLocked(key).Fill(name, own);
    }
  }
  if (moment == 0) return path;
  std::vector<std::int64_t> starts;
  std::vector<std::uint32_t> months;
  Split(own, &starts, &months);
  return AnswerFrom(name, starts, months, moment).value_or(std::u16string());
}

}  // namespace qx::refdata
