// SymbolNames: the names of symbols: GetSymbolName (the Name column of the
// symbol database, also for hot and QUT identifiers, with its cache) and the
// display name that the search answers with (the product's per-language name
// from its information object), and the futures contract that stands for an
// option's underlying in a month.
//
// Owned by the reference-data component. Any thread; the name cache has its
// own lock and is never held while the database is read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/kel_map.h"
#include "refdata/instrument_info.h"

namespace qx::refdata {

class SymbolNames {
 public:
  // `culture`: the culture code ("ENG", "CHT", ...) of the host.
  SymbolNames(RefDataHost& host, InfoStore& store, InstrumentInfo& info, std::function<std::u16string()> culture)
      : host_(host), store_(store), info_(info), culture_(std::move(culture)) {}
  SymbolNames(const SymbolNames&) = delete;
  SymbolNames& operator=(const SymbolNames&) = delete;

  // The name of `keyword`; empty when it has none, nullopt when a hot or QUT
  // identifier stands for no contract.
  std::optional<std::u16string> GetSymbolName(std::u16string_view keyword);
  // The display name of `identifier`; the identifier itself without one.
  std::u16string GetDisplayName(std::u16string_view identifier);
  // The futures contract that the underlying `underlying` of the option
  // `option` stands for in `month`: `underlying` itself when either is empty
  // or it is no futures identifier; "<underlying>.<month>" (a hot or QUT
  // month through the host's month tables) when that contract has a name;
  // else "QX.F.U_<option product>.<month>", the option product being the
  // host's option of the futures product, or that product itself.
  std::u16string GetRealUnderlyingF(std::u16string_view option, std::u16string_view underlying,
                                    std::u16string_view month);
  // The name of the contract `id` from the name cache, else from the
  // database (then cached); empty when it has none.
  std::u16string ContractName(std::u16string_view id);
  // Empties the name cache.
  void ClearCache() { names_.RemoveAll(); }

 private:
  void Log(std::u16string_view text) { host_.WriteDebugLog(text); }

  RefDataHost& host_;
  InfoStore& store_;
  InstrumentInfo& info_;
  const std::function<std::u16string()> culture_;
  CKelMapStringToString names_;
};

}  // namespace qx::refdata
