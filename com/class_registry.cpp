// Class lookup in the registry store, the process-wide cache of in-process
// server modules, and the registration helpers (see class_registry.h).
#include "com/class_registry.h"

#include <cstring>
#include <new>
#include <optional>
#include <unordered_map>

#include "com/git.h"
#include "com/guarded.h"
#include "com/oleauto.h"
#include "platform/lock.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

using platform::EqualsAsciiNoCase;
using platform::RegistryRoot;

constexpr const char* kGetClassObjectExport = "DllGetClassObject";
// Bounds the recursion of ResolveProgId, so CurVer entries that name each other in a circle come
// to an end.
constexpr int kMaxCurVerHops = 4;

using qx::com::Guarded;

// The braced form has 38 characters, so with the terminator it fits the 40 of the buffer.
std::u16string Braced(REFGUID guid) {
  OLECHAR text[40] = {};
  StringFromGUID2(guid, text, 40);
  return std::u16string(text);
}

std::u16string ClassKey(REFCLSID clsid) { return u"CLSID\\" + Braced(clsid); }

// A ProgID is used as a key name: it must be a single, non-empty key part.
bool IsValidProgId(std::u16string_view progId) {
  if (progId.empty() || progId.size() > 255) return false;
  // A backslash would make the name address a subkey, so it is refused along with control
  // characters.
  for (char16_t c : progId)
    if (c == u'\\' || c < 0x20) return false;
  return true;
}

std::optional<std::u16string> DefaultValue(const std::u16string& key) {
  return platform::RegGetString(RegistryRoot::ClassesRoot, key, u"");
}

std::optional<CLSID> ParseClsid(const std::u16string& text) {
  CLSID clsid{};
  if (FAILED(CLSIDFromString(text.c_str(), &clsid))) return std::nullopt;
  return clsid;
}

// ProgID -> class identifier, following CurVer to the current version first.
std::optional<CLSID> ResolveProgId(const std::u16string& progId, int hopsLeft) {
  if (!IsValidProgId(progId)) return std::nullopt;
  if (hopsLeft > 0) {
    std::optional<std::u16string> curVer = DefaultValue(progId + u"\\CurVer");
    // A CurVer that names its own key is ignored, as following it would only use up hops.
    if (curVer && !curVer->empty() && !EqualsAsciiNoCase(*curVer, progId)) {
      // A chain that leads nowhere falls through to this key's own CLSID entry. If App names App.2
      // and App.2 has no usable class, App's own entry decides.
      if (std::optional<CLSID> clsid = ResolveProgId(*curVer, hopsLeft - 1)) return clsid;
    }
  }
  std::optional<std::u16string> text = DefaultValue(progId + u"\\CLSID");
  if (!text) return std::nullopt;
  return ParseClsid(*text);
}

// Makes the module's answer uniform: a failure leaves *ppv null, and a success without an object
// becomes an error, so callers may use the pointer after any success.
HRESULT CallGetClassObject(PFN_DllGetClassObject entry, REFCLSID rclsid, REFIID riid, void** ppv) {
  *ppv = nullptr;
  HRESULT hr = entry(rclsid, riid, ppv);
  if (FAILED(hr)) {
    *ppv = nullptr;
    return hr;
  }
  return *ppv ? hr : CO_E_ERRORINDLL;
}

// Loaded in-process servers by module path. Entries are never removed and the
// modules never freed: objects of a module may live anywhere in the process.
class ModuleCache {
 public:
  static ModuleCache& Instance() {
    static ModuleCache* cache = new ModuleCache;  // never destroyed, like the modules
    return *cache;
  }

