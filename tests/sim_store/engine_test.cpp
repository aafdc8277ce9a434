// The quote store engine: item kinds and categories, update batching, the
// snapshot copy, nested-record cookies and record lifetime during delivery.
#include "sim/store/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "store_test_util.h"

using namespace sim::store;
using store_test::Event;
using store_test::Narrow;
using store_test::Recorder;
using store_test::Var;

namespace {

// Drives the store engine through a fixture with one engine, one record and one Recorder, which a
// test subscribes when it wants to see notifications. Writes go in on the test thread and
// notifications come out on store threads, so tests read them through Delivered(), which flushes
// the engine before it looks at the recorder. Value, string, hash and cookie contents are read
// back directly from the record and need no flush. The small listener classes between the tests
// throw, block, flush or drop the record inside the callback. The lifetime tests at the end build
// their own engine, one of them to destroy it before the record.
class StoreEngine : public ::testing::Test {
 protected:
  // Declared before rec because rec's initializer calls engine.CreateRecord; members are also
  // destroyed in reverse, so the engine goes after the fixture's record.
  Engine engine{2};
  std::shared_ptr<Record> rec = engine.CreateRecord(u"QX.F.CME.ES.202406", u"ID-1");
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  // Returns everything recorded since the recorder was subscribed, not only what is new since the
  // last call, so expected sizes are cumulative within a test.
  std::vector<Event> Delivered() {
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(engine.Flush());
    return recorder->Events();
  }
  Var Get(std::int32_t kind, const Var& arg) {
    Var out;
    EXPECT_EQ(rec->GetValue(kind, arg.v, &out), S_OK) << "kind " << kind;
    return out;
  }
  std::string List(std::uint32_t mask) { return Narrow(rec->List(mask)); }
};

TEST_F(StoreEngine, ReadsEveryKindAndAnswersEmptyForAbsentItems) {
  // Too large for 32 bits, so a value that was narrowed on the way would not compare equal below.
  ASSERT_EQ(rec->SetNumber(3, 1234567890123), S_OK);
  // Only two strings are stored, at 2 and 9. The gap lets the -1 case below tell "highest index
  // plus one" (10) from a count of entries (2).
  ASSERT_EQ(rec->SetString(2, u"CME"), S_OK);
  ASSERT_EQ(rec->SetString(9, u"E-mini"), S_OK);
  ASSERT_EQ(rec->SetHashString(u"MCODE", u"ES"), S_OK);
  ASSERT_EQ(rec->SetHashInt32(u"Status", 2), S_OK);
  ASSERT_EQ(rec->SetCookieAt(kCatCookie, 1, 501), S_OK);
  ASSERT_EQ(rec->SetCookieNamed(kCatHashCookie, u"Plumtart", 502), S_OK);
  ASSERT_EQ(rec->SetCookieAt(kCatData, 0, 503), S_OK);
  ASSERT_EQ(rec->SetCookieNamed(kCatHashData, u"Bars", 504), S_OK);

  struct Case {
    std::int32_t kind;
    Var arg;
    VARTYPE vt;
    std::int64_t number;  // for VT_I8 / VT_I4
    std::u16string text;  // for VT_BSTR
  };
  const Case cases[] = {
      {kKindValue, Var(3), VT_I8, 1234567890123, {}},
      {kKindValue, Var(4), VT_EMPTY, 0, {}},
      {kKindString, Var(2), VT_BSTR, 0, u"CME"},
      {kKindString, Var(3), VT_EMPTY, 0, {}},
      {kKindString, Var(-1), VT_I4, 10, {}},  // highest string index 9, plus one
      {kKindHash, Var::Str(u"MCODE"), VT_BSTR, 0, u"ES"},
      {kKindHash, Var::Str(u"Status"), VT_I4, 2, {}},
      {kKindHash, Var::Str(u"status"), VT_EMPTY, 0, {}},  // names are case-sensitive
      {kKindCookie, Var(1), VT_I4, 501, {}},
      {kKindHashCookie, Var::Str(u"Plumtart"), VT_I4, 502, {}},
      {kKindHashCookie, Var::Str(u"Missing"), VT_EMPTY, 0, {}},
      {kKindData, Var(0), VT_I4, 503, {}},
      {kKindHashData, Var::Str(u"Bars"), VT_I4, 504, {}},
      {kKindTopic, Var(), VT_BSTR, 0, u"QX.F.CME.ES.202406"},
      {kKindDataId, Var(), VT_BSTR, 0, u"ID-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind);
    Var out = Get(c.kind, c.arg);
    // Fatal on purpose: the variant's type decides which union member may be read below. Cases
    // that expect VT_EMPTY end with this check.
    ASSERT_EQ(out.v.vt, c.vt);
    if (c.vt == VT_I8) {
      EXPECT_EQ(out.v.llVal, c.number);
    } else if (c.vt == VT_I4) {
      EXPECT_EQ(out.v.lVal, c.number);
    } else if (c.vt == VT_BSTR) {
      EXPECT_EQ(out.Text(), c.text);
    }
  }
}

// Index -1 on a record without strings answers a VT_I4 of 0, unlike an ordinary absent string
// index, which answers VT_EMPTY.
TEST_F(StoreEngine, StringFieldCountIsZeroWithoutStrings) {
  Var out = Get(kKindString, Var(-1));
  ASSERT_EQ(out.v.vt, VT_I4);
  EXPECT_EQ(out.v.lVal, 0);
}

TEST_F(StoreEngine, ListsItemsByCategoryMask) {
  // Items are written out of order here, 5 before 0 and Name before Count, so the expected lists
  // prove that the output is sorted and does not follow the order of writing.
  rec->SetNumber(5, 1);
  rec->SetNumber(0, 2);
  rec->SetString(2, u"x");
  rec->SetHashString(u"Name", u"v");
  rec->SetHashInt64(u"Count", 7);
  Var real;
  real.v.vt = VT_R8;
  real.v.dblVal = 1.5;
  rec->SetHash(u"Rate", real.v);
  rec->SetHash(u"Flag", Var::Bool(true).v);
  Var bytes;
  bytes.v.vt = VT_ARRAY | VT_UI1;
  bytes.v.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
  rec->SetHash(u"HistoryData", bytes.v);
  rec->SetCookieAt(kCatCookie, 2, 11);
  rec->SetCookieNamed(kCatHashCookie, u"Plumtart", 12);
  rec->SetCookieAt(kCatData, 1, 13);
  rec->SetCookieNamed(kCatHashData, u"Ticks", 14);

  EXPECT_EQ(List(kCatValue), "0;5");
  EXPECT_EQ(List(kCatString), "2");
  EXPECT_EQ(List(kCatHash), "Count;Flag;HistoryData;Name;Rate");
  EXPECT_EQ(List(kCatCookie), "2=11");
  EXPECT_EQ(List(kCatHashCookie), "Plumtart=12");
  EXPECT_EQ(List(kCatData), "1=13");
  EXPECT_EQ(List(kCatHashData), "Ticks=14");
  EXPECT_EQ(List(kCatTypedHashNames), "I:Count;B:Flag;A:HistoryData;T:Name;R:Rate");
  // Several mask bits give one list, joined with the same semicolon that separates the items, so
  // the reader gets no marker where one category ends and the next begins.
  EXPECT_EQ(List(kCatValue | kCatHashCookie), "0;5;Plumtart=12");
  EXPECT_EQ(List(0), "");

  // The same listing through GetValue, where the argument carries the category mask instead of an
  // index or name.
  Var viaKind11 = Get(kKindList, Var(kCatCookie | kCatData));
  EXPECT_EQ(viaKind11.Text(), u"2=11;1=13");
}

TEST_F(StoreEngine, WriteOutsideAnUpdateNotifiesAtOnceWithHandleZeroOnAStoreThread) {
  rec->Subscribe(recorder);
  ASSERT_EQ(rec->SetValue(kNoUpdate, kKindValue, Var(30).v, Var::I8(1005000000000).v), S_OK);
  // A negative handle also counts as "outside an update": the event for this write is expected
  // with kNoUpdate, not with the -1 that was passed in.
  ASSERT_EQ(rec->SetValue(-1, kKindHash, Var::Str(u"Status").v, Var(2).v), S_OK);
  ASSERT_EQ(rec->SetValue(0, kKindString, Var(8).v, Var::Str(u"ES").v), S_OK);
  auto events = Delivered();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].handle, kNoUpdate);
  EXPECT_EQ(events[0].fields, u"30");
  EXPECT_EQ(events[1].handle, kNoUpdate);
  EXPECT_EQ(events[1].fields, u"Status");
  EXPECT_EQ(events[2].fields, u"S:8");
  for (const Event& e : events) EXPECT_NE(e.thread, std::this_thread::get_id());
}

