// ComPtr<T>: an owning interface pointer (AddRef on copy, Release on reset or
// destruction), and IidOf<T>(), the interface identifier of an interface type.
// Not thread-safe per instance; distinct instances may be used on any thread.
#pragma once

#include <utility>

#include "com/types.h"

// Interface identifier of an interface type: specialise with QX_DEFINE_IID.
template <class T>
struct InterfaceId;

#define QX_DEFINE_IID(Iface, iidValue)       \
  template <>                                \
  struct InterfaceId<Iface> {                \
    static constexpr IID value = (iidValue); \
  }

template <class T>
constexpr const IID& IidOf() {
  return InterfaceId<T>::value;
}

QX_DEFINE_IID(IUnknown, IID_IUnknown);
QX_DEFINE_IID(IDispatch, IID_IDispatch);
QX_DEFINE_IID(IClassFactory, IID_IClassFactory);
QX_DEFINE_IID(IConnectionPointContainer, IID_IConnectionPointContainer);
QX_DEFINE_IID(IConnectionPoint, IID_IConnectionPoint);
QX_DEFINE_IID(IEnumConnections, IID_IEnumConnections);
QX_DEFINE_IID(IEnumConnectionPoints, IID_IEnumConnectionPoints);
QX_DEFINE_IID(IGlobalInterfaceTable, IID_IGlobalInterfaceTable);

template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes a new reference on p.
  ComPtr(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& o) noexcept {
    if (o.p_) o.p_->AddRef();
    Reset();
    p_ = o.p_;
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ComPtr& operator=(T* p) noexcept { return *this = ComPtr(p); }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Releases the current pointer and answers the slot for an out parameter.
  T** ReleaseAndGetAddressOf() noexcept {
    Reset();
    return &p_;
  }
  T** GetAddressOf() noexcept { return &p_; }
  void** ReleaseAndGetVoidAddress() noexcept { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }

  // Takes ownership of an existing reference.
  void Attach(T* p) noexcept {
    Reset();
    p_ = p;
  }
  // Gives up ownership without releasing.
  T* Detach() noexcept { return std::exchange(p_, nullptr); }
  void Reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }

  // QueryInterface into another smart pointer.
  template <class U>
  HRESULT As(ComPtr<U>* out) const noexcept {
    if (!out) return E_POINTER;
    if (!p_) {
      out->Reset();
      return E_POINTER;
    }
    return p_->QueryInterface(IidOf<U>(), out->ReleaseAndGetVoidAddress());
  }
  HRESULT CopyTo(T** out) const noexcept {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) noexcept {
  return a.Get() == b.Get();
}
template <class T>
bool operator==(const ComPtr<T>& a, std::nullptr_t) noexcept {
  return a.Get() == nullptr;
}
