// qdPriceByVolume (PriceByVolume class): the volume traded at each price of
// one instrument and trading day, per minute and as day totals. Clients read
// one table at a time through a qdiPriceByVolumeItem object of their own
// (PriceByVolumeItem class) passed to GetItem (index 0 the day table, 1 ...
// the minutes), GetLastDayItem or GetLastMinsItem, which fill it and answer
// VARIANT_TRUE or VARIANT_FALSE; the caller keeps ownership of the item.
// IsPublish (a property) is non-zero after a notification that changed what a
// client would see.
//
// qdiPriceByVolumeItem: PriceTable is write-only (a text
// "price;quantity;up;down|..." parsed into rows); the row getters GetPrice,
// GetQuantity, GetUpQuantity and GetDnQuantity take the row index and are
// declared as methods with the same DISPID and name (index first, out value
// last), answering 0 outside the rows.
//
// Prices are 64-bit integers scaled by 10^10. Any thread may call.
#pragma once

#include "com/dispatch.h"

// clang-format off
#define QX_qdPriceByVolume_MEMBERS(METHOD, PROPGET, PROPPUT)                                \
  PROPGET(0x1, DataCookie, LONG)                                                            \
  PROPPUT(0x1, DataCookie, LONG)                                                            \
  PROPGET(0x2, DataType, LONG)                                                              \
  PROPGET(0x3, SecurityType, LONG)                                                          \
  PROPGET(0x4, Security, BSTR)                                                              \
  PROPGET(0x5, Exchange, BSTR)                                                              \
  PROPGET(0x6, Month, BSTR)                                                                 \
  PROPGET(0x7, Month2, BSTR)                                                                \
  PROPGET(0x8, CallPut, BSTR)                                                               \
  PROPGET(0x9, CallPut2, BSTR)                                                              \
  PROPGET(0xA, StrikePrice, LONGLONG)                                                       \
  PROPGET(0xB, StrikePrice2, LONGLONG)                                                      \
  PROPGET(0xC, StartTime, LONG)                                                             \
  PROPGET(0xD, EndTime, LONG)                                                               \
  PROPGET(0xE, CurrentDate, LONG)                                                           \
  PROPGET(0xF, LastTime, LONG)                                                              \
  PROPGET(0x10, LastVolume, LONG)                                                           \
  PROPGET(0x11, ItemCount, LONG)                                                            \
  METHOD(0x12, GetItem, (LONG ItemIndex, IDispatch* PriceByVolumeItem, VARIANT_BOOL* pVal)) \
  PROPGET(0x13, Symbol, BSTR)                                                               \
  METHOD(0x14, GetLastDayItem, (IDispatch* PriceByVolumeItem, VARIANT_BOOL* pVal))          \
  METHOD(0x15, GetLastMinsItem, (IDispatch* PriceByVolumeItem, VARIANT_BOOL* pVal))         \
  PROPGET(0x16, IsPublish, LONG)
QX_DUAL_INTERFACE(qdPriceByVolume, "{CC304A1F-D99A-460E-A246-3DA97BC9F192}", QX_qdPriceByVolume_MEMBERS)

#define QX_qdiPriceByVolumeItem_MEMBERS(METHOD, PROPGET, PROPPUT) \
  PROPPUT(0x1, PriceTable, BSTR)                                  \
  PROPGET(0x2, ItemCount, LONG)                                   \
  METHOD(0x3, GetPrice, (LONG ItemIndex, LONGLONG* pVal))         \
  METHOD(0x4, GetQuantity, (LONG ItemIndex, LONG* pVal))          \
  METHOD(0x5, GetUpQuantity, (LONG ItemIndex, LONG* pVal))        \
  METHOD(0x6, GetDnQuantity, (LONG ItemIndex, LONG* pVal))        \
  PROPGET(0x7, Time, LONG)                                        \
  PROPPUT(0x7, Time, LONG)
QX_DUAL_INTERFACE(qdiPriceByVolumeItem, "{1AA768DC-F692-4028-91AC-43B92362029D}", QX_qdiPriceByVolumeItem_MEMBERS)
// clang-format on

namespace qxquote {

inline constexpr IID IID_qdPriceByVolume = ::IidOf<qdPriceByVolume>();
inline constexpr IID IID_qdiPriceByVolumeItem = ::IidOf<qdiPriceByVolumeItem>();

// DISPID of the write-only PriceTable property (the member constants of
// qdiPriceByVolumeItem::Dispid name getters and methods only).
inline constexpr DISPID kDispidPriceTable = 1;

}  // namespace qxquote
