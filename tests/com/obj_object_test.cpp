// Object base: interface tables, reference counts, FinalConstruct and
// FinalRelease, aggregation, class factories and the module lock count.
#include <gtest/gtest.h>

#include <atomic>

#include "com/comptr.h"
#include "com/module_lock.h"
#include "com/object.h"

namespace {

using qx::com::ModuleLockCount;

// Exercises the object base with small classes: CPlain for tables, lifetime and factories,
// CAggregatable for use inside another object, and the hand-written Outer as that other object.
// Objects are made through MakeObject, CreateObject, CreateInstance or a class factory, and the
// tests then follow three things: which interface a query answers, how the reference count moves,
// and how the module lock count rises and falls. Lock counts are compared with a value read at the
// start of the test, because the counter is shared by the module.
struct ITestA : IUnknown {
  STDMETHOD_(int, A)() = 0;
};
struct ITestB : IUnknown {
  STDMETHOD_(int, B)() = 0;
};
// Derives from ITestB, so a class that inherits ITestC also implements ITestB without naming it as
// a base.
struct ITestC : ITestB {
  STDMETHOD_(int, C)() = 0;
};
// No class here implements it; it serves for queries that must fail.
struct ITestNever : IUnknown {};

}  // namespace

// The four identifiers differ only in their last byte. They must stay distinct, as a query picks
// the interface by this value alone.
QX_DEFINE_IID(ITestA, (IID{0x5A0B1C2D, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}}));
QX_DEFINE_IID(ITestB, (IID{0x5A0B1C2D, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}}));
QX_DEFINE_IID(ITestC, (IID{0x5A0B1C2D, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}}));
QX_DEFINE_IID(ITestNever, (IID{0x5A0B1C2D, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x04}}));

namespace {

// Owned by the test and written from constructor to destructor of the object, so it must outlive
// the last Release. Separate counts tell a destroyed object from one that also went through
// FinalRelease.
struct Counters {
  std::atomic<int> constructed{0};
  std::atomic<int> finalConstructs{0};
  std::atomic<int> finalReleases{0};
  std::atomic<int> destroyed{0};
};

// Two interfaces, one reached through a derived interface (ITestB via ITestC).
class CPlain : public qx::com::ObjectRoot, public ITestA, public ITestC {
 public:
  // ITestB is not a direct base, so its entry names ITestC as the path to it.
  QX_INTERFACES(CPlain, QX_INTERFACE(ITestA), QX_INTERFACE(ITestC), QX_INTERFACE_VIA(ITestB, ITestC))

  explicit CPlain(Counters* c = nullptr, HRESULT fc = S_OK) : c_(c), fc_(fc) {
    // Objects made without counters, as by the class factory, pass null here and are not counted.
    if (c_) ++c_->constructed;
  }
  ~CPlain() {
    if (c_) ++c_->destroyed;
  }
  HRESULT FinalConstruct() {
    if (c_) ++c_->finalConstructs;
    // Returns the status given at construction, which lets a test make creation fail after the
    // constructor has run.
    return fc_;
  }
  void FinalRelease() {
    if (c_) ++c_->finalReleases;
    // Passing the object around while it goes must not destroy it twice.
    IUnknown* self = GetControllingUnknown();
    // The count has already dropped to zero here, so this pair takes it up and down again. The
    // second arrival at zero must not start another destruction; the tests check that destroyed is
    // exactly 1.
    self->AddRef();
    self->Release();
  }
  int STDMETHODCALLTYPE A() override { return 1; }
  int STDMETHODCALLTYPE B() override { return 2; }
  int STDMETHODCALLTYPE C() override { return 3; }

