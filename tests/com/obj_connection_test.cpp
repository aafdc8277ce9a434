// Connection points: slots and cookies, refusals, firing order, failing
// sinks, re-entrant Advise/Unadvise, enumerators and the container.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "com/git.h"
#include "obj_test_objects.h"

namespace {

using qxtest::CEventSink;
using qxtest::CSource;
using qxtest::EventLog;
using qxtest::RefCount;

// Each test gets a fresh source and an empty log. The live-object counts taken at the start are
// compared again at the end, so a reference leaked by any test shows up as a surviving sink or
// source.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sinksBefore_ = CEventSink::live.load();
    sourcesBefore_ = CSource::live.load();
    ASSERT_EQ(qx::com::MakeObject<CSource>(&container_, &source_), S_OK);
  }
  void TearDown() override {
    // The source goes first and releases the sinks still connected to it, then the fixture drops
    // its own references. Only after both steps can the counts be back at their starting values.
    container_ = nullptr;
    sinks_.clear();
    EXPECT_EQ(CSource::live.load(), sourcesBefore_);
    EXPECT_EQ(CEventSink::live.load(), sinksBefore_);
  }

  // A new sink, kept alive by the fixture; returns its implementation.
  CEventSink* NewSink(int id, IUnknown** unk = nullptr) {
    // The local reference keeps the new sink alive until the vector has stored its own. From then
    // on the raw pointers handed back stay valid until TearDown clears the vector.
    ComPtr<IUnknown> s;
    CEventSink* impl = nullptr;
    EXPECT_EQ(qx::com::MakeObject<CEventSink>(&s, &impl, &log_, id), S_OK);
    if (unk) *unk = s.Get();
    sinks_.push_back(s);
    return impl;
  }
  // The index follows the order of creation and starts at 0, while most tests number their sinks
  // from 1, so Unk(0) is usually sink 1.
  IUnknown* Unk(std::size_t i) { return sinks_[i].Get(); }
  qx::com::ConnectionPoint& cp() { return source_->events; }

  HRESULT FireMessage(LONG code) { return cp().Fire(_ITestEvents::Dispid::OnMessage, 1, code, u"text"); }

  EventLog log_;
  ComPtr<IConnectionPointContainer> container_;
  // A plain pointer into the object that container_ holds. It is valid only while something still
  // references the source.
  CSource* source_ = nullptr;
  std::vector<ComPtr<IUnknown>> sinks_;
  int sinksBefore_ = 0;
  int sourcesBefore_ = 0;
};

TEST_F(ConnectionTest, SinksReceiveInSlotOrderAndFreedSlotIsReused) {
  NewSink(1);
  NewSink(2);
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(cp().Advise(Unk(0), &c1), S_OK);
  ASSERT_EQ(cp().Advise(Unk(1), &c2), S_OK);
  // A cookie is the slot's index plus one, which leaves 0 free to mean no connection.
  EXPECT_EQ(c1, 1u);
  EXPECT_EQ(c2, 2u);
  EXPECT_EQ(FireMessage(5), S_OK);
  EXPECT_EQ(log_.SinksOf(1), (std::vector<int>{1, 2}));
  // Emptying the log makes the next check see only the next firing.
  log_.Take();

  ASSERT_EQ(cp().Unadvise(c1), S_OK);
  EXPECT_EQ(FireMessage(6), S_OK);
  EXPECT_EQ(log_.SinksOf(1), (std::vector<int>{2}));
  log_.Take();

  NewSink(3);
  DWORD c3 = 0;
  ASSERT_EQ(cp().Advise(Unk(2), &c3), S_OK);
  EXPECT_EQ(c3, 1u);  // the freed first slot
  EXPECT_EQ(FireMessage(7), S_OK);
  // Sink 3 was connected last but sits in the first slot, so it is called before sink 2: the order
  // follows the slots, not the time of Advise.
  EXPECT_EQ(log_.SinksOf(1), (std::vector<int>{3, 2}));

  // These cover the reserved zero, a slot that exists but is empty, and a number beyond the four
  // slots.
  for (DWORD bad : {DWORD{0}, DWORD{3}, DWORD{99}}) EXPECT_EQ(cp().Unadvise(bad), CONNECT_E_NOCONNECTION) << bad;
  ASSERT_EQ(cp().Unadvise(c2), S_OK);
  EXPECT_EQ(cp().Unadvise(c2), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp().ConnectionCount(), 1u);
}

