// A loadable test module: exports DllGetClassObject and DllCanUnloadNow and
// hands out one free-threaded class, TestAdder (IUnknown, IAdder). Written
// with plain code so that it depends on nothing but the runtime's types.
#include <atomic>
#include <new>

#include "com/types.h"
#include "tests/com/modules/adder_iface.h"

// C linkage keeps the names unmangled, so a loader can look them up as plain strings, and default
// visibility exports them even when the build hides symbols.
#define QX_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Together these two counts decide whether the module may be unloaded; both must be zero.
std::atomic<long> g_liveObjects{0};
std::atomic<long> g_serverLocks{0};

class Adder final : public IAdder {
 public:
  Adder() { ++g_liveObjects; }
  ~Adder() { --g_liveObjects; }

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAdder)) {
      *ppv = static_cast<IAdder*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    // The new count is kept in a local because refs_ no longer exists after the delete, and
    // because another thread may change it in between.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHOD(Add)(LONG a, LONG b, LONG* sum) override {
    if (!sum) return E_POINTER;
    *sum = a + b;
    return S_OK;
  }

 private:
  // Starts at 1 for the creator, which CreateInstance gives back once the caller has its own
  // reference.
  std::atomic<ULONG> refs_{1};
};

class AdderFactory final : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // A static object: references only count server locks.
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++g_serverLocks); }
  STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--g_serverLocks); }
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Adder* adder = new (std::nothrow) Adder;
    if (!adder) return E_OUTOFMEMORY;
    // The count goes from 1 to 2 when the interface is found, and Release leaves the caller's 1.
    // If the interface is refused, the same Release takes the count to 0 and deletes the object,
    // so neither path needs separate cleanup.
    HRESULT hr = adder->QueryInterface(riid, ppv);
    adder->Release();
    return hr;
  }
  STDMETHOD(LockServer)(BOOL lock) override {
    if (lock)
      ++g_serverLocks;
    else
      --g_serverLocks;
    return S_OK;
  }
};

AdderFactory g_factory;

}  // namespace

QX_TEST_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(rclsid, CLSID_TestAdder)) return CLASS_E_CLASSNOTAVAILABLE;
  HRESULT hr = g_factory.QueryInterface(riid, ppv);
  // The reference handed out counts as a server lock, so DllCanUnloadNow answers S_FALSE until the
  // caller releases the factory.
  if (SUCCEEDED(hr)) g_factory.AddRef();
  return hr;
}

QX_TEST_EXPORT HRESULT DllCanUnloadNow() {
  return g_liveObjects.load() == 0 && g_serverLocks.load() == 0 ? S_OK : S_FALSE;
}
