// Field numbers of a quote record: the value fields (64-bit integers) that
// GetValueFromIndex reads and the string fields that GetStringFromIndex reads
// on qdStock, qdFuture and qdOption, plus the computed indexes of
// GetValueFromIndex. Value fields and string fields are numbered
// independently: value field 2 (the trade time) and string field 2 (the
// exchange code) are different fields. Prices are scaled by 10^10. Constants
// only; any thread.
#pragma once

#include "com/types.h"

namespace qxquote {

// ---- Value fields (GetValueFromIndex; the properties named alike read them).
inline constexpr LONG kFieldSecurityType = 0;  // 1 stock, 2 future, 3 option
inline constexpr LONG kFieldTradeTime = 2;     // HHMMSS and 3 or 6 more digits (PreciseTime; FilledTime)
inline constexpr LONG kFieldLast = 3;          // TradingPrice
inline constexpr LONG kFieldTradeQuantity = 4;
inline constexpr LONG kFieldChange = 5;
inline constexpr LONG kFieldTradeVolume = 6;
inline constexpr LONG kFieldOpeningPrice = 8;
inline constexpr LONG kFieldHighPrice = 9;
inline constexpr LONG kFieldLowPrice = 10;
inline constexpr LONG kFieldClosingPrice = 11;
inline constexpr LONG kFieldReferencePrice = 12;
inline constexpr LONG kFieldUpperLimitPrice = 13;
inline constexpr LONG kFieldLowerLimitPrice = 14;
inline constexpr LONG kFieldYClosedPrice = 15;
inline constexpr LONG kFieldYTradeVolume = 16;
inline constexpr LONG kFieldFlagOfBuySell = 18;  // 1 buy, 2 sell
inline constexpr LONG kFieldMonth = 19;          // also a string field
inline constexpr LONG kFieldStrikePrice = 20;
inline constexpr LONG kFieldTradeDate = 21;  // YYYYMMDD
inline constexpr LONG kFieldYTradeDate = 22;
inline constexpr LONG kFieldOpenTime = 24;
inline constexpr LONG kFieldCloseTime = 25;

// The book: the best price and volume of each side, then its depth levels
// 1 to kDepthLevels; level N of a side is the side's best field + N.
inline constexpr LONG kDepthLevels = 9;
inline constexpr LONG kFieldBid = 30;
inline constexpr LONG kFieldBidVolume = 40;
inline constexpr LONG kFieldAsk = 50;
inline constexpr LONG kFieldAskVolume = 60;
constexpr LONG BidField(LONG level) noexcept { return kFieldBid + level; }
constexpr LONG BidVolumeField(LONG level) noexcept { return kFieldBidVolume + level; }
constexpr LONG AskField(LONG level) noexcept { return kFieldAsk + level; }
constexpr LONG AskVolumeField(LONG level) noexcept { return kFieldAskVolume + level; }

inline constexpr LONG kFieldFirstDerivedBid = 70;
inline constexpr LONG kFieldFirstDerivedBidVolume = 71;
inline constexpr LONG kFieldFirstDerivedAsk = 72;
inline constexpr LONG kFieldFirstDerivedAskVolume = 73;
inline constexpr LONG kFieldImpliedVolatility = 75;
inline constexpr LONG kFieldBidImpliedVolatility = 76;
inline constexpr LONG kFieldAskImpliedVolatility = 77;
inline constexpr LONG kFieldTotalBidCount = 78;  // also BuyCount
inline constexpr LONG kFieldTotalBidVolume = 79;
inline constexpr LONG kFieldTotalAskCount = 80;  // also SellCount
inline constexpr LONG kFieldTotalAskVolume = 81;
inline constexpr LONG kFieldDelta = 82;
inline constexpr LONG kFieldGamma = 83;
inline constexpr LONG kFieldVega = 84;
inline constexpr LONG kFieldTheta = 85;
inline constexpr LONG kFieldRho = 86;
inline constexpr LONG kFieldTheory = 87;
inline constexpr LONG kFieldTimeValue = 88;
inline constexpr LONG kFieldDeposit = 89;
inline constexpr LONG kFieldOpenInterest = 91;
inline constexpr LONG kFieldYOpenInterest = 92;
inline constexpr LONG kFieldBeginDate = 103;
inline constexpr LONG kFieldEndDate = 104;
inline constexpr LONG kFieldBidSize = 116;
inline constexpr LONG kFieldAskSize = 117;
inline constexpr LONG kFieldTickSize = 118;  // the record's own tick size
inline constexpr LONG kFieldSettlementPrice = 119;

// ---- String fields (GetStringFromIndex).
inline constexpr LONG kStringFieldExchange = 2;
inline constexpr LONG kStringFieldExchangeName = 3;
inline constexpr LONG kStringFieldSecurity = 8;
inline constexpr LONG kStringFieldSecurityName = 9;
inline constexpr LONG kStringFieldTradeSymbol = 11;
inline constexpr LONG kStringFieldSetPRIADJ = 17;
inline constexpr LONG kStringFieldMonth = 19;

// ---- Computed indexes of GetValueFromIndex (no record field behind them).
inline constexpr LONG kIndexMidPrice = 1001;     // the mid price on the tick grid
inline constexpr LONG kIndexChange = 1002;       // last - the change base
inline constexpr LONG kIndexChangeRatio = 1003;  // (last - base) / base, 1 % = 10^10

}  // namespace qxquote
