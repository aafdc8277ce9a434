// Client helpers over the public interface of the QXQuoteAPI64 module:
// QuoteEventSink, the base of an event sink (IUnknown and IDispatch of
// _IQuoteAPIEvents done, one overridable handler per event); Module, the
// module loaded from an installation, with its class objects; EventConnection,
// a sink advised on a QuoteAPI object; filled DataParameters objects; and a
// reader of the fields every real-time quote object has.
//
// Everything is inline and uses only the runtime libraries (libqx_com,
// libqx_platform). Module, EventConnection and the reader may be used on any
// thread, one instance at a time; sink handlers run on the module's event
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "com/comptr.h"
#include "com/dispatch.h"
#include "com/types.h"
#include "com/variant.h"
#include "platform/module.h"
#include "qxquote.h"

namespace qxquote::client {

// ---- event sink ---------------------------------------------------------------

// Base of an event sink. A client derives from it and overrides the handlers
// it wants (STDMETHOD(OnQuoteData)(LONG, LONG, IDispatch*) override, ...);
// the others answer S_OK. Invoke dispatches by DISPID to the handlers.
// Instances are reference-counted and delete themselves on the last
// Release: create them with MakeSink. Handlers run on the module's event
// thread; they borrow their arguments for the call (AddRef what they keep).
class QuoteEventSink : public ::qx::com::DispatchImpl<QuoteEventSink, _IQuoteAPIEventsSink> {
 public:
  QuoteEventSink() = default;
  QuoteEventSink(const QuoteEventSink&) = delete;
  QuoteEventSink& operator=(const QuoteEventSink&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, ::IidOf<_IQuoteAPIEvents>())) {
      *ppv = static_cast<_IQuoteAPIEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~QuoteEventSink() = default;

 private:
  std::atomic<ULONG> refs_{0};
};

// A new sink of type T (derived from QuoteEventSink), owned by the result;
// null when it cannot be allocated.
template <class T, class... A>
ComPtr<T> MakeSink(A&&... args) {
  static_assert(std::is_base_of_v<QuoteEventSink, T>, "a sink derives from QuoteEventSink");
  return ComPtr<T>(new (std::nothrow) T(std::forward<A>(args)...));
}

// ---- text ---------------------------------------------------------------------

// A BSTR (borrowed; null is empty) as UTF-8.
inline std::string ToUtf8(BSTR text) {
  return BStr(std::u16string_view(text ? text : u"", SysStringLen(text))).ToUtf8();
}

// ---- the module -----------------------------------------------------------------

// The module's path in an installation: `root` is the folder that holds
// VantoRelease.
inline std::string ModulePath(std::string_view root) {
  std::string path(root);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "VantoRelease/Components/QXQuoteAPI64.so";
}

// The QXQuoteAPI64 module loaded from a path, and objects created through its
// class objects. Free (or the destructor) unloads it: every object created
// from it must have been released by then.
class Module {
 public:
  Module() = default;
  ~Module() { Free(); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // CO_E_DLLNOTFOUND when the file cannot be loaded, CO_E_ERRORINDLL when it
  // exports no DllGetClassObject.
  HRESULT Load(const std::string& path) {
    Free();
    handle_ = platform::LoadModule(BStr(std::string_view(path)).ToU16());
    if (!handle_) return CO_E_DLLNOTFOUND;
    getClassObject_ = reinterpret_cast<PFN_DllGetClassObject>(platform::GetModuleSymbol(handle_, "DllGetClassObject"));
    if (!getClassObject_) {
      Free();
      return CO_E_ERRORINDLL;
    }
    return S_OK;
  }
  bool Loaded() const noexcept { return handle_ != nullptr; }

  HRESULT ClassObject(REFCLSID clsid, ComPtr<IClassFactory>* out) const {
    if (!out) return E_POINTER;
    out->Reset();
    if (!getClassObject_) return E_UNEXPECTED;
    return getClassObject_(clsid, IID_IClassFactory, out->ReleaseAndGetVoidAddress());
  }
  // A new instance of class clsid through its class object, as interface I.
  template <class I>
  HRESULT Create(REFCLSID clsid, ComPtr<I>* out) const {
    if (!out) return E_POINTER;
    out->Reset();
    ComPtr<IClassFactory> factory;
    HRESULT hr = ClassObject(clsid, &factory);
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, ::IidOf<I>(), out->ReleaseAndGetVoidAddress());
  }
  HRESULT CreateQuoteAPI(ComPtr<IQuoteAPI>* out) const { return Create(CLSID_QuoteAPI, out); }
  HRESULT CreateDataParameters(ComPtr<pDataParameters>* out) const { return Create(CLSID_DataParameters, out); }

  void Free() noexcept {
    getClassObject_ = nullptr;
    if (handle_) platform::FreeModule(std::exchange(handle_, nullptr));
  }

 private:
  platform::ModuleHandle handle_ = nullptr;
  PFN_DllGetClassObject getClassObject_ = nullptr;
};

// ---- connection of a sink ---------------------------------------------------------

// One sink advised on the _IQuoteAPIEvents connection point of an object;
// unadvised by Unadvise or the destructor.
class EventConnection {
 public:
  EventConnection() = default;
  ~EventConnection() { Unadvise(); }
  EventConnection(const EventConnection&) = delete;
  EventConnection& operator=(const EventConnection&) = delete;

