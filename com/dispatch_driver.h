// Calling IDispatch with typed C++ arguments.
//
// Arguments become VARIANTs in reverse order: bool -> VT_BOOL, signed
// integers up to 32 bits -> VT_I4, 64-bit -> VT_I8, unsigned -> VT_UI1 /
// VT_UI4 / VT_UI8, float -> VT_R4, double -> VT_R8; const char16_t*,
// char16_t* (BSTR), std::u16string(_view) -> a new VT_BSTR freed after the
// call; IDispatch-derived pointers -> VT_DISPATCH, other interface pointers
// -> VT_UNKNOWN, ComPtr<I> like I*; VARIANT* -> VT_BYREF|VT_VARIANT (null ->
// VT_EMPTY); a VARIANT value is passed as it is; LONG*, LONGLONG*, DOUBLE*,
// BSTR* -> the matching VT_BYREF type (out parameters). Interfaces and
// VARIANTs are borrowed, not AddRef'ed or copied.
//
// Results: *result (when given) is initialised first and then owned by the
// caller (VariantClear). A member that fails with an exception report answers
// its own status instead of DISP_E_EXCEPTION. The free functions keep no
// state and may be called on any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "com/comptr.h"
#include "com/oleauto.h"
#include "com/types.h"

namespace qx::com {

namespace detail {

template <class I>
HRESULT ToArgFromComPtr(const ComPtr<I>& p, VARIANT* v, bool* owned) noexcept;

// Fills *v from a; *owned tells whether v holds something this call allocated.
template <class A>
HRESULT ToArg(const A& a, VARIANT* v, bool* owned) noexcept {
  using D = std::decay_t<A>;
  *owned = false;
  v->vt = VT_EMPTY;
  if constexpr (std::is_same_v<D, bool>) {
    v->vt = VT_BOOL;
    v->boolVal = a ? VARIANT_TRUE : VARIANT_FALSE;
  } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
    const char16_t* s = a;
    BSTR b = SysAllocString(s ? s : u"");
    if (!b) return E_OUTOFMEMORY;
    v->vt = VT_BSTR;
    v->bstrVal = b;
    *owned = true;
  } else if constexpr (std::is_same_v<D, std::u16string> || std::is_same_v<D, std::u16string_view>) {
    BSTR b = SysAllocStringLen(a.data(), static_cast<UINT>(a.size()));
    if (!b) return E_OUTOFMEMORY;
    v->vt = VT_BSTR;
    v->bstrVal = b;
    *owned = true;
  } else if constexpr (std::is_integral_v<D>) {
    static_assert(!std::is_same_v<D, char16_t> && !std::is_same_v<D, char32_t> && !std::is_same_v<D, wchar_t>,
                  "pass characters as strings");
    if constexpr (std::is_signed_v<D> && sizeof(D) <= 4) {
      v->vt = VT_I4;
      v->lVal = static_cast<LONG>(a);
    } else if constexpr (std::is_signed_v<D>) {
      v->vt = VT_I8;
      v->llVal = static_cast<LONGLONG>(a);
    } else if constexpr (sizeof(D) == 1) {
      v->vt = VT_UI1;
      v->bVal = static_cast<BYTE>(a);
    } else if constexpr (sizeof(D) <= 4) {
      v->vt = VT_UI4;
      v->ulVal = static_cast<ULONG>(a);
    } else {
      v->vt = VT_UI8;
      v->ullVal = static_cast<ULONGLONG>(a);
    }
  } else if constexpr (std::is_same_v<D, float>) {
    v->vt = VT_R4;
    v->fltVal = a;
  } else if constexpr (std::is_same_v<D, double>) {
    v->vt = VT_R8;
    v->dblVal = a;
  } else if constexpr (std::is_same_v<D, VARIANT>) {
    *v = a;
  } else if constexpr (std::is_same_v<D, VARIANT*>) {
    if (a) {
      v->vt = VT_BYREF | VT_VARIANT;
      v->pvarVal = a;
    }
  } else if constexpr (std::is_same_v<D, LONG*>) {
    v->vt = VT_BYREF | VT_I4;
    v->plVal = a;
  } else if constexpr (std::is_same_v<D, LONGLONG*>) {
    v->vt = VT_BYREF | VT_I8;
    v->pllVal = a;
  } else if constexpr (std::is_same_v<D, DOUBLE*>) {
    v->vt = VT_BYREF | VT_R8;
    v->pdblVal = a;
  } else if constexpr (std::is_same_v<D, BSTR*>) {
    v->vt = VT_BYREF | VT_BSTR;
    v->pbstrVal = a;
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    // VT_EMPTY: a null interface or string
  } else if constexpr (std::is_pointer_v<D> &&
                       std::is_base_of_v<IUnknown, std::remove_cv_t<std::remove_pointer_t<D>>>) {
    using I = std::remove_cv_t<std::remove_pointer_t<D>>;
    if constexpr (std::is_base_of_v<IDispatch, I>) {
      v->vt = VT_DISPATCH;
      v->pdispVal = const_cast<I*>(a);
    } else {
      v->vt = VT_UNKNOWN;
      v->punkVal = const_cast<I*>(a);
    }
  } else {
    return ToArgFromComPtr(a, v, owned);
  }
  return S_OK;
}

template <class I>
HRESULT ToArgFromComPtr(const ComPtr<I>& p, VARIANT* v, bool* owned) noexcept {
  return ToArg(p.Get(), v, owned);
}

}  // namespace detail

// The VARIANT arguments of one call in reverse order, with the strings they
// own. Built once, it may be passed to several Invoke calls (event firing).
template <class... Args>
class ArgList {
 public:
  explicit ArgList(const Args&... args) noexcept { Build(std::index_sequence_for<Args...>{}, args...); }
  ~ArgList() {
    for (std::size_t i = 0; i < kCount; ++i)
      if (owned_[i]) VariantClear(&vars_[i]);
  }
  ArgList(const ArgList&) = delete;
  ArgList& operator=(const ArgList&) = delete;

