// Late-bound calls through trivial implementations of two item interfaces:
// names resolve through GetIDsOfNames, values travel with the declared
// automation types, getters with an argument answer as methods, and a
// write-only property refuses reads.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "com/object.h"
#include "include/qxquote/qxquote.h"

namespace {

using qx::com::DispatchDriver;
using qx::com::MakeObject;

// A plain property bag behind qdiTimeAndSalesItem.
class CBagItem : public qx::com::ObjectRoot, public qx::com::DispatchImpl<CBagItem, qdiTimeAndSalesItem> {
 public:
  QX_INTERFACES(CBagItem, QX_INTERFACE(qdiTimeAndSalesItem), QX_INTERFACE_VIA(IDispatch, qdiTimeAndSalesItem))

#define QX_TEST_BAG_PROP(Name, Type, member)                   \
  HRESULT STDMETHODCALLTYPE get_##Name(Type* pVal) override {  \
    if (!pVal) return E_POINTER;                               \
    *pVal = member;                                            \
    return S_OK;                                               \
  }                                                            \
  HRESULT STDMETHODCALLTYPE put_##Name(Type newVal) override { \
    member = newVal;                                           \
    return S_OK;                                               \
  }
  QX_TEST_BAG_PROP(ItemIndex, LONG, itemIndex)
  QX_TEST_BAG_PROP(Date, LONG, date)
  QX_TEST_BAG_PROP(FilledTime, LONG, filledTime)
  QX_TEST_BAG_PROP(Bid, LONGLONG, bid)
  QX_TEST_BAG_PROP(Ask, LONGLONG, ask)
  QX_TEST_BAG_PROP(TradingPrice, LONGLONG, tradingPrice)
  QX_TEST_BAG_PROP(TradeQuantity, LONG, tradeQuantity)
  QX_TEST_BAG_PROP(TradeVolume, LONG, tradeVolume)
  QX_TEST_BAG_PROP(PreciseTime, LONGLONG, preciseTime)
