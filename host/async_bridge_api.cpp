/*
 * Calls on the wrapper become late-bound Invoke calls on the bridge's IDispatch, held in driver_,
 * while events come back through a sink object advised at the bridge's connection point. Wrapper
 * and sink share one SinkState that holds the receiver, so the sink never needs a pointer to the
 * wrapper. Create must succeed before the operations have an effect: it finds an instance, then
 * advises the sink. Teardown runs the other way, from the receiver through the subscription and
 * the instance to the module.
 */
#include "host/async_bridge_api.h"

#include <cstdio>
#include <utility>

#include "com/class_registry.h"
#include "com/dispatch.h"
#include "com/object.h"
#include "com/oleauto.h"
#include "common/format.h"
#include "common/utf.h"
#include "contracts/bridge.h"
#include "host/event_sink.h"
#include "host/module_paths.h"
#include "platform/error.h"

namespace {

namespace bridge = qx::contracts::bridge;

// Fixed identifiers of the bridge component.
constexpr const CLSID& kBridgeClsid = bridge::CLSID_AsyncBridgeAPI;
constexpr const IID& kBridgeIid = bridge::IID_IAsyncBridgeAPI;
constexpr const char16_t* kBridgeProgId = bridge::kBridgeProgId;

}  // namespace

// Defined here so that the header needs only a forward declaration; shared_ptr accepts the
// incomplete type there because make_shared runs in this file.
struct CAsyncBridgeAPI::SinkState : qx::host::SinkReceiver<CAsyncEventReceiver> {};

