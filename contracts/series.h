// What the module's series objects and the host that publishes series agree
// on: the keys of a series record that hand a payload over, and the byte
// images of the payload elements. The host writes whole elements as raw
// memory images, padding included, so every structure here has a fixed size
// and fixed offsets (checked below); the padding members are never read.
//
// Payload encodings (little-endian throughout):
//   archive array   element count (16 bits; 0xFFFF then 32 bits; 0xFFFFFFFF
//                   then 64 bits), then count raw element images
//   value table     int64 slots: H header slots (4), fields per row F, rows
//                   in use N, rows allocated C, then N rows of F slots;
//                   INT64_MIN marks an absent value
//   text            UTF-16 up to the first NUL
// Declarations only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::contracts::series {

// ---- Handover keys of a series record (keyed values).
inline constexpr char16_t kKeyStatus[] = u"Status";
inline constexpr char16_t kKeyVersion[] = u"Version";
inline constexpr char16_t kKeyHistoryData[] = u"HistoryData";        // section name (text) or VT_ARRAY|VT_UI1
inline constexpr char16_t kKeyHistoryDataLen[] = u"HistoryDataLen";  // 64-bit section length
inline constexpr char16_t kKeyGreeksData[] = u"GreeksData";          // section name of the greeks array
inline constexpr char16_t kKeyGreeksDataLen[] = u"GreeksDataLen";    // 32-bit section length
inline constexpr char16_t kKeyIsMoreData[] = u"IsMoreData";
inline constexpr char16_t kKeyItemCount[] = u"ItemCount";    // items the host holds (incremental rows)
inline constexpr char16_t kKeyFieldCount[] = u"FieldCount";  // value fields per incremental item
inline constexpr char16_t kKeyFieldInfo[] = u"FieldInfo";    // "name=slot,..." of a value table
inline constexpr char16_t kKeyFieldInfo2[] = u"FieldInfo2";  // "index=slot,..." of a value table
inline constexpr char16_t kKeyTradeTimeFormat[] = u"TradeTimeFormat";

// The value-table header: slot indexes and the header size every table has.
inline constexpr int kTableHeaderSlot = 0;
inline constexpr int kTableFieldsSlot = 1;
inline constexpr int kTableRowsSlot = 2;
inline constexpr int kTableCapacitySlot = 3;
inline constexpr std::int64_t kTableHeaderSlots = 4;

// One tick of a named-section history (the first 88 bytes of Ticker3).
struct Ticker2 {
  std::int32_t date;  // YYYYMMDD
  std::int32_t time;  // HHMMSS, or with 3 or 6 more digits
  std::int64_t bid;   // price scale 10^10
  std::int64_t ask;
  std::int64_t price;
  std::int32_t quantity;
  std::uint8_t pad36[4];
  std::int64_t volume;       // total volume
  std::int64_t preciseTime;  // HHMMSS and 3 or 6 more digits, or 0
  std::int64_t openInterest;
  std::uint8_t pad64[24];
};

// One tick as the time-and-sales object keeps it.
struct Ticker3 {
  std::int32_t date;
  std::int32_t time;
  std::int64_t bid;
  std::int64_t ask;
  std::int64_t price;
  std::int32_t quantity;
  std::uint8_t pad36[4];
  std::int64_t volume;
  std::int64_t preciseTime;
  std::int64_t openInterest;
  std::uint8_t pad64[80];
};

// One bar. The same bytes carry a price bar or an option-statistics bar; the
// comments give the price-bar meaning / the statistics-bar meaning.
struct _KBAR {
  std::int32_t date;        // date / trading day
  std::int32_t time;        // time / trading hours
  std::int64_t volume;      // volume / "PKDnVol"
  std::int64_t open;        // open / "10DCIV"
  std::int64_t high;        // high / "25DCIV"
  std::int64_t low;         // low / "25DPIV"
  std::int64_t close;       // close / "10DPIV"
  std::int32_t upTicks;     // / "CKUpCnt"
  std::int32_t upVolume;    // / "CKUpVol"
  std::int32_t downTicks;   // / "CKDnCnt"
  std::int32_t downVolume;  // / "CKDnVol"
  std::int32_t pkUpCnt;     // unused / "PKUpCnt"
  std::int32_t unchVolume;  // unchanged volume / "PKUpVol"
  std::int64_t iv;          // "IV" / "Volatility"               72
  std::int64_t biv;         // "BIV" / "Calld"                   80
  std::int64_t siv;         // "SIV" / "Putd"                    88
  std::int64_t delta;       // 96
  std::int64_t gamma;       // 104
  std::int64_t vega;        // 112
  std::int64_t theta;       // 120
  std::int64_t rho;         // 128
  std::int64_t theoVal;     // "TheoVal" / unused            136
  std::int64_t timeValue;   // "TimeValue" / unused          144
  std::int64_t deposit;     // "Deposit" / unused            152
  std::int64_t oi;          // open interest / unused        160
  std::int64_t intrinsic;   // "IntrinsicValue" / "PKDnCnt"  168
  std::uint8_t pad176[8];
  std::int64_t vix;        // "VIX" / unused                    184
  std::int64_t straddleC;  // unused / "25DCStraddle"           192
  std::int64_t straddleP;  // unused / "25DPStraddle"           200
  std::int64_t vix1;       // "VIX1" / "25DCTV"                 208
  std::int64_t vix2;       // "VIX2" / "25DPTV"                 216
  std::int64_t hvW4;       // "HV_w4" / "CTR"                   224
  std::int64_t hvW8;       // "HV_w8" / "PTR"                   232
  std::int64_t hvW13;      // "HV_w13" / "FIV"                  240
  std::int64_t hvW26;      // "HV_w26" / "25FCIV"               248
  std::int64_t hvW52;      // "HV_w52" / "25FPIV"               256
  std::int32_t callOI;     // 264
  std::int32_t callVol;    // 268
  std::int32_t putOI;      // 272
  std::int32_t putVol;     // 276
};

