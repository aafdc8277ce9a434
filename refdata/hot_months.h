// HotMonths: the real contract a hot-month identifier ("<product>.HOT",
// ".HOT2") stood for at a moment, from the hot-change files the host writes
// under the data root ("<root>/Vanto/HotChange/<name>.HOT.txt" and
// ".HOT2.txt"). A missing first-month file is requested from the host
// ("HOTCHANGE.REQUEST") and awaited on the named event
// "HotChangeRequestEventKey.<name>", which the host's answer sets.
//
// The tables read are cached per identifier until the host's answer (or a
// change of its search names) empties them; an empty table is read again on
// its next use. Owned by the reference-data component; every member may be
// called on any thread. Lock order: the cache lock, then a table's lock. No
// lock is held while a file is read, between open attempts or while the host
// is awaited.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lock.h"
#include "refdata/local_databases.h"

namespace qx::refdata {

class InstrumentInfo;

// One line of a hot-change file: from `start` (yyyymmddhhmmss) on, the hot
// month is `month`.
struct HotChangeEntry {
  std::int64_t start = 0;
  std::uint32_t month = 0;
  bool operator==(const HotChangeEntry&) const = default;
};

// The time of day at which a listed change takes effect, in minutes after
// the midnight that begins the listed date (below 0 or from 1440 on: the day
// before or after), for dates inside and outside US daylight-saving time.
struct ResetTime {
  int summerMinutes = 30;
  int winterMinutes = 30;
};

// The reset time of an instrument from its OpenCloseTime text (the "hh:mm"
// after its last "~"; a missing or unreadable one counts as 00:00).
// Exchanges on US daylight-saving time take the close itself in the season
// of `todayUtc` (yyyymmdd) and an hour more (winter) or less (summer) in the
// other; every other exchange takes the close plus 30 minutes all year.
ResetTime ResetTimeOf(std::u16string_view openCloseTime, bool usDaylightExchange, std::int32_t todayUtc);

// True for identifiers of exchanges that keep US daylight-saving time
// (".CME.", ".CBOT.", ".CFE.", ".NYBOT.").
bool IsUsDaylightExchange(std::u16string_view symbol);

// The start moment of a change listed for `date` (yyyymmdd): the reset time
// of the date's season, one second past the minute, on the day it falls on.
// 0 for an invalid date.
std::int64_t ChangeStart(std::int32_t date, const ResetTime& reset);

// The entries of a hot-change file: each line "yyyymmdd->month"; a line that
// does not have that form (a header, a blank or broken line, an invalid date,
// a month of 0 or beyond 32 bits) is skipped. Newest first; entries with the
// same start keep their file order.
std::vector<HotChangeEntry> ParseHotChangeFile(std::string_view text, const ResetTime& reset);

// The entry in force at `moment` of `starts` (newest first): the newest one
// for a moment after it, none for a moment before the oldest or an empty
// table, else the one with the latest start at or before the moment.
std::optional<std::size_t> FindHotChange(const std::vector<std::int64_t>& starts, std::int64_t moment);

// The hot-change entries of one identifier, under their own lock.
class HotChangeTable {
 public:
  void Fill(std::u16string name, const std::vector<HotChangeEntry>& entries);
  void Clear();
  std::u16string Name();
  // "<name>.<month>:<start>~<next newer start or -1>" of the entry in force
  // at `moment`; nullopt when the table is empty, nothing applies or the
  // month is 0.
  std::optional<std::u16string> Answer(std::int64_t moment, bool* empty);

 private:
  qx::Mutex lock_;
  std::u16string name_ QX_GUARDED_BY(lock_);
  std::vector<std::int64_t> starts_ QX_GUARDED_BY(lock_);
  std::vector<std::uint32_t> months_ QX_GUARDED_BY(lock_);
};

class HotMonths {
 public:
  // How the files are read and the host awaited; tests shorten the pauses.
  struct Options {
    // Longest wait for the host's answer to a request.
    std::uint32_t requestWaitMs = 5000;
    // Attempts to open a first-month file that exists, and the pause after
    // each failed one.
    std::uint32_t openAttempts = 5;
    std::uint32_t openRetryMs = 200;
    // How a pause is made (default: the calling thread sleeps).
    std::function<void(std::uint32_t ms)> sleep;
    // Today's UTC date yyyymmdd (default: the system clock).
    std::function<std::int32_t()> todayUtc;
    // The data root (default: the machine's common data folder).
    std::u16string dataRoot;
  };

  HotMonths(RefDataHost& host, InstrumentInfo& info);
  HotMonths(RefDataHost& host, InstrumentInfo& info, Options options);
  HotMonths(const HotMonths&) = delete;
  HotMonths& operator=(const HotMonths&) = delete;

  // GetHotMonthByDateTime: "<name>.<month>:<start>~<end>" of the entry in
  // force at date (yyyymmdd) and time (hhmmss); with both 0 the path of the
  // first-month file once it could be read. Empty for a symbol without
  // ".HOT", one whose name part may not become a file or event name, and
  // when nothing applies or the file cannot be had.
  std::u16string Resolve(std::u16string_view symbol, std::u16string_view date, std::u16string_view time);

  // Empties every table (the keys stay).
  void ClearAll();
  // Empties the table cached under `key` and every table of the same name
  // (the key up to ".HOT").
  void ClearEntries(std::u16string_view key);

  // "<root>/Vanto/HotChange/<name>.HOT.txt" (".HOT2.txt" when `second`).
  std::u16string FilePath(std::u16string_view name, bool second);

  // The name part of a hot identifier (up to ".HOT"; a name without it is
  // itself).
  static std::u16string NameOf(std::u16string_view symbol);

 private:
  // The open attempts the first-month file gets: all of them when it
  // exists, else one, once it was requested from the host and awaited.
  std::uint32_t AwaitFirstMonthFile(std::u16string_view symbol, const std::u16string& name, const std::string& path);
  std::optional<std::string> Read(const std::string& path, std::uint32_t attempts);
  HotChangeTable& TableLocked(const std::u16string& key) QX_REQUIRES(lock_);

  RefDataHost& host_;
  InstrumentInfo& info_;
  const Options options_;

  qx::Mutex lock_;  // the hot-change lock: the cache and the requests in flight
  std::map<std::u16string, std::unique_ptr<HotChangeTable>, std::less<>> tables_ QX_GUARDED_BY(lock_);
  // Bumped by every emptying: a table read before is not stored after.
  std::uint64_t generation_ QX_GUARDED_BY(lock_) = 0;
  // Names whose file a call has requested and awaits.
  std::set<std::u16string, std::less<>> requesting_ QX_GUARDED_BY(lock_);
};

}  // namespace qx::refdata
