// ReferenceData: the reference-data component of the QuoteAPI object: the
// local databases and the symbol search, reaching the host through the
// RefDataHost port that its owner implements.
//
// Owned by the QuoteAPI object's components; every member may be called on
// any thread (client threads, and the store thread for the host's hooks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "refdata/local_databases.h"
#include "refdata/symbol_lookup.h"

namespace qx::refdata {

// Names and instrument information are not served yet: no symbol has a name
// or an instrument field, and a display name is the identifier itself.
class NoNames final : public NameSource {
 public:
  std::u16string GetSymbolName(std::u16string_view) override { return {}; }
  std::u16string GetDisplayName(std::u16string_view identifier) override { return std::u16string(identifier); }
  std::u16string GetInstrumentInfo(std::u16string_view, std::u16string_view) override { return {}; }
};

class ReferenceData {
 public:
  // `openRetryMs`: the pause after a failed open of the symbol database.
  explicit ReferenceData(RefDataHost& host, std::uint32_t openRetryMs = 1000)
      : databases_(host, openRetryMs), lookup_(host, databases_, names_) {}

  // The host's general permissions arrived.
  void OpenLocalDatabases() { databases_.Open(); }
  // The host changed the search names or the contract lists.
  void ClearDisplayNameCaches() { lookup_.ClearDisplayNameCache(); }
  // DoSomething 101.
  void CopyPlumtartDb() { databases_.CopyPlumtartDb(); }
  std::u16string SymbolLookup(LONG symbolType, std::u16string_view keyword) {
    return lookup_.Lookup(symbolType, keyword);
  }

  LocalDatabases& Databases() { return databases_; }

 private:
  NoNames names_;
  LocalDatabases databases_;
  qx::refdata::SymbolLookup lookup_;
};

}  // namespace qx::refdata
