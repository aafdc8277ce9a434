// Symbol identifiers ("QX.<kind>.<exchange>...") built from the fields of a
// data-parameters object, their classification, strike and call/put texts,
// the per-symbol keys other components look settings up under, and the
// conversion of data-core symbols. Pure functions over plain values: any
// thread may call them; every returned string is owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/kel_map.h"
#include "common/strarg.h"
#include "platform/lock.h"

namespace qx::subscribe {

// The "."-separated fields of an identifier or topic, counted from 0, as
// views into the text (which must outlive the object); a missing field reads
// as empty.
class DotFields {
 public:
  explicit DotFields(std::u16string_view text);
  std::u16string_view operator[](std::size_t i) const noexcept {
    return i < parts_.size() ? parts_[i] : std::u16string_view();
  }
  std::size_t size() const noexcept { return parts_.size(); }

 private:
  std::vector<std::u16string_view> parts_;
};

// Security-type codes shared by the SecurityType property and the SymbolType
// of quote events.
inline constexpr std::int32_t kSecurityStock = 1;
inline constexpr std::int32_t kSecurityFuture = 2;
inline constexpr std::int32_t kSecurityOption = 3;
inline constexpr std::int32_t kSecurityUserDefined = 7;
inline constexpr std::int32_t kSecurityGeneral = 8;
inline constexpr std::int32_t kSecurityClassify = 9;  // input only

// ProgIDs of the data objects that carry subscriptions.
inline constexpr char16_t kClassStock[] = u"Vanto.QuoteDataStock.1";
inline constexpr char16_t kClassFuture[] = u"Vanto.QuoteDataFuture.1";
inline constexpr char16_t kClassOption[] = u"Vanto.QuoteDataOption.1";
inline constexpr char16_t kClassGeneral[] = u"Vanto.QuoteGeneralData.1";
inline constexpr char16_t kClassUserDefined[] = u"Vanto.UseDefQuote.1";
inline constexpr char16_t kClassTimeAndSales[] = u"Vanto.QuoteDataTimeAndSales.1";
inline constexpr char16_t kClassPriceByVolume[] = u"Vanto.QuoteDataPriceByVolume.1";
inline constexpr char16_t kClassTechnicalAnalysis[] = u"Vanto.QuoteDataTechanicalAnalysis.1";
inline constexpr char16_t kClassOptionGreeks[] = u"Vanto.OptionGreeks.1";

// The symbol fields of a data-parameters object.
struct SymbolFields {
  std::int32_t security_type = 0;
  std::u16string security;
  std::u16string exchange;
  std::u16string month;
  std::u16string month2;
  std::u16string call_put;
  std::u16string call_put2;
  std::int64_t strike_price = 0;
  std::int64_t strike_price2 = 0;
  std::u16string symbol;
};

// A symbol identifier with its (possibly reclassified) security type and the
// class of the data object for a quote subscription (empty when none).
struct SymbolInfo {
  std::u16string symbol;
  std::int32_t security_type = 0;
  std::u16string class_name;
};

// Builds the identifier from the fields by security type (1 stock, 2 future
// or future spread, 3 option or option spread, 9 classify `symbol`). When the
// required fields are missing or the type is another one, the `symbol` field
// is used unchanged with the given type and no class. An identifier longer
// than kMaxSymbolLength (subscribe/input_limits.h) comes back empty, with the
// given type and no class.
SymbolInfo BuildSymbol(const SymbolFields& fields);

// Classifies an identifier by its prefix: 1 stock, 2 future/spread, 3 option,
// 8 at-the-money option entry, 7 anything else (no class).
SymbolInfo ClassifySymbol(U16Arg symbol);

// Class of the quote data object for a security type (empty for 7 and codes
// without a quote object).
std::u16string QuoteClassForSecurityType(std::int32_t security_type);

// Strike price (value x 10^10) as it appears inside an identifier:
// 185000000000000 -> "18500", 12500000000 -> "1.25", 0 -> "0".
std::u16string FormatStrike(std::int64_t strike);

// Upper-cases a call/put text and shortens "CALL" to "C" and "PUT" to "P".
std::u16string NormalizeCallPut(U16Arg call_put);

// Exact prefix and containment tests used throughout the subscription code.
bool IsExchangeSpread(U16Arg symbol);       // contains "QX.SP."
bool IsUserDefinedIndex(U16Arg symbol);     // contains "UD.AEQ."
bool IsUserDefinedQuote(U16Arg symbol);     // begins with "UD."
bool IsUserDefinedHotMonth(U16Arg symbol);  // ".HOT_" at position 1 or later
bool IsStockPlaceholder(U16Arg symbol);     // begins with "QX.S.unknow"
bool HasBackAdjustMarker(U16Arg text);      // contains "/Q"

// Text before the first "/Q" (the whole text when there is none).
std::u16string CutBackAdjustMarker(U16Arg text);

// Keys cut from an identifier or topic; fields are the pieces between "."
// counted from 0, a missing field reads as empty.
//   PermissionKeys: "QX.<kind>.<exchange>" and "QX.<kind>.<exchange>.<product>"
//     with the product cut at "/Q".
//   SpreadPermissionKeys: "QX.F.<exchange>" and "QX.F.<exchange>.<product>"
//     (for "QX.F2." symbols under data types 6 and 9).
struct KeyPair {
  std::u16string short_key;
  std::u16string long_key;
};
KeyPair PermissionKeys(U16Arg symbol);
KeyPair SpreadPermissionKeys(U16Arg symbol);
// "<exchange>.<product>" (fields 2 and 3), for the option-underlying list.
std::u16string UnderlyingListKey(U16Arg symbol);
// Fields 0..3 (long_key) and 0..2 (short_key), for the subscription whitelist.
KeyPair WhitelistKeys(U16Arg symbol);
// "QX.<field 1>.<field 2>" of a quote topic, for the price-change type.
std::u16string PriceChangeKey(U16Arg quote_topic);
// "QX.<field 3>.<field 4>" of an "OPT." topic, for the volatility-change type.
std::u16string VolatilityChangeKey(U16Arg greeks_topic);

// Converts a data-core symbol (field 0 is the data-core prefix) to an
// identifier: "ZZ.F.CME.ES_U.202312" -> "QX.F.U_CME.ES.202312",
// "ZZ.S.TWSE.2330.X" -> "QX.S.TWSE.2330". Uncached; callers that convert
// repeatedly keep their own cache.
std::u16string ConvertDataCoreSymbol(U16Arg input);

// ConvertDataCoreSymbol with a cache that is never emptied: each distinct
// input is converted once. Thread-safe (one lock around the map).
class DataCoreSymbolCache {
 public:
  std::u16string Convert(U16Arg input);

 private:
  qx::Mutex lock_;
  qx::StringKeyMap<std::u16string> cache_ QX_GUARDED_BY(lock_){1009};
};

}  // namespace qx::subscribe
