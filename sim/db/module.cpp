// Exports of the database component module: class objects of its three
// classes, the unload check and self-registration.
#include "platform/module.h"

#include "com/class_registry.h"
#include "com/module_lock.h"
#include "com/object.h"
#include "contracts/database.h"
#include "sim/db/database_api.h"
#include "sim/db/record_objects.h"

#define QX_SIMDB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace contract = qx::contracts::db;

struct ClassEntry {
  const CLSID* clsid;
  const char16_t* progId;
  const char16_t* versionIndependentProgId;
  const char16_t* description;
};

// Registration and unregistration walk this table, while DllGetClassObject compares CLSIDs on its
// own, so a new class needs both an entry here and a branch there.
constexpr ClassEntry kClasses[] = {
    {&contract::CLSID_DataBaseAPI, contract::kProgIdDataBaseAPI, u"Vanto.DataBaseAPI", u"DataBaseAPI Class"},
    {&contract::CLSID_RecordSet, contract::kProgIdRecordSet, u"Vanto.RecordSet", u"RecordSet Class"},
    {&contract::CLSID_RecordItem, contract::kProgIdRecordItem, u"Vanto.RecordItem", u"RecordItem Class"},
};

}  // namespace

QX_SIMDB_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  // Only a null ppv returns before the pointer is cleared; an unknown CLSID therefore leaves the
  // caller a null pointer, not a stale one.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualCLSID(rclsid, contract::CLSID_DataBaseAPI))
    return qx::com::GetClassObject<sim::db::CDataBaseAPI>(riid, ppv);
  if (IsEqualCLSID(rclsid, contract::CLSID_RecordSet)) return qx::com::GetClassObject<sim::db::CRecordSet>(riid, ppv);
  if (IsEqualCLSID(rclsid, contract::CLSID_RecordItem)) return qx::com::GetClassObject<sim::db::CRecordItem>(riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

QX_SIMDB_EXPORT HRESULT DllCanUnloadNow() { return qx::com::ModuleCanUnloadNow(); }

QX_SIMDB_EXPORT HRESULT DllUnregisterServer() {
  HRESULT result = S_OK;
  for (const auto& c : kClasses) {
    const HRESULT hr = UnregisterInprocServer(*c.clsid, c.progId, c.versionIndependentProgId);
    // A failure doesn't end the loop, so the remaining classes are still tried; when several fail,
    // the last code is the one returned.
    if (FAILED(hr)) result = hr;
  }
  return result;
}

QX_SIMDB_EXPORT HRESULT DllRegisterServer() {
  // The address of a function in this module selects the module's own path, not the host
  // program's.
  const std::u16string path = platform::GetModulePathOfAddress(reinterpret_cast<const void*>(&DllGetClassObject));
  if (path.empty()) return SELFREG_E_CLASS;
  for (const auto& c : kClasses) {
    const HRESULT hr =
        RegisterInprocServer(*c.clsid, c.progId, c.versionIndependentProgId, c.description, path, u"Both");
    if (FAILED(hr)) {
      // Unregisters every class, even those not yet reached, and drops the result so that the
      // caller gets the error that stopped registration.
      DllUnregisterServer();
      return hr;
    }
  }
  return S_OK;
}
