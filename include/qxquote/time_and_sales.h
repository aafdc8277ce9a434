// qdTimeAndSales (TimeAndSales class): one tick series, or one option-
// statistics series, copied out of each store notification into the object.
// Clients read it item by item through a qdiTimeAndSalesItem object of their
// own (TimeAndSalesItem class) passed to GetItem / GetItem2, which fill it and
// answer VARIANT_TRUE, or VARIANT_FALSE when the index is outside the held
// items; the caller keeps ownership of the item. GetItemData answers a text
// export the caller frees. IsPublish is a method with an out value (unlike the
// IsPublish property of the bar and price-by-volume series); it is non-zero
// after a notification that changed what a client would see.
//
// qdiTimeAndSalesItem: a property bag, read-write properties plus a keyed map
// (SetItemValue / GetItemValue, case-sensitive keys, "MidPrice" computed) and
// an indexed array (SetItemValue2 / GetItemValue2). GetItemValue and
// GetItemValue2 are getters with an argument, declared as methods with the
// same DISPID and name (argument first, out value last).
//
// Prices are 64-bit integers scaled by 10^10. Any thread may call.
#pragma once

#include "com/dispatch.h"

// clang-format off
#define QX_qdTimeAndSales_MEMBERS(METHOD, PROPGET, PROPPUT)                                 \
  PROPGET(0x1, DataCookie, LONG)                                                            \
  PROPPUT(0x1, DataCookie, LONG)                                                            \
  PROPGET(0x2, SecurityType, LONG)                                                          \
  PROPGET(0x3, Security, BSTR)                                                              \
  PROPGET(0x4, Exchange, BSTR)                                                              \
  PROPGET(0x5, Month, BSTR)                                                                 \
  PROPGET(0x6, Month2, BSTR)                                                                \
  PROPGET(0x7, CallPut, BSTR)                                                               \
  PROPGET(0x8, CallPut2, BSTR)                                                              \
  PROPGET(0x9, StrikePrice, LONGLONG)                                                       \
  PROPGET(0xA, StrikePrice2, LONGLONG)                                                      \
  PROPGET(0xB, StartTime, LONG)                                                             \
  PROPGET(0xC, EndTime, LONG)                                                               \
  PROPGET(0xD, ItemCount, LONG)                                                             \
  METHOD(0xE, GetItem, (LONG ItemIndex, IDispatch* TimeAndSalesItem, VARIANT_BOOL* pVal))   \
  PROPGET(0xF, Symbol, BSTR)                                                                \
  METHOD(0x10, GetItemData, (LONG lStartIndex, LONG lEndIndex, BSTR* pVal))                 \
  METHOD(0x11, ReleaseMemory, ())                                                           \
  METHOD(0x12, IsPublish, (LONG* pVal))                                                     \
  METHOD(0x13, GetItem2, (LONG ItemIndex, IDispatch* TimeAndSalesItem, VARIANT_BOOL* pVal))
QX_DUAL_INTERFACE(qdTimeAndSales, "{1622D92E-C28B-4EFD-9636-D9B582DFDA31}", QX_qdTimeAndSales_MEMBERS)

#define QX_qdiTimeAndSalesItem_MEMBERS(METHOD, PROPGET, PROPPUT) \
  PROPGET(0x1, ItemIndex, LONG)                                  \
  PROPPUT(0x1, ItemIndex, LONG)                                  \
  PROPGET(0x2, Date, LONG)                                       \
  PROPPUT(0x2, Date, LONG)                                       \
  PROPGET(0x3, FilledTime, LONG)                                 \
  PROPPUT(0x3, FilledTime, LONG)                                 \
  PROPGET(0x4, Bid, LONGLONG)                                    \
  PROPPUT(0x4, Bid, LONGLONG)                                    \
  PROPGET(0x5, Ask, LONGLONG)                                    \
  PROPPUT(0x5, Ask, LONGLONG)                                    \
  PROPGET(0x6, TradingPrice, LONGLONG)                           \
  PROPPUT(0x6, TradingPrice, LONGLONG)                           \
  PROPGET(0x7, TradeQuantity, LONG)                              \
  PROPPUT(0x7, TradeQuantity, LONG)                              \
  PROPGET(0x8, TradeVolume, LONG)                                \
  PROPPUT(0x8, TradeVolume, LONG)                                \
  PROPGET(0x9, PreciseTime, LONGLONG)                            \
  PROPPUT(0x9, PreciseTime, LONGLONG)                            \
  METHOD(0xA, SetItemValue, (BSTR strKey, LONGLONG newVal))      \
  METHOD(0xB, GetItemValue, (BSTR strKey, LONGLONG* pVal))       \
  METHOD(0xC, SetItemValue2, (LONG Index, LONGLONG newVal))      \
  METHOD(0xD, GetItemValue2, (LONG Index, LONGLONG* pVal))
QX_DUAL_INTERFACE(qdiTimeAndSalesItem, "{D66D114B-84D2-47F7-8978-AB6C4F271403}", QX_qdiTimeAndSalesItem_MEMBERS)
// clang-format on

namespace qxquote {

inline constexpr IID IID_qdTimeAndSales = ::IidOf<qdTimeAndSales>();
inline constexpr IID IID_qdiTimeAndSalesItem = ::IidOf<qdiTimeAndSalesItem>();

}  // namespace qxquote
