// Class lookup and object creation through the registry store's class entries
// (RegistryRoot::ClassesRoot):
//   <ProgID>                              default value: description
//   <ProgID>\CLSID                        default value: braced class identifier
//   <ProgID>\CurVer                       default value: the versioned ProgID
//   CLSID\{clsid}                         default value: description
//   CLSID\{clsid}\ProgID                  default value: versioned ProgID
//   CLSID\{clsid}\VersionIndependentProgID
//   CLSID\{clsid}\InprocServer32          default value: module path; "ThreadingModel"
// Modules named by InprocServer32 are loaded once per process and stay loaded.
// All functions are thread-safe; interfaces they return carry one reference
// that the caller releases. They never throw.
#pragma once

#include <string>
#include <string_view>

#include "com/types.h"
#include "platform/module.h"

// Self-registration failure (DllRegisterServer and the helpers below).
constexpr HRESULT SELFREG_E_CLASS = MakeHResult(0x80040201u);

// Class identifier of a ProgID. A ProgID with a CurVer entry resolves through
// the ProgID CurVer names, falling back to its own CLSID entry. Unknown or
// malformed ProgID -> CO_E_CLASSSTRING; null argument -> E_INVALIDARG.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);

// The versioned ProgID of a class, in task memory (free with CoTaskMemFree).
// No ProgID entry -> REGDB_E_CLASSNOTREG.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);

// The class object of a class: the built-in global interface table, else the
// InprocServer32 module's DllGetClassObject. Class not registered (or no
// in-process context asked for) -> REGDB_E_CLASSNOTREG; module cannot be
// loaded -> CO_E_DLLNOTFOUND; module without DllGetClassObject ->
// CO_E_ERRORINDLL; otherwise the module's own answer.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid, LPVOID* ppv);

// CoGetClassObject for IClassFactory, then CreateInstance(pUnkOuter, riid).
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

// CLSIDFromProgID followed by CoCreateInstance in process, without aggregation.
HRESULT CreateInstanceByProgID(std::u16string_view progId, REFIID riid, void** ppv);

// Loads the module at `path` (bypassing the registry and the process-wide
// module cache) and asks its DllGetClassObject for `rclsid`/`riid`. On success
// *outModule receives the module handle: the caller owns it and frees it with
// platform::FreeModule after releasing every object of the module. On failure
// nothing stays loaded and *outModule is null. Errors as CoGetClassObject;
// null ppv or outModule -> E_POINTER.
HRESULT GetClassObjectFromModule(const std::u16string& path, REFCLSID rclsid, REFIID riid, void** ppv,
                                 platform::ModuleHandle* outModule);

// Asks the DllGetClassObject of the loaded `module` for `rclsid`/`riid`. A
// null module or one without DllGetClassObject -> CO_E_ERRORINDLL; otherwise
// what the export answers (a success without an object -> CO_E_ERRORINDLL).
// Null ppv -> E_POINTER.
HRESULT GetClassObjectOfModule(platform::ModuleHandle module, REFCLSID rclsid, REFIID riid, void** ppv);

// Writes the class entries listed above for one in-process class. An empty
// versionIndependentProgId or threadingModel leaves those entries out.
// Empty or malformed progId, empty modulePath -> E_INVALIDARG; a failed write
// -> SELFREG_E_CLASS.
HRESULT RegisterInprocServer(REFCLSID clsid, std::u16string_view progId, std::u16string_view versionIndependentProgId,
                             std::u16string_view description, std::u16string_view modulePath,
                             std::u16string_view threadingModel);

// Removes the class entries of RegisterInprocServer. A ProgID key is removed
// only when it names this class (or no class). Removing what is not there
// succeeds.
HRESULT UnregisterInprocServer(REFCLSID clsid, std::u16string_view progId,
                               std::u16string_view versionIndependentProgId);
