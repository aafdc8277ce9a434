// InstrumentInfo: one property of a symbol per call (tick size, multiplier,
// trading hours, units and limits, trading date, spread type, the whole
// information object), taken in this order from the "PositionEffect"
// overrides of the settings file, the symbol database or the host's
// information query (by the host's information source), the "Security.Info"
// overrides of the settings file and built-in defaults. Answers are cached
// per product key and field until the host changes its security information.
// The underlying fields go on from the field answer to a contract, through
// the settings file's symbol mapping, the host's month tables and
// futures-to-option map and the names (refdata/underlying.cpp).
//
// Owned by the reference-data component. Every member may be called on any
// thread; the cache lock is never held while the database, the host or the
// settings file is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/types.h"
#include "common/kel_map.h"
#include "platform/lock.h"
#include "refdata/local_databases.h"

namespace qx::refdata {

// The symbol database as the instrument information reads it. Any thread;
// must not throw.
class InfoStore {
 public:
  virtual ~InfoStore() = default;
  // JsonString of the first SymbolInfo row of `key`; empty when none.
  virtual std::u16string InformationText(std::u16string_view key) = 0;
  // `column` of the first row of `table` whose Symbol is `key`; empty when none.
  virtual std::u16string FirstField(std::u16string_view key, std::u16string_view column, std::u16string_view table) = 0;
};

// InfoStore over the local databases.
class LocalInfoStore final : public InfoStore {
 public:
  explicit LocalInfoStore(LocalDatabases& databases) : databases_(databases) {}
  std::u16string InformationText(std::u16string_view key) override { return databases_.GetPltFromDb(key); }
  std::u16string FirstField(std::u16string_view key, std::u16string_view column, std::u16string_view table) override {
    return databases_.GetFieldFromDb(key, column, table, true);
  }

 private:
  LocalDatabases& databases_;
};

// What the underlying fields ask of the names and the search. Any thread;
// must not throw.
class UnderlyingLinks {
 public:
  virtual ~UnderlyingLinks() = default;
  // SymbolNames::GetRealUnderlyingF.
  virtual std::u16string RealUnderlying(std::u16string_view option, std::u16string_view underlying,
                                        std::u16string_view month) = 0;
  // The name of a contract through the name cache; empty when it has none.
  virtual std::u16string ContractName(std::u16string_view id) = 0;
  // True when the search of `keyword` for `symbolType` finds anything.
  virtual bool SearchFinds(LONG symbolType, std::u16string_view keyword) = 0;
  // False while the names cannot be read (the symbol database is not open,
  // though the host may answer the information): what was made of them then
  // is not kept.
  virtual bool NamesReadable() = 0;
};

// The settings file of the installation: "<root>ComShared/CustomSetting.ini",
// the root being the module folder cut before its first "Components".
std::u16string CustomSettingsPath(std::u16string_view moduleFolder);

// True when `text` may be used as an identifier of the reference data: no
// "/", "\", NUL or other control character, and no empty "."-part (so no "..").
bool IsPlainIdentifier(std::u16string_view text);

class InstrumentInfo {
 public:
  // `links`: how the underlying fields reach the names and the search; null:
  // no contract has a name, the search finds nothing and an underlying
  // field's month is appended as it is.
  InstrumentInfo(RefDataHost& host, InfoStore& store, UnderlyingLinks* links = nullptr)
      : host_(host), store_(store), links_(links) {}
  InstrumentInfo(const InstrumentInfo&) = delete;
  InstrumentInfo& operator=(const InstrumentInfo&) = delete;

  // The answer of GetInstrumentInfo(type, symbol): S_FALSE with an empty
  // answer when the identifier has fewer than four parts, else S_OK (empty
  // when unknown, for an unsupported symbol type and for an identifier that
  // is not plain).
  HRESULT Get(std::u16string_view type, std::u16string_view symbol, std::u16string* answer);
  std::u16string Get(std::u16string_view type, std::u16string_view symbol) {
    std::u16string answer;
    Get(type, symbol, &answer);
    return answer;
  }

  // Empties the cache and the greeks underlyings' keys and candidates (the host
  // changed the security information or names). An answer computed before
  // and stored after is dropped.
  void ClearCache();

  // The host's general permissions arrived: the information source is known.
  // Until then no answer is cached.
  // An answer computed before and stored after is dropped.
  void SetSourceKnown();

