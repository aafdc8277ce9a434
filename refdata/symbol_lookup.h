// SymbolLookup: the search box of the QuoteAPI object over the symbol
// database (refdata/local_databases.h): symbol searches with their paged,
// condition and hot-month keyword forms, the distinct exchanges, contract-list
// paths, data-core conversion and display names with their cache.
//
// Owned by the reference-data component. Lookup runs on the calling client
// thread, any thread; the answer is returned by value. The search holds the
// database lock from its first query to its last row and writes its log lines
// after releasing it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "com/types.h"
#include "common/kel_map.h"
#include "platform/lock.h"
#include "refdata/local_databases.h"
#include "subscribe/symbols.h"

namespace qx::refdata {

// Names and instrument information that the search answers through. Any
// thread; must not throw.
class NameSource {
 public:
  virtual ~NameSource() = default;
  // The Name of the symbol; empty when it has none.
  virtual std::u16string GetSymbolName(std::u16string_view keyword) = 0;
  // The display name of an identifier; the identifier itself without one.
  virtual std::u16string GetDisplayName(std::u16string_view identifier) = 0;
  // One field of the instrument information ("HotMonth", "HotMonth2", ...);
  // empty when unknown.
  virtual std::u16string GetInstrumentInfo(std::u16string_view type, std::u16string_view symbol) = 0;
};

// The columns of SymbolSearch a condition may name, in their schema
// spelling; null for any other name (compared in any ASCII case).
const char16_t* SymbolSearchColumn(std::u16string_view name);

class SymbolLookup {
 public:
  SymbolLookup(RefDataHost& host, LocalDatabases& databases, NameSource& names);
  SymbolLookup(const SymbolLookup&) = delete;
  SymbolLookup& operator=(const SymbolLookup&) = delete;

  // The answer of SymbolLookup(symbolType, keyword); empty when there is
  // nothing to report, "<total>" and "|"-prefixed entries for the paged form.
  std::u16string Lookup(LONG symbolType, std::u16string_view keyword);

  // Empties the display-name cache (the host changed names or lists).
  void ClearDisplayNameCache();

  // "ENG", or the last three characters of the host's culture when it is a
  // Chinese one; read once.
  std::u16string CultureCode();

  // The largest page the paged form serves.
  static constexpr std::int64_t kMaxPageSize = 10000;

 private:
  struct Search;
  std::u16string DisplayName(std::u16string_view keyword);
  std::u16string RunSearch(LONG symbolType, const Search& search);
  void Log(std::u16string_view text) { host_.WriteDebugLog(text); }

  RefDataHost& host_;
  LocalDatabases& databases_;
  NameSource& names_;
  CKelMapStringToString displayNames_;
  qx::subscribe::DataCoreSymbolCache dataCore_;
  qx::Mutex cultureLock_;
  std::u16string culture_ QX_GUARDED_BY(cultureLock_);
};

}  // namespace qx::refdata
