// IqdGeneralData (GeneralData class): option-chain views with no fixed set of
// properties (at-the-money and out-of-the-money ladders, tables, texts,
// smile tables, or the quote record itself), read through a small generic
// interface whose meaning depends on the mode set by SetMode (1 record,
// 2 ATM ladder, 3 OTM ladder, 4 table, 5 text, 6 smile). Its cookie accessors
// are the methods get_DataCookie and put_DataCookie with DISPIDs of their own
// (2 and 3), not a DataCookie property. Value methods answer 64-bit integers
// and leave the out value untouched when there is none.
//
// qdUsedefQuote (UsedefQuote class): a bare view of one store record of a
// user-defined symbol, fields by index and by key; DataCookie binds the first
// record cookie written and reading it answers the object's own cookie. Its
// getters with an argument are declared as methods (argument first, out value
// last) with the DISPIDs and names of the type library.
//
// Strings returned through BSTR* belong to the caller. Any thread may call.
#pragma once

#include "com/dispatch.h"

// clang-format off
#define QX_IqdGeneralData_MEMBERS(METHOD, PROPGET, PROPPUT)           \
  METHOD(0x1, SetMode, (LONG lMode))                                  \
  METHOD(0x2, get_DataCookie, (LONG* plCookie))                       \
  METHOD(0x3, put_DataCookie, (LONG lCookie))                         \
  METHOD(0x4, GetValueData, (BSTR bstrKey, LONGLONG* pVal))           \
  METHOD(0x5, GetStringData, (BSTR bstrKey, BSTR* pVal))              \
  METHOD(0x6, GetItemValue, (LONG lIndex, LONG lKey, LONGLONG* pVal)) \
  METHOD(0x7, GetItemString, (LONG lIndex, LONG lKey, BSTR* pVal))
QX_DUAL_INTERFACE(IqdGeneralData, "{10846B26-EE20-4E58-B1A5-01D76BA09981}", QX_IqdGeneralData_MEMBERS)

#define QX_qdUsedefQuote_MEMBERS(METHOD, PROPGET, PROPPUT)       \
  PROPGET(0x1, DataCookie, LONG)                                 \
  PROPPUT(0x1, DataCookie, LONG)                                 \
  METHOD(0x2, GetValueFromIndex, (LONG lIndex, LONGLONG* pVal))  \
  METHOD(0x3, GetStringFromIndex, (LONG lIndex, BSTR* pVal))     \
  METHOD(0x4, GetStringFromHashTable, (BSTR strKey, BSTR* pVal))
QX_DUAL_INTERFACE(qdUsedefQuote, "{6BE1687B-77DA-432E-956A-14BDCF749DBE}", QX_qdUsedefQuote_MEMBERS)
// clang-format on

namespace qxquote {

inline constexpr IID IID_IqdGeneralData = ::IidOf<IqdGeneralData>();
inline constexpr IID IID_qdUsedefQuote = ::IidOf<qdUsedefQuote>();

}  // namespace qxquote
