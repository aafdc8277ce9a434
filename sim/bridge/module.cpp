// The simulated bridge component module QXAsyncBridgeAPI64.so: its four
// exports over the bridge class (bridge_object.cpp).
#include "platform/module.h"

#include <string>

#include "sim/bridge/bridge_object.h"
#include "sim/host/host_link.h"

#define QX_BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::u16string ModulePath() {
  return platform::GetModulePathOfAddress(reinterpret_cast<const void*>(&sim::bridge::GetBridgeClassObject));
}
}  // namespace

QX_BRIDGE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  // A process whose host nobody set up is a client on its own: the embedded
  // platform answers it (sim/host/host_link.h, StartEmbeddedHost). First, as
  // anything else here sets the host up.
  sim::host::StartEmbeddedHost();
  sim::bridge::UseInstallationLogFolder(ModulePath());
  return sim::bridge::GetBridgeClassObject(rclsid, riid, ppv);
}

QX_BRIDGE_EXPORT HRESULT DllCanUnloadNow() { return sim::bridge::BridgeCanUnloadNow(); }

QX_BRIDGE_EXPORT HRESULT DllRegisterServer() {
  const std::u16string path = ModulePath();
  if (path.empty()) return E_UNEXPECTED;
  return sim::bridge::RegisterBridgeServer(path);
}

QX_BRIDGE_EXPORT HRESULT DllUnregisterServer() { return sim::bridge::UnregisterBridgeServer(); }
