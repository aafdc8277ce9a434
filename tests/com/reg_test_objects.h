// Test objects for the global interface table tests: a reference-counted
// object with a second interface, an observable reference count, a count of
// live instances and an optional action run on its final Release.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "com/comptr.h"
#include "com/types.h"

struct ITestProbe : IUnknown {
  STDMETHOD_(ULONG, Id)() = 0;
};
constexpr IID IID_ITestProbe = {0x3F0C9A10, 0x2B7D, 0x4E55, {0x8A, 0x61, 0x0D, 0x4E, 0x12, 0x93, 0xB7, 0x01}};
QX_DEFINE_IID(ITestProbe, IID_ITestProbe);

class CountedObject final : public ITestProbe {
 public:
  static std::atomic<long>& Live() {
    static std::atomic<long> live{0};
    return live;
  }

  explicit CountedObject(ULONG id = 0, std::function<void()> onFinalRelease = {})
      : id_(id), onFinalRelease_(std::move(onFinalRelease)) {
    ++Live();
  }

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITestProbe)) {
      *ppv = static_cast<ITestProbe*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG left = --refs_;
    if (left == 0) {
      if (onFinalRelease_) onFinalRelease_();
      delete this;
    }
    return left;
  }
  STDMETHOD_(ULONG, Id)() override { return id_; }

  ULONG Refs() const { return refs_.load(); }

 private:
  ~CountedObject() { --Live(); }

  std::atomic<ULONG> refs_{1};
  const ULONG id_;
  std::function<void()> onFinalRelease_;
};
