// CBaseData against the quote store: reads and their defaults, writes, nested
// records, cookies, echo suppression, loading the store module by path, and
// GetDispatchFromCookieX.
#include "host/base_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "com/dispatch.h"
#include "com/git.h"
#include "com/object.h"
#include "com/variant.h"
#include "contracts/database.h"
#include "host/db_api_obj.h"
#include "host_test_util.h"
#include "platform/module.h"
#include "sim/store/store_control.h"

namespace {

using sim::store::StoreEngine;
using sim::store::StoreRecord;

// Records every notification it receives.
class Recorder : public CBaseDataEventReceiver {
 public:
  // Appends the three parts of one notification under a single lock, so entry i of each vector
  // describes the same call. The record pointer is kept for identity checks only and is not
  // dereferenced here.
  void OnDataUpdate(CBaseData* record, LONG value, const std::u16string& text) override {
    std::lock_guard lock(mu_);
    values_.push_back(value);
    texts_.push_back(text);
    records_.push_back(record);
  }
  // Hands back a copy made under the lock, so a test can compare it while a later delivery appends
  // to the original.
  std::vector<LONG> Values() {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::vector<std::u16string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<CBaseData*> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  // Guards the three vectors below, which must stay equal in length.
  std::mutex mu_;
  std::vector<LONG> values_;
  std::vector<std::u16string> texts_;
  std::vector<CBaseData*> records_;
};

TEST(BaseData, ReadsAndTheirDefaults) {
  StoreRecord rec(u"QX.F.TW.TXF.202406", u"ID-1");
  rec->SetNumber(0, 1234567890123);
  rec->SetString(1, u"text only");
  rec->SetHashString(u"Count", u"42");
  rec->SetHashString(u"Word", u"abc");
  rec->SetHashInt32(u"Neg", -7);
  // 5000000000 is above 2147483647, the largest 32-bit value, and the two reads of "Big" below
  // depend on that.
  rec->SetHashInt64(u"Big", 5000000000);
  std::unique_ptr<CBaseData> d = CBaseData::FromCookie(rec.Cookie(), nullptr);
  ASSERT_TRUE(d);

  EXPECT_EQ(d->GetI8ByIndex(0), 1234567890123);
  EXPECT_EQ(d->GetI8ByIndex(1), kNoValueI8);  // a string field holds no number
  // Index 9 was never written. It answers the same sentinel as the string field, so a caller
  // cannot tell a missing field from one of the wrong type.
  EXPECT_EQ(d->GetI8ByIndex(9), kNoValueI8);
  EXPECT_EQ(kNoValueI8, std::numeric_limits<LONGLONG>::min());
  EXPECT_EQ(d->GetStringByIndex(1), u"text only");
  // Index reads do not format a number as text, while the string read by key further down does
  // turn -7 into "-7".
  EXPECT_EQ(d->GetStringByIndex(0), u"");
  // Only one string was written, at index 1, yet the count is 2, so the count is not simply the
  // number of strings set.
  EXPECT_EQ(d->GetStringFieldCount(), 2);

  // The text "42" is parsed to 42. The caller's default of -1 is returned only on the next line,
  // where the key does not exist.
  EXPECT_EQ(d->GetI4ByKey(u"Count", -1), 42);
  EXPECT_EQ(d->GetI4ByKey(u"Missing", -1), -1);
  EXPECT_EQ(d->GetI4ByKey(u"Neg", 0), -7);
  EXPECT_EQ(d->GetI4ByKey(u"Word", 5), 0);  // a string without digits reads 0
  EXPECT_EQ(d->GetI4ByKey(u"Big", 3), 3);   // a 64-bit value is not a 32-bit one
  EXPECT_EQ(d->GetI8ByKey(u"Neg", 0), -7);  // sign-extended
  EXPECT_EQ(d->GetI8ByKey(u"Big", 0), 5000000000);
  EXPECT_EQ(d->GetI8ByKey(u"Count", 0), 42);
  EXPECT_EQ(d->GetI8ByKey(u"Missing", 11), 11);
  EXPECT_EQ(d->GetStringByKey(u"Neg"), u"-7");
  EXPECT_EQ(d->GetStringByKey(u"Missing"), u"");

  // Only index 0 holds a number, so the list asked for with 1 names that index alone and leaves
  // out the string at index 1.
  EXPECT_EQ(d->GetItemList(1), u"0");
  EXPECT_EQ(d->GetTopic(), u"QX.F.TW.TXF.202406");
  EXPECT_EQ(d->GetDataId(), u"ID-1");
}

TEST(BaseData, WithoutRecordEverythingAnswersDefaults) {
  CBaseData d;
  EXPECT_FALSE(d.HasRecord());
  // A live record hands out positive handles, as the next test checks, so -1 cannot be mistaken
  // for one.
  EXPECT_EQ(d.BeginUpdate(), -1);
  // These calls return nothing, so the test here is simply that they come back without a record
  // behind them.
  d.SetValue(-1, 23, Variant(), Variant(false));
  d.EndUpdate(1);
  d.SetParameter(3);
  EXPECT_EQ(d.GetI8ByIndex(0), kNoValueI8);
  // The 9 is the caller's own default passed through. Reads by index have no such argument and
  // fall back on the sentinel.
  EXPECT_EQ(d.GetI4ByKey(u"x", 9), 9);
  EXPECT_EQ(d.GetTopic(), u"");
  EXPECT_EQ(d.GetOwnCookie(), 0u);
  EXPECT_EQ(d.GetSubRecord(u"x"), nullptr);
  d.DetachReceiver();
}

TEST(BaseData, WritesUpdatesAndStartCommand) {
  StoreRecord rec(u"STORAGE");
  std::unique_ptr<CBaseData> d = CBaseData::FromCookie(rec.Cookie(), nullptr);
  ASSERT_TRUE(d);
  const LONG handle = d->BeginUpdate();
  EXPECT_GT(handle, 0);
  EXPECT_EQ(d->LastUpdateHandle(), handle);
  // Kind 3 addresses a field by name, so the key is a string and the value is read back through
  // GetStringByKey rather than by index.
  d->SetValue(handle, 3, Variant(u"Slot"), Variant(u"value"));
  d->EndUpdate(handle);
  EXPECT_EQ(d->GetStringByKey(u"Slot"), u"value");

  // The start command must reach the record as a start and not as a field write: the record counts
  // it separately and keeps the value that came with it.
  d->SendStartCommand();
  EXPECT_EQ(rec->StartCount(), 1u);
  Variant last;
  rec->LastStart(last.Receive());
  // The type is checked first because boolVal is one member of a union and has meaning only when
  // vt is VT_BOOL.
  EXPECT_EQ(last.vt, VT_BOOL);
  EXPECT_EQ(last.boolVal, VARIANT_FALSE);

  d->SetParameter(77);
  EXPECT_EQ(rec->Parameter(), 77);
}

TEST(BaseData, SubRecordsAndCookies) {
  StoreRecord parent(u"STORAGE");
  StoreRecord child(u"Plumtart");
  child->SetHashString(u"Version", u"7");
  ASSERT_EQ(parent.SetSubRecord(u"Plumtart", child), S_OK);
  Recorder recorder;
  std::unique_ptr<CBaseData> p = CBaseData::FromCookie(parent.Cookie(), &recorder);
  ASSERT_TRUE(p);
  std::unique_ptr<CBaseData> sub = p->GetSubRecord(u"Plumtart");
  ASSERT_TRUE(sub);
  // The wrapper of a nested record takes over its parent's receiver, so updates of both arrive at
  // one place and are told apart by the record pointer.
  EXPECT_EQ(sub->Receiver(), &recorder);
  EXPECT_EQ(sub->GetStringByKey(u"Version"), u"7");
  EXPECT_EQ(p->GetSubRecord(u"Nothing"), nullptr);

  // The own cookie resolves to the same record and is revoked with the wrapper.
  DWORD own = p->GetOwnCookie();
  ASSERT_NE(own, 0u);
  // A second call answers the cookie already made, so one wrapper holds at most one registration
  // and has one to revoke.
  EXPECT_EQ(p->GetOwnCookie(), own);
  EXPECT_EQ(sim::store::RecordFromCookie(own), parent.Shared());
  // Destroying the wrapper revokes its own cookie. The parent record itself lives on in the test,
  // so the null on the next line comes from the revoked cookie and not from a dead record.
  p.reset();
  EXPECT_EQ(CBaseData::FromCookie(own, nullptr), nullptr);

  // A cookie no longer registered gives no record.
  DWORD gone;
  {
    // The inner scope ends the record before its cookie is looked up, leaving a number that was
    // once valid.
    StoreRecord temporary(u"GONE");
    gone = temporary.Cookie();
  }
  EXPECT_EQ(CBaseData::FromCookie(gone, nullptr), nullptr);
  // Zero means no cookie, which is also what a wrapper without a record reports as its own.
  EXPECT_EQ(CBaseData::FromCookie(0, nullptr), nullptr);
}

TEST(BaseData, OwnEchoIsSwallowedAndTheNextUpdateDelivered) {
  StoreRecord rec(u"PERMISSIONS.General");
  Recorder recorder;
  std::unique_ptr<CBaseData> d = CBaseData::FromCookie(rec.Cookie(), &recorder);
  ASSERT_TRUE(d);
  const LONG handle = d->BeginUpdate();
  d->SetValue(handle, 1, Variant(std::int32_t{0}), Variant(std::int64_t{5}));
  d->EndUpdate(handle);  // notified with our own handle: the echo
  rec->SetNumber(1, 6);  // a write by someone else, notified with handle 0
  // The flush has to come before the checks, because notifications may still be on their way when
  // SetNumber returns.
  ASSERT_TRUE(StoreEngine().Flush());
  // Two updates were made, one under our positive handle and one under 0. Seeing only {0} proves
  // both halves: the echo was dropped, and dropping it did not swallow the update after it.
  EXPECT_EQ(recorder.Values(), (std::vector<LONG>{0}));
  // The text names the changed field, here index 1.
  EXPECT_EQ(recorder.Texts(), (std::vector<std::u16string>{u"1"}));
  EXPECT_EQ(recorder.Records(), (std::vector<CBaseData*>{d.get()}));

  // Once detached, nothing more arrives; the record still answers.
  d->DetachReceiver();
  rec->SetNumber(2, 7);
  ASSERT_TRUE(StoreEngine().Flush());
  // Still the single entry from before the detach; the write to index 2 shows up only in the read
  // on the next line.
  EXPECT_EQ(recorder.Values().size(), 1u);
  EXPECT_EQ(d->GetI8ByIndex(2), 7);
}

// A store record stand-in that counts GetValue calls per kind.
class CountingRecord : public qx::com::ObjectRoot, public qx::com::DispatchImpl<CountingRecord, IBaseData> {
 public:
  // IDispatch is answered through the IBaseData base, so the pointer a query yields equals the
  // static_cast used for the identity check at the end of the next test.
  QX_INTERFACES(CountingRecord, QX_INTERFACE(IBaseData), QX_INTERFACE_VIA(IDispatch, IBaseData))
  HRESULT STDMETHODCALLTYPE BeginUpdate(LONG* h) override {
    *h = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(LONG, LONG, VARIANT, VARIANT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EndUpdate(LONG) override { return S_OK; }
  // Counts kinds 20 and 21, the topic and the data id. Any other kind also gets "DATA" but is not
  // counted, so stray reads do not disturb the totals.
  HRESULT STDMETHODCALLTYPE GetValue(LONG kind, VARIANT, VARIANT* ret) override {
    if (kind == 20) ++topicReads;
    if (kind == 21) ++dataIdReads;
    // VariantInit only marks the result as empty and frees nothing, so the caller must pass a
    // variant that owns nothing. The string allocated below then belongs to the caller.
    VariantInit(ret);
    ret->vt = VT_BSTR;
    ret->bstrVal = SysAllocString(kind == 20 ? u"TOPIC" : u"DATA");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetParameter(LONG) override { return S_OK; }
  std::atomic<int> topicReads{0};
  std::atomic<int> dataIdReads{0};
};

TEST(BaseData, TopicAndDataIdAreAskedOnce) {
  ComPtr<IBaseData> object;
  CountingRecord* impl = nullptr;
  // The object pointer holds the reference, while impl is a plain pointer used to read the
  // counters and is valid only as long as the object lives.
  ASSERT_EQ(qx::com::MakeObject<CountingRecord>(&object, &impl), S_OK);
  CBaseData d;
  ASSERT_EQ(d.Create(nullptr, object.Get()), 1);
  EXPECT_EQ(d.GetTopic(), u"TOPIC");
  EXPECT_EQ(d.GetTopic(), u"TOPIC");
  EXPECT_EQ(d.GetDataId(), u"DATA");
  EXPECT_EQ(d.GetDataId(), u"DATA");
  // Each text was asked for twice but read from the record once, so the second answer came from
  // the wrapper's own copy.
  EXPECT_EQ(impl->topicReads.load(), 1);
  EXPECT_EQ(impl->dataIdReads.load(), 1);
  // Create again keeps the record and only replaces the receiver.
  Recorder recorder;
  // The null object here does not mean "load a new one", as it does on an empty wrapper, because
  // this wrapper already has a record.
  EXPECT_EQ(d.Create(&recorder, nullptr), 1);
  EXPECT_EQ(d.Dispatch(), static_cast<IDispatch*>(object.Get()));
  EXPECT_EQ(d.Receiver(), &recorder);
}

TEST(BaseData, NewRecordFromTheStoreModuleByPath) {
  const std::u16string before = platform::GetCurrentDirectory();
  CBaseData d;
  ASSERT_EQ(d.Create(nullptr), 1);
  // The current directory and the DLL directory belong to the whole process, so a load that left
  // either changed would affect later relative paths and module searches elsewhere.
  EXPECT_EQ(platform::GetCurrentDirectory(), before);
  EXPECT_EQ(platform::GetDllDirectory(), u"");
  // The module's object is a record of the process's store.
  ASSERT_NE(sim::store::RecordOf(d.Dispatch()), nullptr);
  // Kind 2 is a string field, addressed by a 32-bit index. Handle 0 writes without a BeginUpdate
  // before it.
  d.SetValue(0, 2, Variant(std::int32_t{0}), Variant(u"hello"));
  EXPECT_EQ(d.GetStringByIndex(0), u"hello");
}

TEST(BaseData, NoStoreAnywhereFailsCreate) {
  // Not under "/VantoRelease/", and no class registered: both ways fail.
  hosttest::TempDir dir;
  // Declared after the directory, so the scope ends before the folder it points to is removed.
  hosttest::OwnFolderScope scope(dir.Path());
  CBaseData d;
  // Loading by path is tried alone first; Create then has the registered class left to try and
  // must fail as well.
  EXPECT_EQ(d.LoadFromModule(), 0);
  EXPECT_EQ(d.Create(nullptr), 0);
  EXPECT_FALSE(d.HasRecord());
}

TEST(GetDispatchFromCookieX, ChoosesTheInterfaceAndLogsFailures) {
  std::vector<std::u16string> lines;
  auto log = [&lines](const std::u16string& text) { lines.push_back(text); };

  // DataType 1 has no interface for SymbolType 4.
  EXPECT_EQ(GetDispatchFromCookieX(4, 1, 12, log), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // error number that follows is left open on purpose, as it depends on earlier calls.
  EXPECT_EQ(lines[0].rfind(u"GetDispatchFromCookieX fail(2). GetLastError=", 0), 0u);
  // -2147024809 is 0x80070057, E_INVALIDARG, printed as a signed number.
  EXPECT_NE(lines[0].find(u", lSymbolType=4, lDataType=1, dwCookie=12, hRtn=-2147024809."), std::u16string::npos)
      << hosttest::U8(lines[0]);

  // DataType 100 answers the database component's record objects.
  DbAPIObj db;
  ASSERT_EQ(db.Create(nullptr, hosttest::U16(hosttest::ComponentsDir())), 1);
  ComPtr<IDispatch> set = db.CreateObject(qx::contracts::db::kProgIdRecordSet);
  ComPtr<IDispatch> item = db.CreateObject(qx::contracts::db::kProgIdRecordItem);
  ASSERT_TRUE(set && item);
  ComPtr<IGlobalInterfaceTable> git;
  ASSERT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
  DWORD setCookie = 0, itemCookie = 0;
  // Each cookie is registered under the object's exact interface, which is what the lookup later
  // has to ask for.
  ASSERT_EQ(git->RegisterInterfaceInGlobal(set.Get(), qx::contracts::db::IID_IRecordSet, &setCookie), S_OK);
  ASSERT_EQ(git->RegisterInterfaceInGlobal(item.Get(), qx::contracts::db::IID_IRecordItem, &itemCookie), S_OK);
  ComPtr<IDispatch> gotSet;
  // Attach takes over the reference that the function returns. Assigning the raw pointer instead
  // would add a second one and leak the object.
  gotSet.Attach(GetDispatchFromCookieX(0, 100, setCookie, log));
  ComPtr<IDispatch> gotItem;
  gotItem.Attach(GetDispatchFromCookieX(1, 100, itemCookie, log));
  EXPECT_TRUE(gotSet && gotItem);
  EXPECT_EQ(DbAPIObj::RecordSetCount(gotSet.Get()), 0);
  // The record set asked as a record item: the table refuses.
  EXPECT_EQ(GetDispatchFromCookieX(1, 100, setCookie, log), nullptr);
  // One line came from the unsupported pair and one from the refused interface, so the two
  // successful lookups logged nothing.
  EXPECT_EQ(lines.size(), 2u);
  git->RevokeInterfaceFromGlobal(setCookie);
  git->RevokeInterfaceFromGlobal(itemCookie);
  // Revoked: null again, logged again, no logger needed.
  EXPECT_EQ(GetDispatchFromCookieX(0, 100, setCookie), nullptr);
  // The component's objects are released while db, which created them, is still alive.
  gotSet.Reset();
  gotItem.Reset();
  set.Reset();
  item.Reset();
}

TEST(GetDispatchFromCookieX, InterfaceTable) {
  struct Case {
    LONG symbolType, dataType;
    bool found;
    DataObjectInterface kind;
  };
  // The symbol type decides the result for data type 1, where 4 has no interface, and for data
  // type 100, where 0 gives the record set and 5 the record item.
  const Case cases[] = {
      {1, 1, true, DataObjectInterface::kStock},
      {2, 1, true, DataObjectInterface::kFuture},
      {3, 1, true, DataObjectInterface::kOption},
      {8, 1, true, DataObjectInterface::kGeneralData},
      {4, 1, false, {}},
      {0, 730, true, DataObjectInterface::kTimeAndSales},
      {9, 3, true, DataObjectInterface::kPriceByVolume},
      {0, 19, true, DataObjectInterface::kTechanicalAnalysis},
      {0, 6, true, DataObjectInterface::kOptionGreeks},
      {0, 7, true, DataObjectInterface::kUsedefQuote},
      {0, 1200, true, DataObjectInterface::kGeneralData},
      {5, 100, true, DataObjectInterface::kRecordItem},
      {0, 100, true, DataObjectInterface::kRecordSet},
      {0, 11, false, {}},
      {0, 0, false, {}},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, for example "4/1", since all rows share the same
    // assertions.
    SCOPED_TRACE(::testing::Message() << c.symbolType << "/" << c.dataType);
    DataObjectInterface kind{};
    ASSERT_EQ(DataObjectInterfaceFor(c.symbolType, c.dataType, &kind), c.found);
    // In rows that are not found the kind is only a filler, so it is compared only after a hit.
    if (c.found) {
      EXPECT_EQ(kind, c.kind);
    }
  }
}

}  // namespace