TEST_F(StoreEngine, AnUpdateNotifiesOnceAtEndUpdateWithItsHandleAndFieldList) {
  rec->Subscribe(recorder);
  const std::int32_t h = rec->BeginUpdate();
  // Handles must be positive, because zero and negative ones mean a write outside an update.
  ASSERT_GT(h, 0);
  rec->SetNumber(3, 100, h);
  rec->SetString(2, u"CME", h);
  rec->SetHashString(u"MCODE", u"ES", h);
  rec->SetNumber(3, 101, h);  // the same field again is listed once
  rec->SetCookieNamed(kCatHashCookie, u"Sub", 9, h);
  rec->SetCookieAt(kCatCookie, 4, 10, h);
  rec->SetCookieAt(kCatData, 5, 11, h);
  // Delivered() flushes first, so an empty result means that nothing was queued, not merely that
  // it has not arrived yet.
  EXPECT_TRUE(Delivered().empty()) << "nothing is notified before EndUpdate";
  EXPECT_EQ(rec->Number(3), 101) << "writes are visible before EndUpdate";

  ASSERT_EQ(rec->EndUpdate(h), S_OK);
  auto events = Delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].handle, h);
  // Fields stand in the order of their first write, so 3 keeps its first place although it is
  // written again later. Value indexes and names are bare, while strings, cookies and data carry
  // S:, C: and D:. A hash cookie such as Sub therefore looks just like a hash item.
  EXPECT_EQ(Narrow(events[0].fields), "3;S:2;MCODE;Sub;C:4;D:5");

  EXPECT_EQ(rec->EndUpdate(h), E_INVALIDARG) << "closed twice";
  EXPECT_EQ(rec->EndUpdate(h + 1000), E_INVALIDARG) << "never opened";
  // Still the one event from before: a rejected EndUpdate queues no notification.
  EXPECT_EQ(Delivered().size(), 1u);
}