#undef QX_TEST_BAG_PROP

  HRESULT STDMETHODCALLTYPE SetItemValue(BSTR strKey, LONGLONG newVal) override {
    // Creates the key or replaces its value, so the last write to a key wins.
    values[BstrText(strKey)] = newVal;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetItemValue(BSTR strKey, LONGLONG* pVal) override {
    if (!pVal) return E_POINTER;
    // Uses find rather than operator[], so that reading an unknown key does not insert it. Such a
    // read answers 0 with S_OK, unlike GetItemValue2, which answers INT64_MIN for a missing entry.
    auto it = values.find(BstrText(strKey));
    *pVal = it == values.end() ? 0 : it->second;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetItemValue2(LONG Index, LONGLONG newVal) override {
    // Must come before the cast below, which would turn a negative index into a huge unsigned
    // number.
    if (Index < 0) return E_INVALIDARG;
    // Grows just far enough to hold Index and never shrinks. Writing index 2 to an empty vector
    // gives three entries: 0 and 1 hold INT64_MIN, and 2 takes the new value.
    if (indexed.size() <= static_cast<std::size_t>(Index)) indexed.resize(Index + 1, INT64_MIN);
    indexed[Index] = newVal;
    return S_OK;
  }
  // An index outside the vector, negative ones included, is not an error: it answers INT64_MIN
  // with S_OK, the same value that skipped entries hold.
  HRESULT STDMETHODCALLTYPE GetItemValue2(LONG Index, LONGLONG* pVal) override {
    if (!pVal) return E_POINTER;
    *pVal = Index >= 0 && static_cast<std::size_t>(Index) < indexed.size() ? indexed[Index] : INT64_MIN;
    return S_OK;
  }

  // The data is public so that the tests can plant and read values directly, leaving only one
  // direction of each call to go through IDispatch.
  LONG itemIndex = 0, date = 0, filledTime = 0, tradeQuantity = 0, tradeVolume = 0;
  LONGLONG bid = 0, ask = 0, tradingPrice = 0, preciseTime = 0;
  std::map<std::u16string, LONGLONG> values;
  std::vector<LONGLONG> indexed;
};

// qdiPriceByVolumeItem keeping the text written to PriceTable: one row per
// character, whose price is the character code.
class CTextItem : public qx::com::ObjectRoot, public qx::com::DispatchImpl<CTextItem, qdiPriceByVolumeItem> {
 public:
  QX_INTERFACES(CTextItem, QX_INTERFACE(qdiPriceByVolumeItem), QX_INTERFACE_VIA(IDispatch, qdiPriceByVolumeItem))

  HRESULT STDMETHODCALLTYPE put_PriceTable(BSTR newVal) override {
    // Replaces the whole text, so the row count follows the latest write.
    text = BstrText(newVal);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ItemCount(LONG* pVal) override {
    *pVal = static_cast<LONG>(text.size());
    return S_OK;
  }
  // A row outside the text answers 0 with S_OK. With "AB", row 1 answers 66, the code of 'B', and
  // row 2 answers 0.
  HRESULT STDMETHODCALLTYPE GetPrice(LONG ItemIndex, LONGLONG* pVal) override {
    *pVal = ItemIndex >= 0 && static_cast<std::size_t>(ItemIndex) < text.size() ? text[ItemIndex] : 0;
    return S_OK;
  }
  // The comma operator stores 0 first and then returns S_OK; the quantities are the same for every
  // row.
  HRESULT STDMETHODCALLTYPE GetQuantity(LONG, LONG* pVal) override { return *pVal = 0, S_OK; }
  HRESULT STDMETHODCALLTYPE GetUpQuantity(LONG, LONG* pVal) override { return *pVal = 0, S_OK; }
  HRESULT STDMETHODCALLTYPE GetDnQuantity(LONG, LONG* pVal) override { return *pVal = 0, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Time(LONG* pVal) override {
    *pVal = time;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Time(LONG newVal) override {
    time = newVal;
    return S_OK;
  }

  std::u16string text;
  LONG time = 0;
};

// In each GetIDsOfNames call the first name is the member and the rest are its parameters. The
// answer holds the member's DISPID followed by the zero-based positions of the parameters.
TEST(TypeLibDispatch, NamesResolveThroughTheObject) {
  ComPtr<qdiTimeAndSalesItem> item;
  ASSERT_EQ(MakeObject<CBagItem>(&item, nullptr), S_OK);

  struct Case {
    std::vector<std::u16string> names;
    HRESULT hr;
    std::vector<DISPID> ids;
  };
  // Letter case is ignored, so "preciseTIME" gives 9. A wrong parameter name fails the call but
  // still leaves the member's id in place: GetItemValue with "Index" answers 0xB and then
  // DISPID_UNKNOWN.
  const Case cases[] = {
      {{u"TradingPrice"}, S_OK, {qdiTimeAndSalesItem::Dispid::TradingPrice}},
      {{u"preciseTIME"}, S_OK, {9}},
      {{u"SetItemValue2", u"index", u"NEWVAL"}, S_OK, {0xC, 0, 1}},
      {{u"GetItemValue", u"strKey"}, S_OK, {0xB, 0}},
      {{u"GetItemValue", u"Index"}, DISP_E_UNKNOWNNAME, {0xB, DISPID_UNKNOWN}},
      {{u"MidPrice"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.names[0].begin(), c.names[0].end()));
    // LPOLESTR points to writable text and c.names is const, hence the copy. The pointers
    // collected below refer into texts, which must therefore neither change nor go away before the
    // call.
    std::vector<std::u16string> texts = c.names;
    std::vector<LPOLESTR> names;
    for (std::u16string& t : texts) names.push_back(t.data());
    // 777 is none of the expected ids, so a slot that the call leaves unwritten shows up in the
    // comparison.
    std::vector<DISPID> ids(names.size(), 777);
    EXPECT_EQ(item->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), 0, ids.data()), c.hr);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(TypeLibDispatch, ValuesTravelWithTheirDeclaredTypes) {
  ComPtr<qdiTimeAndSalesItem> item;
  // Gives the test direct access to the members behind the interface; it is not released here and
  // is used only while item holds the object.
  CBagItem* impl = nullptr;
  ASSERT_EQ(MakeObject<CBagItem>(&item, &impl), S_OK);
  // Taken for the driver built on the next line from a raw pointer; item keeps its own reference.
  item->AddRef();
  DispatchDriver d(item.Get());

  // Puts by name land in the vtable members, 64-bit values intact.
  ASSERT_EQ(d.SetPropertyByName(u"Bid", LONGLONG{1234567890123}), S_OK);
  ASSERT_EQ(d.SetPropertyByName(u"Date", 20240105), S_OK);
  // Read straight from the member, so a failure points at the put and not at a getter. The value
  // needs 41 bits, so a cut to 32 would be seen.
  EXPECT_EQ(impl->bid, 1234567890123);
  EXPECT_EQ(impl->date, 20240105);

  // Gets answer VT_I8 for 64-bit properties and VT_I4 for 32-bit ones.
  impl->preciseTime = INT64_MIN;
  impl->tradeVolume = -5;
  Variant v;
  ASSERT_EQ(d.GetPropertyByName(u"PreciseTime", v.Receive()), S_OK);
  // The type is checked apart from the value, because reading llVal alone would not reveal a wrong
  // VARTYPE.
  EXPECT_EQ(v.vt, VT_I8);
  EXPECT_EQ(v.llVal, INT64_MIN);
  ASSERT_EQ(d.GetPropertyByName(u"TradeVolume", v.Receive()), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, -5);

  // Keyed and indexed values: setters as methods, getters with an argument
  // as methods answering through the return value.
  ASSERT_EQ(d.InvokeByName(u"SetItemValue", DISPATCH_METHOD, nullptr, u"TickSize", LONGLONG{5000000000}), S_OK);
  // Automation clients that cannot tell a method call from an indexed property read pass both
  // flags, so the pair must reach the getter. 5000000000 lies above the 32-bit range.
  ASSERT_EQ(d.InvokeByName(u"GetItemValue", DISPATCH_METHOD | DISPATCH_PROPERTYGET, v.Receive(), u"TickSize"), S_OK);
  EXPECT_EQ(v.vt, VT_I8);
  EXPECT_EQ(v.llVal, 5000000000);
  ASSERT_EQ(d.Invoke(qdiTimeAndSalesItem::Dispid::SetItemValue2, DISPATCH_METHOD, nullptr, 2, LONGLONG{42}), S_OK);
  LONGLONG out = 0;
  // Here the out pointer is passed as an explicit last argument with no result variant; the call
  // below leaves it out and receives the same kind of value through the result.
  ASSERT_EQ(d.Invoke(qdiTimeAndSalesItem::Dispid::GetItemValue2, DISPATCH_METHOD, nullptr, 0, &out), S_OK);
  EXPECT_EQ(out, INT64_MIN);  // grown entries start as the no-value marker
  ASSERT_EQ(d.Invoke(qdiTimeAndSalesItem::Dispid::GetItemValue2, DISPATCH_METHOD, v.Receive(), 2), S_OK);
  EXPECT_EQ(v.llVal, 42);

  // A 64-bit value that does not fit a 32-bit property is refused.
  EXPECT_EQ(d.SetPropertyByName(u"ItemIndex", LONGLONG{1} << 40), DISP_E_OVERFLOW);
  // The low 32 bits of 1 << 40 are 0, so this check alone could not tell a refusal from a
  // truncated write; the error code above does that.
  EXPECT_EQ(impl->itemIndex, 0);
}

// PriceTable has a put and no get, so it shows how the dispatch layer answers for a member that
// exists but not in the requested kind.
TEST(TypeLibDispatch, WriteOnlyPropertyAndRowGetters) {
  ComPtr<qdiPriceByVolumeItem> item;
  CTextItem* impl = nullptr;
  ASSERT_EQ(MakeObject<CTextItem>(&item, &impl), S_OK);
  item->AddRef();
  DispatchDriver d(item.Get());

  DISPID id = 0;
  ASSERT_EQ(d.GetIdOfName(u"pricetable", &id), S_OK);
  EXPECT_EQ(id, qxquote::kDispidPriceTable);
  ASSERT_EQ(d.SetProperty(id, u"AB"), S_OK);
  EXPECT_EQ(impl->text, u"AB");

  Variant v;
  // The DISPID is known, yet neither a property read nor a method call has an entry for it, so
  // both answer "member not found".
  EXPECT_EQ(d.GetProperty(id, v.Receive()), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(d.Invoke(id, DISPATCH_METHOD, v.Receive()), DISP_E_MEMBERNOTFOUND);

  ASSERT_EQ(d.GetPropertyByName(u"ItemCount", v.Receive()), S_OK);
  // Two characters were written through PriceTable, so there are two rows, numbered 0 and 1.
  EXPECT_EQ(v.lVal, 2);
  ASSERT_EQ(d.InvokeByName(u"GetPrice", DISPATCH_METHOD | DISPATCH_PROPERTYGET, v.Receive(), 1), S_OK);
  EXPECT_EQ(v.vt, VT_I8);
  EXPECT_EQ(v.llVal, u'B');
  // The row getter is a method; a property-get call reaches it too, with its
  // argument, and without the argument the count is refused.
  ASSERT_EQ(d.Invoke(qdiPriceByVolumeItem::Dispid::GetPrice, DISPATCH_PROPERTYGET, v.Receive(), 1), S_OK);
  EXPECT_EQ(v.llVal, u'B');
  EXPECT_EQ(d.Invoke(qdiPriceByVolumeItem::Dispid::GetPrice, DISPATCH_PROPERTYGET, v.Receive()), DISP_E_BADPARAMCOUNT);

  // 93000 does not fit 16 bits, so a value narrowed on the way in or out would not come back
  // equal.
  ASSERT_EQ(d.SetPropertyByName(u"Time", 93000), S_OK);
  ASSERT_EQ(d.GetPropertyByName(u"Time", v.Receive()), S_OK);
  EXPECT_EQ(v.lVal, 93000);
}

}  // namespace