  // source: the QuoteAPI object; E_NOINTERFACE when it has no such point.
  HRESULT Advise(IUnknown* source, IUnknown* sink) {
    Unadvise();
    if (!source || !sink) return E_POINTER;
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress());
    if (FAILED(hr) || !container) return FAILED(hr) ? hr : E_NOINTERFACE;
    hr = container->FindConnectionPoint(::IidOf<_IQuoteAPIEvents>(), point_.ReleaseAndGetAddressOf());
    if (FAILED(hr) || !point_) {
      point_.Reset();
      return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    hr = point_->Advise(sink, &cookie_);
    if (FAILED(hr)) {
      point_.Reset();
      cookie_ = 0;
    }
    return hr;
  }
  bool Advised() const noexcept { return cookie_ != 0; }
  void Unadvise() noexcept {
    if (point_ && cookie_) point_->Unadvise(cookie_);
    cookie_ = 0;
    point_.Reset();
  }

 private:
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

// ---- calls ----------------------------------------------------------------------

// IQuoteAPI::Connect; answers its result code (1 connected, 2 already
// connected, otherwise a refusal), 0 when the call itself failed.
inline LONG Connect(IQuoteAPI* api, std::u16string_view host = u"127.0.0.1", std::u16string_view system = u"QX",
                    std::u16string_view appId = u"API", LONG connectType = 0) {
  if (!api) return 0;
  BStr h(host), s(system), a(appId);
  LONG ret = 0;
  return SUCCEEDED(api->Connect(h, s, a, connectType, &ret)) ? ret : 0;
}

// What a DataParameters object is filled with; unset members keep the
// object's own defaults.
struct Parameters {
  std::optional<LONG> securityType = 9;  // 9: classified from the symbol
  std::optional<std::u16string> symbol, security, exchange, month, callPut, greeksType, extParam;
  std::optional<LONGLONG> strikePrice;  // ten implied decimals
  std::optional<LONG> startTime, endTime, onlyCache;
};

// A new DataParameters object of the module filled from p.
inline HRESULT NewDataParameters(const Module& module, const Parameters& p, ComPtr<pDataParameters>* out) {
  HRESULT hr = module.CreateDataParameters(out);
  if (FAILED(hr) || !*out) return FAILED(hr) ? hr : E_UNEXPECTED;
  pDataParameters* d = out->Get();
  auto text = [&](const std::optional<std::u16string>& v, HRESULT (STDMETHODCALLTYPE pDataParameters::*put)(BSTR)) {
    if (v && SUCCEEDED(hr)) hr = (d->*put)(BStr(std::u16string_view(*v)));
  };
  auto number = [&](const auto& v, auto put) {
    if (v && SUCCEEDED(hr)) hr = (d->*put)(*v);
  };
  number(p.securityType, &pDataParameters::put_SecurityType);
  text(p.symbol, &pDataParameters::put_Symbol);
  text(p.security, &pDataParameters::put_Security);
  text(p.exchange, &pDataParameters::put_Exchange);
  text(p.month, &pDataParameters::put_Month);
  text(p.callPut, &pDataParameters::put_CallPut);
  text(p.greeksType, &pDataParameters::put_GreeksType);
  text(p.extParam, &pDataParameters::put_ExtParam);
  number(p.strikePrice, &pDataParameters::put_StrikePrice);
  number(p.startTime, &pDataParameters::put_StartTime);
  number(p.endTime, &pDataParameters::put_EndTime);
  number(p.onlyCache, &pDataParameters::put_OnlyCache);
  if (FAILED(hr)) out->Reset();
  return hr;
}

// Parameters naming one symbol identifier, classified from the symbol.
inline HRESULT NewDataParameters(const Module& module, std::u16string_view symbol, ComPtr<pDataParameters>* out) {
  Parameters p;
  p.symbol = std::u16string(symbol);
  return NewDataParameters(module, p, out);
}

// ---- quotes -----------------------------------------------------------------------

// Prices are scaled by 10^10; a missing one reads as kNoPrice.
inline constexpr LONGLONG kNoPrice = std::numeric_limits<LONGLONG>::min();
inline constexpr double kPriceScale = 1e10;

struct QuoteFields {
  std::string symbol;
  LONGLONG last = kNoPrice, bid = kNoPrice, ask = kNoPrice;
};

namespace detail {
template <class Q>
bool ReadQuoteAs(IDispatch* data, QuoteFields* out) {
  ComPtr<Q> q;
  if (FAILED(data->QueryInterface(::IidOf<Q>(), q.ReleaseAndGetVoidAddress())) || !q) return false;
  BStr symbol;
  if (SUCCEEDED(q->get_Symbol(&symbol))) out->symbol = symbol.ToUtf8();
  q->get_TradingPrice(&out->last);
  q->get_Bid(&out->bid);
  q->get_Ask(&out->ask);
  return true;
}
}  // namespace detail

// Reads a real-time quote object (qdStock, qdFuture or qdOption, as
// OnQuoteData hands it); false when data is none of them.
inline bool ReadQuote(IDispatch* data, QuoteFields* out) {
  if (!data || !out) return false;
  *out = QuoteFields{};
  return detail::ReadQuoteAs<qdStock>(data, out) || detail::ReadQuoteAs<qdFuture>(data, out) ||
         detail::ReadQuoteAs<qdOption>(data, out);
}

}  // namespace qxquote::client
