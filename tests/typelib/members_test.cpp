// Every interface of the type library against its published member list:
// names, DISPIDs, kinds (read-only, read-write, write-only, method), value
// types and parameter lists, resolved through the dispatch tables that
// GetIDsOfNames answers from.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "include/qxquote/qxquote.h"

namespace {

using qx::com::DispatchInfo;
using qx::com::MemberEntry;
using qx::com::MemberKind;

// One published member. Notation of the lists below, in DISPID order from 1:
//   "Name:T"             read-only property of type T (I4, I8, BSTR)
//   "Name:T rw"          read-write property
//   "Name:T w"           write-only property
//   "Name(params):T"     method with the in-parameters as declared and an out
//                        value of type T last (BOOL for VARIANT_BOOL), or "-"
//   "NameN..9:T"         nine read-only properties Name1 ... Name9
struct Expected {
  DISPID dispid;
  std::string name;
  // A method sets only this flag. A property sets get, put or both, and each flag stands for one
  // entry that the dispatch table must hold.
  bool method = false;
  bool get = false;
  bool put = false;
  std::string type;                 // declared C++ type of the value
  std::vector<std::string> params;  // method in-parameters, "LONG lIndex"
};

// Strips spaces only, not tabs; text made up of spaces alone becomes empty, which SplitParams then
// drops.
std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Serves both the published rows and the parameter text of the dispatch table, so the two sides
// compare in the same form. "LONG lIndex, LONG lKey" gives "LONG lIndex" and "LONG lKey"; empty
// text gives an empty list.
std::vector<std::string> SplitParams(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    std::size_t comma = s.find(',');
    std::string p = Trim(s.substr(0, comma));
    if (!p.empty()) out.push_back(p);
    // Has to leave before remove_prefix: npos + 1 wraps round to 0, nothing would be removed and
    // the loop would not end.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Turns the short notation into the declared C++ type. "-" becomes empty, which CheckMembers reads
// as "no out value". Other text passes through unchanged, so a mistyped type appears as a mismatch
// later and not as an error here.
std::string CppType(std::string_view t) {
  if (t == "I4") return "LONG";
  if (t == "I8") return "LONGLONG";
  if (t == "BOOL") return "VARIANT_BOOL";
  if (t == "-") return "";
  return std::string(t);  // BSTR
}

// Expands the notation into one Expected per member. Position decides the DISPID, so inserting,
// dropping or moving a row shifts the ids of the rows after it. "SecurityType:I4 rw" as the first
// row gives DISPID 1, type LONG, get and put.
std::vector<Expected> Parse(std::initializer_list<std::string_view> rows) {
  std::vector<Expected> out;
  for (std::string_view row : rows) {
    // The type follows the last colon, so the name and parameter list in front of it are kept
    // whole.
    const std::size_t colon = row.rfind(':');
    std::string head(row.substr(0, colon));
    std::string tail(row.substr(colon + 1));
    std::string mode;
    // Splits "I4 rw" into the type "I4" and the mode "rw". The mode is copied before tail is cut.
    // Without a space it stays empty, which means read-only.
    if (std::size_t sp = tail.find(' '); sp != std::string::npos) {
      mode = tail.substr(sp + 1);
      tail.resize(sp);
    }
    Expected e;
    e.type = CppType(tail);
    if (std::size_t paren = head.find('('); paren != std::string::npos) {
      e.method = true;
      // Takes the text between the parentheses, before head is cut down to the name. For
      // "GetValueFromIndex(LONG lIndex)" the parenthesis is at 17 and the size is 30, so 30 - 17 -
      // 2 = 11 characters remain: "LONG lIndex".
      e.params = SplitParams(std::string_view(head).substr(paren + 1, head.size() - paren - 2));
      head.resize(paren);
    } else {
      // An empty mode gives get alone, "rw" gives both flags and "w" gives put alone.
      e.get = mode != "w";
      e.put = mode == "rw" || mode == "w";
    }
    // "BidN..9" becomes Bid1 to Bid9. The match starts at the N, so the N is dropped from the
    // name, and the nine members take nine consecutive DISPIDs because out grows with each one.
    if (std::size_t dots = head.find("N..9"); dots != std::string::npos) {
      for (int i = 1; i <= 9; ++i) {
        Expected d = e;
        d.name = head.substr(0, dots) + std::to_string(i);
        d.dispid = static_cast<DISPID>(out.size() + 1);
        out.push_back(d);
      }
      // The row itself is only a pattern; without this a tenth member with the raw name would be
      // appended and would shift every later id.
      continue;
    }
    e.name = head;
    e.dispid = static_cast<DISPID>(out.size() + 1);
    out.push_back(e);
  }
  return out;
}

// Widens character by character, which is correct for ASCII names such as those in these lists.
std::u16string U16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// The type of a declared parameter, "LONGLONG* pVal" -> "LONGLONG*".
std::string ParamType(const std::string& p) {
  // Cuts at the last space, so "IDispatch* TimeAndSalesItem" gives "IDispatch*". Text without a
  // space is returned whole.
  std::size_t sp = p.rfind(' ');
  return sp == std::string::npos ? p : p.substr(0, sp);
}

template <class I>
void CheckMembers(const std::vector<Expected>& expected) {
  const MemberEntry* members = DispatchInfo<I>::kMembers;
  const std::size_t count = DispatchInfo<I>::kCount;
  std::size_t entries = 0;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    // Counts table entries, not names: a read-write property has separate get and put entries and
    // adds 2, while a method or one-way property adds 1.
    entries += e.method + e.get + e.put;

    // Name and parameter names through the GetIDsOfNames lookup.
    std::vector<std::u16string> texts{U16(e.name)};
    // The parameter name is the text after the last space. Without a space, npos + 1 is 0 and the
    // whole text is taken.
    for (const std::string& p : e.params) texts.push_back(U16(p.substr(p.rfind(' ') + 1)));
    // These pointers refer into texts, which must be complete by now, since growing it could move
    // the strings.
    std::vector<LPOLESTR> names;
    for (std::u16string& t : texts) names.push_back(t.data());
    // 12345 lies outside the expected ids, so a slot the lookup does not fill is noticed.
    std::vector<DISPID> ids(names.size(), 12345);
    ASSERT_EQ(
        qx::com::LookupDispIds(members, count, IID_NULL, names.data(), static_cast<UINT>(names.size()), ids.data()),
        S_OK);
    EXPECT_EQ(ids[0], e.dispid);
    // Slot 0 belongs to the member, so the parameter in slot k must answer k - 1: the first
    // parameter is 0 and the second is 1.
    for (std::size_t k = 1; k < ids.size(); ++k) EXPECT_EQ(ids[k], static_cast<DISPID>(k - 1)) << e.params[k - 1];

    // Kinds and declared types of the entries under this name.
    bool method = false, get = false, put = false;
    // Walks the whole table instead of stopping at the first hit, because the get and put of one
    // property are separate entries with the same name.
    for (std::size_t i = 0; i < count; ++i) {
      const MemberEntry& m = members[i];
      // An exact comparison: a name stored in the wrong letter case finds no entry here and fails
      // the kind checks below, although GetIDsOfNames ignores case.
      if (e.name != m.name) continue;
      EXPECT_EQ(m.dispid, e.dispid);
      std::string text(m.params);
      // The table keeps the parameter text with its parentheses; dropping the first and last
      // character leaves the list itself.
      std::vector<std::string> params = SplitParams(std::string_view(text).substr(1, text.size() - 2));
      switch (m.kind) {
        case MemberKind::Method:
          method = true;
          // With an out value, the last declared parameter must be a pointer to its type. It is
          // removed so that the rest can be compared with the published in-parameters. For "-"
          // nothing is removed, so an undeclared out parameter would show up in that comparison.
          if (!e.type.empty()) {
            // Both back and pop_back need an element, so an empty list must stop the check here.
            ASSERT_FALSE(params.empty());
            EXPECT_EQ(ParamType(params.back()), e.type + "*");
            params.pop_back();
          }
          EXPECT_EQ(params, e.params);
          break;
        case MemberKind::PropGet:
          get = true;
          // A getter takes a single pointer to the value and a putter takes the value itself. Only
          // the type is compared, so the name of that parameter is free.
          ASSERT_EQ(params.size(), 1u);
          EXPECT_EQ(ParamType(params[0]), e.type + "*");
          break;
        case MemberKind::PropPut:
          put = true;
          ASSERT_EQ(params.size(), 1u);
          EXPECT_EQ(ParamType(params[0]), e.type);
          break;
      }
    }
    // Also fails on a kind that should not exist, such as a put entry for a property published as
    // read-only.
    EXPECT_EQ(method, e.method);
    EXPECT_EQ(get, e.get);
    EXPECT_EQ(put, e.put);
  }
  // Nothing declared beyond the published list.
  EXPECT_EQ(count, entries);
}

// All 15 properties are read-write, so the table must hold 30 entries.
TEST(TypeLibMembers, DataParameters) {
  CheckMembers<pDataParameters>(Parse({
      "SecurityType:I4 rw",
      "Security:BSTR rw",
      "Exchange:BSTR rw",
      "Month:BSTR rw",
      "Month2:BSTR rw",
      "CallPut:BSTR rw",
      "CallPut2:BSTR rw",
      "StrikePrice:I8 rw",
      "StrikePrice2:I8 rw",
      "StartTime:I4 rw",
      "EndTime:I4 rw",
      "Symbol:BSTR rw",
      "GreeksType:BSTR rw",
      "OnlyCache:I4 rw",
      "ExtParam:BSTR rw",
  }));
}

// The three interfaces share many names but not their DISPIDs: ExchangeName is 25 in qdStock, 27
// in qdFuture and 3 in qdOption. An id taken from one must not be used on another.
TEST(TypeLibMembers, SnapshotQuotes) {
  {
    // Names the interface in failure messages, since the member names alone recur in the other
    // blocks. Here the four numbered groups fill DISPIDs 29 to 64, so TotalBidCount is 65.
    SCOPED_TRACE("qdStock");
    CheckMembers<qdStock>(Parse({
        "DataCookie:I4 rw",
        "Exchange:BSTR",
        "Security:BSTR",
        "SecurityName:BSTR",
        "SecurityType:I4",
        "FilledTime:I4",
        "TradingPrice:I8",
        "TradeQuantity:I4",
        "Change:I8",
        "TradeVolume:I8",
        "OpeningPrice:I8",
        "HighPrice:I8",
        "LowPrice:I8",
        "ClosingPrice:I8",
        "ReferencePrice:I8",
        "UpperLimitPrice:I8",
        "LowerLimitPrice:I8",
        "YClosedPrice:I8",
        "YTradeVolume:I8",
        "Bid:I8",
        "BidVolume:I4",
        "Ask:I8",
        "AskVolume:I4",
        "TradeDate:I4",
        "ExchangeName:BSTR",
        "FlagOfBuySell:I4",
        "OpenTime:I4",
        "CloseTime:I4",
        "BidN..9:I8",
        "BidVolumeN..9:I4",
        "AskN..9:I8",
        "AskVolumeN..9:I4",
        "TotalBidCount:I4",
        "TotalBidVolume:I4",
        "TotalAskCount:I4",
        "TotalAskVolume:I4",
        "BidSize:I4",
        "AskSize:I4",
        "Symbol:BSTR",
        "GetStringFromIndex(LONG lIndex):BSTR",
        "GetValueFromIndex(LONG lIndex):I8",
        "PreciseTime:I8",
    }));
  }
  {
    // OpenInterest and YOpenInterest come before TradeDate here, so the numbered groups start at
    // 31, two later than in qdStock.
    SCOPED_TRACE("qdFuture");
    CheckMembers<qdFuture>(Parse({
        "DataCookie:I4 rw",
        "Exchange:BSTR",
        "Security:BSTR",
        "SecurityName:BSTR",
        "SecurityType:I4",
        "FilledTime:I4",
        "TradingPrice:I8",
        "TradeQuantity:I4",
        "Change:I8",
        "TradeVolume:I8",
        "OpeningPrice:I8",
        "HighPrice:I8",
        "LowPrice:I8",
        "ClosingPrice:I8",
        "ReferencePrice:I8",
        "UpperLimitPrice:I8",
        "LowerLimitPrice:I8",
        "YClosedPrice:I8",
        "YTradeVolume:I8",
        "Bid:I8",
        "BidVolume:I4",
        "Ask:I8",
        "AskVolume:I4",
        "OpenInterest:I4",
        "YOpenInterest:I4",
        "TradeDate:I4",
        "ExchangeName:BSTR",
        "FlagOfBuySell:I4",
        "OpenTime:I4",
        "CloseTime:I4",
        "BidN..9:I8",
        "BidVolumeN..9:I4",
        "AskN..9:I8",
        "AskVolumeN..9:I4",
        "FirstDerivedBid:I8",
        "FirstDerivedBidVolume:I4",
        "FirstDerivedAsk:I8",
        "FirstDerivedAskVolume:I4",
        "TotalBidCount:I4",
        "TotalBidVolume:I4",
        "TotalAskCount:I4",
        "TotalAskVolume:I4",
        "BuyCount:I4",
        "SellCount:I4",
        "SettlementPrice:I8",
        "Month:BSTR",
        "Symbol:BSTR",
        "BestBid:I8",
        "BestAsk:I8",
        "BestBidVolume:I4",
        "BestAskVolume:I4",
        "BeginDate:I4",
        "EndDate:I4",
        "YTradeDate:I4",
        "Deposit:I8",
        "TickSize:I8",
        "ExpiryDate:I4",
        "BidSize:I4",
        "AskSize:I4",
        "GetStringFromIndex(LONG lIndex):BSTR",
        "GetValueFromIndex(LONG lIndex):I8",
        "PreciseTime:I8",
        "GetStringItem(BSTR strVal):BSTR",
    }));
  }
  {
    SCOPED_TRACE("qdOption");
    // Each numbered group directly follows its unnumbered member: Bid is 27 and Bid1 to Bid9 are
    // 28 to 36. SetPRIADJ has no parentheses, so despite its name it is checked as a read-only
    // property.
    CheckMembers<qdOption>(Parse({
        "DataCookie:I4 rw",
        "Exchange:BSTR",
        "ExchangeName:BSTR",
        "Security:BSTR",
        "Month:BSTR",
        "SecurityName:BSTR",
        "SecurityType:I4",
        "FilledTime:I4",
        "TradingPrice:I8",
        "TradeQuantity:I4",
        "Change:I8",
        "TradeVolume:I8",
        "OpeningPrice:I8",
        "HighPrice:I8",
        "LowPrice:I8",
        "ClosingPrice:I8",
        "ReferencePrice:I8",
        "UpperLimitPrice:I8",
        "LowerLimitPrice:I8",
        "YClosedPrice:I8",
        "YTradeVolume:I8",
        "OpenInterest:I4",
        "YOpenInterest:I4",
        "TradeDate:I4",
        "OpenTime:I4",
        "CloseTime:I4",
        "Bid:I8",
        "BidN..9:I8",
        "BidVolume:I4",
        "BidVolumeN..9:I4",
        "Ask:I8",
        "AskN..9:I8",
        "AskVolume:I4",
        "AskVolumeN..9:I4",
        "ImpliedVolatility:I8",
        "Delta:I8",
        "Gamma:I8",
        "Vega:I8",
        "Theta:I8",
        "Rho:I8",
        "TimeValue:I8",
        "Theory:I8",
        "TotalBidCount:I4",
        "TotalBidVolume:I4",
        "TotalAskCount:I4",
        "TotalAskVolume:I4",
        "BuyCount:I4",
        "SellCount:I4",
        "SettlementPrice:I8",
        "CallPut:BSTR",
        "StrikePrice:I8",
        "Symbol:BSTR",
        "BestBid:I8",
        "BestAsk:I8",
        "BestBidVolume:I4",
        "BestAskVolume:I4",
        "BeginDate:I4",
        "EndDate:I4",
        "YTradeDate:I4",
        "BidImpliedVolatility:I8",
        "AskImpliedVolatility:I8",
        "Deposit:I8",
        "TickSize:I8",
        "Underlying:BSTR",
        "Future:BSTR",
        "OptionStyle:BSTR",
        "GetStringItem(BSTR strVal):BSTR",
        "TradeSymbol:BSTR",
        "SetPRIADJ:BSTR",
        "GetStringFromIndex(LONG lVal):BSTR",
        "GetValueFromIndex(LONG lIndex):I8",
        "PreciseTime:I8",
    }));
  }
}

// Methods and properties share one numbering: GetGreeksValue is 33, the property GreeksType 34 and
// GetGreeksString 35. Parameter names count too, so the lIdx of GetValueFromIndex must not become
// lIndex.
TEST(TypeLibMembers, OptionGreeks) {
  CheckMembers<qdOptionGreeks>(Parse({
      "DataCookie:I4 rw",
      "UnderlyingAsset:BSTR",
      "TradingDay:I4",
      "TradingHours:I4",
      "Last:I8",
      "Vol:I8",
      "Bid:I8",
      "Ask:I8",
      "ImpVol:I8",
      "BIV:I8",
      "SIV:I8",
      "Delta:I8",
      "Gamma:I8",
      "Vega:I8",
      "Theta:I8",
      "Rho:I8",
      "TheoVal:I8",
      "ExtVal:I8",
      "Margin:I8",
      "OI:I8",
      "PreOI:I8",
      "IntVal:I8",
      "PreImpVol:I8",
      "UndVol:I8",
      "VIX:I8",
      "HV_W4:I8",
      "HV_W8:I8",
      "HV_W13:I8",
      "HV_W26:I8",
      "HV_W52:I8",
      "UndOI:I8",
      "Symbol:BSTR",
      "GetGreeksValue(BSTR bstrKey):I8",
      "GreeksType:BSTR",
      "GetGreeksString(BSTR bstrKey):BSTR",
      "PreciseTime:I8",
      "GetValueFromIndex(LONG lIdx):I8",
  }));
}

TEST(TypeLibMembers, GeneralDataAndUsedefQuote) {
  {
    SCOPED_TRACE("IqdGeneralData");
    // Here get_DataCookie and put_DataCookie are two methods with DISPIDs 2 and 3, not one
    // read-write property with DISPID 1 as in the other data interfaces. Merging them would change
    // both ids and kinds.
    CheckMembers<IqdGeneralData>(Parse({
        "SetMode(LONG lMode):-",
        "get_DataCookie():I4",
        "put_DataCookie(LONG lCookie):-",
        "GetValueData(BSTR bstrKey):I8",
        "GetStringData(BSTR bstrKey):BSTR",
        "GetItemValue(LONG lIndex, LONG lKey):I8",
        "GetItemString(LONG lIndex, LONG lKey):BSTR",
    }));
  }
  {
    SCOPED_TRACE("qdUsedefQuote");
    // Four members but five table entries, because DataCookie counts once for get and once for
    // put.
    CheckMembers<qdUsedefQuote>(Parse({
        "DataCookie:I4 rw",
        "GetValueFromIndex(LONG lIndex):I8",
        "GetStringFromIndex(LONG lIndex):BSTR",
        "GetStringFromHashTable(BSTR strKey):BSTR",
    }));
  }
}

TEST(TypeLibMembers, TimeAndSales) {
  {
    SCOPED_TRACE("qdTimeAndSales");
    // IsPublish is a method here, while qdTechanicalAnalysis and qdPriceByVolume publish it as a
    // property. The IDispatch* of GetItem stays among the in-parameters; only the trailing
    // VARIANT_BOOL* is the out value.
    CheckMembers<qdTimeAndSales>(Parse({
        "DataCookie:I4 rw",
        "SecurityType:I4",
        "Security:BSTR",
        "Exchange:BSTR",
        "Month:BSTR",
        "Month2:BSTR",
        "CallPut:BSTR",
        "CallPut2:BSTR",
        "StrikePrice:I8",
        "StrikePrice2:I8",
        "StartTime:I4",
        "EndTime:I4",
        "ItemCount:I4",
        "GetItem(LONG ItemIndex, IDispatch* TimeAndSalesItem):BOOL",
        "Symbol:BSTR",
        "GetItemData(LONG lStartIndex, LONG lEndIndex):BSTR",
        "ReleaseMemory():-",
        "IsPublish():I4",
        "GetItem2(LONG ItemIndex, IDispatch* TimeAndSalesItem):BOOL",
    }));
  }
  {
    SCOPED_TRACE("qdiTimeAndSalesItem");
    // GetItemValue and SetItemValue2 land on 11 and 12, the ids 0xB and 0xC that the late-bound
    // test expects.
    CheckMembers<qdiTimeAndSalesItem>(Parse({
        "ItemIndex:I4 rw",
        "Date:I4 rw",
        "FilledTime:I4 rw",
        "Bid:I8 rw",
        "Ask:I8 rw",
        "TradingPrice:I8 rw",
        "TradeQuantity:I4 rw",
        "TradeVolume:I4 rw",
        "PreciseTime:I8 rw",
        "SetItemValue(BSTR strKey, LONGLONG newVal):-",
        "GetItemValue(BSTR strKey):I8",
        "SetItemValue2(LONG Index, LONGLONG newVal):-",
        "GetItemValue2(LONG Index):I8",
    }));
  }
}

TEST(TypeLibMembers, TechanicalAnalysis) {
  {
    SCOPED_TRACE("qdTechanicalAnalysis");
    // DataType in second place moves the members after it up by one compared with qdTimeAndSales:
    // ItemCount is 14 here and 13 there.
    CheckMembers<qdTechanicalAnalysis>(Parse({
        "DataCookie:I4 rw",
        "DataType:I4",
        "SecurityType:I4",
        "Security:BSTR",
        "Exchange:BSTR",
        "Month:BSTR",
        "Month2:BSTR",
        "CallPut:BSTR",
        "CallPut2:BSTR",
        "StrikePrice:I8",
        "StrikePrice2:I8",
        "StartTime:I4",
        "EndTime:I4",
        "ItemCount:I4",
        "GetItem(LONG ItemIndex, IDispatch* TechanicalAnalysisItem):BOOL",
        "Symbol:BSTR",
        "GetItemData(LONG lStartIndex, LONG lEndIndex):BSTR",
        "ReleaseMemory():-",
        "IsPublish:I4",
    }));
  }
  {
    SCOPED_TRACE("qdiTechanicalAnalysisItem");
    // The 32-bit volumes keep DISPIDs 10, 12 and 13, and the 64-bit ones are separate members at
    // 16 to 18, so neither set can stand in for the other.
    CheckMembers<qdiTechanicalAnalysisItem>(Parse({
        "ItemIndex:I4 rw",
        "Date:I4 rw",
        "Time:I4 rw",
        "Open:I8 rw",
        "High:I8 rw",
        "Low:I8 rw",
        "Close:I8 rw",
        "Volume:I8 rw",
        "UpTick:I4 rw",
        "UpVolume:I4 rw",
        "DownTick:I4 rw",
        "DownVolume:I4 rw",
        "UnchVolume:I4 rw",
        "SetOptValue(BSTR strVal, LONGLONG newVal):-",
        "GetOptValue(BSTR strVal):I8",
        "UpVolume2:I8 rw",
        "DownVolume2:I8 rw",
        "UnchVolume2:I8 rw",
    }));
  }
}

TEST(TypeLibMembers, PriceByVolume) {
  {
    SCOPED_TRACE("qdPriceByVolume");
    // CurrentDate, LastTime and LastVolume take 14 to 16, which puts ItemCount at 17 and GetItem
    // at 18.
    CheckMembers<qdPriceByVolume>(Parse({
        "DataCookie:I4 rw",
        "DataType:I4",
        "SecurityType:I4",
        "Security:BSTR",
        "Exchange:BSTR",
        "Month:BSTR",
        "Month2:BSTR",
        "CallPut:BSTR",
        "CallPut2:BSTR",
        "StrikePrice:I8",
        "StrikePrice2:I8",
        "StartTime:I4",
        "EndTime:I4",
        "CurrentDate:I4",
        "LastTime:I4",
        "LastVolume:I4",
        "ItemCount:I4",
        "GetItem(LONG ItemIndex, IDispatch* PriceByVolumeItem):BOOL",
        "Symbol:BSTR",
        "GetLastDayItem(IDispatch* PriceByVolumeItem):BOOL",
        "GetLastMinsItem(IDispatch* PriceByVolumeItem):BOOL",
        "IsPublish:I4",
    }));
  }
  {
    SCOPED_TRACE("qdiPriceByVolumeItem");
    // PriceTable expects a put entry alone; a getter added to the table would fail both the get
    // flag and the entry count.
    CheckMembers<qdiPriceByVolumeItem>(Parse({
        "PriceTable:BSTR w",
        "ItemCount:I4",
        "GetPrice(LONG ItemIndex):I8",
        "GetQuantity(LONG ItemIndex):I4",
        "GetUpQuantity(LONG ItemIndex):I4",
        "GetDnQuantity(LONG ItemIndex):I4",
        "Time:I4 rw",
    }));
  }
  // Ties the named constant to the position of PriceTable as the first row, so the list and the
  // constant cannot drift apart.
  EXPECT_EQ(qxquote::kDispidPriceTable, 1);
}

}  // namespace
