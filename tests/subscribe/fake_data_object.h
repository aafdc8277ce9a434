// A stand-in data object for the core tests that drive the batch and the
// delivery directly: it answers IDispatch and every data-object interface
// with itself, records each Invoke (DISPID, flags, the VT_I4 arguments in call
// order), and answers every read (a property get, a method's by-reference
// LONG out value) with `answer`. Reference counted; not thread-safe.
#pragma once

#include <atomic>
#include <vector>

#include "com/types.h"
#include "host/data_object_iids.h"

namespace coretest {

class FakeDataObject final : public IDispatch {
 public:
  struct Call {
    DISPID id;
    WORD flags;
    std::vector<LONG> args;
    LONG arg() const { return args.empty() ? 0 : args.front(); }
  };
  std::vector<Call> calls;
  LONG answer = 0;

  bool Called(DISPID id, const std::vector<LONG>& args) const {
    for (const Call& c : calls)
      if (c.id == id && c.args == args) return true;
    return false;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    bool known = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch);
    for (int k = 0; !known && k <= static_cast<int>(DataObjectInterface::kUsedefQuote); ++k) {
      const IID* iid = DataObjectInterfaceId(static_cast<DataObjectInterface>(k));
      known = iid && IsEqualIID(*iid, riid);
    }
    if (!known) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    Call c{id, flags, {}};
    for (UINT i = p ? p->cArgs : 0; i-- > 0;) {
      const VARIANT& a = p->rgvarg[i];
      if (a.vt == VT_I4) c.args.push_back(a.lVal);
      if (a.vt == (VT_BYREF | VT_I4) && a.plVal) *a.plVal = answer;
    }
    calls.push_back(std::move(c));
    if (result && (flags & DISPATCH_PROPERTYGET)) {
      result->vt = VT_I4;
      result->lVal = answer;
    }
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace coretest
