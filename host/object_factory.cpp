/*
 * Creates COM objects by ProgID without needing the registry for the classes in its own table.
 * Create turns the ProgID into a CLSID, picks the module file under the installation root, takes
 * its handle from moduleCache_ or loads it, and asks its DllGetClassObject for a class factory. A
 * module enters the cache only after it has produced an object. Cached handles belong to the cache
 * until FreeModules, which the destructor also calls.
 */
#include "host/object_factory.h"

#include <optional>
#include <utility>

#include "com/class_registry.h"
#include "contracts/database.h"
#include "host/module_paths.h"
#include "include/qxquote/classes.h"
#include "platform/thread.h"

namespace qx::host {

ObjectFactory::ObjectFactory(std::function<std::u16string()> installationRoot)
    : installationRoot_(std::move(installationRoot)) {}

ObjectFactory::~ObjectFactory() { FreeModules(); }

// No Create may be running and no object from these modules may still be in use: Create works with
// a cached handle after leaving the lock, and the objects' code lies in the modules.
void ObjectFactory::FreeModules() {
  qx::MutexLock guard(moduleCacheLock_);
  for (auto& e : moduleCache_) platform::FreeModule(e.value);
  moduleCache_.RemoveAll();
}

ComPtr<IDispatch> ObjectFactory::Create(std::u16string_view progId) {
  struct Known {
    const char16_t* progId;
    const CLSID* clsid;
  };
  static const Known kKnown[] = {
      {qxquote::kDataParametersProgId, &qxquote::CLSID_DataParameters},
      {qxquote::kPriceByVolumeProgId, &qxquote::CLSID_PriceByVolume},
      {qxquote::kPriceByVolumeItemProgId, &qxquote::CLSID_PriceByVolumeItem},
      {qxquote::kOptionGreeksProgId, &qxquote::CLSID_OptionGreeks},
      {qxquote::kQuoteDataFutureProgId, &qxquote::CLSID_QuoteDataFuture},
      {qxquote::kQuoteDataOptionProgId, &qxquote::CLSID_QuoteDataOption},
      {u"Vanto.QuoteGeneralData.1", &qxquote::CLSID_GeneralData},
      {qxquote::kQuoteDataStockProgId, &qxquote::CLSID_QuoteDataStock},
      {qxquote::kTechanicalAnalysisProgId, &qxquote::CLSID_TechanicalAnalysis},
      {qxquote::kTechanicalAnalysisItemProgId, &qxquote::CLSID_TechanicalAnalysisItem},
      {qxquote::kTimeAndSalesProgId, &qxquote::CLSID_TimeAndSales},
      {qxquote::kTimeAndSalesItemProgId, &qxquote::CLSID_TimeAndSalesItem},
      {u"Vanto.UseDefQuote.1", &qxquote::CLSID_UsedefQuote},
      {qx::contracts::db::kProgIdRecordSet, &qx::contracts::db::CLSID_RecordSet},
      {qx::contracts::db::kProgIdRecordItem, &qx::contracts::db::CLSID_RecordItem},
  };
  const std::u16string root = installationRoot_ ? installationRoot_() : std::u16string();
  if (root.empty()) return nullptr;
  namespace db = qx::contracts::db;
  const bool database = progId == db::kProgIdRecordSet || progId == db::kProgIdRecordItem;
  const std::u16string path = root + u"Components/" + (database ? db::kModuleRelativePath : u"QXQuoteAPI64.so");
  CLSID clsid{};
  bool found = false;
  for (const Known& k : kKnown)
    if (progId == k.progId) {
      clsid = *k.clsid;
      found = true;
    }
  // Makes up to 61 lookups with 60 pauses of 50 ms, so an unregistered ProgID fails after about 3
  // seconds.
  for (int attempt = 0; !found && attempt <= 60; ++attempt) {
    found = SUCCEEDED(CLSIDFromProgID(std::u16string(progId).c_str(), &clsid));
    if (!found && attempt < 60) platform::Sleep(50);
  }
  if (!found) return nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::ModuleHandle module = nullptr;
    bool cached = false;
    {
      qx::MutexLock guard(moduleCacheLock_);
      if (platform::ModuleHandle* m = moduleCache_.Find(path)) {
        module = *m;
        cached = true;
      }
    }
    // The folder switch matters only while a module loads (its dependencies
    // resolve from Components); a cached module creates objects without it.
    std::optional<qx::host::ScopedLoadDirectory> directory;
    // Loading happens outside moduleCacheLock_, so threads that need a cached module don't wait
    // for it. The switched directories last until the attempt ends.
    if (!module) {
      directory.emplace(root + u"Components/");
      module = platform::LoadModule(path);
    }
    ComPtr<IDispatch> disp;
    if (module) {
      using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
      auto get = reinterpret_cast<GetClassObjectFn>(platform::GetModuleSymbol(module, "DllGetClassObject"));
      ComPtr<IClassFactory> factory;
      if (get && SUCCEEDED(get(clsid, IID_IClassFactory, factory.ReleaseAndGetVoidAddress())) && factory)
        factory->CreateInstance(nullptr, IID_IDispatch, disp.ReleaseAndGetVoidAddress());
    }
    if (disp) {
      if (!cached) {
        // This lock is taken while the directory guard is held, so that guard must never be
        // created under moduleCacheLock_.
        qx::MutexLock guard(moduleCacheLock_);
        // Another thread may have loaded the same path meanwhile; its handle stays and this one is
        // given back.
        if (moduleCache_.Contains(path))
          platform::FreeModule(module);
        else
          moduleCache_.SetAt(path, module);
      }
      return disp;
    }
    // A cached handle is left alone here because the cache owns it.
    if (module && !cached) platform::FreeModule(module);
    if (attempt < 2) platform::Sleep(200);
  }
  return nullptr;
}

}  // namespace qx::host
