// Object base of every automation object: reference counting, QueryInterface
// from a static interface table, aggregation, creation helpers and a generic
// class factory.
//
// An implementation class derives from ObjectRoot and from its interfaces,
// implements the interface methods (not the IUnknown ones) and lists its
// interfaces once:
//
//   class CSample : public qx::com::ObjectRoot, public qx::com::DispatchImpl<CSample, qdSample> {
//    public:
//     QX_AGGREGATABLE();   // optional: may be created inside an outer object
//     QX_INTERFACES(CSample, QX_INTERFACE(qdSample), QX_INTERFACE_VIA(IDispatch, qdSample))
//     HRESULT FinalConstruct();   // optional, may fail
//     void FinalRelease();        // optional
//     ...
//   };
//
// Instances are always ComObject<T> (the most derived class, which supplies
// IUnknown) and are created with CreateInstance<T> or MakeObject<T>; the
// creator owns the returned reference. Every instance holds a module lock
// (com/module_lock.h) of the module that instantiates ComObject<T>.
// Objects are free-threaded: the reference count is atomic and nothing else
// in this file keeps state.
#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "com/comptr.h"
#include "com/module_lock.h"
#include "com/types.h"

namespace qx::com {

// One row of an interface table: the IID and the cast from the implementation
// class (passed as void*) to that interface.
struct InterfaceEntry {
  const IID* iid;
  IUnknown* (*cast)(void* self);
};

// Lists the interfaces of Class, one QX_INTERFACE line each. IID_IUnknown is
// answered without a line. Must appear in the public part of the class.
#define QX_INTERFACES(Class, ...)                                                         \
  using QxClass = Class;                                                                  \
  static const ::qx::com::InterfaceEntry* QxInterfaceTable(std::size_t* count) noexcept { \
    static constexpr ::qx::com::InterfaceEntry kEntries[] = {__VA_ARGS__};                \
    *count = std::size(kEntries);                                                         \
    return kEntries;                                                                      \
  }

// An interface that the class derives from (directly or through a base).
#define QX_INTERFACE(I)                                                                                          \
  ::qx::com::InterfaceEntry {                                                                                    \
    &::IidOf<I>(), [](void* self) noexcept -> IUnknown* { return static_cast<I*>(static_cast<QxClass*>(self)); } \
  }

// An interface reached through one of the class's interfaces, for example
// IDispatch through a dual interface: QX_INTERFACE_VIA(IDispatch, qdSample).
#define QX_INTERFACE_VIA(I, Via)                                              \
  ::qx::com::InterfaceEntry {                                                 \
    &::IidOf<I>(), [](void* self) noexcept -> IUnknown* {                     \
      return static_cast<I*>(static_cast<Via*>(static_cast<QxClass*>(self))); \
    }                                                                         \
  }

// Marks a class as one that may be created inside an outer object.
#define QX_AGGREGATABLE() static constexpr bool kAggregatable = true

// State and defaults shared by all implementation classes.
class ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;

  // Called once after construction; a failure destroys the object (without
  // FinalRelease) and is the result of the creation.
  HRESULT FinalConstruct() { return S_OK; }
  // Called once before destruction when FinalConstruct succeeded.
  void FinalRelease() {}

  // The unknown that holds the object's identity: the outer object when
  // aggregated, else the object's own IUnknown. Not AddRef'ed. Valid from
  // FinalConstruct on (null inside the constructor).
  IUnknown* GetControllingUnknown() const noexcept { return qx_controlling_; }
  bool IsAggregated() const noexcept { return qx_outer_ != nullptr; }

 protected:
  ObjectRoot() = default;
  ~ObjectRoot() = default;
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;

 private:
  template <class T>
  friend class ComObject;
  IUnknown* qx_outer_ = nullptr;
  IUnknown* qx_controlling_ = nullptr;
};

// The concrete object: T plus IUnknown. Standalone, the IUnknown methods of
// every interface act on the object's own count. Aggregated, they forward to
// the outer object, and the outer object holds the separate non-delegating
// unknown (the one CreateInstance hands out).
template <class T>
class ComObject final : public T {
  static_assert(std::is_base_of_v<ObjectRoot, T>, "implementation classes derive from ObjectRoot");

