// The four classes through the module's class objects, loaded from the
// installation layout: creation, late-bound names, aggregation of
// DataParameters (and its refusal by the snapshot classes), and a snapshot
// object of the module bound to a record of this process's store.
#include "platform/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "com/class_registry.h"
#include "com/variant.h"
#include "common/utf.h"
#include "contracts/series.h"
#include "data_test_util.h"
#include "greeks_section.h"
#include "include/qxquote/classes.h"
#include "include/qxquote/quote_fields.h"
#include "sim/store/store_control.h"
#include "time_and_sales_fixture.h"

namespace {

using datatest::Get;
using datatest::Take;
using qxquote::kFieldLast;

constexpr LONGLONG kOne = 10000000000;  // 1.0 in the price scale

// The tests load the built module from its installation folder under QX_ROOT_DIR, so that file
// must exist before they run.
std::u16string ModulePath() {
  return qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/QXQuoteAPI64.so");
}

// The class object of one class, with the module kept loaded while it lives.
class ClassObject {
 public:
  // A failed load does not throw; it is kept in hr_. Callers must check Status() before using the
  // arrow operator, since the factory pointer may then be null.
  explicit ClassObject(REFCLSID clsid) {
    hr_ =
        GetClassObjectFromModule(ModulePath(), clsid, IID_IClassFactory, factory_.ReleaseAndGetVoidAddress(), &module_);
  }
  ~ClassObject() {
    // The factory's code lives in the module, so it is released before the module is freed. Left
    // to the member's own destructor, the release would come after FreeModule.
    factory_.Reset();
    if (module_) platform::FreeModule(module_);
  }
  // A copy would free the same module handle a second time.
  ClassObject(const ClassObject&) = delete;
  ClassObject& operator=(const ClassObject&) = delete;
  HRESULT Status() const { return hr_; }
  IClassFactory* operator->() const { return factory_.Get(); }

 private:
  HRESULT hr_ = E_FAIL;
  ComPtr<IClassFactory> factory_;
  platform::ModuleHandle module_ = nullptr;
};

DISPID IdOf(IDispatch* d, const char16_t* name) {
  BStr n(name);
  LPOLESTR names[] = {n.Get()};
  // The id starts as DISPID_UNKNOWN, so a failed lookup does not return a stray number.
  DISPID id = DISPID_UNKNOWN;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << qx::Utf16ToUtf8(name);
  return id;
}

TEST(DataModule, ClassObjectsCreateTheirObjects) {
  // Each row pairs a class with one member name and the DISPID it must have. The ids belong to the
  // interface, not to the name: TradingPrice is 7 on the stock and 9 on the option. The option's
  // row spells the name in lower case, so lookup must ignore case.
  struct Case {
    CLSID clsid;
    IID iid;
    const char16_t* member;
    DISPID dispid;
  } const cases[] = {
      {qxquote::CLSID_DataParameters, qxquote::IID_pDataParameters, u"StrikePrice", 8},
      {qxquote::CLSID_QuoteDataStock, qxquote::IID_qdStock, u"TradingPrice", 7},
      {qxquote::CLSID_QuoteDataFuture, qxquote::IID_qdFuture, u"ExpiryDate", 0x59},
      {qxquote::CLSID_QuoteDataOption, qxquote::IID_qdOption, u"tradingprice", 9},
      {qxquote::CLSID_TimeAndSales, qxquote::IID_qdTimeAndSales, u"GetItem2", 0x13},
      {qxquote::CLSID_TimeAndSalesItem, qxquote::IID_qdiTimeAndSalesItem, u"PreciseTime", 9},
      {qxquote::CLSID_TechanicalAnalysis, qxquote::IID_qdTechanicalAnalysis, u"GetItemData", 0x11},
      {qxquote::CLSID_TechanicalAnalysisItem, qxquote::IID_qdiTechanicalAnalysisItem, u"UnchVolume2", 0x12},
      {qxquote::CLSID_OptionGreeks, qxquote::IID_qdOptionGreeks, u"HV_W52", 0x1E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qx::Utf16ToUtf8(c.member));
    // Declared before the objects made from it, so it is destroyed after them and the module stays
    // loaded until their last Release.
    ClassObject factory(c.clsid);
    ASSERT_EQ(factory.Status(), S_OK);
    ComPtr<IUnknown> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, c.iid, object.ReleaseAndGetVoidAddress()), S_OK);
    ComPtr<IDispatch> d;
    ASSERT_EQ(object.As(&d), S_OK);
    EXPECT_EQ(IdOf(d.Get(), c.member), c.dispid);
  }
}