// A bar as the technical-analysis object keeps it: _KBAR and 40 bytes more.
struct _KBAR2 {
  _KBAR bar;
  std::uint8_t pad280[40];
};

// One price level of one minute of a price-by-volume history.
struct _PRICE {
  std::int32_t time;  // the minute
  std::int32_t date;
  std::int64_t price;
  std::int32_t quantity;
  std::int32_t upQuantity;
  std::int32_t downQuantity;
  std::uint8_t pad28[4];
};

// The quote block of the at-the-money and out-of-the-money snapshots.
struct QuoteBlock {
  std::int32_t field1;
  std::int32_t field2;
  std::int64_t field7;
  std::int64_t reference;  // field 8
  std::int64_t last;       // field 3
  std::int64_t field4;
  std::int64_t bid;     // field 5
  std::int64_t ask;     // field 6
  char16_t symbol[52];  // NUL-terminated, at most 51 characters
};

struct ATM_TICK {
  std::int32_t date;
  std::int32_t time;
  std::int64_t value;  // exposed as key 0
  QuoteBlock underlying;
  QuoteBlock callUp;    // "ATM+1C_"
  QuoteBlock callDown;  // "ATM-1C_"
  QuoteBlock putUp;     // "ATM+1P_"
  QuoteBlock putDown;   // "ATM-1P_"
};

struct OTM_TICK {
  std::int32_t date;
  std::int32_t time;
  std::uint8_t pad8[8];
  QuoteBlock underlying;
  QuoteBlock first[50];
  QuoteBlock second[50];
  std::int32_t firstValue;
  std::int32_t secondValue;
};

static_assert(sizeof(Ticker2) == 88 && offsetof(Ticker2, openInterest) == 56);
static_assert(sizeof(Ticker3) == 144 && offsetof(Ticker3, quantity) == 32 && offsetof(Ticker3, volume) == 40 &&
              offsetof(Ticker3, preciseTime) == 48 && offsetof(Ticker3, openInterest) == 56);
static_assert(sizeof(_KBAR) == 280 && offsetof(_KBAR, upTicks) == 48 && offsetof(_KBAR, unchVolume) == 68 &&
              offsetof(_KBAR, iv) == 72 && offsetof(_KBAR, theoVal) == 136 && offsetof(_KBAR, oi) == 160 &&
              offsetof(_KBAR, intrinsic) == 168 && offsetof(_KBAR, vix) == 184 && offsetof(_KBAR, vix1) == 208 &&
              offsetof(_KBAR, hvW4) == 224 && offsetof(_KBAR, hvW52) == 256 && offsetof(_KBAR, callOI) == 264 &&
              offsetof(_KBAR, putVol) == 276);
static_assert(sizeof(_KBAR2) == 320);
static_assert(sizeof(_PRICE) == 32 && offsetof(_PRICE, quantity) == 16);
static_assert(sizeof(QuoteBlock) == 160 && offsetof(QuoteBlock, symbol) == 56);
static_assert(sizeof(ATM_TICK) == 816 && offsetof(ATM_TICK, underlying) == 16 && offsetof(ATM_TICK, callUp) == 176 &&
              offsetof(ATM_TICK, putDown) == 656);
static_assert(sizeof(OTM_TICK) == 16184 && offsetof(OTM_TICK, first) == 176 && offsetof(OTM_TICK, second) == 8176 &&
              offsetof(OTM_TICK, firstValue) == 16176);

}  // namespace qx::contracts::series
