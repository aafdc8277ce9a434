// CQuoteDataStock, CQuoteDataFuture, CQuoteDataOption: the snapshot quote
// objects that OnQuoteData hands to clients for real-time quote subscriptions
// (interfaces qdStock, qdFuture, qdOption). Each is a live, read-only view of
// one store record: every getter reads the record at the moment of the call.
// The three share CQuoteDataBase (data/quote_data_base.h) and differ only in
// which properties they expose and under which DISPIDs.
//
// Created through their class objects (free-threaded, not aggregatable); the
// creator owns the reference, and the object's own registration in the global
// interface table (made by reading DataCookie) holds one more until it is
// revoked. Every member may be called on any thread.
#pragma once

#include "com/dispatch.h"
#include "com/object.h"
#include "data/quote_data_base.h"
#include "include/qxquote/quote_data.h"

// Getter bodies: a plain value field (64 or 32 bits), a plain string field,
// and a field with a rule of its own.
#define QXQD_I8(Name, index) \
  STDMETHOD(get_##Name)(LONGLONG * pVal) override { return ReadI8(index, pVal); }
#define QXQD_I4(Name, index) \
  STDMETHOD(get_##Name)(LONG * pVal) override { return ReadI4(index, pVal); }
#define QXQD_STR(Name, index) \
  STDMETHOD(get_##Name)(BSTR * pVal) override { return ReadString(index, pVal); }
#define QXQD_RULE(Name, Type, Reader) \
  STDMETHOD(get_##Name)(Type * pVal) override { return Reader(pVal); }

// Members of all three interfaces; Iface is the class's own interface.
#define QXQD_COMMON_MEMBERS(Iface)                                                                                 \
  STDMETHOD(get_DataCookie)(LONG * pVal) override {                                                                \
    return ReadOwnCookie(static_cast<Iface*>(this), IidOf<Iface>(), pVal);                                         \
  }                                                                                                                \
  STDMETHOD(put_DataCookie)(LONG newVal) override { return WriteCookie(newVal); }                                  \
  QXQD_STR(Exchange, 2)                                                                                            \
  QXQD_STR(Security, 8)                                                                                            \
  QXQD_STR(SecurityName, 9)                                                                                        \
  QXQD_I4(SecurityType, 0)                                                                                         \
  QXQD_RULE(FilledTime, LONG, ReadFilledTime)                                                                      \
  QXQD_I8(TradingPrice, 3)                                                                                         \
  QXQD_I4(TradeQuantity, 4)                                                                                        \
  QXQD_I8(Change, 5)                                                                                               \
  QXQD_I8(TradeVolume, 6)                                                                                          \
  QXQD_I8(OpeningPrice, 8)                                                                                         \
  QXQD_I8(HighPrice, 9)                                                                                            \
  QXQD_I8(LowPrice, 10)                                                                                            \
  QXQD_I8(ClosingPrice, 11)                                                                                        \
  QXQD_I8(ReferencePrice, 12)                                                                                      \
  QXQD_I8(UpperLimitPrice, 13)                                                                                     \
  QXQD_I8(LowerLimitPrice, 14)                                                                                     \
  QXQD_I8(YClosedPrice, 15)                                                                                        \
  QXQD_I8(YTradeVolume, 16)                                                                                        \
  QXQD_I8(Bid, 30)                                                                                                 \
  QXQD_I4(BidVolume, 40)                                                                                           \
  QXQD_I8(Ask, 50)                                                                                                 \
  QXQD_I4(AskVolume, 60)                                                                                           \
  QXQD_I4(TradeDate, 21)                                                                                           \
  QXQD_STR(ExchangeName, 3)                                                                                        \
  QXQD_I4(OpenTime, 24)                                                                                            \
  QXQD_I4(CloseTime, 25)                                                                                           \
  QXQD_I8(Bid1, 31)                                                                                                \
  QXQD_I8(Bid2, 32)                                                                                                \
  QXQD_I8(Bid3, 33)                                                                                                \
  QXQD_I8(Bid4, 34)                                                                                                \
  QXQD_I8(Bid5, 35)                                                                                                \
  QXQD_I8(Bid6, 36)                                                                                                \
  QXQD_I8(Bid7, 37)                                                                                                \
  QXQD_I8(Bid8, 38)                                                                                                \
  QXQD_I8(Bid9, 39)                                                                                                \
  QXQD_I4(BidVolume1, 41)                                                                                          \
  QXQD_I4(BidVolume2, 42)                                                                                          \
  QXQD_I4(BidVolume3, 43)                                                                                          \
  QXQD_I4(BidVolume4, 44)                                                                                          \
  QXQD_I4(BidVolume5, 45)                                                                                          \
  QXQD_I4(BidVolume6, 46)                                                                                          \
  QXQD_I4(BidVolume7, 47)                                                                                          \
  QXQD_I4(BidVolume8, 48)                                                                                          \
  QXQD_I4(BidVolume9, 49)                                                                                          \
  QXQD_I8(Ask1, 51)                                                                                                \
  QXQD_I8(Ask2, 52)                                                                                                \
  QXQD_I8(Ask3, 53)                                                                                                \
  QXQD_I8(Ask4, 54)                                                                                                \
  QXQD_I8(Ask5, 55)                                                                                                \
  QXQD_I8(Ask6, 56)                                                                                                \
  QXQD_I8(Ask7, 57)                                                                                                \
  QXQD_I8(Ask8, 58)                                                                                                \
  QXQD_I8(Ask9, 59)                                                                                                \
  QXQD_I4(AskVolume1, 61)                                                                                          \
  QXQD_I4(AskVolume2, 62)                                                                                          \
  QXQD_I4(AskVolume3, 63)                                                                                          \
  QXQD_I4(AskVolume4, 64)                                                                                          \
  QXQD_I4(AskVolume5, 65)                                                                                          \
  QXQD_I4(AskVolume6, 66)                                                                                          \
  QXQD_I4(AskVolume7, 67)                                                                                          \
  QXQD_I4(AskVolume8, 68)                                                                                          \
  QXQD_I4(AskVolume9, 69)                                                                                          \
  QXQD_I4(TotalBidCount, 78)                                                                                       \
  QXQD_I4(TotalBidVolume, 79)                                                                                      \
  QXQD_I4(TotalAskCount, 80)                                                                                       \
  QXQD_I4(TotalAskVolume, 81)                                                                                      \
  QXQD_RULE(Symbol, BSTR, ReadSymbol)                                                                              \
  STDMETHOD(GetStringFromIndex)(LONG lIndex, BSTR * pVal) override { return ReadString(lIndex, pVal); }            \
  STDMETHOD(GetValueFromIndex)(LONG lIndex, LONGLONG * pVal) override { return ReadValueFromIndex(lIndex, pVal); } \
  QXQD_I8(PreciseTime, 2)

// Members of qdFuture and qdOption.
#define QXQD_DERIVATIVE_MEMBERS                     \
  QXQD_I4(OpenInterest, 91)                         \
  QXQD_I4(YOpenInterest, 92)                        \
  QXQD_I4(BuyCount, 78)                             \
  QXQD_I4(SellCount, 80)                            \
  QXQD_I8(SettlementPrice, 119)                     \
  QXQD_RULE(Month, BSTR, ReadMonth)                 \
  QXQD_RULE(BestBid, LONGLONG, ReadBestBid)         \
  QXQD_RULE(BestAsk, LONGLONG, ReadBestAsk)         \
  QXQD_RULE(BestBidVolume, LONG, ReadBestBidVolume) \
  QXQD_RULE(BestAskVolume, LONG, ReadBestAskVolume) \
  QXQD_I4(BeginDate, 103)                           \
  QXQD_I4(EndDate, 104)                             \
  QXQD_I4(YTradeDate, 22)                           \
  QXQD_I8(Deposit, 89)                              \
  QXQD_I8(TickSize, 118)                            \
  STDMETHOD(GetStringItem)(BSTR strVal, BSTR * pVal) override { return ReadStringItem(strVal, pVal); }

namespace qx::data {

class CQuoteDataStock : public qx::com::ObjectRoot,
                        public qx::com::DispatchImpl<CQuoteDataStock, qdStock>,
                        private CQuoteDataBase {
 public:
  QX_INTERFACES(CQuoteDataStock, QX_INTERFACE(qdStock), QX_INTERFACE_VIA(IDispatch, qdStock))

  QXQD_COMMON_MEMBERS(qdStock)
  QXQD_I4(FlagOfBuySell, 18)
  QXQD_I4(BidSize, 116)
  QXQD_I4(AskSize, 117)
};

class CQuoteDataFuture : public qx::com::ObjectRoot,
                         public qx::com::DispatchImpl<CQuoteDataFuture, qdFuture>,
                         private CQuoteDataBase {
 public:
  QX_INTERFACES(CQuoteDataFuture, QX_INTERFACE(qdFuture), QX_INTERFACE_VIA(IDispatch, qdFuture))

  QXQD_COMMON_MEMBERS(qdFuture)
  QXQD_DERIVATIVE_MEMBERS
  QXQD_I4(FlagOfBuySell, 18)
  QXQD_I4(BidSize, 116)
  QXQD_I4(AskSize, 117)
  QXQD_I8(FirstDerivedBid, 70)
  QXQD_I4(FirstDerivedBidVolume, 71)
  QXQD_I8(FirstDerivedAsk, 72)
  QXQD_I4(FirstDerivedAskVolume, 73)
  QXQD_RULE(ExpiryDate, LONG, ReadExpiryDate)
};

class CQuoteDataOption : public qx::com::ObjectRoot,
                         public qx::com::DispatchImpl<CQuoteDataOption, qdOption>,
                         private CQuoteDataBase {
 public:
  QX_INTERFACES(CQuoteDataOption, QX_INTERFACE(qdOption), QX_INTERFACE_VIA(IDispatch, qdOption))

  QXQD_COMMON_MEMBERS(qdOption)
  QXQD_DERIVATIVE_MEMBERS
  QXQD_I8(ImpliedVolatility, 75)
  QXQD_I8(Delta, 82)
  QXQD_I8(Gamma, 83)
  QXQD_I8(Vega, 84)
  QXQD_I8(Theta, 85)
  QXQD_I8(Rho, 86)
  QXQD_I8(TimeValue, 88)
  QXQD_I8(Theory, 87)
  QXQD_RULE(CallPut, BSTR, ReadCallPut)
  QXQD_I8(StrikePrice, 20)
  QXQD_I8(BidImpliedVolatility, 76)
  QXQD_I8(AskImpliedVolatility, 77)
  STDMETHOD(get_Underlying)(BSTR* pVal) override { return ReadStringByKey(u"UNDERLYING", pVal); }
  STDMETHOD(get_Future)(BSTR* pVal) override { return ReadStringByKey(u"FUTURE", pVal); }
  STDMETHOD(get_OptionStyle)(BSTR* pVal) override { return ReadStringByKey(u"OptionStyle", pVal); }
  QXQD_STR(TradeSymbol, 11)
  QXQD_STR(SetPRIADJ, 17)
};

}  // namespace qx::data

#undef QXQD_DERIVATIVE_MEMBERS
#undef QXQD_COMMON_MEMBERS
#undef QXQD_RULE
#undef QXQD_STR
#undef QXQD_I4
#undef QXQD_I8
