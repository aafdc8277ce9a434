// The snapshot quote interfaces qdStock, qdFuture and qdOption: live views of
// one quote record that OnQuoteData hands to clients for real-time quote
// subscriptions. The three expose the same kind of fields under DISPIDs of
// their own (fixed once published). Prices are 64-bit integers scaled by
// 10^10; a missing 64-bit value reads as INT64_MIN, a missing 32-bit one as 0.
// Strings returned through BSTR* belong to the caller (SysFreeString). Every
// member may be called on any thread.
//
// DataCookie: reading it registers the object in the global interface table
// and answers the cookie; writing it configures or binds the object (-1: a
// tick size follows, -2: a change-base selector follows, else a record
// cookie).
//
// GetStringFromIndex, GetValueFromIndex and GetStringItem are getters with an
// argument. Property getters here take no argument, so they are declared as
// methods with the same DISPID and name, the argument first and the out value
// last; late-bound callers reach them as methods.
#pragma once

#include "com/dispatch.h"

// clang-format off
#define QX_qdStock_MEMBERS(METHOD, PROPGET, PROPPUT)             \
  PROPGET(0x1, DataCookie, LONG)                                 \
  PROPPUT(0x1, DataCookie, LONG)                                 \
  PROPGET(0x2, Exchange, BSTR)                                   \
  PROPGET(0x3, Security, BSTR)                                   \
  PROPGET(0x4, SecurityName, BSTR)                               \
  PROPGET(0x5, SecurityType, LONG)                               \
  PROPGET(0x6, FilledTime, LONG)                                 \
  PROPGET(0x7, TradingPrice, LONGLONG)                           \
  PROPGET(0x8, TradeQuantity, LONG)                              \
  PROPGET(0x9, Change, LONGLONG)                                 \
  PROPGET(0xA, TradeVolume, LONGLONG)                            \
  PROPGET(0xB, OpeningPrice, LONGLONG)                           \
  PROPGET(0xC, HighPrice, LONGLONG)                              \
  PROPGET(0xD, LowPrice, LONGLONG)                               \
  PROPGET(0xE, ClosingPrice, LONGLONG)                           \
  PROPGET(0xF, ReferencePrice, LONGLONG)                         \
  PROPGET(0x10, UpperLimitPrice, LONGLONG)                       \
  PROPGET(0x11, LowerLimitPrice, LONGLONG)                       \
  PROPGET(0x12, YClosedPrice, LONGLONG)                          \
  PROPGET(0x13, YTradeVolume, LONGLONG)                          \
  PROPGET(0x14, Bid, LONGLONG)                                   \
  PROPGET(0x15, BidVolume, LONG)                                 \
  PROPGET(0x16, Ask, LONGLONG)                                   \
  PROPGET(0x17, AskVolume, LONG)                                 \
  PROPGET(0x18, TradeDate, LONG)                                 \
  PROPGET(0x19, ExchangeName, BSTR)                              \
  PROPGET(0x1A, FlagOfBuySell, LONG)                             \
  PROPGET(0x1B, OpenTime, LONG)                                  \
  PROPGET(0x1C, CloseTime, LONG)                                 \
  PROPGET(0x1D, Bid1, LONGLONG)                                  \
  PROPGET(0x1E, Bid2, LONGLONG)                                  \
  PROPGET(0x1F, Bid3, LONGLONG)                                  \
  PROPGET(0x20, Bid4, LONGLONG)                                  \
  PROPGET(0x21, Bid5, LONGLONG)                                  \
  PROPGET(0x22, Bid6, LONGLONG)                                  \
  PROPGET(0x23, Bid7, LONGLONG)                                  \
  PROPGET(0x24, Bid8, LONGLONG)                                  \
  PROPGET(0x25, Bid9, LONGLONG)                                  \
  PROPGET(0x26, BidVolume1, LONG)                                \
  PROPGET(0x27, BidVolume2, LONG)                                \
  PROPGET(0x28, BidVolume3, LONG)                                \
  PROPGET(0x29, BidVolume4, LONG)                                \
  PROPGET(0x2A, BidVolume5, LONG)                                \
  PROPGET(0x2B, BidVolume6, LONG)                                \
  PROPGET(0x2C, BidVolume7, LONG)                                \
  PROPGET(0x2D, BidVolume8, LONG)                                \
  PROPGET(0x2E, BidVolume9, LONG)                                \
  PROPGET(0x2F, Ask1, LONGLONG)                                  \
  PROPGET(0x30, Ask2, LONGLONG)                                  \
  PROPGET(0x31, Ask3, LONGLONG)                                  \
  PROPGET(0x32, Ask4, LONGLONG)                                  \
  PROPGET(0x33, Ask5, LONGLONG)                                  \
  PROPGET(0x34, Ask6, LONGLONG)                                  \
  PROPGET(0x35, Ask7, LONGLONG)                                  \
  PROPGET(0x36, Ask8, LONGLONG)                                  \
  PROPGET(0x37, Ask9, LONGLONG)                                  \
  PROPGET(0x38, AskVolume1, LONG)                                \
  PROPGET(0x39, AskVolume2, LONG)                                \
  PROPGET(0x3A, AskVolume3, LONG)                                \
  PROPGET(0x3B, AskVolume4, LONG)                                \
  PROPGET(0x3C, AskVolume5, LONG)                                \
  PROPGET(0x3D, AskVolume6, LONG)                                \
  PROPGET(0x3E, AskVolume7, LONG)                                \
  PROPGET(0x3F, AskVolume8, LONG)                                \
  PROPGET(0x40, AskVolume9, LONG)                                \
  PROPGET(0x41, TotalBidCount, LONG)                             \
  PROPGET(0x42, TotalBidVolume, LONG)                            \
  PROPGET(0x43, TotalAskCount, LONG)                             \
  PROPGET(0x44, TotalAskVolume, LONG)                            \
  PROPGET(0x45, BidSize, LONG)                                   \
  PROPGET(0x46, AskSize, LONG)                                   \
  PROPGET(0x47, Symbol, BSTR)                                    \
  METHOD(0x48, GetStringFromIndex, (LONG lIndex, BSTR* pVal))    \
  METHOD(0x49, GetValueFromIndex, (LONG lIndex, LONGLONG* pVal)) \
  PROPGET(0x4A, PreciseTime, LONGLONG)