TEST_F(StoreEngine, EmptyUpdateStillNotifiesAndInterleavedUpdatesStaySeparate) {
  rec->Subscribe(recorder);
  const std::int32_t a = rec->BeginUpdate();
  const std::int32_t b = rec->BeginUpdate();
  ASSERT_NE(a, b);
  rec->SetNumber(1, 1, a);
  rec->SetNumber(2, 2, b);
  // Closed in the opposite order to opening. The events below come as b, then a, so delivery
  // follows EndUpdate and not BeginUpdate, and each list holds only the field written with its own
  // handle.
  rec->EndUpdate(b);
  rec->EndUpdate(a);
  const std::int32_t c = rec->BeginUpdate();
  rec->EndUpdate(c);
  auto events = Delivered();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].handle, b);
  EXPECT_EQ(events[0].fields, u"2");
  EXPECT_EQ(events[1].handle, a);
  EXPECT_EQ(events[1].fields, u"1");
  EXPECT_EQ(events[2].handle, c);
  EXPECT_EQ(events[2].fields, u"");
}

TEST_F(StoreEngine, AHandleOfAnotherRecordMakesAWriteOutsideAnUpdate) {
  auto other = engine.CreateRecord(u"OTHER");
  rec->Subscribe(recorder);
  // The handle is open, but on the other record. For rec it is unknown, so the write is neither
  // rejected nor held back until other->EndUpdate; it notifies at once with kNoUpdate.
  const std::int32_t h = other->BeginUpdate();
  rec->SetNumber(7, 1, h);
  auto events = Delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].handle, kNoUpdate);
  other->EndUpdate(h);
}

