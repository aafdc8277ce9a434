// The QuoteAPI class of the QXQuoteAPILib type library: the dual interface
// IQuoteAPI (33 methods, DISPIDs fixed once published) and the outgoing event
// dispinterface _IQuoteAPIEvents (15 events), with their identifiers.
// Clients include this header; every method may be called on any thread.
#pragma once

#include "com/dispatch.h"

// clang-format off
#define QX_IQuoteAPI_MEMBERS(METHOD, PROPGET, PROPPUT)                                                  \
  METHOD(1, Connect, (BSTR HostAddress, BSTR SystemName, BSTR AppID, LONG ConnectType, LONG* plRet))    \
  METHOD(2, Disconnect, ())                                                                             \
  METHOD(3, SubQuote, (LONG DataType, IDispatch* DataParameters, LONG* plSubCount))                    \
  METHOD(4, UnsubQuote, (LONG DataType, IDispatch* DataParameters, LONG* plSubCount))                  \
  METHOD(5, TopicPublish, (BSTR strTopic, LONG lParam, BSTR strParam, VARIANT* pvParam))               \
  METHOD(6, TopicSub, (BSTR strTopic))                                                                  \
  METHOD(7, TopicUnsub, (BSTR strTopic))                                                                \
  METHOD(8, GeneralQuery, (LONG lIndex, BSTR strQueryName, BSTR strQueryParam, LONG lContentEncodeType, BSTR strAcctMask)) \
  METHOD(9, GetGeneralService, (BSTR Key, BSTR* RetVal))                                                \
  METHOD(10, SetGeneralService, (BSTR Key, BSTR Val))                                                   \
  METHOD(11, SetSubscriptionLevel, (LONG lLevel))                                                       \
  METHOD(12, DoSomething, (LONG lCommandType, LONG lParam, BSTR strParam, VARIANT* pvParam))           \
  METHOD(13, SymbolLookup, (LONG SymbolType, BSTR Keyword, BSTR* pstrRet))                              \
  METHOD(14, GetSymbolName, (BSTR Keyword, BSTR* pstrRet))                                              \
  METHOD(15, GetInstrumentInfo, (BSTR bstrType, BSTR bstrSymbolID, BSTR* bstrRetVal))                   \
  METHOD(16, GetHotMonthByDateTime, (BSTR bstrSymbol, BSTR bstrDate, BSTR bstrTime, BSTR* pstr))       \
  METHOD(17, isHoliday, (BSTR bstrDate, BSTR bstrSymbol, LONG* plRet))                                  \
  METHOD(18, GetTradeingDays, (BSTR bstrSymbol, LONG lEndDate, LONG* plRet))                            \
  METHOD(19, GetTradeingDate, (BSTR bstrSymbol, LONG lStartDate, LONG lEndDate, BSTR* bstrRet))        \
  METHOD(20, GetListedDate, (BSTR bstrSymbol, BSTR* pstrDate))                                          \
  METHOD(21, GetExpirationDate, (BSTR bstrSymbol, BSTR* pstrDate))                                      \
  METHOD(22, GetExpireDateTimeSpan, (LONG lType, BSTR bstrSymbol, BSTR bstrDate, BSTR bstrTime, BSTR* pstr)) \
  METHOD(23, GetDividendInfo, (LONG lType, BSTR bstrSymbol, LONG lDate, BSTR* bstrRetVal))              \
  METHOD(24, SetUserConfig, (BSTR strName, LONG lFunCode, BSTR strJson))                                \
  METHOD(25, QueryUserConfig, (BSTR strName, LONG lFunCode))                                            \
  METHOD(26, DelUserConfig, (BSTR strName, LONG lFunCode))                                              \
  METHOD(27, SubUserConfig, (BSTR strName, LONG lFunCode))                                              \
  METHOD(28, QueryCloud, (BSTR strJson, BSTR* strRid))                                                  \
  METHOD(29, GetCurrencyExchangeRate, (BSTR Currency, BSTR* ExchangeRate))                              \
  METHOD(30, GetProductCurrency, (BSTR SymbolID, BSTR* Currency))                                       \
  METHOD(31, GetSymbolClassifications, (BSTR Classify, BSTR Exchange, BSTR Symbol, BSTR Month, BSTR CallPut, BSTR* RetVal)) \
  METHOD(32, GetContractVersion, (BSTR Key, BSTR* bstrRetVal))                                          \
  METHOD(33, isUnderlying, (BSTR bstrSymbol, LONG* plRet))