  // S_OK, or the failure of building an argument (E_OUTOFMEMORY).
  HRESULT Status() const noexcept { return hr_; }
  DISPPARAMS* Params() noexcept { return &params_; }

 private:
  static constexpr std::size_t kCount = sizeof...(Args);

  template <std::size_t... Ks>
  void Build(std::index_sequence<Ks...>, const Args&... args) noexcept {
    ((SUCCEEDED(hr_) ? (void)(hr_ = detail::ToArg(args, &vars_[kCount - 1 - Ks], &owned_[kCount - 1 - Ks])) : (void)0),
     ...);
    params_.rgvarg = kCount ? vars_ : nullptr;
    params_.cArgs = static_cast<UINT>(kCount);
  }

  VARIANT vars_[kCount ? kCount : 1] = {};
  bool owned_[kCount ? kCount : 1] = {};
  DISPPARAMS params_{};
  HRESULT hr_ = S_OK;
};

// Invoke with prepared arguments: IID_NULL, LOCALE_USER_DEFAULT, the named
// argument DISPID_PROPERTYPUT for property puts. result may be null.
HRESULT CallDispatch(IDispatch* disp, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) noexcept;

template <class... Args>
HRESULT InvokeDispatch(IDispatch* disp, DISPID id, WORD flags, VARIANT* result, const Args&... args) noexcept {
  if (!disp) return E_POINTER;
  ArgList<Args...> list(args...);
  if (FAILED(list.Status())) return list.Status();
  return CallDispatch(disp, id, flags, list.Params(), result);
}

// Raises one event on one sink (a method call; the sink's result is discarded).
template <class... Args>
HRESULT FireDispatch(IDispatch* sink, DISPID id, const Args&... args) noexcept {
  return InvokeDispatch(sink, id, DISPATCH_METHOD, nullptr, args...);
}

// The DISPID of a member name; DISP_E_UNKNOWNNAME when the object has none.
HRESULT GetDispatchId(IDispatch* disp, LPCOLESTR name, DISPID* id) noexcept;

// Owns one IDispatch reference and calls it. Invoke and the property calls
// may run concurrently on several threads; Attach, Detach and Release must
// not race with any other use of the same driver.
class DispatchDriver {
 public:
  DispatchDriver() noexcept = default;
  // Takes ownership of one reference of disp.
  explicit DispatchDriver(IDispatch* disp) noexcept : disp_(disp) {}
  ~DispatchDriver() { Release(); }
  DispatchDriver(DispatchDriver&& o) noexcept : disp_(std::exchange(o.disp_, nullptr)) {}
  DispatchDriver& operator=(DispatchDriver&& o) noexcept {
    if (this != &o) Attach(std::exchange(o.disp_, nullptr));
    return *this;
  }
  DispatchDriver(const DispatchDriver&) = delete;
  DispatchDriver& operator=(const DispatchDriver&) = delete;

  // Takes ownership of one reference of disp, releasing the previous one.
  void Attach(IDispatch* disp) noexcept {
    IDispatch* old = std::exchange(disp_, disp);
    if (old && old != disp) old->Release();
  }
  // Gives the reference to the caller.
  IDispatch* Detach() noexcept { return std::exchange(disp_, nullptr); }
  void Release() noexcept {
    if (IDispatch* d = std::exchange(disp_, nullptr)) d->Release();
  }
  IDispatch* Get() const noexcept { return disp_; }
  explicit operator bool() const noexcept { return disp_ != nullptr; }

  // E_POINTER when nothing is attached.
  template <class... Args>
  HRESULT Invoke(DISPID id, WORD flags, VARIANT* result, const Args&... args) const noexcept {
    return InvokeDispatch(disp_, id, flags, result, args...);
  }
  HRESULT GetProperty(DISPID id, VARIANT* result) const noexcept {
    return InvokeDispatch(disp_, id, DISPATCH_PROPERTYGET, result);
  }
  // Interface values are set by reference (DISPATCH_PROPERTYPUTREF).
  template <class T>
  HRESULT SetProperty(DISPID id, const T& value) const noexcept {
    return InvokeDispatch(disp_, id, PutFlags<T>(), nullptr, value);
  }

  HRESULT GetIdOfName(LPCOLESTR name, DISPID* id) const noexcept { return GetDispatchId(disp_, name, id); }
  template <class... Args>
  HRESULT InvokeByName(LPCOLESTR name, WORD flags, VARIANT* result, const Args&... args) const noexcept {
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = GetIdOfName(name, &id);
    return FAILED(hr) ? hr : Invoke(id, flags, result, args...);
  }
  HRESULT GetPropertyByName(LPCOLESTR name, VARIANT* result) const noexcept {
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = GetIdOfName(name, &id);
    return FAILED(hr) ? hr : GetProperty(id, result);
  }
  template <class T>
  HRESULT SetPropertyByName(LPCOLESTR name, const T& value) const noexcept {
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = GetIdOfName(name, &id);
    return FAILED(hr) ? hr : SetProperty(id, value);
  }

 private:
  template <class T>
  static constexpr WORD PutFlags() {
    using D = std::decay_t<T>;
    if constexpr (std::is_pointer_v<D> && std::is_base_of_v<IUnknown, std::remove_cv_t<std::remove_pointer_t<D>>>)
      return DISPATCH_PROPERTYPUTREF;
    else
      return DISPATCH_PROPERTYPUT;
  }

  IDispatch* disp_ = nullptr;
};

}  // namespace qx::com
