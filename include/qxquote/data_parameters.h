// pDataParameters: the description of one subscription that a client fills
// and passes to IQuoteAPI::SubQuote / UnsubQuote (DataParameters class). Fifteen
// read-write properties, each getter before its setter in DISPID order; the
// object stores values and validates nothing. SubQuote and UnsubQuote write
// the symbol identifier they built back into Symbol. Strikes are 64-bit
// integers with ten implied decimals. String getters return a new BSTR that
// the caller frees (empty, never null); a null BSTR given to a setter is
// stored as empty. Any thread may call; the object takes no lock, so a client
// must not write it while SubQuote reads it on another thread.
#pragma once

#include "com/dispatch.h"

// clang-format off
#define QX_pDataParameters_MEMBERS(METHOD, PROPGET, PROPPUT) \
  PROPGET(0x1, SecurityType, LONG)                           \
  PROPPUT(0x1, SecurityType, LONG)                           \
  PROPGET(0x2, Security, BSTR)                               \
  PROPPUT(0x2, Security, BSTR)                               \
  PROPGET(0x3, Exchange, BSTR)                               \
  PROPPUT(0x3, Exchange, BSTR)                               \
  PROPGET(0x4, Month, BSTR)                                  \
  PROPPUT(0x4, Month, BSTR)                                  \
  PROPGET(0x5, Month2, BSTR)                                 \
  PROPPUT(0x5, Month2, BSTR)                                 \
  PROPGET(0x6, CallPut, BSTR)                                \
  PROPPUT(0x6, CallPut, BSTR)                                \
  PROPGET(0x7, CallPut2, BSTR)                               \
  PROPPUT(0x7, CallPut2, BSTR)                               \
  PROPGET(0x8, StrikePrice, LONGLONG)                        \
  PROPPUT(0x8, StrikePrice, LONGLONG)                        \
  PROPGET(0x9, StrikePrice2, LONGLONG)                       \
  PROPPUT(0x9, StrikePrice2, LONGLONG)                       \
  PROPGET(0xA, StartTime, LONG)                              \
  PROPPUT(0xA, StartTime, LONG)                              \
  PROPGET(0xB, EndTime, LONG)                                \
  PROPPUT(0xB, EndTime, LONG)                                \
  PROPGET(0xC, Symbol, BSTR)                                 \
  PROPPUT(0xC, Symbol, BSTR)                                 \
  PROPGET(0xD, GreeksType, BSTR)                             \
  PROPPUT(0xD, GreeksType, BSTR)                             \
  PROPGET(0xE, OnlyCache, LONG)                              \
  PROPPUT(0xE, OnlyCache, LONG)                              \
  PROPGET(0xF, ExtParam, BSTR)                               \
  PROPPUT(0xF, ExtParam, BSTR)
QX_DUAL_INTERFACE(pDataParameters, "{BF83FF72-E96A-4431-8E39-6EC478A288E4}", QX_pDataParameters_MEMBERS)
// clang-format on

namespace qxquote {

inline constexpr IID IID_pDataParameters = ::IidOf<pDataParameters>();

}  // namespace qxquote
