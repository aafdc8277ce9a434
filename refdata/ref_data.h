// ReferenceData: the reference-data component of the QuoteAPI object: the
// local databases, the symbol search, names, instrument information, hot months
// and the host's contract-list names, reaching the host through the
// RefDataHost port that its owner implements.
//
// Owned by the QuoteAPI object's components; every member may be called on
// any thread (client threads, and the store thread for the host's hooks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "refdata/contract_list_names.h"
#include "refdata/hot_months.h"
#include "refdata/instrument_info.h"
#include "refdata/local_databases.h"
#include "refdata/symbol_lookup.h"
#include "refdata/symbol_names.h"

namespace qx::refdata {

class ReferenceData {
 public:
  // `openRetryMs`: the pause after a failed open of the symbol database;
  // `hotOptions`: how hot-change files are read and requested.
  explicit ReferenceData(RefDataHost& host, std::uint32_t openRetryMs = 1000, HotMonths::Options hotOptions = {})
      : databases_(host, openRetryMs),
        store_(databases_),
        info_(host, store_, &underlyingLinks_),
        hot_(host, info_, std::move(hotOptions)),
        lookup_(host, databases_, nameSource_),
        names_(host, store_, info_, [this] { return lookup_.CultureCode(); }),
        nameSource_(*this),
        underlyingLinks_(*this),
        contractListNames_(host) {}

  // The host's general permissions arrived.
  void OpenLocalDatabases() {
    info_.SetSourceKnown();
    const bool wasOpen = databases_.SymbolOpen();
    databases_.Open();
    // What was answered before the symbol database opened goes with it; an
    // answer computed before and stored after is dropped too.
    if (!wasOpen && databases_.SymbolOpen()) info_.ClearCache();
  }
  // The host changed the search names or the contract lists.
  void ClearDisplayNameCaches() {
    lookup_.ClearDisplayNameCache();
    names_.ClearCache();
  }
  // The host changed the security information or the search names.
  void ClearInstrumentInfoCache() { info_.ClearCache(); }
  // DoSomething 101.
  void CopyPlumtartDb() { databases_.CopyPlumtartDb(); }
  std::u16string SymbolLookup(LONG symbolType, std::u16string_view keyword) {
    return lookup_.Lookup(symbolType, keyword);
  }

  HRESULT GetInstrumentInfo(std::u16string_view type, std::u16string_view symbol, std::u16string* answer) {
    return info_.Get(type, symbol, answer);
  }
  std::optional<std::u16string> GetSymbolName(std::u16string_view keyword) { return names_.GetSymbolName(keyword); }
  std::u16string GetHotMonthByDateTime(std::u16string_view symbol, std::u16string_view date, std::u16string_view time) {
    return hot_.Resolve(symbol, date, time);
  }
  // The host answered a hot-change request, or changed its search names.
  void ClearHotChangeEntries(std::u16string_view key) { hot_.ClearEntries(key); }
  void ClearHotChangeCache() { hot_.ClearAll(); }

  // The host changed its contract-list names ("Contract.List.Name").
  void LoadContractListNames() { contractListNames_.Load(); }
  const ContractListNames& ContractLists() const { return contractListNames_; }

  LocalDatabases& Databases() { return databases_; }

 private:
  // The names and instrument information the search answers through.
  class Names final : public NameSource {
   public:
    explicit Names(ReferenceData& owner) : owner_(owner) {}
    std::u16string GetSymbolName(std::u16string_view keyword) override {
      return owner_.names_.GetSymbolName(keyword).value_or(std::u16string());
    }
    std::u16string GetDisplayName(std::u16string_view identifier) override {
      return owner_.names_.GetDisplayName(identifier);
    }
    std::u16string GetInstrumentInfo(std::u16string_view type, std::u16string_view symbol) override {
      return owner_.info_.Get(type, symbol);
    }

   private:
    ReferenceData& owner_;
  };

  // The names and the search the underlying fields resolve through.
  class Underlyings final : public UnderlyingLinks {
   public:
    explicit Underlyings(ReferenceData& owner) : owner_(owner) {}
    std::u16string RealUnderlying(std::u16string_view option, std::u16string_view underlying,
                                  std::u16string_view month) override {
      return owner_.names_.GetRealUnderlyingF(option, underlying, month);
    }
    std::u16string ContractName(std::u16string_view id) override { return owner_.names_.ContractName(id); }
    bool SearchFinds(LONG symbolType, std::u16string_view keyword) override {
      return !owner_.lookup_.Lookup(symbolType, keyword).empty();
    }
    bool NamesReadable() override { return owner_.databases_.SymbolOpen(); }

   private:
    ReferenceData& owner_;
  };

  LocalDatabases databases_;
  LocalInfoStore store_;
  InstrumentInfo info_;
  HotMonths hot_;
  qx::refdata::SymbolLookup lookup_;
  SymbolNames names_;
  Names nameSource_;
  Underlyings underlyingLinks_;
  ContractListNames contractListNames_;
};

}  // namespace qx::refdata