// DataCookie is listed twice under 0x1 because a getter and a setter share one DISPID and the
// Invoke flags tell them apart, so 75 entries cover DISPIDs 0x1 to 0x4A. Depth levels run in
// blocks: Bid1 to Bid9 sit at 0x1C + N, so Bid4 is 0x20, while Bid itself is apart at 0x14. A
// price of 123.45 reads as 1234500000000. Test for INT64_MIN before scaling or subtracting:
// divided by 10^10 it would look like a price near -922337203.69, and negating it overflows. A
// 32-bit 0 can mean either zero or missing.
QX_DUAL_INTERFACE(qdStock, "{897E7AD1-35E3-4A7E-8ADA-449D94DD78F4}", QX_qdStock_MEMBERS)

#define QX_qdFuture_MEMBERS(METHOD, PROPGET, PROPPUT)            \
  PROPGET(0x1, DataCookie, LONG)                                 \
  PROPPUT(0x1, DataCookie, LONG)                                 \
  PROPGET(0x2, Exchange, BSTR)                                   \
  PROPGET(0x3, Security, BSTR)                                   \
  PROPGET(0x4, SecurityName, BSTR)                               \
  PROPGET(0x5, SecurityType, LONG)                               \
  PROPGET(0x6, FilledTime, LONG)                                 \
  PROPGET(0x7, TradingPrice, LONGLONG)                           \
  PROPGET(0x8, TradeQuantity, LONG)                              \
  PROPGET(0x9, Change, LONGLONG)                                 \
  PROPGET(0xA, TradeVolume, LONGLONG)                            \
  PROPGET(0xB, OpeningPrice, LONGLONG)                           \
  PROPGET(0xC, HighPrice, LONGLONG)                              \
  PROPGET(0xD, LowPrice, LONGLONG)                               \
  PROPGET(0xE, ClosingPrice, LONGLONG)                           \
  PROPGET(0xF, ReferencePrice, LONGLONG)                         \
  PROPGET(0x10, UpperLimitPrice, LONGLONG)                       \
  PROPGET(0x11, LowerLimitPrice, LONGLONG)                       \
  PROPGET(0x12, YClosedPrice, LONGLONG)                          \
  PROPGET(0x13, YTradeVolume, LONGLONG)                          \
  PROPGET(0x14, Bid, LONGLONG)                                   \
  PROPGET(0x15, BidVolume, LONG)                                 \
  PROPGET(0x16, Ask, LONGLONG)                                   \
  PROPGET(0x17, AskVolume, LONG)                                 \
  PROPGET(0x18, OpenInterest, LONG)                              \
  PROPGET(0x19, YOpenInterest, LONG)                             \
  PROPGET(0x1A, TradeDate, LONG)                                 \
  PROPGET(0x1B, ExchangeName, BSTR)                              \
  PROPGET(0x1C, FlagOfBuySell, LONG)                             \
  PROPGET(0x1D, OpenTime, LONG)                                  \
  PROPGET(0x1E, CloseTime, LONG)                                 \
  PROPGET(0x1F, Bid1, LONGLONG)                                  \
  PROPGET(0x20, Bid2, LONGLONG)                                  \
  PROPGET(0x21, Bid3, LONGLONG)                                  \
  PROPGET(0x22, Bid4, LONGLONG)                                  \
  PROPGET(0x23, Bid5, LONGLONG)                                  \
  PROPGET(0x24, Bid6, LONGLONG)                                  \
  PROPGET(0x25, Bid7, LONGLONG)                                  \
  PROPGET(0x26, Bid8, LONGLONG)                                  \
  PROPGET(0x27, Bid9, LONGLONG)                                  \
  PROPGET(0x28, BidVolume1, LONG)                                \
  PROPGET(0x29, BidVolume2, LONG)                                \
  PROPGET(0x2A, BidVolume3, LONG)                                \
  PROPGET(0x2B, BidVolume4, LONG)                                \
  PROPGET(0x2C, BidVolume5, LONG)                                \
  PROPGET(0x2D, BidVolume6, LONG)                                \
  PROPGET(0x2E, BidVolume7, LONG)                                \
  PROPGET(0x2F, BidVolume8, LONG)                                \
  PROPGET(0x30, BidVolume9, LONG)                                \
  PROPGET(0x31, Ask1, LONGLONG)                                  \
  PROPGET(0x32, Ask2, LONGLONG)                                  \
  PROPGET(0x33, Ask3, LONGLONG)                                  \
  PROPGET(0x34, Ask4, LONGLONG)                                  \
  PROPGET(0x35, Ask5, LONGLONG)                                  \
  PROPGET(0x36, Ask6, LONGLONG)                                  \
  PROPGET(0x37, Ask7, LONGLONG)                                  \
  PROPGET(0x38, Ask8, LONGLONG)                                  \
  PROPGET(0x39, Ask9, LONGLONG)                                  \
  PROPGET(0x3A, AskVolume1, LONG)                                \
  PROPGET(0x3B, AskVolume2, LONG)                                \
  PROPGET(0x3C, AskVolume3, LONG)                                \
  PROPGET(0x3D, AskVolume4, LONG)                                \
  PROPGET(0x3E, AskVolume5, LONG)                                \
  PROPGET(0x3F, AskVolume6, LONG)                                \
  PROPGET(0x40, AskVolume7, LONG)                                \
  PROPGET(0x41, AskVolume8, LONG)                                \
  PROPGET(0x42, AskVolume9, LONG)                                \
  PROPGET(0x43, FirstDerivedBid, LONGLONG)                       \
  PROPGET(0x44, FirstDerivedBidVolume, LONG)                     \
  PROPGET(0x45, FirstDerivedAsk, LONGLONG)                       \
  PROPGET(0x46, FirstDerivedAskVolume, LONG)                     \
  PROPGET(0x47, TotalBidCount, LONG)                             \
  PROPGET(0x48, TotalBidVolume, LONG)                            \
  PROPGET(0x49, TotalAskCount, LONG)                             \
  PROPGET(0x4A, TotalAskVolume, LONG)                            \
  PROPGET(0x4B, BuyCount, LONG)                                  \
  PROPGET(0x4C, SellCount, LONG)                                 \
  PROPGET(0x4D, SettlementPrice, LONGLONG)                       \
  PROPGET(0x4E, Month, BSTR)                                     \
  PROPGET(0x4F, Symbol, BSTR)                                    \
  PROPGET(0x50, BestBid, LONGLONG)                               \
  PROPGET(0x51, BestAsk, LONGLONG)                               \
  PROPGET(0x52, BestBidVolume, LONG)                             \
  PROPGET(0x53, BestAskVolume, LONG)                             \
  PROPGET(0x54, BeginDate, LONG)                                 \
  PROPGET(0x55, EndDate, LONG)                                   \
  PROPGET(0x56, YTradeDate, LONG)                                \
  PROPGET(0x57, Deposit, LONGLONG)                               \
  PROPGET(0x58, TickSize, LONGLONG)                              \
  PROPGET(0x59, ExpiryDate, LONG)                                \
  PROPGET(0x5A, BidSize, LONG)                                   \
  PROPGET(0x5B, AskSize, LONG)                                   \
  METHOD(0x5C, GetStringFromIndex, (LONG lIndex, BSTR* pVal))    \
  METHOD(0x5D, GetValueFromIndex, (LONG lIndex, LONGLONG* pVal)) \
  PROPGET(0x5E, PreciseTime, LONGLONG)                           \
  METHOD(0x5F, GetStringItem, (BSTR strVal, BSTR* pVal))