TEST_F(StoreEngine, EmptyValuesRemoveItemsAndRemovingNothingIsQuiet) {
  rec->SetNumber(1, 5);
  rec->SetString(1, u"a");
  rec->SetHashString(u"K", u"v");
  rec->SetCookieNamed(kCatHashCookie, u"C", 3);
  // Subscribed only after the setup writes, so the recorder sees nothing but the removals.
  rec->Subscribe(recorder);
  const Var empty;
  // Removal has several spellings: an empty variant through SetValue, kNoValue for a number and 0
  // for a cookie. Each one that removes something notifies with the usual field name, so a
  // listener must read the item to learn that it is gone.
  EXPECT_EQ(rec->SetValue(0, kKindValue, Var(1).v, empty.v), S_OK);
  EXPECT_EQ(rec->SetNumber(1, kNoValue), S_OK);  // already gone: no notification
  EXPECT_EQ(rec->SetValue(0, kKindString, Var(1).v, empty.v), S_OK);
  EXPECT_EQ(rec->SetValue(0, kKindHash, Var::Str(u"K").v, empty.v), S_OK);
  EXPECT_EQ(rec->SetCookieNamed(kCatHashCookie, u"C", 0), S_OK);
  EXPECT_EQ(rec->List(kCatAll), u"");
  auto events = Delivered();
  // Five removals but four events, because the second removal of value 1 found nothing to remove.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].fields, u"1");
  EXPECT_EQ(events[1].fields, u"S:1");
  EXPECT_EQ(events[2].fields, u"K");
  EXPECT_EQ(events[3].fields, u"C");
}

TEST_F(StoreEngine, BadWritesAnswerAStatusAndChangeNothing) {
  rec->Subscribe(recorder);
  struct Case {
    const char* what;
    std::int32_t key;
    Var value, value2;
    HRESULT expected;
  };
  // A key or index that cannot address an item gives E_INVALIDARG, while a value that cannot be
  // converted to the item's type gives DISP_E_TYPEMISMATCH. A snapshot that is not an array counts
  // as an invalid argument.
  const Case cases[] = {
      {"negative index", kKindValue, Var(-2), Var(1), E_INVALIDARG},
      {"missing index", kKindValue, Var(), Var(1), E_INVALIDARG},
      {"text that is no number", kKindValue, Var(1), Var::Str(u"abc"), DISP_E_TYPEMISMATCH},
      {"empty name", kKindHash, Var::Str(u""), Var(1), E_INVALIDARG},
      {"missing name", kKindHashCookie, Var(), Var(5), E_INVALIDARG},
      {"cookie that is no number", kKindCookie, Var(1), Var::Str(u"x"), DISP_E_TYPEMISMATCH},
      {"unknown key", 99, Var(1), Var(1), E_INVALIDARG},
      {"snapshot that is no array", kKindSnapshot, Var(), Var(1), E_INVALIDARG},
  };
  for (const Case& c : cases) EXPECT_EQ(rec->SetValue(0, c.key, c.value.v, c.value2.v), c.expected) << c.what;
  // The record held no items before the loop, so an empty list over all categories shows that none
  // of the rejected writes left anything behind.
  EXPECT_EQ(rec->List(kCatAll), u"");
  EXPECT_TRUE(Delivered().empty());

  Var out;
  EXPECT_EQ(rec->GetValue(77, Var(1).v, &out), E_INVALIDARG);
  EXPECT_EQ(out.v.vt, VT_EMPTY);
  EXPECT_EQ(rec->GetValue(kKindValue, Var(-5).v, &out), E_INVALIDARG);
  // For strings -1 is a valid query, for the highest index plus one, so the first rejected index
  // is -2.
  EXPECT_EQ(rec->GetValue(kKindString, Var(-2).v, &out), E_INVALIDARG);
  EXPECT_EQ(rec->GetValue(kKindValue, Var(1).v, nullptr), E_POINTER);
}