TEST_F(ConnectionTest, AdviseHoldsTheSinkUntilUnadvise) {
  IUnknown* sink = nullptr;
  NewSink(1, &sink);
  const ULONG before = RefCount(sink);
  DWORD cookie = 0;
  ASSERT_EQ(cp().Advise(sink, &cookie), S_OK);
  // Only an increase is required here, since how many references a connection takes is up to the
  // connection point. The exact return to the old count is what matters afterwards.
  EXPECT_GT(RefCount(sink), before);
  ASSERT_EQ(cp().Unadvise(cookie), S_OK);
  EXPECT_EQ(RefCount(sink), before);

  // Sinks still connected when the source goes are released with it.
  ASSERT_EQ(cp().Advise(sink, &cookie), S_OK);
  // This drops the last reference to the source without any Unadvise. The fixture still holds the
  // sink, so its count can be read safely.
  container_ = nullptr;
  EXPECT_EQ(RefCount(sink), before);
}

TEST_F(ConnectionTest, RefusalsAndNullArguments) {
  // An object without the outgoing interface.
  ComPtr<IUnknown> plain;
  ASSERT_EQ(qx::com::MakeObject<qxtest::CTest>(&plain, static_cast<qxtest::CTest**>(nullptr)), S_OK);
  const ULONG before = RefCount(plain.Get());
  // A nonzero start value shows that a refused Advise really writes 0 to the cookie.
  DWORD cookie = 77;
  EXPECT_EQ(cp().Advise(plain.Get(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(RefCount(plain.Get()), before);
  // A sink of one connection point is refused by the other.
  NewSink(1);
  EXPECT_EQ(source_->other.Advise(Unk(0), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cp().ConnectionCount(), 0u);

  EXPECT_EQ(cp().Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(cp().Advise(Unk(0), nullptr), E_POINTER);
  EXPECT_EQ(cp().EnumConnections(nullptr), E_POINTER);
  EXPECT_EQ(cp().GetConnectionInterface(nullptr), E_POINTER);
  EXPECT_EQ(cp().GetConnectionPointContainer(nullptr), E_POINTER);
  EXPECT_EQ(container_->FindConnectionPoint(IidOf<_ITestEvents>(), nullptr), E_POINTER);
  EXPECT_EQ(container_->EnumConnectionPoints(nullptr), E_POINTER);
  EXPECT_EQ(cp().Fire(_ITestEvents::Dispid::OnMessage, 1, 2, u"none"), S_OK);  // no sinks
}

TEST_F(ConnectionTest, SlotsGrowFromFourByDoubling) {
  std::vector<DWORD> cookies;
  for (int i = 0; i < 9; ++i) {
    NewSink(i);
    DWORD c = 0;
    ASSERT_EQ(cp().Advise(Unk(i), &c), S_OK);
    cookies.push_back(c);
    // The first four sinks (i from 0 to 3) fit the initial slots, the fifth doubles them to 8 and
    // the ninth to 16. Cookies already given out must stay valid while the slots grow.
    const std::size_t expectSlots = i < 4 ? 4 : i < 8 ? 8 : 16;
    EXPECT_EQ(cp().SlotCount(), expectSlots) << i;
  }
  EXPECT_EQ(cookies, (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(FireMessage(1), S_OK);
  EXPECT_EQ(log_.SinksOf(1), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ConnectionTest, FailingSinkDoesNotStopTheOthers) {
  NewSink(1)->result = E_FAIL;
  NewSink(2);
  NewSink(3)->result = E_ACCESSDENIED;
  for (int i = 0; i < 3; ++i) {
    DWORD c = 0;
    ASSERT_EQ(cp().Advise(Unk(i), &c), S_OK);
  }
  EXPECT_EQ(FireMessage(1), E_ACCESSDENIED);  // the status of the last call
  EXPECT_EQ(log_.SinksOf(1), (std::vector<int>{1, 2, 3}));
}

TEST_F(ConnectionTest, SinkMayAdviseAndUnadviseFromInsideAnEvent) {
  CEventSink* first = NewSink(1);
  NewSink(2);
  NewSink(3);
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(cp().Advise(Unk(0), &c1), S_OK);
  ASSERT_EQ(cp().Advise(Unk(1), &c2), S_OK);
  DWORD added = 0;
  HRESULT unadviseHr = E_FAIL, adviseHr = E_FAIL;
  // Limits the exchange to one time, even if the hook is run again.
  bool done = false;
  first->hook = [&] {
    if (done) return;
    done = true;
    // Sink 1 disconnects itself first, so the Advise that follows finds the first slot free and
    // returns cookie 1. Both calls come from inside Fire and must not wait for it to finish.
    unadviseHr = cp().Unadvise(c1);
    adviseHr = cp().Advise(Unk(2), &added);
  };
  EXPECT_EQ(FireMessage(1), S_OK);
  EXPECT_EQ(unadviseHr, S_OK);
  EXPECT_EQ(adviseHr, S_OK);
  EXPECT_EQ(added, 1u);
  // The fire in progress used its snapshot: sinks 1 and 2. The next one sees the change.
  EXPECT_EQ(log_.SinksOf(1), (std::vector<int>{1, 2}));
  log_.Take();
  EXPECT_EQ(FireMessage(2), S_OK);
  EXPECT_EQ(log_.SinksOf(1), (std::vector<int>{3, 2}));
}

TEST_F(ConnectionTest, EnumConnections) {
  NewSink(1);
  NewSink(2);
  NewSink(3);
  DWORD c[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cp().Advise(Unk(i), &c[i]), S_OK);
  // Removing the middle connection leaves a gap. The enumerator has to skip it and report cookies
  // 1 and 3, not renumber the connections.
  ASSERT_EQ(cp().Unadvise(c[1]), S_OK);

  ComPtr<IEnumConnections> e;
  ASSERT_EQ(cp().EnumConnections(e.GetAddressOf()), S_OK);
  CONNECTDATA cd[4] = {};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(4, cd, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(cd[0].dwCookie, 1u);
  EXPECT_EQ(cd[1].dwCookie, 3u);
  ComPtr<_ITestEvents> asEvents;
  // The smart pointer adds a reference of its own; the one that came with the enumerated entry is
  // released in the loop below.
  ComPtr<IUnknown> got(cd[0].pUnk);
  EXPECT_EQ(got.As(&asEvents), S_OK);
  for (ULONG i = 0; i < fetched; ++i) cd[i].pUnk->Release();

  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  // The clone is taken after one entry has been skipped, so it must continue at cookie 3 even when
  // the original moves on to the end.
  ComPtr<IEnumConnections> clone;
  ASSERT_EQ(e->Clone(clone.GetAddressOf()), S_OK);
  EXPECT_EQ(e->Skip(5), S_FALSE);
  EXPECT_EQ(e->Next(1, cd, nullptr), S_FALSE);   // at the end
  EXPECT_EQ(clone->Next(1, cd, nullptr), S_OK);  // the clone kept its position
  EXPECT_EQ(cd[0].dwCookie, 3u);
  cd[0].pUnk->Release();
  // Leaving out the fetched count is allowed only when a single entry is asked for, because
  // otherwise the caller could not tell how many were written.
  EXPECT_EQ(clone->Next(2, cd, nullptr), E_POINTER);
  EXPECT_EQ(clone->Clone(nullptr), E_POINTER);
}

TEST_F(ConnectionTest, ContainerFindsAndEnumeratesItsConnectionPoints) {
  ComPtr<IConnectionPoint> found;
  ASSERT_EQ(container_->FindConnectionPoint(IidOf<_ITestEvents>(), found.GetAddressOf()), S_OK);
  EXPECT_EQ(found.Get(), &source_->events);
  IID iid{};
  EXPECT_EQ(found->GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(IsEqualIID(iid, IidOf<_ITestEvents>()));
  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(found->GetConnectionPointContainer(back.GetAddressOf()), S_OK);
  EXPECT_EQ(back.Get(), container_.Get());
  ComPtr<IConnectionPoint> viaQi;
  EXPECT_EQ(found.As(&viaQi), S_OK);
  ComPtr<IDispatch> notThere;
  EXPECT_EQ(found.As(&notThere), E_NOINTERFACE);

  // An invalid non-null start value shows that a failed search sets the output to null. The
  // pointer is never dereferenced.
  IConnectionPoint* none = reinterpret_cast<IConnectionPoint*>(0x1);
  EXPECT_EQ(container_->FindConnectionPoint(IidOf<qdTest>(), &none), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(none, nullptr);

  ComPtr<IEnumConnectionPoints> e;
  ASSERT_EQ(container_->EnumConnectionPoints(e.GetAddressOf()), S_OK);
  IConnectionPoint* points[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(3, points, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(points[0], &source_->events);
  EXPECT_EQ(points[1], &source_->other);
  for (ULONG i = 0; i < fetched; ++i) points[i]->Release();

  // A connection point handed out keeps its source alive.
  const int sources = CSource::live.load();
  container_ = nullptr;
  back = nullptr;
  viaQi = nullptr;
  // The fixture's and the test's container pointers are gone, but found and the enumerator still
  // hold connection points, and through them the source they are part of.
  EXPECT_EQ(CSource::live.load(), sources);
  found = nullptr;
  EXPECT_EQ(CSource::live.load(), sources);  // the enumerator still holds both points
  e = nullptr;
  EXPECT_EQ(CSource::live.load(), sources - 1);
}

}  // namespace

namespace {

// Slots that register their sinks in the global interface table, shared by
// their owner and a connection point of a container that lists its points
// itself: the table holds each sink exactly while it is advised, sinks are
// called through the table in slot order, and slots that go release and
// revoke what is left.
TEST_F(ConnectionTest, TableRegisteredSlotsSharedWithAConnectionPoint) {
  using qx::com::ConnectionSlots;
  // The slots are shared so that the owner can use them directly while the connection point offers
  // the same ones to callers.
  auto slots = std::make_shared<ConnectionSlots>(IidOf<_ITestEvents>(), ConnectionSlots::Registration::kGlobalTable);
  qx::com::ConnectionPoint point(container_.Get(), slots);
  IID iid{};
  EXPECT_EQ(point.GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(IsEqualIID(iid, IidOf<_ITestEvents>()));
  const ULONG sources = RefCount(container_.Get());
  // References to the point are passed on to its container. The point itself lives on the stack
  // and is not deleted when they are released.
  point.AddRef();
  EXPECT_EQ(RefCount(container_.Get()), sources + 1);
  point.Release();

  IUnknown* first = nullptr;
  IUnknown* second = nullptr;
  NewSink(1, &first);
  NewSink(2, &second);
  // The table may already hold entries, so the checks below compare with this starting count and
  // not with zero.
  const std::size_t registrations = qx::com::GlobalInterfaceTableLiveCount();
  const ULONG firstRefs = RefCount(first);
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(point.Advise(first, &c1), S_OK);
  // Connecting directly through the slots and connecting through the point fill the same list, so
  // this sink gets the second cookie.
  ASSERT_EQ(slots->Advise(second, &c2), S_OK);
  EXPECT_EQ(c1, 1u);
  EXPECT_EQ(c2, 2u);
  EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), registrations + 2);
  EXPECT_EQ(RefCount(first), firstRefs + 2);  // the slot and the table

  ComPtr<IDispatch> atFirst = slots->SinkAt(0);
  ComPtr<IDispatch> firstDisp;
  // SinkAt returns the dispatch interface, so the sink is asked for the same interface before the
  // two pointers are compared.
  ASSERT_EQ(ComPtr<IUnknown>(first).As(&firstDisp), S_OK);
  EXPECT_EQ(atFirst.Get(), firstDisp.Get());
  EXPECT_EQ(slots->SinkAt(2), nullptr);
  // Both temporary references must go before the count of first is compared with firstRefs below.
  atFirst = nullptr;
  firstDisp = nullptr;
  EXPECT_EQ(point.Fire(_ITestEvents::Dispid::OnMessage, 1, 5, u"text"), S_OK);
  EXPECT_EQ(log_.SinksOf(1), (std::vector<int>{1, 2}));

  ASSERT_EQ(point.Unadvise(c1), S_OK);
  EXPECT_EQ(point.Unadvise(c1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), registrations + 1);
  EXPECT_EQ(RefCount(first), firstRefs);

  slots.reset();  // the point still shares them
  EXPECT_EQ(point.ConnectionCount(), 1u);
  const ULONG secondRefs = RefCount(second);
  {
    // This point is the only owner of its slots. At the closing brace they are destroyed with a
    // sink still connected, and must both release it and take it out of the table without an
    // Unadvise.
    qx::com::ConnectionPoint last(
        container_.Get(),
        std::make_shared<ConnectionSlots>(IidOf<_ITestEvents>(), ConnectionSlots::Registration::kGlobalTable));
    DWORD c = 0;
    ASSERT_EQ(last.Advise(second, &c), S_OK);
    EXPECT_EQ(RefCount(second), secondRefs + 2);
  }
  EXPECT_EQ(RefCount(second), secondRefs);
  // The one registration left is that of second through point, which shows that last removed only
  // its own.
  EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), registrations + 1);
  point.Unadvise(c2);
  EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), registrations);
}

}  // namespace