QX_DUAL_INTERFACE(qdFuture, "{FA70B5FC-8288-48A4-8108-2E224D6C9709}", QX_qdFuture_MEMBERS)

#define QX_qdOption_MEMBERS(METHOD, PROPGET, PROPPUT)            \
  PROPGET(0x1, DataCookie, LONG)                                 \
  PROPPUT(0x1, DataCookie, LONG)                                 \
  PROPGET(0x2, Exchange, BSTR)                                   \
  PROPGET(0x3, ExchangeName, BSTR)                               \
  PROPGET(0x4, Security, BSTR)                                   \
  PROPGET(0x5, Month, BSTR)                                      \
  PROPGET(0x6, SecurityName, BSTR)                               \
  PROPGET(0x7, SecurityType, LONG)                               \
  PROPGET(0x8, FilledTime, LONG)                                 \
  PROPGET(0x9, TradingPrice, LONGLONG)                           \
  PROPGET(0xA, TradeQuantity, LONG)                              \
  PROPGET(0xB, Change, LONGLONG)                                 \
  PROPGET(0xC, TradeVolume, LONGLONG)                            \
  PROPGET(0xD, OpeningPrice, LONGLONG)                           \
  PROPGET(0xE, HighPrice, LONGLONG)                              \
  PROPGET(0xF, LowPrice, LONGLONG)                               \
  PROPGET(0x10, ClosingPrice, LONGLONG)                          \
  PROPGET(0x11, ReferencePrice, LONGLONG)                        \
  PROPGET(0x12, UpperLimitPrice, LONGLONG)                       \
  PROPGET(0x13, LowerLimitPrice, LONGLONG)                       \
  PROPGET(0x14, YClosedPrice, LONGLONG)                          \
  PROPGET(0x15, YTradeVolume, LONGLONG)                          \
  PROPGET(0x16, OpenInterest, LONG)                              \
  PROPGET(0x17, YOpenInterest, LONG)                             \
  PROPGET(0x18, TradeDate, LONG)                                 \
  PROPGET(0x19, OpenTime, LONG)                                  \
  PROPGET(0x1A, CloseTime, LONG)                                 \
  PROPGET(0x1B, Bid, LONGLONG)                                   \
  PROPGET(0x1C, Bid1, LONGLONG)                                  \
  PROPGET(0x1D, Bid2, LONGLONG)                                  \
  PROPGET(0x1E, Bid3, LONGLONG)                                  \
  PROPGET(0x1F, Bid4, LONGLONG)                                  \
  PROPGET(0x20, Bid5, LONGLONG)                                  \
  PROPGET(0x21, Bid6, LONGLONG)                                  \
  PROPGET(0x22, Bid7, LONGLONG)                                  \
  PROPGET(0x23, Bid8, LONGLONG)                                  \
  PROPGET(0x24, Bid9, LONGLONG)                                  \
  PROPGET(0x25, BidVolume, LONG)                                 \
  PROPGET(0x26, BidVolume1, LONG)                                \
  PROPGET(0x27, BidVolume2, LONG)                                \
  PROPGET(0x28, BidVolume3, LONG)                                \
  PROPGET(0x29, BidVolume4, LONG)                                \
  PROPGET(0x2A, BidVolume5, LONG)                                \
  PROPGET(0x2B, BidVolume6, LONG)                                \
  PROPGET(0x2C, BidVolume7, LONG)                                \
  PROPGET(0x2D, BidVolume8, LONG)                                \
  PROPGET(0x2E, BidVolume9, LONG)                                \
  PROPGET(0x2F, Ask, LONGLONG)                                   \
  PROPGET(0x30, Ask1, LONGLONG)                                  \
  PROPGET(0x31, Ask2, LONGLONG)                                  \
  PROPGET(0x32, Ask3, LONGLONG)                                  \
  PROPGET(0x33, Ask4, LONGLONG)                                  \
  PROPGET(0x34, Ask5, LONGLONG)                                  \
  PROPGET(0x35, Ask6, LONGLONG)                                  \
  PROPGET(0x36, Ask7, LONGLONG)                                  \
  PROPGET(0x37, Ask8, LONGLONG)                                  \
  PROPGET(0x38, Ask9, LONGLONG)                                  \
  PROPGET(0x39, AskVolume, LONG)                                 \
  PROPGET(0x3A, AskVolume1, LONG)                                \
  PROPGET(0x3B, AskVolume2, LONG)                                \
  PROPGET(0x3C, AskVolume3, LONG)                                \
  PROPGET(0x3D, AskVolume4, LONG)                                \
  PROPGET(0x3E, AskVolume5, LONG)                                \
  PROPGET(0x3F, AskVolume6, LONG)                                \
  PROPGET(0x40, AskVolume7, LONG)                                \
  PROPGET(0x41, AskVolume8, LONG)                                \
  PROPGET(0x42, AskVolume9, LONG)                                \
  PROPGET(0x43, ImpliedVolatility, LONGLONG)                     \
  PROPGET(0x44, Delta, LONGLONG)                                 \
  PROPGET(0x45, Gamma, LONGLONG)                                 \
  PROPGET(0x46, Vega, LONGLONG)                                  \
  PROPGET(0x47, Theta, LONGLONG)                                 \
  PROPGET(0x48, Rho, LONGLONG)                                   \
  PROPGET(0x49, TimeValue, LONGLONG)                             \
  PROPGET(0x4A, Theory, LONGLONG)                                \
  PROPGET(0x4B, TotalBidCount, LONG)                             \
  PROPGET(0x4C, TotalBidVolume, LONG)                            \
  PROPGET(0x4D, TotalAskCount, LONG)                             \
  PROPGET(0x4E, TotalAskVolume, LONG)                            \
  PROPGET(0x4F, BuyCount, LONG)                                  \
  PROPGET(0x50, SellCount, LONG)                                 \
  PROPGET(0x51, SettlementPrice, LONGLONG)                       \
  PROPGET(0x52, CallPut, BSTR)                                   \
  PROPGET(0x53, StrikePrice, LONGLONG)                           \
  PROPGET(0x54, Symbol, BSTR)                                    \
  PROPGET(0x55, BestBid, LONGLONG)                               \
  PROPGET(0x56, BestAsk, LONGLONG)                               \
  PROPGET(0x57, BestBidVolume, LONG)                             \
  PROPGET(0x58, BestAskVolume, LONG)                             \
  PROPGET(0x59, BeginDate, LONG)                                 \
  PROPGET(0x5A, EndDate, LONG)                                   \
  PROPGET(0x5B, YTradeDate, LONG)                                \
  PROPGET(0x5C, BidImpliedVolatility, LONGLONG)                  \
  PROPGET(0x5D, AskImpliedVolatility, LONGLONG)                  \
  PROPGET(0x5E, Deposit, LONGLONG)                               \
  PROPGET(0x5F, TickSize, LONGLONG)                              \
  PROPGET(0x60, Underlying, BSTR)                                \
  PROPGET(0x61, Future, BSTR)                                    \
  PROPGET(0x62, OptionStyle, BSTR)                               \
  METHOD(0x63, GetStringItem, (BSTR strVal, BSTR* pVal))         \
  PROPGET(0x64, TradeSymbol, BSTR)                               \
  PROPGET(0x65, SetPRIADJ, BSTR)                                 \
  METHOD(0x66, GetStringFromIndex, (LONG lVal, BSTR* pVal))      \
  METHOD(0x67, GetValueFromIndex, (LONG lIndex, LONGLONG* pVal)) \
  PROPGET(0x68, PreciseTime, LONGLONG)