TEST_F(StoreEngine, NumbersAndTextAreConvertedOnWrite) {
  // Both the key and the value are converted: the text "4" becomes index 4 and "-42" becomes the
  // number -42.
  EXPECT_EQ(rec->SetValue(0, kKindValue, Var::Str(u"4").v, Var::Str(u"-42").v), S_OK);
  EXPECT_EQ(rec->Number(4), -42);
  EXPECT_EQ(rec->SetValue(0, kKindString, Var(5).v, Var(17).v), S_OK);
  EXPECT_EQ(rec->String(5), u"17");
  // Arguments passed by reference are read through.
  VARIANT byref;
  VariantInit(&byref);
  std::int64_t n = 99;
  byref.vt = VT_BYREF | VT_I8;
  // The variant only points at n, so n has to stay alive until SetValue has read it.
  byref.pllVal = &n;
  EXPECT_EQ(rec->SetValue(0, kKindValue, Var(6).v, byref), S_OK);
  EXPECT_EQ(rec->Number(6), 99);
}

TEST_F(StoreEngine, TopicKeyAndStartCommandAreRecordedWithoutNotification) {
  rec->Subscribe(recorder);
  const std::int32_t h = rec->BeginUpdate();
  // Topic and hash item are written in the same update, yet the single event at the end lists only
  // Status: a topic write is stored but adds no field.
  ASSERT_EQ(rec->SetValue(h, kKindTopic, Var().v, Var::Str(u"KS.QX.F.CME.ES.HOT_A").v), S_OK);
  ASSERT_EQ(rec->SetValue(h, kKindHash, Var::Str(u"Status").v, Var(2).v), S_OK);
  ASSERT_EQ(rec->EndUpdate(h), S_OK);
  EXPECT_EQ(Get(kKindTopic, Var()).Text(), u"KS.QX.F.CME.ES.HOT_A");

  EXPECT_EQ(rec->StartCount(), 0u);
  ASSERT_EQ(rec->SetValue(-1, kKeyStart, Var().v, Var::Bool(false).v), S_OK);
  // Answers S_OK but is not counted, since the start key is a command only with handle -1 here.
  // LastStart therefore still gives the false of the line before, and the count stays at 1.
  ASSERT_EQ(rec->SetValue(5, kKeyStart, Var().v, Var::Bool(true).v), S_OK);  // not the start command
  EXPECT_EQ(rec->StartCount(), 1u);
  Var last;
  ASSERT_EQ(rec->LastStart(&last), S_OK);
  EXPECT_EQ(last.v.vt, VT_BOOL);
  EXPECT_EQ(last.v.boolVal, VARIANT_FALSE);

  rec->SetParameter(17);
  EXPECT_EQ(rec->Parameter(), 17);

  auto events = Delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields, u"Status");
}

TEST_F(StoreEngine, SnapshotCopiesCategoriesAndReplacesThemInTheTarget) {
  rec->SetNumber(3, 100);
  rec->SetNumber(30, 99);
  rec->SetString(2, u"CME");
  rec->SetString(8, u"ES");
  rec->SetHashString(u"MCODE", u"ES");
  rec->SetHashInt32(u"TradeTimeFormat", 1);

  auto local = engine.CreateRecord();
  local->SetNumber(77, 1);  // not in the source: the value copy removes it
  local->SetHashString(u"Keep", u"k");
  local->SetCookieNamed(kCatHashCookie, u"Sub", 5);  // category not copied: stays
  local->Subscribe(recorder);

  // Both snapshots go into one update, so the listener gets one notification after the second copy
  // and never one for the state between the two.
  const std::int32_t h = local->BeginUpdate();
  Var strings = Get(kKindSnapshot, Var(kCatString | kCatHash));
  ASSERT_EQ(strings.v.vt, VT_ARRAY | VT_VARIANT);
  // Replaces just the categories named in the snapshot's mask: Keep disappears with the hash copy,
  // while value 77 stays until the value copy below.
  ASSERT_EQ(local->SetValue(h, kKindSnapshot, Var().v, strings.v), S_OK);
  Var values = Get(kKindSnapshot, Var(kCatValue));
  ASSERT_EQ(local->SetValue(h, kKindSnapshot, Var().v, values.v), S_OK);
  ASSERT_EQ(local->EndUpdate(h), S_OK);

  EXPECT_EQ(local->List(kCatValue), u"3;30");
  EXPECT_EQ(local->List(kCatString), u"2;8");
  EXPECT_EQ(local->List(kCatHash), u"MCODE;TradeTimeFormat");
  EXPECT_EQ(local->List(kCatHashCookie), u"Sub=5");
  EXPECT_EQ(local->Number(3), 100);
  EXPECT_EQ(local->String(8), u"ES");
  Var fmt;
  local->Hash(u"TradeTimeFormat", &fmt);
  ASSERT_EQ(fmt.v.vt, VT_I4);
  EXPECT_EQ(fmt.v.lVal, 1);

  auto events = Delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].handle, h);
  // Each snapshot contributes its copied items first and then the ones it removed:
  // S:2;S:8;MCODE;TradeTimeFormat followed by the removed Keep, then 3;30 followed by the removed
  // 77. Removed and written fields look alike in the list.
  EXPECT_EQ(Narrow(events[0].fields), "S:2;S:8;MCODE;TradeTimeFormat;Keep;3;30;77");

  // A later value copy follows the source, including removals.
  rec->SetNumber(30, kNoValue);
  rec->SetNumber(3, 101);
  Var again = Get(kKindSnapshot, Var(kCatValue));
  ASSERT_EQ(local->SetValue(0, kKindSnapshot, Var().v, again.v), S_OK);
  EXPECT_EQ(local->List(kCatValue), u"3");
  EXPECT_EQ(local->Number(3), 101);
}