 public:
  template <class... A>
  explicit ComObject(IUnknown* outer, A&&... args) : T(std::forward<A>(args)...), inner_(this) {
    ModuleLock();
    this->qx_outer_ = outer;
    this->qx_controlling_ = outer ? outer : static_cast<IUnknown*>(&inner_);
  }
  ~ComObject() { ModuleUnlock(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (IUnknown* outer = this->qx_outer_) return outer->QueryInterface(riid, ppv);
    return InternalQueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    if (IUnknown* outer = this->qx_outer_) return outer->AddRef();
    return InternalAddRef();
  }
  ULONG STDMETHODCALLTYPE Release() override {
    if (IUnknown* outer = this->qx_outer_) return outer->Release();
    return InternalRelease();
  }

  // Looks riid up in T's table; IID_IUnknown answers the non-delegating unknown.
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) {
      inner_.AddRef();
      *ppv = static_cast<IUnknown*>(&inner_);
      return S_OK;
    }
    std::size_t n = 0;
    const InterfaceEntry* e = T::QxInterfaceTable(&n);
    for (std::size_t i = 0; i < n; ++i) {
      if (IsEqualIID(riid, *e[i].iid)) {
        IUnknown* p = e[i].cast(static_cast<typename T::QxClass*>(this));
        p->AddRef();
        *ppv = p;
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }
  ULONG InternalAddRef() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG InternalRelease() noexcept {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) Destroy();
    return left;
  }

  // The unknown that an outer object keeps for the aggregated form.
  IUnknown* NonDelegatingUnknown() noexcept { return &inner_; }

  // Runs T::FinalConstruct and remembers whether FinalRelease is due.
  HRESULT RunFinalConstruct() {
    HRESULT hr = T::FinalConstruct();
    constructed_ = SUCCEEDED(hr);
    return hr;
  }

 private:
  struct Inner final : IUnknown {
    explicit Inner(ComObject* o) : owner(o) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      return owner->InternalQueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner->InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return owner->InternalRelease(); }
    ComObject* owner;
  };

  void Destroy() noexcept {
    // A stable count while FinalRelease runs: AddRef/Release pairs made there
    // must not destroy the object a second time.
    refs_.store(1, std::memory_order_relaxed);
    if (constructed_) T::FinalRelease();
    delete this;
  }

  std::atomic<ULONG> refs_{0};
  bool constructed_ = false;
  Inner inner_;
};

// Creates a T and answers riid on it; impl (optional) receives the
// implementation pointer, valid while the answered reference is held. With an
// outer object riid must be IID_IUnknown and T aggregatable, else
// CLASS_E_NOAGGREGATION. Arguments after impl go to T's constructor. Never
// throws: construction failures become E_OUTOFMEMORY or E_FAIL.
template <class T, class... A>
HRESULT CreateObject(IUnknown* outer, REFIID riid, void** ppv, T** impl, A&&... args) noexcept {
  if (impl) *impl = nullptr;
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && (!T::kAggregatable || !IsEqualIID(riid, IID_IUnknown))) return CLASS_E_NOAGGREGATION;
  ComObject<T>* obj = nullptr;
  try {
    obj = new ComObject<T>(outer, std::forward<A>(args)...);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
  obj->InternalAddRef();  // keeps the object alive through FinalConstruct
  HRESULT hr;
  try {
    hr = obj->RunFinalConstruct();
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) hr = obj->InternalQueryInterface(riid, ppv);
  if (SUCCEEDED(hr) && impl) *impl = obj;
  obj->InternalRelease();  // destroys the object when nothing was handed out
  return hr;
}

// The creation helper of class objects: CreateInstance<T>(outer, riid, ppv).
template <class T>
HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  return CreateObject<T>(outer, riid, ppv, static_cast<T**>(nullptr));
}

// Creates a standalone T into a smart pointer of one of its interfaces.
template <class T, class I, class... A>
HRESULT MakeObject(ComPtr<I>* out, T** impl, A&&... args) noexcept {
  if (!out) return E_POINTER;
  return CreateObject<T>(nullptr, IidOf<I>(), out->ReleaseAndGetVoidAddress(), impl, std::forward<A>(args)...);
}

// IClassFactory for T. The class object is an ordinary object (it counts as a
// module lock while referenced); LockServer adds and removes module locks.
template <class T>
class ClassFactory : public ObjectRoot, public IClassFactory {
 public:
  QX_INTERFACES(ClassFactory, QX_INTERFACE(IClassFactory))

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return ::qx::com::CreateInstance<T>(outer, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      ModuleLock();
    else
      ModuleUnlock();
    return S_OK;
  }
};

// For DllGetClassObject: a new class object of T, answered as riid.
template <class T>
HRESULT GetClassObject(REFIID riid, void** ppv) noexcept {
  return CreateInstance<ClassFactory<T>>(nullptr, riid, ppv);
}

}  // namespace qx::com
