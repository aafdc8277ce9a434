// Exports of QXQuoteAPI64: class objects of the object map, the unload
// answer, and self-registration of the classes in the registry store.
#include "platform/module.h"

#include <string>

#include "com/class_registry.h"
#include "com/module_lock.h"
#include "com/object.h"
#include "core/quote_api.h"
#include "data/data_parameters.h"
#include "data/option_greeks.h"
#include "data/quote_data.h"
#include "data/series/technical_analysis.h"
#include "data/series/technical_analysis_item.h"
#include "data/series/time_and_sales.h"
#include "data/series/time_and_sales_item.h"
#include "include/qxquote/classes.h"
#include "include/qxquote/quote_api.h"
#include "platform/text.h"
#include "server/object_map.h"

namespace qx::server {

// The one table behind class creation, registration and unregistration, so a class added here
// takes part in all three. The array is static, which keeps the returned span valid after the
// call.
std::span<const ObjectMapEntry> ObjectMap() {
  // Classes join the map as their implementations land.
  static const ObjectMapEntry kMap[] = {
      {&qxquote::CLSID_QuoteAPI, qxquote::kQuoteAPIProgId, u"QuoteAPI Class",
       &qx::com::GetClassObject<qx::core::CQuoteAPI>},
      {&qxquote::CLSID_DataParameters, qxquote::kDataParametersProgId, u"DataParameters Class",
       &qx::com::GetClassObject<qx::data::CDataParameters>},
      {&qxquote::CLSID_QuoteDataFuture, qxquote::kQuoteDataFutureProgId, u"QuoteDataFuture Class",
       &qx::com::GetClassObject<qx::data::CQuoteDataFuture>},
      {&qxquote::CLSID_QuoteDataStock, qxquote::kQuoteDataStockProgId, u"QuoteDataStock Class",
       &qx::com::GetClassObject<qx::data::CQuoteDataStock>},
      {&qxquote::CLSID_TimeAndSales, qxquote::kTimeAndSalesProgId, u"TimeAndSales Class",
       &qx::com::GetClassObject<qx::data::series::CTimeAndSales>},
      {&qxquote::CLSID_TimeAndSalesItem, qxquote::kTimeAndSalesItemProgId, u"TimeAndSalesItem Class",
       &qx::com::GetClassObject<qx::data::series::CTimeAndSalesItem>},
      {&qxquote::CLSID_QuoteDataOption, qxquote::kQuoteDataOptionProgId, u"QuoteDataOption Class",
       &qx::com::GetClassObject<qx::data::CQuoteDataOption>},
      {&qxquote::CLSID_TechanicalAnalysis, qxquote::kTechanicalAnalysisProgId, u"TechanicalAnalysis Class",
       &qx::com::GetClassObject<qx::data::series::CTechanicalAnalysis>},
      {&qxquote::CLSID_TechanicalAnalysisItem, qxquote::kTechanicalAnalysisItemProgId, u"TechanicalAnalysisItem Class",
       &qx::com::GetClassObject<qx::data::series::CTechanicalAnalysisItem>},
      {&qxquote::CLSID_OptionGreeks, qxquote::kOptionGreeksProgId, u"OptionGreeks Class",
       &qx::com::GetClassObject<qx::data::COptionGreeks>},
  };
  return kMap;
}

namespace {

bool g_perUserRegistration = false;

// The address of a function in this library identifies the library itself, not the executable that
// loaded it.
std::u16string ThisModulePath() { return platform::GetModulePathOfAddress(reinterpret_cast<const void*>(&ObjectMap)); }

// Drops a final ".1" only: "A.B.1" becomes "A.B", while "A.B.2" and "A.B.11" stay whole.
std::u16string VersionIndependent(std::u16string_view progId) {
  std::u16string s(progId);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, u".1") == 0) s.resize(s.size() - 2);
  return s;
}

// Stops at the first failure and leaves the earlier entries registered; undoing them is up to the
// caller, as DllInstall does.
HRESULT RegisterAll() {
  const std::u16string path = ThisModulePath();
  for (const ObjectMapEntry& e : ObjectMap()) {
    HRESULT hr = RegisterInprocServer(*e.clsid, e.progId, VersionIndependent(e.progId), e.description, path, u"Free");
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Goes on after a failure so that one class cannot keep the others registered, and reports the
// first error seen.
HRESULT UnregisterAll() {
  HRESULT result = S_OK;
  for (const ObjectMapEntry& e : ObjectMap()) {
    HRESULT hr = UnregisterInprocServer(*e.clsid, e.progId, VersionIndependent(e.progId));
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

// "user" in any case, and nothing after it.
bool IsUserCommandLine(LPCOLESTR cmd) { return cmd && platform::EqualsAsciiNoCase(std::u16string_view(cmd), u"user"); }

}  // namespace
}  // namespace qx::server

// C linkage keeps the names unmangled, so a loader can find them by name; default visibility
// exports them even in a build that hides symbols.
#define QX_EXPORT extern "C" __attribute__((visibility("default")))

QX_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  // The pointer is checked before it is cleared, and cleared before the search, so an unknown
  // class leaves the caller with null.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The class object's own result is returned as it is, so a failure for riid is not turned into
  // CLASS_E_CLASSNOTAVAILABLE.
  for (const auto& e : qx::server::ObjectMap())
    if (IsEqualCLSID(*e.clsid, rclsid)) return e.getClassObject(riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

// COM reads S_OK as leave to unload the library and S_FALSE as a sign that it is still in use.
QX_EXPORT HRESULT DllCanUnloadNow() { return qx::com::ModuleCanUnloadNow(); }

// A failure here can leave part of the map registered; DllInstall adds the cleanup.
QX_EXPORT HRESULT DllRegisterServer() { return qx::server::RegisterAll(); }

QX_EXPORT HRESULT DllUnregisterServer() { return qx::server::UnregisterAll(); }

QX_EXPORT HRESULT DllInstall(BOOL bInstall, LPCOLESTR pszCmdLine) {
  if (qx::server::IsUserCommandLine(pszCmdLine)) qx::server::g_perUserRegistration = true;
  if (bInstall) {
    HRESULT hr = DllRegisterServer();
    // Unregistration runs over the whole map, including entries that registration never reached.
    // Its result is dropped so that the caller gets the error that stopped the install.
    if (FAILED(hr)) DllUnregisterServer();
    return hr;
  }
  return DllUnregisterServer();
}