TEST_F(StoreEngine, MalformedSnapshotsAreRejectedWhole) {
  rec->SetNumber(1, 1);
  // Builds a snapshot by hand. The first element is the category mask, followed by triples of
  // category, key and value. SafeArrayPutElement copies each variant, so the array does not depend
  // on items once the lambda returns.
  auto make = [](std::vector<Var> items) {
    Var v;
    v.v.vt = VT_ARRAY | VT_VARIANT;
    v.v.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) SafeArrayPutElement(v.v.parray, &i, &items[i].v);
    return v;
  };
  struct Case {
    const char* what;
    Var snapshot;
  };
  // Each case breaks one rule of the layout. The last one has mask 1, a good triple (1, 2, 5) and
  // then (1, -1, 5) with a negative index. If triples were applied while being read, value 2 would
  // already be stored when the bad one is found, and the list would be "2" or "1;2" instead of
  // "1".
  const Case cases[] = {
      {"no mask", make({})},
      {"unknown mask bit", make({Var(1024)})},
      {"incomplete triple", make({Var(1), Var(1), Var(5)})},
      {"category outside mask", make({Var(1), Var(2), Var(0), Var::Str(u"x")})},
      {"two categories in one entry", make({Var(3), Var(3), Var(0), Var(1)})},
      {"named key for an index category", make({Var(1), Var(1), Var::Str(u"name"), Var(1)})},
      {"valid entry then a bad one", make({Var(1), Var(1), Var(2), Var(5), Var(1), Var(-1), Var(5)})},
  };
  for (const Case& c : cases) {
    EXPECT_NE(rec->SetValue(0, kKindSnapshot, Var().v, c.snapshot.v), S_OK) << c.what;
    EXPECT_EQ(rec->List(kCatValue), u"1") << c.what;
  }
  // An empty snapshot of a category clears it.
  EXPECT_EQ(rec->SetValue(0, kKindSnapshot, Var().v, make({Var(1)}).v), S_OK);
  EXPECT_EQ(rec->List(kCatValue), u"");
}

TEST_F(StoreEngine, NotificationsOfOneRecordArriveInOrderAndReplaceIsOrderedWithThem) {
  rec->Subscribe(recorder);
  for (int i = 1; i <= 500; ++i) {
    // Every hundredth call is a Replace with a negated number, five among 500, so an event tells
    // both its kind and its place. Events 99 to 101 must carry -100, 101 and 102, which fails if
    // the two kinds travel separately and overtake each other.
    if (i % 100 == 0)
      rec->Replace(-i);
    else
      rec->Notify(i);
  }
  auto events = Delivered();
  ASSERT_EQ(events.size(), 500u);
  for (int i = 1; i <= 500; ++i) {
    EXPECT_EQ(events[i - 1].replace, i % 100 == 0);
    EXPECT_EQ(events[i - 1].handle, i % 100 == 0 ? -i : i);
  }
}