 private:
  Counters* c_;
  HRESULT fc_;
};

class CAggregatable : public qx::com::ObjectRoot, public ITestA {
 public:
  // Opts in to aggregation. CPlain lacks this line, and creating it with an outer object is
  // refused.
  QX_AGGREGATABLE();
  QX_INTERFACES(CAggregatable, QX_INTERFACE(ITestA))
  HRESULT FinalConstruct() {
    // Recorded during FinalConstruct, to show that the outer object is already in place at that
    // point.
    controllingAtConstruct = GetControllingUnknown();
    return S_OK;
  }
  int STDMETHODCALLTYPE A() override { return 10; }
  IUnknown* controllingAtConstruct = nullptr;
};

// A hand-written outer object: answers IUnknown and ITestB itself and hands
// ITestA out of the inner object it aggregates.
class Outer final : public ITestB {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Both identifiers answer the same pointer, so the outer object has one stable identity, the
    // one Identity returns.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IidOf<ITestB>())) {
      AddRef();
      *ppv = static_cast<ITestB*>(this);
      return S_OK;
    }
    // The inner query adds its reference to the outer object, so no AddRef is made here. While
    // inner is still null the request falls through to E_NOINTERFACE.
    if (IsEqualIID(riid, IidOf<ITestA>()) && inner) return inner->QueryInterface(riid, ppv);
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, since the object is a local variable.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the stack
  int STDMETHODCALLTYPE B() override { return 20; }

  IUnknown* Identity() { return static_cast<ITestB*>(this); }

  // Starts at 1 for the test's own hold, so a balanced test ends at 1 again.
  ULONG refs = 1;
  IUnknown* inner = nullptr;  // non-delegating unknown of the inner object
};

