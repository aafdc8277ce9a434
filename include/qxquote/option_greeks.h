// qdOptionGreeks: the greeks and implied-volatility figures of one option
// (OptionGreeks class, data type 6), a live view of one store record plus an
// array of 64-bit numbers loaded from a shared-memory payload and read by
// position. Figures are 64-bit integers scaled by 10^10, INT64_MIN when
// missing. DataCookie: reading registers the object in the global interface
// table and answers the cookie; writing -2 announces the implied-volatility
// base selector, any other value binds or reloads the record. Strings
// returned through BSTR* belong to the caller. Any thread may call.
//
// GetGreeksValue, GetGreeksString and GetValueFromIndex are getters with an
// argument, declared as methods with the same DISPID and name (argument
// first, out value last) because property getters here take no argument.
// HV_W4 ... HV_W52 read the record keys "HV-w4" ... "HV-w52".
#pragma once

#include "com/dispatch.h"

// clang-format off
#define QX_qdOptionGreeks_MEMBERS(METHOD, PROPGET, PROPPUT)    \
  PROPGET(0x1, DataCookie, LONG)                               \
  PROPPUT(0x1, DataCookie, LONG)                               \
  PROPGET(0x2, UnderlyingAsset, BSTR)                          \
  PROPGET(0x3, TradingDay, LONG)                               \
  PROPGET(0x4, TradingHours, LONG)                             \
  PROPGET(0x5, Last, LONGLONG)                                 \
  PROPGET(0x6, Vol, LONGLONG)                                  \
  PROPGET(0x7, Bid, LONGLONG)                                  \
  PROPGET(0x8, Ask, LONGLONG)                                  \
  PROPGET(0x9, ImpVol, LONGLONG)                               \
  PROPGET(0xA, BIV, LONGLONG)                                  \
  PROPGET(0xB, SIV, LONGLONG)                                  \
  PROPGET(0xC, Delta, LONGLONG)                                \
  PROPGET(0xD, Gamma, LONGLONG)                                \
  PROPGET(0xE, Vega, LONGLONG)                                 \
  PROPGET(0xF, Theta, LONGLONG)                                \
  PROPGET(0x10, Rho, LONGLONG)                                 \
  PROPGET(0x11, TheoVal, LONGLONG)                             \
  PROPGET(0x12, ExtVal, LONGLONG)                              \
  PROPGET(0x13, Margin, LONGLONG)                              \
  PROPGET(0x14, OI, LONGLONG)                                  \
  PROPGET(0x15, PreOI, LONGLONG)                               \
  PROPGET(0x16, IntVal, LONGLONG)                              \
  PROPGET(0x17, PreImpVol, LONGLONG)                           \
  PROPGET(0x18, UndVol, LONGLONG)                              \
  PROPGET(0x19, VIX, LONGLONG)                                 \
  PROPGET(0x1A, HV_W4, LONGLONG)                               \
  PROPGET(0x1B, HV_W8, LONGLONG)                               \
  PROPGET(0x1C, HV_W13, LONGLONG)                              \
  PROPGET(0x1D, HV_W26, LONGLONG)                              \
  PROPGET(0x1E, HV_W52, LONGLONG)                              \
  PROPGET(0x1F, UndOI, LONGLONG)                               \
  PROPGET(0x20, Symbol, BSTR)                                  \
  METHOD(0x21, GetGreeksValue, (BSTR bstrKey, LONGLONG* pVal)) \
  PROPGET(0x22, GreeksType, BSTR)                              \
  METHOD(0x23, GetGreeksString, (BSTR bstrKey, BSTR* pVal))    \
  PROPGET(0x24, PreciseTime, LONGLONG)                         \
  METHOD(0x25, GetValueFromIndex, (LONG lIdx, LONGLONG* pVal))
QX_DUAL_INTERFACE(qdOptionGreeks, "{15FB7D9F-F7FD-4E3F-942E-B8A2E2F02B81}", QX_qdOptionGreeks_MEMBERS)
// clang-format on

namespace qxquote {

inline constexpr IID IID_qdOptionGreeks = ::IidOf<qdOptionGreeks>();

}  // namespace qxquote