TEST_F(StoreEngine, SharedFieldTextIsDeliveredAsIs) {
  rec->Subscribe(recorder);
  // One shared string serves two notifications, and both must arrive with the full text, so
  // delivering the first may not use it up.
  auto text = std::make_shared<const std::u16string>(u"3;30;50");
  rec->Notify(7, text);
  rec->Notify(8, text);
  rec->Notify(9, u"Bid");
  auto events = Delivered();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].fields, u"3;30;50");
  EXPECT_EQ(events[1].fields, u"3;30;50");
  EXPECT_EQ(events[2].fields, u"Bid");
}

class Throwing : public Listener {
 public:
  // Thrown on a store thread. The engine has to contain it there and carry on with the next
  // listener and the next notification.
  void OnUpdate(Record&, std::int32_t, std::u16string_view) override { throw std::runtime_error("listener"); }
};

TEST_F(StoreEngine, EveryListenerIsCalledAndAFailingOneDoesNotStopDelivery) {
  auto second = std::make_shared<Recorder>();
  // Subscribed first, so that the recorders come after the failing listener and would miss calls
  // if its exception ended the round.
  rec->Subscribe(std::make_shared<Throwing>());
  rec->Subscribe(recorder);
  const ListenerId id2 = rec->Subscribe(second);
  // A null listener is refused with id 0 and takes no place, so the count below is 3.
  EXPECT_EQ(rec->Subscribe(nullptr), 0u);
  EXPECT_EQ(rec->ListenerCount(), 3u);
  rec->Notify(1);
  rec->Notify(2);
  // Without this flush the first two notifications could still be waiting when second
  // unsubscribes, and its expected count of 2 would depend on timing.
  ASSERT_TRUE(engine.Flush());
  EXPECT_TRUE(rec->Unsubscribe(id2));
  EXPECT_FALSE(rec->Unsubscribe(id2));
  rec->Notify(3);
  EXPECT_EQ(Delivered().size(), 3u);
  EXPECT_EQ(second->Events().size(), 2u);
}

TEST_F(StoreEngine, NotificationsWithoutListenersAreDropped) {
  rec->Notify(1);
  rec->SetNumber(1, 1);
  // Makes sure that neither earlier notification can still be queued when the recorder subscribes.
  ASSERT_TRUE(engine.Flush());
  rec->Subscribe(recorder);
  rec->Notify(2);
  auto events = Delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].handle, 2);
}

// Drops the last owner of the record inside the callback, then keeps using it.
class DropsRecord : public Listener {
 public:
  // Closes a cycle, since the record keeps its listener and the listener keeps the record. Only
  // the reset in OnUpdate breaks it, so at least one notification must be delivered.
  std::shared_ptr<Record> owner;
  std::atomic<int> calls{0};
  // Not atomic: written on a store thread and read by the test only after Flush.
  std::int64_t seen = 0;
  void OnUpdate(Record& r, std::int32_t, std::u16string_view fields) override {
    owner.reset();
    // Only the first call writes. Writing on each call would queue another notification every time
    // and delivery would never run dry.
    if (calls++ == 0) r.SetNumber(1, 2);  // queues one more notification of the dying record
    seen = r.Number(1).value_or(0);
  }
};

TEST_F(StoreEngine, ARecordReleasedDuringItsOwnDeliveryStaysValidUntilTheDeliveryEnds) {
  auto listener = std::make_shared<DropsRecord>();
  std::weak_ptr<Record> weak = rec;
  listener->owner = rec;
  rec->Subscribe(listener);
  rec->SetNumber(1, 1);
  rec.reset();  // the listener now holds the only owner outside the queue
  ASSERT_TRUE(engine.Flush());
  // The first delivery queues a second notification from inside the callback. Flushing again
  // covers that one even if the first flush waits only for what was queued when it began.
  ASSERT_TRUE(engine.Flush());
  EXPECT_EQ(listener->calls.load(), 2);
  // The first call stores 2 over the initial 1 and the second call reads it back, so the record's
  // contents outlast the release of its last outside owner.
  EXPECT_EQ(listener->seen, 2);
  EXPECT_TRUE(weak.expired());
}