  // Looks the path up under the lock, loads the module without it, then locks again to store the
  // entry. Two threads may therefore load the same path at once, which the second step settles.
  HRESULT EntryPoint(const std::u16string& path, PFN_DllGetClassObject* entry) {
    {
      qx::MutexLock guard(lock_);
      auto it = entries_.find(path);
      if (it != entries_.end()) {
        *entry = it->second.entry;
        return S_OK;
      }
    }
    // Loading runs the module's initialisers, which may create objects in
    // turn: no lock is held while it runs.
    platform::ModuleHandle module = platform::LoadModule(path);
    if (!module) return CO_E_DLLNOTFOUND;
    auto fn = reinterpret_cast<PFN_DllGetClassObject>(platform::GetModuleSymbol(module, kGetClassObjectExport));
    if (!fn) {
      // The module stays out of the cache, so this load's reference must be given back here.
      platform::FreeModule(module);
      return CO_E_ERRORINDLL;
    }
    bool duplicate = false;
    HRESULT hr = Guarded([&]() -> HRESULT {
      qx::MutexLock guard(lock_);
      // try_emplace keeps an entry that is already there. If two threads race, the second reads
      // the first one's entry and both return the same function pointer.
      auto [it, inserted] = entries_.try_emplace(path, Entry{module, fn});
      duplicate = !inserted;
      *entry = it->second.entry;
      return S_OK;
    });
    // Another thread loaded it meanwhile (or the entry could not be stored):
    // drop this load's reference, the shared instance stays.
    if (duplicate || FAILED(hr)) platform::FreeModule(module);
    return hr;
  }

 private:
  struct Entry {
    platform::ModuleHandle module;
    PFN_DllGetClassObject entry;
  };
  qx::Mutex lock_;
  std::unordered_map<std::u16string, Entry> entries_ QX_GUARDED_BY(lock_);
};

}  // namespace

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  *lpclsid = CLSID_NULL;
  // Strings and registry reads can throw, so the work runs inside Guarded to keep exceptions from
  // leaving the function.
  return Guarded([&]() -> HRESULT {
    std::optional<CLSID> clsid = ResolveProgId(std::u16string(lpszProgID), kMaxCurVerHops);
    if (!clsid) return CO_E_CLASSSTRING;
    *lpclsid = *clsid;
    return S_OK;
  });
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  return Guarded([&]() -> HRESULT {
    std::optional<std::u16string> progId = DefaultValue(ClassKey(clsid) + u"\\ProgID");
    if (!progId || progId->empty()) return REGDB_E_CLASSNOTREG;
    // Counts the terminator too: a ProgID of 5 characters takes (5 + 1) * 2 = 12 bytes.
    std::size_t bytes = (progId->size() + 1) * sizeof(OLECHAR);
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!out) return E_OUTOFMEMORY;
    std::memcpy(out, progId->c_str(), bytes);
    *lplpszProgID = out;
    return S_OK;
  });
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* /*pvReserved*/, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Answered before the context test and the registry lookup, so the built-in table needs neither
  // a class entry nor an in-process flag.
  if (IsEqualCLSID(rclsid, CLSID_StdGlobalInterfaceTable))
    return qx::com::GetGlobalInterfaceTableClassObject(riid, ppv);
  // Only in-process servers exist here.
  if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
  return Guarded([&]() -> HRESULT {
    std::optional<std::u16string> path = DefaultValue(ClassKey(rclsid) + u"\\InprocServer32");
    if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
    PFN_DllGetClassObject entry = nullptr;
    HRESULT hr = ModuleCache::Instance().EntryPoint(*path, &entry);
    if (FAILED(hr)) return hr;
    return CallGetClassObject(entry, rclsid, riid, ppv);
  });
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  // The factory is needed only for the one call, so its reference is dropped whether or not the
  // creation succeeded.
  factory->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT CreateInstanceByProgID(std::u16string_view progId, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  CLSID clsid{};
  // The view need not end in a null, so it is copied into a string first. That copy can throw,
  // hence the Guarded around it.
  HRESULT hr = Guarded([&]() -> HRESULT { return CLSIDFromProgID(std::u16string(progId).c_str(), &clsid); });
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
}

// Both outputs are cleared before loading, so a caller sees null after any failure. The handle is
// passed on only with a class object; otherwise the module is freed here.
HRESULT GetClassObjectFromModule(const std::u16string& path, REFCLSID rclsid, REFIID riid, void** ppv,
                                 platform::ModuleHandle* outModule) {
  if (!outModule) return E_POINTER;
  *outModule = nullptr;
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (path.empty()) return CO_E_DLLNOTFOUND;
  platform::ModuleHandle module = platform::LoadModule(path);
  if (!module) return CO_E_DLLNOTFOUND;
  HRESULT hr = GetClassObjectOfModule(module, rclsid, riid, ppv);
  if (FAILED(hr)) {
    platform::FreeModule(module);
    return hr;
  }
  *outModule = module;
  return hr;
}