TEST(ObjectTest, QueryInterfaceTable) {
  ComPtr<ITestA> a;
  // The typed null tells MakeObject that the implementation pointer is not wanted.
  ASSERT_EQ(qx::com::MakeObject<CPlain>(&a, static_cast<CPlain**>(nullptr)), S_OK);

  struct Case {
    const IID* iid;
    HRESULT hr;
  } cases[] = {
      {&IID_IUnknown, S_OK},
      {&IidOf<ITestA>(), S_OK},
      {&IidOf<ITestB>(), S_OK},
      {&IidOf<ITestC>(), S_OK},
      {&IidOf<ITestNever>(), E_NOINTERFACE},
      {&IID_IDispatch, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // A non-null start value makes it visible that a failed query clears the pointer.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(a->QueryInterface(*c.iid, &p), c.hr);
    if (SUCCEEDED(c.hr)) {
      ASSERT_NE(p, nullptr);
      // A successful query added a reference, which is returned here; otherwise the object would
      // outlive the test.
      static_cast<IUnknown*>(p)->Release();
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
  EXPECT_EQ(a->QueryInterface(IidOf<ITestB>(), nullptr), E_POINTER);

  // Each IID answers the right part of the object; IUnknown is one identity.
  ComPtr<ITestB> b;
  ComPtr<ITestC> c;
  ASSERT_EQ(a.As(&b), S_OK);
  ASSERT_EQ(a.As(&c), S_OK);
  EXPECT_EQ(a->A(), 1);
  EXPECT_EQ(b->B(), 2);
  EXPECT_EQ(c->C(), 3);
  ComPtr<IUnknown> u1, u2, u3;
  ASSERT_EQ(a.As(&u1), S_OK);
  ASSERT_EQ(b.As(&u2), S_OK);
  ASSERT_EQ(c.As(&u3), S_OK);
  // The three interface pointers may differ, but COM compares objects by their IUnknown, which has
  // to be the same from each starting point.
  EXPECT_EQ(u1.Get(), u2.Get());
  EXPECT_EQ(u1.Get(), u3.Get());
}

TEST(ObjectTest, ReferenceCountAndLifetime) {
  Counters counters;
  // Read before the object exists, so locks held elsewhere in the process do not disturb the
  // comparison.
  const LONG locksBefore = ModuleLockCount();
  ITestA* a = nullptr;
  ASSERT_EQ((qx::com::CreateObject<CPlain>(nullptr, IidOf<ITestA>(), reinterpret_cast<void**>(&a),
                                           static_cast<CPlain**>(nullptr), &counters)),
            S_OK);
  EXPECT_EQ(counters.finalConstructs, 1);
  EXPECT_EQ(ModuleLockCount(), locksBefore + 1);
  EXPECT_EQ(a->AddRef(), 2u);
  ITestB* b = nullptr;
  ASSERT_EQ(a->QueryInterface(IidOf<ITestB>(), reinterpret_cast<void**>(&b)), S_OK);
  // The count runs 1, 2 after AddRef, 3 after the query and back to 2, although the release goes
  // through a different interface.
  EXPECT_EQ(b->Release(), 2u);  // all interfaces share one count
  EXPECT_EQ(a->Release(), 1u);
  EXPECT_EQ(counters.destroyed, 0);
  // FinalRelease and the destructor have both run by the time this call returns, as the counters
  // below show.
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(counters.finalReleases, 1);
  EXPECT_EQ(counters.destroyed, 1);
  EXPECT_EQ(ModuleLockCount(), locksBefore);
}

TEST(ObjectTest, CreationFailures) {
  const LONG locksBefore = ModuleLockCount();
  {
    // FinalConstruct fails: its status is the result, nothing is handed out,
    // the object goes without FinalRelease.
    Counters counters;
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(qx::com::CreateObject<CPlain>(nullptr, IidOf<ITestA>(), &p, static_cast<CPlain**>(nullptr), &counters,
                                            E_ACCESSDENIED),
              E_ACCESSDENIED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(counters.constructed, 1);
    EXPECT_EQ(counters.destroyed, 1);
    // FinalRelease is paired with a successful FinalConstruct. An object that never finished
    // construction is just destroyed.
    EXPECT_EQ(counters.finalReleases, 0);
  }
  {
    // An interface the class does not have: the new object is destroyed.
    Counters counters;
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(
        qx::com::CreateObject<CPlain>(nullptr, IidOf<ITestNever>(), &p, static_cast<CPlain**>(nullptr), &counters),
        E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(counters.destroyed, 1);
    // Here FinalConstruct succeeded and only the query failed, so the full teardown runs.
    EXPECT_EQ(counters.finalReleases, 1);
  }
  EXPECT_EQ(qx::com::CreateInstance<CPlain>(nullptr, IidOf<ITestA>(), nullptr), E_POINTER);
  // The failed attempts must give back their module locks too, or the module could never unload.
  EXPECT_EQ(ModuleLockCount(), locksBefore);
}

TEST(ObjectTest, AggregationForwardsIdentityToOuter) {
  const LONG locksBefore = ModuleLockCount();
  Outer outer;
  IUnknown* inner = nullptr;
  CAggregatable* impl = nullptr;
  // With an outer object the requested interface has to be IUnknown. The pointer returned is the
  // non-delegating one, the sole handle on the inner object's own lifetime.
  ASSERT_EQ(
      qx::com::CreateObject<CAggregatable>(outer.Identity(), IID_IUnknown, reinterpret_cast<void**>(&inner), &impl),
      S_OK);
  // Set after creation because the pointer is its result; from here on the outer object can hand
  // out ITestA.
  outer.inner = inner;
  EXPECT_EQ(ModuleLockCount(), locksBefore + 1);
  EXPECT_TRUE(impl->IsAggregated());
  EXPECT_EQ(impl->controllingAtConstruct, outer.Identity());
  EXPECT_EQ(impl->GetControllingUnknown(), outer.Identity());

  // The inner's interfaces count on the outer and answer with its identity.
  ITestA* a = nullptr;
  ASSERT_EQ(inner->QueryInterface(IidOf<ITestA>(), reinterpret_cast<void**>(&a)), S_OK);
  // The inner object's ITestA counts on the outer one, taking it from 1 to 2, and leaves the inner
  // count alone.
  EXPECT_EQ(outer.refs, 2u);
  EXPECT_EQ(a->A(), 10);
  IUnknown* identity = nullptr;
  ASSERT_EQ(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, outer.Identity());
  identity->Release();
  ITestB* b = nullptr;
  // CAggregatable has no ITestB; the query succeeds because it is forwarded to the outer object.
  ASSERT_EQ(a->QueryInterface(IidOf<ITestB>(), reinterpret_cast<void**>(&b)), S_OK);  // the outer's own
  EXPECT_EQ(b->B(), 20);
  b->Release();
  a->Release();
  EXPECT_EQ(outer.refs, 1u);

  // The non-delegating unknown keeps its own count and identity.
  EXPECT_EQ(inner->AddRef(), 2u);
  EXPECT_EQ(inner->Release(), 1u);
  IUnknown* again = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, inner);
  again->Release();
  // Drops the creator's reference and destroys the inner object. The outer object does not do this
  // itself, so the test has to.
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(ModuleLockCount(), locksBefore);
}

TEST(ObjectTest, AggregationRefusals) {
  Outer outer;
  struct Case {
    const char* what;
    // Creation functions of different classes share this signature, which lets one loop cover
    // them.
    HRESULT (*create)(IUnknown*, REFIID, void**);
    const IID* iid;
  } cases[] = {
      {"outer with an IID other than IUnknown", &qx::com::CreateInstance<CAggregatable>, &IidOf<ITestA>()},
      {"class without aggregation", &qx::com::CreateInstance<CPlain>, &IID_IUnknown},
      {"class without aggregation, other IID", &qx::com::CreateInstance<CPlain>, &IidOf<ITestA>()},
  };
  for (const Case& c : cases) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(c.create(outer.Identity(), *c.iid, &p), CLASS_E_NOAGGREGATION) << c.what;
    EXPECT_EQ(p, nullptr) << c.what;
  }
  // A refused creation leaves no reference behind on the outer object.
  EXPECT_EQ(outer.refs, 1u);
  // Standalone creation of the aggregatable class works as usual.
  ComPtr<ITestA> a;
  CAggregatable* impl = nullptr;
  ASSERT_EQ(qx::com::MakeObject<CAggregatable>(&a, &impl), S_OK);
  EXPECT_FALSE(impl->IsAggregated());
  ComPtr<IUnknown> u;
  ASSERT_EQ(a.As(&u), S_OK);
  // Without an outer object the controlling unknown is the object's own identity.
  EXPECT_EQ(impl->GetControllingUnknown(), u.Get());
}

TEST(ObjectTest, ClassFactoryAndModuleLock) {
  const LONG locksBefore = ModuleLockCount();
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(qx::com::GetClassObject<CPlain>(IID_IClassFactory, factory.ReleaseAndGetVoidAddress()), S_OK);
  EXPECT_EQ(ModuleLockCount(), locksBefore + 1);  // the class object itself
  // S_FALSE means the module must stay loaded while the lock count is above zero.
  EXPECT_EQ(qx::com::ModuleCanUnloadNow(), S_FALSE);

  ComPtr<ITestA> a;
  ASSERT_EQ(factory->CreateInstance(nullptr, IidOf<ITestA>(), a.ReleaseAndGetVoidAddress()), S_OK);
  EXPECT_EQ(a->A(), 1);
  EXPECT_EQ(ModuleLockCount(), locksBefore + 2);
  Outer outer;
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory->CreateInstance(outer.Identity(), IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);

  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  // The sum is one class object, one instance and two server locks: 1 + 1 + 2 = 4.
  EXPECT_EQ(ModuleLockCount(), locksBefore + 4);
  a = nullptr;
  factory = nullptr;
  EXPECT_EQ(ModuleLockCount(), locksBefore + 2);  // LockServer outlives the class object
  EXPECT_EQ(qx::com::ModuleCanUnloadNow(), S_FALSE);

  // A different class object can undo the locks, as they are counted for the module and not for
  // the factory that set them.
  ComPtr<IClassFactory> again;
  ASSERT_EQ(qx::com::GetClassObject<CPlain>(IID_IClassFactory, again.ReleaseAndGetVoidAddress()), S_OK);
  EXPECT_EQ(again->LockServer(FALSE), S_OK);
  EXPECT_EQ(again->LockServer(FALSE), S_OK);
  again = nullptr;
  EXPECT_EQ(ModuleLockCount(), locksBefore);
  // Locks held by something outside this test would make the absolute checks fail, so they run
  // only from a zero start.
  if (locksBefore == 0) {
    EXPECT_EQ(qx::com::ModuleCanUnloadNow(), S_OK);
    qx::com::ModuleUnlock();  // unbalanced: the count stays at zero
    EXPECT_EQ(ModuleLockCount(), 0);
  }

  void* none = reinterpret_cast<void*>(0x1);
  // The class object answers for the factory, not for the interfaces of the instances it makes.
  EXPECT_EQ(qx::com::GetClassObject<CPlain>(IidOf<ITestA>(), &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
