// The quote store component module QX_DataBase64.so: its four exports over
// the store library, which holds the record class and the engine.
#include "platform/module.h"

#include <string>

#include "sim/store/store_control.h"

#define QX_STORE_EXPORT extern "C" __attribute__((visibility("default")))

QX_STORE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return sim::store::GetStoreClassObject(rclsid, riid, ppv);
}

QX_STORE_EXPORT HRESULT DllCanUnloadNow() { return sim::store::StoreCanUnloadNow(); }

QX_STORE_EXPORT HRESULT DllRegisterServer() {
  const std::u16string path = platform::GetModulePathOfAddress(reinterpret_cast<const void*>(&DllRegisterServer));
  if (path.empty()) return E_UNEXPECTED;
  return sim::store::RegisterStoreServer(path);
}

QX_STORE_EXPORT HRESULT DllUnregisterServer() { return sim::store::UnregisterStoreServer(); }
