// The fourteen coclasses of the QXQuoteAPILib type library (version 1.0,
// locale 0x409): class identifiers, ProgIDs (versioned and version-
// independent), descriptions and default interfaces, and kCoClasses, the
// object map in registration order. Everything here is constant data and pure
// functions; any thread may use it. Strings are static and owned by nobody.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "data_parameters.h"
#include "general_data.h"
#include "option_greeks.h"
#include "price_by_volume.h"
#include "quote_api.h"
#include "quote_data.h"
#include "technical_analysis.h"
#include "time_and_sales.h"

namespace qxquote {

// The type library LIBID_QXQuoteAPILib (quote_api.h) registers as version
// 1.0 with this locale.
inline constexpr WORD kTypeLibMajorVersion = 1;
inline constexpr WORD kTypeLibMinorVersion = 0;
inline constexpr LCID kTypeLibLocale = 0x409;

inline constexpr IID IID_IQuoteAPI = ::IidOf<IQuoteAPI>();
inline constexpr IID DIID__IQuoteAPIEvents = ::IidOf<_IQuoteAPIEvents>();

// Class identifiers (CLSID_QuoteAPI comes with quote_api.h).
inline constexpr CLSID CLSID_DataParameters = ::qx::com::GuidFromText("{7139883E-2514-408D-81AA-16A9F31D97FE}");
inline constexpr CLSID CLSID_QuoteDataFuture = ::qx::com::GuidFromText("{D449B995-ED2B-4FB8-9063-785A683DBCFC}");
inline constexpr CLSID CLSID_QuoteDataStock = ::qx::com::GuidFromText("{C51FD5C9-07C3-4662-9674-FDFD0BBF8F29}");
inline constexpr CLSID CLSID_TimeAndSales = ::qx::com::GuidFromText("{EF0A9D6B-198A-44D5-88DD-9D73A2BC248F}");
inline constexpr CLSID CLSID_TimeAndSalesItem = ::qx::com::GuidFromText("{04A21017-2A57-45F0-B77B-F655A0BB4697}");
inline constexpr CLSID CLSID_QuoteDataOption = ::qx::com::GuidFromText("{0EDCAA6D-F00E-4ECD-8FF2-18320A2D50BF}");
inline constexpr CLSID CLSID_TechanicalAnalysis = ::qx::com::GuidFromText("{785534D1-9883-4B6D-A212-5A54286FD4EA}");
inline constexpr CLSID CLSID_TechanicalAnalysisItem = ::qx::com::GuidFromText("{BBC6E3E5-9A3F-48FF-94AA-4C5AA260297F}");
inline constexpr CLSID CLSID_PriceByVolume = ::qx::com::GuidFromText("{AC1036A4-801D-4A4D-8B55-C5C13E357E88}");
inline constexpr CLSID CLSID_PriceByVolumeItem = ::qx::com::GuidFromText("{042553BF-CB37-4598-8423-1838A9D800B1}");
inline constexpr CLSID CLSID_OptionGreeks = ::qx::com::GuidFromText("{D223B053-0ED7-4057-9EE0-71138BE8195B}");
inline constexpr CLSID CLSID_UsedefQuote = ::qx::com::GuidFromText("{E5D15F95-0BA8-4E20-BF03-F63DA3850A81}");
inline constexpr CLSID CLSID_GeneralData = ::qx::com::GuidFromText("{162B76FE-C4FA-479F-9117-A4EE7CD64955}");

// Registered ProgIDs (kQuoteAPIProgId comes with quote_api.h).
inline constexpr char16_t kDataParametersProgId[] = u"Vanto.QuoteDataParameters.1";
inline constexpr char16_t kQuoteDataFutureProgId[] = u"Vanto.QuoteDataFuture.1";
inline constexpr char16_t kQuoteDataStockProgId[] = u"Vanto.QuoteDataStock.1";
inline constexpr char16_t kTimeAndSalesProgId[] = u"Vanto.QuoteDataTimeAndSales.1";
inline constexpr char16_t kTimeAndSalesItemProgId[] = u"Vanto.QuoteDataTimeAndSalesItem.1";
inline constexpr char16_t kQuoteDataOptionProgId[] = u"Vanto.QuoteDataOption.1";
inline constexpr char16_t kTechanicalAnalysisProgId[] = u"Vanto.QuoteDataTechanicalAnalysis.1";
inline constexpr char16_t kTechanicalAnalysisItemProgId[] = u"Vanto.QuoteDataTechanicalAnalysisItem.1";
inline constexpr char16_t kPriceByVolumeProgId[] = u"Vanto.QuoteDataPriceByVolume.1";
inline constexpr char16_t kPriceByVolumeItemProgId[] = u"Vanto.QuoteDataPriceByVolumeItem.1";
inline constexpr char16_t kOptionGreeksProgId[] = u"Vanto.OptionGreeks.1";
inline constexpr char16_t kUsedefQuoteProgId[] = u"Vanto.UsedefQuote.1";
inline constexpr char16_t kGeneralDataProgId[] = u"Vanto.QuoteGeneralData.1";

// The subscription engine names the user-defined quote class
// "Vanto.UseDefQuote.1" (capital D) while the class registers as
// "Vanto.UsedefQuote.1". ProgIDs are registry key names and compare without
// regard to ASCII case, so both spellings name the same class; FindCoClass
// below matches that way.
inline constexpr char16_t kUsedefQuoteProgIdAlias[] = u"Vanto.UseDefQuote.1";

// One row of the object map. Every class registers with threading model
// "Free", the "Programmable" marker and the type library version 1.0.
struct CoClassInfo {
  int resourceId;        // its registry script resource
  const char16_t* name;  // coclass name in the type library
  CLSID clsid;
  const char16_t* progId;                    // versioned, "Vanto.<...>.1"
  const char16_t* versionIndependentProgId;  // progId without ".1"; CurVer names progId
  const char16_t* description;
  IID defaultInterface;
};

// The object map, in registration order.
inline constexpr CoClassInfo kCoClasses[] = {
    {106, u"QuoteAPI", CLSID_QuoteAPI, kQuoteAPIProgId, u"Vanto.QuoteAPI", u"QuoteAPI Class", IID_IQuoteAPI},
    {109, u"DataParameters", CLSID_DataParameters, kDataParametersProgId, u"Vanto.QuoteDataParameters",
     u"DataParameters Class", IID_pDataParameters},
    {112, u"QuoteDataFuture", CLSID_QuoteDataFuture, kQuoteDataFutureProgId, u"Vanto.QuoteDataFuture",
     u"QuoteDataFuture Class", IID_qdFuture},
    {113, u"QuoteDataStock", CLSID_QuoteDataStock, kQuoteDataStockProgId, u"Vanto.QuoteDataStock",
     u"QuoteDataStock Class", IID_qdStock},
    {114, u"TimeAndSales", CLSID_TimeAndSales, kTimeAndSalesProgId, u"Vanto.QuoteDataTimeAndSales",
     u"TimeAndSales Class", IID_qdTimeAndSales},
    {115, u"TimeAndSalesItem", CLSID_TimeAndSalesItem, kTimeAndSalesItemProgId, u"Vanto.QuoteDataTimeAndSalesItem",
     u"TimeAndSalesItem Class", IID_qdiTimeAndSalesItem},
    {116, u"QuoteDataOption", CLSID_QuoteDataOption, kQuoteDataOptionProgId, u"Vanto.QuoteDataOption",
     u"QuoteDataOption Class", IID_qdOption},
    {117, u"TechanicalAnalysis", CLSID_TechanicalAnalysis, kTechanicalAnalysisProgId,
     u"Vanto.QuoteDataTechanicalAnalysis", u"TechanicalAnalysis Class", IID_qdTechanicalAnalysis},
    {118, u"TechanicalAnalysisItem", CLSID_TechanicalAnalysisItem, kTechanicalAnalysisItemProgId,
     u"Vanto.QuoteDataTechanicalAnalysisItem", u"TechanicalAnalysisItem Class", IID_qdiTechanicalAnalysisItem},
    {119, u"PriceByVolume", CLSID_PriceByVolume, kPriceByVolumeProgId, u"Vanto.QuoteDataPriceByVolume",
     u"PriceByVolume Class", IID_qdPriceByVolume},
    {120, u"PriceByVolumeItem", CLSID_PriceByVolumeItem, kPriceByVolumeItemProgId, u"Vanto.QuoteDataPriceByVolumeItem",
     u"PriceByVolumeItem Class", IID_qdiPriceByVolumeItem},
    {121, u"OptionGreeks", CLSID_OptionGreeks, kOptionGreeksProgId, u"Vanto.OptionGreeks", u"OptionGreeks Class",
     IID_qdOptionGreeks},
    {122, u"UsedefQuote", CLSID_UsedefQuote, kUsedefQuoteProgId, u"Vanto.UsedefQuote", u"UsedefQuote Class",
     IID_qdUsedefQuote},
    {123, u"GeneralData", CLSID_GeneralData, kGeneralDataProgId, u"Vanto.QuoteGeneralData", u"GeneralData Class",
     IID_IqdGeneralData},
};
inline constexpr std::size_t kCoClassCount = std::size(kCoClasses);

// Resource number of the module's own (empty) registry script, run with the
// "APPID" replacement before and after the classes.
inline constexpr int kModuleRegistryResource = 101;

namespace detail {
constexpr char16_t AsciiLower(char16_t c) noexcept { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }
constexpr bool SameProgId(std::u16string_view a, std::u16string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}
}  // namespace detail

// The class of a versioned or version-independent ProgID (ASCII case
// ignored), or null.
constexpr const CoClassInfo* FindCoClass(std::u16string_view progId) noexcept {
  for (const CoClassInfo& c : kCoClasses)
    if (detail::SameProgId(progId, c.progId) || detail::SameProgId(progId, c.versionIndependentProgId)) return &c;
  return nullptr;
}

// The class with this class identifier, or null.
constexpr const CoClassInfo* FindCoClass(REFCLSID clsid) noexcept {
  for (const CoClassInfo& c : kCoClasses)
    if (IsEqualCLSID(c.clsid, clsid)) return &c;
  return nullptr;
}

}  // namespace qxquote