QX_DUAL_INTERFACE(qdOption, "{BDE21BBB-3583-435C-9958-1F7E746F5546}", QX_qdOption_MEMBERS)
// clang-format on

namespace qxquote {

// Taken from the interface type, so the GUID text stays only in the QX_DUAL_INTERFACE line and the
// two cannot drift apart; that line must therefore come first. The interfaces are declared at
// global scope and only these constants live in qxquote, hence the leading :: on IidOf.
// OnQuoteData passes a plain IDispatch pointer, so a client that wants the typed getters asks it
// for this IID through QueryInterface and releases the pointer it gets back. A cast is no
// substitute, because the object may implement a different quote interface.
inline constexpr IID IID_qdStock = ::IidOf<qdStock>();
// Needed to tell a futures view from the other two, because equal DISPIDs mean different fields.
// For example, 0x18 is OpenInterest here but TradeDate in qdStock and qdOption, and 0x43 is
// FirstDerivedBid here, TotalAskCount in qdStock and ImpliedVolatility in qdOption. A late-bound
// client that caches DISPIDs must keep one set per interface, or it reads a wrong field without an
// error. The depth blocks are shifted as well: Bid1 to Bid9 sit at 0x1E + N, so Bid4 is 0x22
// rather than the 0x20 of qdStock.
inline constexpr IID IID_qdFuture = ::IidOf<qdFuture>();
// Identifies the interface with the most members of the three, with DISPIDs 0x1 to 0x68. Its
// numbering departs from the others early: 0x3 is ExchangeName here and Security in qdStock and
// qdFuture. Each depth block starts with its unnumbered level, so one formula covers N from 0 to
// 9: prices at 0x1B + N and 0x2F + N, volumes at 0x25 + N and 0x39 + N. Ask3 is thus 0x32 and
// AskVolume9 is 0x42. SetPRIADJ is a getter in spite of its name, and DataCookie is the only
// member that can be written.
inline constexpr IID IID_qdOption = ::IidOf<qdOption>();

}  // namespace qxquote