// Builds the interface from the list above. Every entry is a METHOD, so there are no properties
// here, and the PROPGET and PROPPUT parameters exist only because the list macros share one
// signature. Under COM rules a published interface is frozen: changing an entry's order, name or
// parameters breaks existing clients, so odd spellings such as GetTradeingDays must stay, since
// late-bound callers look members up by name. GeneralQuery has no out value; OnGeneralQueryReturn
// carries an lIndex and strQueryName of its own beside the result. OnSetTopic likewise takes the
// same four parameters as TopicPublish.
QX_DUAL_INTERFACE(IQuoteAPI, "{90709337-BA18-4939-B2F4-B8F0618628BF}", QX_IQuoteAPI_MEMBERS)

#define QX__IQuoteAPIEvents_MEMBERS(METHOD, PROPGET, PROPPUT)                                          \
  METHOD(1, OnCommandMsg, (LONG MsgType, LONG MsgCode, BSTR MsgString))                                \
  METHOD(2, OnQuoteData, (LONG SymbolType, LONG DataType, IDispatch* QuoteData))                       \
  METHOD(3, OnSymbolClassificationsUpdate, ())                                                          \
  METHOD(4, OnProductCurrencyUpdate, ())                                                                \
  METHOD(5, OnCurrencyExchangeRateUpdate, ())                                                           \
  METHOD(6, OnGeneralServiceUpdate, ())                                                                 \
  METHOD(7, OnSetTopic, (BSTR strTopic, LONG lParam, BSTR strParam, VARIANT* pvParam))                 \
  METHOD(8, OnGeneralQueryReturn, (LONG lIndex, BSTR strQueryName, VARIANT* varQueryResult))           \
  METHOD(9, OnInstrumentInfoUpdate, ())                                                                 \
  METHOD(10, OnSymbolLookupUpdate, ())                                                                  \
  METHOD(11, OnServerTimeDiff, (LONG TimeDiff))                                                         \
  METHOD(12, OnHotMonthUpdate, ())                                                                      \
  METHOD(13, OnQuoteDataSyn, (LONG lSymbolType, LONG lDataType, IDispatch* lpDispData, BSTR bstrModifiedFields)) \
  METHOD(14, OnUserConfigUpdate, (BSTR strQueryName, BSTR strData))                                     \
  METHOD(15, OnStatusInfoUpdate, (BSTR bstrType, LONG Status))
QX_DISPINTERFACE(_IQuoteAPIEvents, "{C25D6DCF-4248-47CD-9E44-B9BBF97A9601}", QX__IQuoteAPIEvents_MEMBERS)
// clang-format on

namespace qxquote {

// The type library and the QuoteAPI class.
inline constexpr GUID LIBID_QXQuoteAPILib = ::qx::com::GuidFromText("{925EF4D8-CFD9-4812-BBB0-07F48CC8AFF9}");
// Identifies the creatable class, not an interface: a client passes this to CoCreateInstance
// together with the IID of the interface it wants, so it must not be swapped with the IID of
// IQuoteAPI or with the library id above. Because the variable is constexpr, the text is turned
// into a GUID during compilation and no start-up code runs, so other static initializers can use
// it in any order. Being inline, it is one object across all translation units that include the
// header. Registered clients find the class by this value, so changing it cuts them off.
inline constexpr CLSID CLSID_QuoteAPI = ::qx::com::GuidFromText("{63B1E973-0EEA-434D-9123-61F6C5D85538}");
// Text name of the same class, for clients that start from a name rather than a CLSID; the
// trailing 1 is the version part of a ProgID. It is an array, not a pointer, so its size is known
// at compile time and includes the terminator: 16 characters plus the null make 17 elements, or 34
// bytes, which is the byte count a registry string value needs. The element type is char16_t,
// which C++ keeps distinct from wchar_t even where both are 16 bits wide, so a function taking
// wchar_t text needs a conversion.
inline constexpr char16_t kQuoteAPIProgId[] = u"Vanto.QuoteAPI.1";

}  // namespace qxquote