// Blocks inside the callback until released.
class Blocking : public Listener {
 public:
  // A promise can be set only once and a second set_value throws, so this listener is good for a
  // single notification.
  std::promise<void> entered;
  std::shared_future<void> release;
  std::u16string topic;
  void OnUpdate(Record& r, std::int32_t, std::u16string_view) override {
    entered.set_value();
    release.wait();
    topic = r.Topic();
  }
};

TEST_F(StoreEngine, AnOwnerMayReleaseTheRecordWhileANotificationIsBeingDelivered) {
  std::promise<void> go;
  auto listener = std::make_shared<Blocking>();
  listener->release = go.get_future().share();
  std::weak_ptr<Record> weak = rec;
  rec->Subscribe(listener);
  rec->Notify(1);
  // Waits until the store thread is inside OnUpdate. Without it the reset below could run before
  // the delivery starts, and the test would not cover the case it is meant for.
  listener->entered.get_future().wait();
  rec.reset();  // released on the test thread while the store thread is inside OnUpdate
  EXPECT_FALSE(weak.expired()) << "the delivery keeps the record";
  // Must come after the expiry check, since the delivery may end and free the record as soon as
  // the listener is released, and before Flush, which waits for that delivery.
  go.set_value();
  ASSERT_TRUE(engine.Flush());
  EXPECT_EQ(listener->topic, u"QX.F.CME.ES.202406");
  EXPECT_TRUE(weak.expired());
}

class FlushFromCallback : public Listener {
 public:
  Engine* engine = nullptr;
  // Starts at -1 so that a callback that never ran is not mistaken for a refused flush, which
  // gives 0.
  std::atomic<int> result{-1};
  std::atomic<bool> onStoreThread{false};
  void OnUpdate(Record&, std::int32_t, std::u16string_view) override {
    onStoreThread = engine->OnStoreThread();
    // Waiting here would mean waiting for the very delivery that makes the call, so Flush has to
    // return false instead of blocking.
    result = engine->Flush() ? 1 : 0;
  }
};

TEST_F(StoreEngine, FlushRefusesOnAStoreThread) {
  auto listener = std::make_shared<FlushFromCallback>();
  listener->engine = &engine;
  rec->Subscribe(listener);
  rec->Notify(1);
  ASSERT_TRUE(engine.Flush());
  EXPECT_TRUE(listener->onStoreThread.load());
  EXPECT_EQ(listener->result.load(), 0);
  EXPECT_FALSE(engine.OnStoreThread());
}

TEST(StoreEngineLifetime, RecordsMayOutliveTheirEngine) {
  auto recorder = std::make_shared<Recorder>();
  std::shared_ptr<Record> rec;
  {
    // Scoped so that the engine is destroyed while rec still lives. Its destructor has to deliver
    // all 100 queued notifications before it returns, as the count below is read without a flush.
    Engine engine(1);
    rec = engine.CreateRecord(u"T");
    rec->Subscribe(recorder);
    for (int i = 0; i < 100; ++i) rec->Notify(i);
  }  // delivers what was queued, then stops
  EXPECT_EQ(recorder->Events().size(), 100u);
  rec->Notify(1000);  // dropped
  // Storing needs no running engine: the write succeeds and reads back, and only its notification
  // is lost.
  EXPECT_EQ(rec->SetNumber(1, 5), S_OK);
  EXPECT_EQ(rec->Number(1), 5);
  EXPECT_EQ(recorder->Events().size(), 100u);
}

TEST(StoreEngineLifetime, HandlesAreUniqueAcrossRecordsAndPositive) {
  Engine engine(1);
  auto a = engine.CreateRecord();
  auto b = engine.CreateRecord();
  const std::int32_t h1 = a->BeginUpdate();
  const std::int32_t h2 = b->BeginUpdate();
  EXPECT_GT(h1, 0);
  EXPECT_GT(h2, 0);
  EXPECT_NE(h1, h2);
  EXPECT_NE(a->Id(), b->Id());
  // The handle is open on a, so b refuses it. The next line shows that the refusal did not close
  // it on its own record.
  EXPECT_EQ(b->EndUpdate(h1), E_INVALIDARG);
  EXPECT_EQ(a->EndUpdate(h1), S_OK);
  EXPECT_EQ(b->EndUpdate(h2), S_OK);
}

}  // namespace