namespace {

// Holds the shared state by shared_ptr and not the wrapper, so a reference the bridge still has to
// this sink stays usable after the wrapper is destroyed.
class CAsyncBridgeSink : public qx::com::ObjectRoot,
                         public qx::com::DispatchImpl<CAsyncBridgeSink, _IAsyncBridgeAPIEventsSink> {
 public:
  QX_INTERFACES(CAsyncBridgeSink, QX_INTERFACE(_IAsyncBridgeAPIEvents),
                QX_INTERFACE_VIA(IDispatch, _IAsyncBridgeAPIEvents))

  explicit CAsyncBridgeSink(std::shared_ptr<CAsyncBridgeAPI::SinkState> state) : state_(std::move(state)) {}

  HRESULT STDMETHODCALLTYPE SystemCommand(LONG type, LONG code, BSTR text, VARIANT* pvParam, VARIANT* pvRet) override {
    Variant answer;
    // The lambda writes to a local, so if no receiver is called the bridge gets an empty VARIANT.
    state_->Notify([&](CAsyncEventReceiver& r) { answer = r.OnSystemCommand(type, code, BstrText(text), pvParam); });
    if (pvRet) {
      // The old content is freed before it is overwritten, so the caller must pass an initialised
      // VARIANT. Detach then hands the answer's content over, and the local's destructor does not
      // free it.
      VariantClear(pvRet);
      *pvRet = answer.Detach();
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetTopic(BSTR topic, LONG msgType, LONG lParam, BSTR strParam, VARIANT* pvParam,
                                     VARIANT_BOOL* pbRet) override {
    bool answer = false;
    state_->Notify([&](CAsyncEventReceiver& r) {
      answer = r.OnSetTopic(BstrText(topic), msgType, lParam, BstrText(strParam), pvParam);
    });
    // VARIANT_TRUE is -1, not 1, so the bool is mapped and not simply cast.
    if (pbRet) *pbRet = answer ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

 private:
  std::shared_ptr<CAsyncBridgeAPI::SinkState> state_;
};

LONG ToLong(const Variant& v) { return v.ToInt32(0); }

}  // namespace

// The state exists from construction on, which is why the other methods use state_ without a null
// check.
CAsyncBridgeAPI::CAsyncBridgeAPI() : state_(std::make_shared<SinkState>()) {}

CAsyncBridgeAPI::~CAsyncBridgeAPI() {
  // The receiver goes first, so an event that arrives during the teardown no longer finds it.
  state_->Clear();
  if (driver_) {
    Unadvise();
    driver_.Release();
  }
  sink_.Reset();
  // Comes after the driver's release because the instance's code lives in this module; releasing
  // it after the unload would call into unmapped code.
  if (module_) platform::FreeModule(module_);
  module_ = nullptr;
}

LONG CAsyncBridgeAPI::Create(CAsyncEventReceiver* receiver) {
  // Set ahead of Advise, so the first event already finds its receiver.
  state_->Set(receiver);
  if (driver_) return 1;
  if (!LoadFromModule(kBridgeProgId)) {
    ComPtr<IUnknown> instance;
    ComPtr<IDispatch> disp;
    // The instance is asked for by the bridge's own interface and then queried for IDispatch,
    // which the driver needs. Detach gives its reference to Attach, so the count stays balanced.
    if (SUCCEEDED(CreateInstanceByProgID(kBridgeProgId, kBridgeIid, instance.ReleaseAndGetVoidAddress())) && instance &&
        SUCCEEDED(instance.As(&disp)) && disp)
      driver_.Attach(disp.Detach());
  }
  if (!driver_) return 0;
  adviseCookie_ = 0;
  Advise();
  return 1;
}

LONG CAsyncBridgeAPI::LoadFromModule(std::u16string_view progId) {
  const std::u16string path = qx::FormatW(u"%s%s", qx::host::OwnModuleFolder(), bridge::kBridgeModuleName);
  CLSID clsid = CLSID_NULL;
  const std::u16string progIdText(progId);
  // Without a registration the bridge's own fixed class identifier is used
  // (modules here carry no registration script to read it from).
  if (FAILED(CLSIDFromProgID(progIdText.c_str(), &clsid))) clsid = kBridgeClsid;
  const bool hasFolder = path.find(u'/') != std::u16string::npos;
  // Lives until the function returns, so the directories also cover fetching the class object and
  // creating the instance, not just the load.
  qx::host::ScopedLoadDirectory directories(hasFolder ? qx::host::FolderOf(path) : std::u16string());
  // The handle is kept even when a later step fails: a further call reuses it, and the destructor
  // frees it.
  if (!module_) module_ = platform::LoadModule(path);
  if (!module_) return 0;
  ComPtr<IClassFactory> factory;
  if (FAILED(GetClassObjectOfModule(module_, clsid, IID_IClassFactory, factory.ReleaseAndGetVoidAddress())) ||
      !factory) {
    ShowMessageLine(qx::FormatW(u"CreateDispatchX error:%d.", platform::GetLastError()));
    return 0;
  }
  ComPtr<IUnknown> instance;
  const HRESULT hr = factory->CreateInstance(nullptr, kBridgeIid, instance.ReleaseAndGetVoidAddress());
  factory.Reset();
  ComPtr<IDispatch> disp;
  // Checks the HRESULT saved before the factory was released, and the pointer too, since driver_
  // must only get a usable IDispatch.
  if (FAILED(hr) || !instance || FAILED(instance.As(&disp)) || !disp) return 0;
  driver_.Attach(disp.Detach());
  return 1;
}

void CAsyncBridgeAPI::DetachReceiver() {
  // Clearing before unadvising closes the gap in which an event could still reach the receiver.
  state_->Clear();
  if (driver_) Unadvise();
  adviseCookie_ = 0;
}

CAsyncEventReceiver* CAsyncBridgeAPI::Receiver() const noexcept { return state_->Get(); }

void CAsyncBridgeAPI::Advise() {
  if (!driver_) return;
  // The sink is created once and reused by later calls. The typed null pointer only tells
  // MakeObject that the caller wants no CAsyncBridgeSink pointer back.
  if (!sink_ && FAILED(qx::com::MakeObject<CAsyncBridgeSink>(&sink_, static_cast<CAsyncBridgeSink**>(nullptr), state_)))
    return;
  qx::host::AdviseSink(driver_.Get(), IidOf<_IAsyncBridgeAPIEvents>(), sink_.Get(), &point_, &adviseCookie_);
}

void CAsyncBridgeAPI::Unadvise() {
  // Uses the connection point and cookie that Advise stored; the cookie is then zeroed so that it
  // cannot be used for a second unadvise.
  qx::host::UnadviseSink(&point_, adviseCookie_);
  adviseCookie_ = 0;
}

void CAsyncBridgeAPI::ShowMessageLine(const std::u16string& text) {
  std::fprintf(stderr, "%s\n", qx::Utf16ToUtf8(text).c_str());
  std::fflush(stderr);
  // While Create is still loading the module there is no driver, so a load error reaches standard
  // error only.
  if (driver_) WriteLog(text);
}

LONG CAsyncBridgeAPI::RegisterTopic(std::u16string_view name, LONG kind) {
  if (!driver_) return 0;
  Variant r;
  // The HRESULT is not looked at; the answer is whatever ToLong reads from r after the call.
  driver_.Invoke(bridge::DISPID_RegisterTopic, DISPATCH_METHOD, r.Receive(), name, kind);
  return ToLong(r);
}

LONG CAsyncBridgeAPI::SubscribeTopic(std::u16string_view topic) {
  if (!driver_) return 0;
  Variant r;
  driver_.Invoke(bridge::DISPID_SubscribeTopic, DISPATCH_METHOD, r.Receive(), topic);
  return ToLong(r);
}

void CAsyncBridgeAPI::UnsubscribeTopic(std::u16string_view topic) {
  // The null result pointer tells Invoke that no return value is wanted.
  if (driver_) driver_.Invoke(bridge::DISPID_UnsubscribeTopic, DISPATCH_METHOD, nullptr, topic);
}

LONG CAsyncBridgeAPI::GetTopicRecord(std::u16string_view topic) {
  if (!driver_) return 0;
  Variant r;
  driver_.Invoke(bridge::DISPID_GetTopicRecord, DISPATCH_METHOD, r.Receive(), topic);
  return ToLong(r);
}

Variant CAsyncBridgeAPI::PublishTopic(std::u16string_view topic, LONG kind, LONG lParam, std::u16string_view strParam,
                                      VARIANT* pvParam) {
  // Starts empty and is returned as it is when there is no instance, so callers should check the
  // type before reading a value.
  Variant r;
  if (driver_)
    driver_.Invoke(bridge::DISPID_PublishTopic, DISPATCH_METHOD, r.Receive(), topic, kind, lParam, strParam, pvParam);
  return r;
}

Variant CAsyncBridgeAPI::SendCommand(LONG command, LONG param, std::u16string_view strParam, VARIANT* pvParam) {
  Variant r;
  if (driver_)
    driver_.Invoke(bridge::DISPID_SendCommand, DISPATCH_METHOD, r.Receive(), command, param, strParam, pvParam);
  return r;
}

void CAsyncBridgeAPI::WriteLog(std::u16string_view text) {
  if (driver_) driver_.Invoke(bridge::DISPID_WriteLog, DISPATCH_METHOD, nullptr, text);
}

Variant CAsyncBridgeAPI::Connect(std::u16string_view hostAddress, std::u16string_view systemName,
                                 std::u16string_view appKey, LONG connectType) {
  Variant r;
  if (driver_)
    driver_.Invoke(bridge::DISPID_Connect, DISPATCH_METHOD, r.Receive(), hostAddress, systemName, appKey, connectType);
  return r;
}

void CAsyncBridgeAPI::Disconnect() {
  if (driver_) driver_.Invoke(bridge::DISPID_Disconnect, DISPATCH_METHOD, nullptr);
}

Variant CAsyncBridgeAPI::Query(LONG query, LONG param, std::u16string_view strParam, VARIANT* pvParam) {
  Variant r;
  if (driver_) driver_.Invoke(bridge::DISPID_Query, DISPATCH_METHOD, r.Receive(), query, param, strParam, pvParam);
  return r;
}