// An outer object on the stack that hands everything but IUnknown to the
// aggregated inner object.
class Outer : public IUnknown {
 public:
  // COM identity requires that asking for IUnknown gives the outer object itself. Other interfaces
  // come from the inner object, or are refused while there is none.
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    if (inner) return inner->QueryInterface(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // The object lives on the stack, so reaching zero must not delete it. The count starts at 1 for
  // the test's own hold.
  STDMETHOD_(ULONG, Release)() override { return --refs; }

  std::atomic<ULONG> refs{1};
  // The inner object's own IUnknown, whose count is separate from the outer one. It is a plain
  // pointer, so the test that fills it must release it.
  IUnknown* inner = nullptr;
};

TEST(DataModule, DataParametersAggregates) {
  ClassObject factory(qxquote::CLSID_DataParameters);
  ASSERT_EQ(factory.Status(), S_OK);
  Outer outer;
  // A non-null start value proves that the refused call clears the out pointer itself.
  void* refused = reinterpret_cast<void*>(1);
  // With an outer object, COM lets the creator ask only for IUnknown, so asking for another
  // interface must fail even though the class can be aggregated.
  EXPECT_EQ(factory->CreateInstance(&outer, qxquote::IID_pDataParameters, &refused), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(refused, nullptr);

  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
  {
    ComPtr<pDataParameters> p;
    ASSERT_EQ(outer.QueryInterface(qxquote::IID_pDataParameters, p.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(outer.refs.load(), 2u);  // the interface counts on the outer object
    ComPtr<IUnknown> identity;
    // Asking the inner interface for IUnknown must lead back to the outer object. This takes the
    // outer count from 2 to 3, and the Reset below returns it to 2.
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, identity.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(&outer));
    identity.Reset();
    EXPECT_EQ(p->put_Symbol(BStr(u"QX.S.TWSE.2330")), S_OK);
    BSTR symbol = nullptr;
    p->get_Symbol(&symbol);
    EXPECT_EQ(Take(symbol), u"QX.S.TWSE.2330");
  }
  // Leaving the block released p, so only the test's own hold on the outer object remains.
  EXPECT_EQ(outer.refs.load(), 1u);
  // The inner object's last reference goes here, while the factory declared above still keeps the
  // module loaded.
  EXPECT_EQ(outer.inner->Release(), 0u);
}

TEST(DataModule, SnapshotAndGreeksClassesRefuseAggregation) {
  for (const CLSID& clsid : {qxquote::CLSID_QuoteDataStock, qxquote::CLSID_QuoteDataFuture,
                             qxquote::CLSID_QuoteDataOption, qxquote::CLSID_OptionGreeks}) {
    ClassObject factory(clsid);
    ASSERT_EQ(factory.Status(), S_OK);
    Outer outer;
    // IUnknown is the one interface allowed in aggregation, so the refusal must come from the
    // class and not from the interface asked for.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(outer.inner, nullptr);
    // An unchanged count shows that the failed creation left no reference on the outer object.
    EXPECT_EQ(outer.refs.load(), 1u);
  }
}

TEST(DataModule, ModuleObjectReadsARecordOfThisProcess) {
  sim::store::StoreRecord rec(u"QX.F.TWSE.TXF.202406");
  // 172345000000000 is 17234.5 in the price scale.
  rec->SetNumber(kFieldLast, 172345000000000);
  ClassObject factory(qxquote::CLSID_QuoteDataFuture);
  ASSERT_EQ(factory.Status(), S_OK);
  ComPtr<qdFuture> p;
  ASSERT_EQ(factory->CreateInstance(nullptr, qxquote::IID_qdFuture, p.ReleaseAndGetVoidAddress()), S_OK);
  // The cookie links the two sides: the record belongs to this test's store, while the object that
  // resolves the cookie was created by the module.
  ASSERT_EQ(p->put_DataCookie(static_cast<LONG>(rec.Cookie())), S_OK);
  LONGLONG price = 0;
  p->get_TradingPrice(&price);
  EXPECT_EQ(price, 172345000000000);
  ComPtr<IDispatch> d;
  p.As(&d);
  // This DISPID returns the name the record was created with.
  EXPECT_EQ(Get(d.Get(), 0x4F).ToU16String(), u"QX.F.TWSE.TXF.202406");
}

TEST(DataModule, TimeAndSalesOfTheModuleFillsItsItem) {
  sim::store::StoreRecord rec(u"KS.0.0.0.X.QX.F.TWSE.TXF.202406");
  rec->SetHashInt32(u"Status", 2);
  // The history is put into the key as a byte array instead of a section name. No ItemCount is
  // set, so the count of 1 read below comes from the payload.
  rec->SetHash(u"HistoryData",
               Variant::FromArray(SafeArrayFromVector(tastest::ArrayPayload(
                   std::vector<tastest::Ticker3>{tastest::Tick(20240603, 93015, 17000 * tastest::kOne)}))));
  // The series and its item come from separate class objects, so GetItem must fill an item that
  // the series did not create.
  ClassObject series(qxquote::CLSID_TimeAndSales), items(qxquote::CLSID_TimeAndSalesItem);
  ASSERT_EQ(series.Status(), S_OK);
  ASSERT_EQ(items.Status(), S_OK);
  ComPtr<qdTimeAndSales> p;
  ASSERT_EQ(series->CreateInstance(nullptr, qxquote::IID_qdTimeAndSales, p.ReleaseAndGetVoidAddress()), S_OK);
  ComPtr<qdiTimeAndSalesItem> item;
  ASSERT_EQ(items->CreateInstance(nullptr, qxquote::IID_qdiTimeAndSalesItem, item.ReleaseAndGetVoidAddress()), S_OK);
  ASSERT_EQ(p->put_DataCookie(static_cast<LONG>(rec.Cookie())), S_OK);
  LONG count = 0;
  p->get_ItemCount(&count);
  EXPECT_EQ(count, 1);
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(p->GetItem(0, item.Get(), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  LONGLONG price = 0;
  item->get_TradingPrice(&price);
  EXPECT_EQ(price, 17000 * tastest::kOne);
}

TEST(DataModule, ModuleBarsObjectLoadsARecordOfThisProcessIntoAModuleItem) {
  sim::store::StoreRecord rec(u"KS.1.0.0.0.QX.S.TWSE.2330");
  rec->SetHashInt32(u"Status", 2);
  rec->SetHashInt32(u"ItemCount", 1);
  // The record has no HistoryData. Its single bar is given as eleven plain numbers, and FieldCount
  // tells how many belong to one bar.
  rec->SetHashInt32(u"FieldCount", 11);
  const std::int64_t fields[] = {20240105, 133000, 42, 1, 2, 3, 4, 5, 6, 7, 8};
  for (int k = 0; k < 11; ++k) rec->SetNumber(k, fields[k]);
  ClassObject bars(qxquote::CLSID_TechanicalAnalysis);
  ClassObject items(qxquote::CLSID_TechanicalAnalysisItem);
  ASSERT_EQ(bars.Status(), S_OK);
  ASSERT_EQ(items.Status(), S_OK);
  ComPtr<qdTechanicalAnalysis> p;
  ASSERT_EQ(bars->CreateInstance(nullptr, qxquote::IID_qdTechanicalAnalysis, p.ReleaseAndGetVoidAddress()), S_OK);
  // The item is held just as IDispatch, as a late-bound client would hold it, and GetItem must
  // accept it in that form.
  ComPtr<IDispatch> item;
  ASSERT_EQ(items->CreateInstance(nullptr, IID_IDispatch, item.ReleaseAndGetVoidAddress()), S_OK);
  ASSERT_EQ(p->put_DataCookie(static_cast<LONG>(rec.Cookie())), S_OK);
  LONG count = 0;
  p->get_ItemCount(&count);
  EXPECT_EQ(count, 1);
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(p->GetItem(0, item.Get(), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  // DISPIDs do not follow the field positions: 3 reads field 1 (133000), 7 reads field 6 (4) and
  // 0xC reads field 10 (8). The union member must match the property's width, lVal for 32 bits and
  // llVal for 64.
  EXPECT_EQ(Get(item.Get(), 0x3).lVal, 133000);
  EXPECT_EQ(Get(item.Get(), 0x7).llVal, 4);
  EXPECT_EQ(Get(item.Get(), 0xC).lVal, 8);
}

// The greeks object of the module, configured and bound as the subscription
// engine does it, loads its array from a section this process publishes, and
// keeps the module from unloading while it lives.
TEST(DataModule, ModuleGreeksObjectLoadsItsSection) {
  sim::store::StoreRecord rec(u"OPT.REAL.QX.O.TWF.TXO.202401.C.18500");
  // The expected IV-Change is the difference of these two values: 40.0 - 32.0 = 8.0.
  rec->SetHashInt64(u"MIV", 40 * kOne);
  rec->SetHashInt64(u"YCloseImpVol", 32 * kOne);
  // The payload is a two-byte count and two 8-byte values, 18 bytes in all. The section must stay
  // open until the object has read it.
  datatest::GreeksSection section(datatest::GreeksBytes({kOne, 2 * kOne}));
  ASSERT_TRUE(section.Valid());
  section.PublishTo(*rec);
  // The name, length and status are all in the record before the cookie is handed over, so the
  // object finds them complete when it binds.
  rec->SetHashInt32(qx::contracts::series::kKeyStatus, 2);

  // This separate handle keeps the module loaded after the class object below is gone, so that
  // canUnload still points at loaded code.
  platform::ModuleHandle module = platform::LoadModule(ModulePath());
  ASSERT_NE(module, nullptr);
  using CanUnload = HRESULT (*)();
  auto canUnload = reinterpret_cast<CanUnload>(platform::GetModuleSymbol(module, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  ComPtr<qdOptionGreeks> p;
  {
    // The class object lives only in this block. Once it is gone, p alone is left to keep the
    // module from unloading.
    ClassObject factory(qxquote::CLSID_OptionGreeks);
    ASSERT_EQ(factory.Status(), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, qxquote::IID_qdOptionGreeks, p.ReleaseAndGetVoidAddress()), S_OK);
  }
  {
    ComPtr<IDispatch> d;
    ASSERT_EQ(p.As(&d), S_OK);
    // The same property takes all three values, and their order matters: -2 and 2 come first, and
    // the cookie last, before anything is read.
    ASSERT_EQ(datatest::Put(d.Get(), 1, Variant(std::int32_t{-2})), S_OK);
    ASSERT_EQ(datatest::Put(d.Get(), 1, Variant(std::int32_t{2})), S_OK);
    ASSERT_EQ(datatest::Put(d.Get(), 1, Variant(static_cast<std::int32_t>(rec.Cookie()))), S_OK);
    EXPECT_EQ(Get(d.Get(), IdOf(d.Get(), u"GetGreeksValue"), {Variant(u"IV-Change")}).llVal, 8 * kOne);
    // Indexes count from zero, so index 1 is the second value of the section, 2.0.
    EXPECT_EQ(Get(d.Get(), IdOf(d.Get(), u"GetValueFromIndex"), {Variant(std::int32_t{1})}).llVal, 2 * kOne);
    EXPECT_EQ(Get(d.Get(), IdOf(d.Get(), u"GreeksType")).ToU16String(), u"REAL");
  }
  EXPECT_EQ(canUnload(), S_FALSE) << "the greeks object is alive";
  // The object must be released before FreeModule, because its Release runs code of the module.
  // The block above has already released d, so this was the last reference.
  p.Reset();
  EXPECT_EQ(canUnload(), S_OK);
  platform::FreeModule(module);
}

// The subscription engine creates the series object by its ProgID, and a
// client creates the item class the same way.
TEST(DataModule, TimeAndSalesClassesByProgId) {
  platform::ModuleHandle module = platform::LoadModule(ModulePath());
  ASSERT_NE(module, nullptr);
  using PFN_Register = HRESULT (*)();
  auto reg = reinterpret_cast<PFN_Register>(platform::GetModuleSymbol(module, "DllRegisterServer"));
  auto unreg = reinterpret_cast<PFN_Register>(platform::GetModuleSymbol(module, "DllUnregisterServer"));
  auto canUnload = reinterpret_cast<PFN_Register>(platform::GetModuleSymbol(module, "DllCanUnloadNow"));
  ASSERT_TRUE(reg && unreg && canUnload);
  // The ProgID lookups below depend on this registration. It goes to the temporary machine folder
  // set up by data_test_util.h.
  ASSERT_EQ(reg(), S_OK);
  {
    ComPtr<qdTimeAndSales> series;
    EXPECT_EQ(CreateInstanceByProgID(qxquote::kTimeAndSalesProgId, qxquote::IID_qdTimeAndSales,
                                     series.ReleaseAndGetVoidAddress()),
              S_OK);
    ComPtr<qdiTimeAndSalesItem> item;
    EXPECT_EQ(CreateInstanceByProgID(u"Vanto.QuoteDataTimeAndSalesItem", qxquote::IID_qdiTimeAndSalesItem,
                                     item.ReleaseAndGetVoidAddress()),
              S_OK);
    // Both pointers are checked before use, since the EXPECTs above let the test go on after a
    // failed creation.
    ASSERT_TRUE(series && item);
    EXPECT_EQ(canUnload(), S_FALSE);  // the objects hold the module
    // Starting at 1 shows that the getter really writes the 0 of a series that has no cookie yet.
    LONG count = 1;
    series->get_ItemCount(&count);
    EXPECT_EQ(count, 0);
  }
  // Both objects were released at the end of the block, so unregistering and freeing the module
  // leaves no pointer into it.
  EXPECT_EQ(unreg(), S_OK);
  platform::FreeModule(module);
}

}  // namespace