// Uses a module the caller already holds: nothing is loaded or freed, and the module must stay
// loaded while its objects are in use.
HRESULT GetClassObjectOfModule(platform::ModuleHandle module, REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  auto entry = module
                   ? reinterpret_cast<PFN_DllGetClassObject>(platform::GetModuleSymbol(module, kGetClassObjectExport))
                   : nullptr;
  if (!entry) return CO_E_ERRORINDLL;
  return CallGetClassObject(entry, rclsid, riid, ppv);
}

HRESULT RegisterInprocServer(REFCLSID clsid, std::u16string_view progId, std::u16string_view versionIndependentProgId,
                             std::u16string_view description, std::u16string_view modulePath,
                             std::u16string_view threadingModel) {
  if (!IsValidProgId(progId) || modulePath.empty()) return E_INVALIDARG;
  std::u16string_view viProgId = versionIndependentProgId;
  if (!viProgId.empty() && !IsValidProgId(viProgId)) return E_INVALIDARG;
  // When both names are the same, the second is dropped. Otherwise its CurVer entry would point at
  // its own key.
  if (EqualsAsciiNoCase(viProgId, progId)) viProgId = {};
  return Guarded([&]() -> HRESULT {
    const std::u16string braced = Braced(clsid);
    const std::u16string classKey = u"CLSID\\" + braced;
    const std::u16string desc(description), pid(progId), vi(viProgId);
    bool ok = true;
    // After the first failed write the remaining calls do nothing, and ok carries that failure to
    // the result.
    auto set = [&](const std::u16string& key, const std::u16string& name, const std::u16string& value) {
      if (ok) ok = platform::RegSetString(RegistryRoot::ClassesRoot, key, name, value);
    };
    set(classKey, u"", desc);
    set(classKey + u"\\ProgID", u"", pid);
    if (!vi.empty()) set(classKey + u"\\VersionIndependentProgID", u"", vi);
    set(classKey + u"\\InprocServer32", u"", std::u16string(modulePath));
    if (!threadingModel.empty()) set(classKey + u"\\InprocServer32", u"ThreadingModel", std::u16string(threadingModel));
    set(pid, u"", desc);
    set(pid + u"\\CLSID", u"", braced);
    // The version-independent name gets its own CLSID entry as well as CurVer, which gives
    // ResolveProgId its fallback when the versioned name does not resolve.
    if (!vi.empty()) {
      set(vi, u"", desc);
      set(vi + u"\\CLSID", u"", braced);
      set(vi + u"\\CurVer", u"", pid);
    }
    return ok ? S_OK : SELFREG_E_CLASS;
  });
}

HRESULT UnregisterInprocServer(REFCLSID clsid, std::u16string_view progId,
                               std::u16string_view versionIndependentProgId) {
  // Empty names are allowed and skipped below; only a non-empty malformed one is refused, before
  // anything is deleted.
  if ((!progId.empty() && !IsValidProgId(progId)) ||
      (!versionIndependentProgId.empty() && !IsValidProgId(versionIndependentProgId)))
    return E_INVALIDARG;
  return Guarded([&]() -> HRESULT {
    // The result is not looked at, because a missing key counts as success.
    platform::RegDeleteTree(RegistryRoot::ClassesRoot, ClassKey(clsid));
    for (std::u16string_view id : {progId, versionIndependentProgId}) {
      if (id.empty()) continue;
      const std::u16string key(id);
      std::optional<std::u16string> named = DefaultValue(key + u"\\CLSID");
      std::optional<CLSID> other = named ? ParseClsid(*named) : std::nullopt;
      // A ProgID that now names another class is kept, so removing an old class does not break a
      // newer one that took over the name. A CLSID text that cannot be parsed also keeps the key.
      if (!named || (other && IsEqualCLSID(*other, clsid))) platform::RegDeleteTree(RegistryRoot::ClassesRoot, key);
    }
    return S_OK;
  });
}
