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
#include "include/qxquote/quote_fields.h"

// Getter bodies: a plain value field (64 or 32 bits), a plain string field
// (field names of include/qxquote/quote_fields.h), and a field with a rule of
// its own.
#define QXQD_I8(Name, field) \
  STDMETHOD(get_##Name)(LONGLONG * pVal) override { return ReadI8(::qxquote::field, pVal); }
// Expands to one get_ override whose whole body is a ReadI4 call, returning that call's HRESULT
// unchanged. The field argument is placed right after ::qxquote::, so it must be written
// unqualified. It may also be a call: QXQD_I4(BidVolume3, BidVolumeField(3)) gives get_BidVolume3
// returning ReadI4(::qxquote::BidVolumeField(3), pVal). The out type has to match the interface's
// declaration, because override makes a LONG getter for a LONGLONG property a compile error.
#define QXQD_I4(Name, field) \
  STDMETHOD(get_##Name)(LONG * pVal) override { return ReadI4(::qxquote::field, pVal); }
// The string counterpart, going through ReadString, the same reader name that GetStringFromIndex
// uses with an index chosen by the client. Pass a kStringField name here, not a kField one: the
// numeric getters hand their constants to other readers. As usual for a BSTR out parameter in COM,
// the caller owns the returned string and frees it. pVal is handed on untested, so handling of a
// null pointer is left to the reader.
#define QXQD_STR(Name, field) \
  STDMETHOD(get_##Name)(BSTR * pVal) override { return ReadString(::qxquote::field, pVal); }
// For properties that are not a plain copy of one field. No field number is passed: the reader is
// given only the out pointer and decides itself what to read, so a change to such a rule belongs
// in the reader, not here. The type is a parameter because these properties differ in it:
// QXQD_RULE(Month, BSTR, ReadMonth) becomes get_Month(BSTR* pVal) returning ReadMonth(pVal), while
// BestBid uses LONGLONG and FilledTime uses LONG. Reader is unqualified, so it is looked up from
// within the class that expands the macro.
#define QXQD_RULE(Name, Type, Reader) \
  STDMETHOD(get_##Name)(Type * pVal) override { return Reader(pVal); }

// Members of all three interfaces; Iface is the class's own interface.
#define QXQD_COMMON_MEMBERS(Iface)                                                                                 \
  STDMETHOD(get_DataCookie)(LONG * pVal) override {                                                                \
    return ReadOwnCookie(static_cast<Iface*>(this), IidOf<Iface>(), pVal);                                         \
  }                                                                                                                \
  STDMETHOD(put_DataCookie)(LONG newVal) override { return WriteCookie(newVal); }                                  \
  QXQD_STR(Exchange, kStringFieldExchange)                                                                         \
  QXQD_STR(Security, kStringFieldSecurity)                                                                         \
  QXQD_STR(SecurityName, kStringFieldSecurityName)                                                                 \
  QXQD_I4(SecurityType, kFieldSecurityType)                                                                        \
  QXQD_RULE(FilledTime, LONG, ReadFilledTime)                                                                      \
  QXQD_I8(TradingPrice, kFieldLast)                                                                                \
  QXQD_I4(TradeQuantity, kFieldTradeQuantity)                                                                      \
  QXQD_I8(Change, kFieldChange)                                                                                    \
  QXQD_I8(TradeVolume, kFieldTradeVolume)                                                                          \
  QXQD_I8(OpeningPrice, kFieldOpeningPrice)                                                                        \
  QXQD_I8(HighPrice, kFieldHighPrice)                                                                              \
  QXQD_I8(LowPrice, kFieldLowPrice)                                                                                \
  QXQD_I8(ClosingPrice, kFieldClosingPrice)                                                                        \
  QXQD_I8(ReferencePrice, kFieldReferencePrice)                                                                    \
  QXQD_I8(UpperLimitPrice, kFieldUpperLimitPrice)                                                                  \
  QXQD_I8(LowerLimitPrice, kFieldLowerLimitPrice)                                                                  \
  QXQD_I8(YClosedPrice, kFieldYClosedPrice)                                                                        \
  QXQD_I8(YTradeVolume, kFieldYTradeVolume)                                                                        \
  QXQD_I8(Bid, kFieldBid)                                                                                          \
  QXQD_I4(BidVolume, kFieldBidVolume)                                                                              \
  QXQD_I8(Ask, kFieldAsk)                                                                                          \
  QXQD_I4(AskVolume, kFieldAskVolume)                                                                              \
  QXQD_I4(TradeDate, kFieldTradeDate)                                                                              \
  QXQD_STR(ExchangeName, kStringFieldExchangeName)                                                                 \
  QXQD_I4(OpenTime, kFieldOpenTime)                                                                                \
  QXQD_I4(CloseTime, kFieldCloseTime)                                                                              \
  QXQD_I8(Bid1, BidField(1))                                                                                       \
  QXQD_I8(Bid2, BidField(2))                                                                                       \
  QXQD_I8(Bid3, BidField(3))                                                                                       \
  QXQD_I8(Bid4, BidField(4))                                                                                       \
  QXQD_I8(Bid5, BidField(5))                                                                                       \
  QXQD_I8(Bid6, BidField(6))                                                                                       \
  QXQD_I8(Bid7, BidField(7))                                                                                       \
  QXQD_I8(Bid8, BidField(8))                                                                                       \
  QXQD_I8(Bid9, BidField(9))                                                                                       \
  QXQD_I4(BidVolume1, BidVolumeField(1))                                                                           \
  QXQD_I4(BidVolume2, BidVolumeField(2))                                                                           \
  QXQD_I4(BidVolume3, BidVolumeField(3))                                                                           \
  QXQD_I4(BidVolume4, BidVolumeField(4))                                                                           \
  QXQD_I4(BidVolume5, BidVolumeField(5))                                                                           \
  QXQD_I4(BidVolume6, BidVolumeField(6))                                                                           \
  QXQD_I4(BidVolume7, BidVolumeField(7))                                                                           \
  QXQD_I4(BidVolume8, BidVolumeField(8))                                                                           \
  QXQD_I4(BidVolume9, BidVolumeField(9))                                                                           \
  QXQD_I8(Ask1, AskField(1))                                                                                       \
  QXQD_I8(Ask2, AskField(2))                                                                                       \
  QXQD_I8(Ask3, AskField(3))                                                                                       \
  QXQD_I8(Ask4, AskField(4))                                                                                       \
  QXQD_I8(Ask5, AskField(5))                                                                                       \
  QXQD_I8(Ask6, AskField(6))                                                                                       \
  QXQD_I8(Ask7, AskField(7))                                                                                       \
  QXQD_I8(Ask8, AskField(8))                                                                                       \
  QXQD_I8(Ask9, AskField(9))                                                                                       \
  QXQD_I4(AskVolume1, AskVolumeField(1))                                                                           \
  QXQD_I4(AskVolume2, AskVolumeField(2))                                                                           \
  QXQD_I4(AskVolume3, AskVolumeField(3))                                                                           \
  QXQD_I4(AskVolume4, AskVolumeField(4))                                                                           \
  QXQD_I4(AskVolume5, AskVolumeField(5))                                                                           \
  QXQD_I4(AskVolume6, AskVolumeField(6))                                                                           \
  QXQD_I4(AskVolume7, AskVolumeField(7))                                                                           \
  QXQD_I4(AskVolume8, AskVolumeField(8))                                                                           \
  QXQD_I4(AskVolume9, AskVolumeField(9))                                                                           \
  QXQD_I4(TotalBidCount, kFieldTotalBidCount)                                                                      \
  QXQD_I4(TotalBidVolume, kFieldTotalBidVolume)                                                                    \
  QXQD_I4(TotalAskCount, kFieldTotalAskCount)                                                                      \
  QXQD_I4(TotalAskVolume, kFieldTotalAskVolume)                                                                    \
  QXQD_RULE(Symbol, BSTR, ReadSymbol)                                                                              \
  STDMETHOD(GetStringFromIndex)(LONG lIndex, BSTR * pVal) override { return ReadString(lIndex, pVal); }            \
  STDMETHOD(GetValueFromIndex)(LONG lIndex, LONGLONG * pVal) override { return ReadValueFromIndex(lIndex, pVal); } \
  QXQD_I8(PreciseTime, kFieldTradeTime)

// Members of qdFuture and qdOption.
#define QXQD_DERIVATIVE_MEMBERS                     \
  QXQD_I4(OpenInterest, kFieldOpenInterest)         \
  QXQD_I4(YOpenInterest, kFieldYOpenInterest)       \
  QXQD_I4(BuyCount, kFieldTotalBidCount)            \
  QXQD_I4(SellCount, kFieldTotalAskCount)           \
  QXQD_I8(SettlementPrice, kFieldSettlementPrice)   \
  QXQD_RULE(Month, BSTR, ReadMonth)                 \
  QXQD_RULE(BestBid, LONGLONG, ReadBestBid)         \
  QXQD_RULE(BestAsk, LONGLONG, ReadBestAsk)         \
  QXQD_RULE(BestBidVolume, LONG, ReadBestBidVolume) \
  QXQD_RULE(BestAskVolume, LONG, ReadBestAskVolume) \
  QXQD_I4(BeginDate, kFieldBeginDate)               \
  QXQD_I4(EndDate, kFieldEndDate)                   \
  QXQD_I4(YTradeDate, kFieldYTradeDate)             \
  QXQD_I8(Deposit, kFieldDeposit)                   \
  QXQD_I8(TickSize, kFieldTickSize)                 \
  STDMETHOD(GetStringItem)(BSTR strVal, BSTR * pVal) override { return ReadStringItem(strVal, pVal); }

namespace qx::data {

// The stock object: the common members plus three 32-bit fields, with no state declared here.
// CQuoteDataBase is a private base, so the getter bodies can call its readers while outside code
// cannot convert the object to it and has to go through qdStock. Since each getter is a separate
// read of the live record, values fetched one after another, such as Bid and then BidVolume, need
// not come from the same update.
class CQuoteDataStock : public qx::com::ObjectRoot,
                        public qx::com::DispatchImpl<CQuoteDataStock, qdStock>,
                        private CQuoteDataBase {
 public:
  // IDispatch is listed by way of qdStock, so late-bound clients and those using qdStock directly
  // work through the same interface and reach the same getters. The interface named here has to
  // agree with the one given to DispatchImpl above and to QXQD_COMMON_MEMBERS below. The latter
  // casts this to it and pairs the pointer with its IID when DataCookie is read.
  QX_INTERFACES(CQuoteDataStock, QX_INTERFACE(qdStock), QX_INTERFACE_VIA(IDispatch, qdStock))

  QXQD_COMMON_MEMBERS(qdStock)
  QXQD_I4(FlagOfBuySell, kFieldFlagOfBuySell)
  QXQD_I4(BidSize, kFieldBidSize)
  QXQD_I4(AskSize, kFieldAskSize)
};

// The futures object: common and derivative members, then fields of its own. Some properties are
// two names for one field: BuyCount reads the same field as TotalBidCount, and SellCount the same
// as TotalAskCount, so remapping one without the other would make them disagree. BestBid and
// BestAsk are not such aliases of Bid and Ask: they go through their own readers, whereas Bid and
// Ask are plain field reads. ExpiryDate also has its own reader and is exposed by this class but
// not by the option class.
class CQuoteDataFuture : public qx::com::ObjectRoot,
                         public qx::com::DispatchImpl<CQuoteDataFuture, qdFuture>,
                         private CQuoteDataBase {
 public:
  // When a class like this one is copied to make another, the class name and the interface both
  // change, here and in the base list and member macro. A leftover interface in
  // QXQD_COMMON_MEMBERS does not go unnoticed, since the static_cast to an interface the class
  // does not derive from fails to compile.
  QX_INTERFACES(CQuoteDataFuture, QX_INTERFACE(qdFuture), QX_INTERFACE_VIA(IDispatch, qdFuture))

  QXQD_COMMON_MEMBERS(qdFuture)
  QXQD_DERIVATIVE_MEMBERS
  QXQD_I4(FlagOfBuySell, kFieldFlagOfBuySell)
  QXQD_I4(BidSize, kFieldBidSize)
  QXQD_I4(AskSize, kFieldAskSize)
  QXQD_I8(FirstDerivedBid, kFieldFirstDerivedBid)
  QXQD_I4(FirstDerivedBidVolume, kFieldFirstDerivedBidVolume)
  QXQD_I8(FirstDerivedAsk, kFieldFirstDerivedAsk)
  QXQD_I4(FirstDerivedAskVolume, kFieldFirstDerivedAskVolume)
  QXQD_RULE(ExpiryDate, LONG, ReadExpiryDate)
};

// The option object: common and derivative members, then pricing values and contract details.
// Unlike the other two classes it declares no FlagOfBuySell, BidSize or AskSize. Delta,
// ImpliedVolatility and the other pricing values are LONGLONG like the prices, and no scaling is
// applied in this class, so the client receives the integer just as ReadI8 delivers it. CallPut is
// text produced by a reader of its own, not a numeric code.
class CQuoteDataOption : public qx::com::ObjectRoot,
                         public qx::com::DispatchImpl<CQuoteDataOption, qdOption>,
                         private CQuoteDataBase {
 public:
  // No entry for qdFuture appears, although both classes expand QXQD_DERIVATIVE_MEMBERS. What they
  // share is the macro text, not an interface: each class gets its own set of overrides, checked
  // against its own interface. A member added to that macro must therefore be declared by both
  // qdFuture and qdOption, or one of the classes stops compiling.
  QX_INTERFACES(CQuoteDataOption, QX_INTERFACE(qdOption), QX_INTERFACE_VIA(IDispatch, qdOption))

  QXQD_COMMON_MEMBERS(qdOption)
  QXQD_DERIVATIVE_MEMBERS
  QXQD_I8(ImpliedVolatility, kFieldImpliedVolatility)
  QXQD_I8(Delta, kFieldDelta)
  QXQD_I8(Gamma, kFieldGamma)
  QXQD_I8(Vega, kFieldVega)
  QXQD_I8(Theta, kFieldTheta)
  QXQD_I8(Rho, kFieldRho)
  QXQD_I8(TimeValue, kFieldTimeValue)
  QXQD_I8(Theory, kFieldTheory)
  QXQD_RULE(CallPut, BSTR, ReadCallPut)
  QXQD_I8(StrikePrice, kFieldStrikePrice)
  QXQD_I8(BidImpliedVolatility, kFieldBidImpliedVolatility)
  QXQD_I8(AskImpliedVolatility, kFieldAskImpliedVolatility)
  STDMETHOD(get_Underlying)(BSTR* pVal) override { return ReadStringByKey(u"UNDERLYING", pVal); }
  // Looked up by a text key instead of a field number. It is written out by hand because QXQD_STR
  // puts ::qxquote:: in front of its argument, which cannot work with a string literal. Keep the
  // key's spelling and capitals as they are: it is data passed to the lookup, independent of the
  // property's name.
  STDMETHOD(get_Future)(BSTR* pVal) override { return ReadStringByKey(u"FUTURE", pVal); }
  // This key is in mixed case, unlike the two before it, so do not make them uniform for looks.
  // The key is fixed here and goes to ReadStringByKey, whereas a name supplied by the client
  // through GetStringItem goes to ReadStringItem.
  STDMETHOD(get_OptionStyle)(BSTR* pVal) override { return ReadStringByKey(u"OptionStyle", pVal); }
  // Back to numbered string fields. TradeSymbol is a plain field read, unlike Symbol, which every
  // one of the three classes obtains through ReadSymbol. The entry after it expands to
  // get_SetPRIADJ: Set is part of the property's name, and the member is a getter that takes no
  // value from the client.
  QXQD_STR(TradeSymbol, kStringFieldTradeSymbol)
  QXQD_STR(SetPRIADJ, kStringFieldSetPRIADJ)
};

}  // namespace qx::data

#undef QXQD_DERIVATIVE_MEMBERS
#undef QXQD_COMMON_MEMBERS
#undef QXQD_RULE
#undef QXQD_STR
#undef QXQD_I4
#undef QXQD_I8