  // The default tick size of an instrument without one.
  static constexpr std::u16string_view kDefaultTickSize = u"0.001";

 private:
  struct Keys;
  // The field answer (cache, sources, defaults) of `type` / `field`.
  // *found (when given) is cleared when no source could be reached.
  std::u16string FieldAnswer(const Keys& keys, std::u16string_view type, std::u16string_view field,
                             bool* found = nullptr);
  // `field` from the sources, without defaults; *found is cleared when no
  // source could be reached at all (nothing to cache then).
  std::u16string GetField(const Keys& keys, std::u16string_view field, bool* found);
  bool CacheLookup(const std::u16string& key, std::u16string* value);
  // Stores unless the cache was emptied since `generation` was read.
  void CacheStore(const std::u16string& key, std::u16string value, std::uint64_t generation);
  std::uint64_t Generation();
  // The information object of `key` (cached when not empty).
  std::u16string InformationObject(const std::u16string& key);
  std::u16string All(const Keys& keys);
  std::u16string SpreadTickSize(const Keys& keys, std::u16string answer);
  // A value of a section of the settings file for the product key, then for
  // the exchange key; empty when neither has one.
  std::u16string Setting(std::u16string_view section, const Keys& keys);
  std::u16string SettingsPath();

  // ---- Underlying fields (refdata/underlying.cpp)
  struct MappingEntry {
    std::u16string key;      // the product key the entry applies to
    std::u16string prefix;   // the underlying's identifier without its month, or "NULL"
    std::u16string futures;  // the futures product key
  };
  using Mapping = std::vector<MappingEntry>;
  // What the greeks underlying of an option is built from.
  struct GreeksKeys {
    std::u16string exchange, product, month;
    std::u16string product2;  // the product, without its last character for a price-adjusted stock option
    std::u16string kind;      // "Stock", "Index" or "Future"
  };
  // The candidate underlyings of one product and month, and the last answer.
  struct GreeksCandidates {
    std::u16string underlying, future, hot, synthetic;
    std::u16string mode, answer;
  };
  // The "SymbolMapping" entries of the settings file's "PLUMtart" section,
  // read once the settings file is known.
  std::shared_ptr<const Mapping> SymbolMapping();
  // `answer`, the field answer of "Underlying", "Underlying.F" or
  // "Underlying.O", resolved to a contract.
  std::u16string Underlying(const Keys& keys, std::u16string_view symbol, std::u16string_view field,
                            std::u16string answer, bool found);
  // The greeks calculation's underlying of an option.
  std::u16string GreeksUnderlying(const Keys& keys, std::u16string_view symbol);
  GreeksKeys KeysForGreeks(const Keys& keys, std::u16string_view symbol);
  // *found is cleared when a field's sources could not be reached.
  GreeksCandidates CandidatesForGreeks(const GreeksKeys& g, std::u16string_view symbol, bool* found);
  // "exchange.product" of the option product of a futures or stock product.
  std::u16string OptionProductOf(const Keys& keys);
  std::u16string RealUnderlying(std::u16string_view option, std::u16string_view underlying, std::u16string_view month);
  std::u16string ContractName(std::u16string_view id) { return links_ ? links_->ContractName(id) : u""; }
  void Log(std::u16string_view text) { host_.WriteDebugLog(text); }

  RefDataHost& host_;
  InfoStore& store_;
  qx::Mutex cacheLock_;  // never held across a read of a source
  qx::StringKeyMap<std::u16string> cache_ QX_GUARDED_BY(cacheLock_);
  std::uint64_t generation_ QX_GUARDED_BY(cacheLock_) = 0;
  bool sourceKnown_ QX_GUARDED_BY(cacheLock_) = false;
  qx::Mutex pathLock_;
  std::u16string settingsPath_ QX_GUARDED_BY(pathLock_);
  UnderlyingLinks* const links_;
  qx::Mutex mappingLock_;  // held while the mapping is read, once
  std::shared_ptr<const Mapping> mapping_ QX_GUARDED_BY(mappingLock_);
  // The greeks underlyings' key records by identifier and candidates by
  // product-month key; never held across a read of a source.
  qx::Mutex greeksLock_;
  qx::StringKeyMap<GreeksKeys> greeksKeys_ QX_GUARDED_BY(greeksLock_);
  qx::StringKeyMap<GreeksCandidates> greeksCandidates_ QX_GUARDED_BY(greeksLock_);
};

}  // namespace qx::refdata
