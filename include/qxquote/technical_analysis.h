// qdTechanicalAnalysis (TechanicalAnalysis class): one bar series (price
// bars, option bars with greeks, option-statistics bars) copied out of each
// store notification into the object; the last bar may still be forming and
// is rewritten in place. Clients read bars through a
// qdiTechanicalAnalysisItem object of their own (TechanicalAnalysisItem
// class) passed to GetItem, which fills it and answers VARIANT_TRUE, or
// VARIANT_FALSE for an index outside the held bars; the caller keeps
// ownership of the item. GetItemData answers a text export the caller frees.
// IsPublish (a property here) is non-zero after a notification that changed
// what a client would see.
//
// qdiTechanicalAnalysisItem: a property bag, read-write properties plus a
// keyed map of 64-bit values (SetOptValue / GetOptValue, case-sensitive keys,
// INT64_MIN for an absent key). GetOptValue is a getter with an argument,
// declared as a method with the same DISPID and name (argument first, out
// value last).
//
// Prices are 64-bit integers scaled by 10^10. Any thread may call.
#pragma once

#include "com/dispatch.h"

// clang-format off
#define QX_qdTechanicalAnalysis_MEMBERS(METHOD, PROPGET, PROPPUT)                               \
  PROPGET(0x1, DataCookie, LONG)                                                                \
  PROPPUT(0x1, DataCookie, LONG)                                                                \
  PROPGET(0x2, DataType, LONG)                                                                  \
  PROPGET(0x3, SecurityType, LONG)                                                              \
  PROPGET(0x4, Security, BSTR)                                                                  \
  PROPGET(0x5, Exchange, BSTR)                                                                  \
  PROPGET(0x6, Month, BSTR)                                                                     \
  PROPGET(0x7, Month2, BSTR)                                                                    \
  PROPGET(0x8, CallPut, BSTR)                                                                   \
  PROPGET(0x9, CallPut2, BSTR)                                                                  \
  PROPGET(0xA, StrikePrice, LONGLONG)                                                           \
  PROPGET(0xB, StrikePrice2, LONGLONG)                                                          \
  PROPGET(0xC, StartTime, LONG)                                                                 \
  PROPGET(0xD, EndTime, LONG)                                                                   \
  PROPGET(0xE, ItemCount, LONG)                                                                 \
  METHOD(0xF, GetItem, (LONG ItemIndex, IDispatch* TechanicalAnalysisItem, VARIANT_BOOL* pVal)) \
  PROPGET(0x10, Symbol, BSTR)                                                                   \
  METHOD(0x11, GetItemData, (LONG lStartIndex, LONG lEndIndex, BSTR* pVal))                     \
  METHOD(0x12, ReleaseMemory, ())                                                               \
  PROPGET(0x13, IsPublish, LONG)
QX_DUAL_INTERFACE(qdTechanicalAnalysis, "{DBD884A4-95E5-4809-957A-F840A62B3506}", QX_qdTechanicalAnalysis_MEMBERS)

#define QX_qdiTechanicalAnalysisItem_MEMBERS(METHOD, PROPGET, PROPPUT) \
  PROPGET(0x1, ItemIndex, LONG)                                        \
  PROPPUT(0x1, ItemIndex, LONG)                                        \
  PROPGET(0x2, Date, LONG)                                             \
  PROPPUT(0x2, Date, LONG)                                             \
  PROPGET(0x3, Time, LONG)                                             \
  PROPPUT(0x3, Time, LONG)                                             \
  PROPGET(0x4, Open, LONGLONG)                                         \
  PROPPUT(0x4, Open, LONGLONG)                                         \
  PROPGET(0x5, High, LONGLONG)                                         \
  PROPPUT(0x5, High, LONGLONG)                                         \
  PROPGET(0x6, Low, LONGLONG)                                          \
  PROPPUT(0x6, Low, LONGLONG)                                          \
  PROPGET(0x7, Close, LONGLONG)                                        \
  PROPPUT(0x7, Close, LONGLONG)                                        \
  PROPGET(0x8, Volume, LONGLONG)                                       \
  PROPPUT(0x8, Volume, LONGLONG)                                       \
  PROPGET(0x9, UpTick, LONG)                                           \
  PROPPUT(0x9, UpTick, LONG)                                           \
  PROPGET(0xA, UpVolume, LONG)                                         \
  PROPPUT(0xA, UpVolume, LONG)                                         \
  PROPGET(0xB, DownTick, LONG)                                         \
  PROPPUT(0xB, DownTick, LONG)                                         \
  PROPGET(0xC, DownVolume, LONG)                                       \
  PROPPUT(0xC, DownVolume, LONG)                                       \
  PROPGET(0xD, UnchVolume, LONG)                                       \
  PROPPUT(0xD, UnchVolume, LONG)                                       \
  METHOD(0xE, SetOptValue, (BSTR strVal, LONGLONG newVal))             \
  METHOD(0xF, GetOptValue, (BSTR strVal, LONGLONG* pVal))              \
  PROPGET(0x10, UpVolume2, LONGLONG)                                   \
  PROPPUT(0x10, UpVolume2, LONGLONG)                                   \
  PROPGET(0x11, DownVolume2, LONGLONG)                                 \
  PROPPUT(0x11, DownVolume2, LONGLONG)                                 \
  PROPGET(0x12, UnchVolume2, LONGLONG)                                 \
  PROPPUT(0x12, UnchVolume2, LONGLONG)
QX_DUAL_INTERFACE(qdiTechanicalAnalysisItem, "{2539D2D6-7013-4D2C-90E1-02CB901A86D3}", QX_qdiTechanicalAnalysisItem_MEMBERS)
// clang-format on

namespace qxquote {

inline constexpr IID IID_qdTechanicalAnalysis = ::IidOf<qdTechanicalAnalysis>();
inline constexpr IID IID_qdiTechanicalAnalysisItem = ::IidOf<qdiTechanicalAnalysisItem>();

}  // namespace qxquote
