// Loads the database component module from the installation layout and
// drives its objects through IDispatch::Invoke only; an event sink that
// records what the component raises.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "com/class_registry.h"
#include "com/dispatch_driver.h"
#include "com/object.h"
#include "com/oleauto.h"
#include "common/utf.h"
#include "contracts/database.h"
#include "platform/known_folders.h"
#include "platform/module.h"
#include "sim/db/db_interfaces.h"

namespace simdb_test {

inline std::u16string ModulePath() {
  return qx::Utf8ToUtf16(QX_ROOT_DIR "/VantoRelease/Components/") + qx::contracts::db::kModuleRelativePath;
}

// Class objects of the module's three classes, and the module handles that
// keep it loaded until every object has been released.
class ComponentModule {
 public:
  ComponentModule() = default;
  ~ComponentModule() {
    for (auto& f : factories_) f.Reset();
    for (auto h : handles_) platform::FreeModule(h);
  }
  ComponentModule(const ComponentModule&) = delete;
  ComponentModule& operator=(const ComponentModule&) = delete;

  // A new object of the class as IDispatch (null on failure, with the status).
  HRESULT Create(REFCLSID clsid, ComPtr<IDispatch>* out) {
    ComPtr<IClassFactory> factory;
    platform::ModuleHandle module = nullptr;
    HRESULT hr =
        GetClassObjectFromModule(ModulePath(), clsid, IID_IClassFactory, factory.ReleaseAndGetVoidAddress(), &module);
    if (FAILED(hr)) return hr;
    handles_.push_back(module);
    factories_.push_back(factory);
    return factory->CreateInstance(nullptr, IID_IDispatch, out->ReleaseAndGetVoidAddress());
  }

 private:
  std::vector<ComPtr<IClassFactory>> factories_;
  std::vector<platform::ModuleHandle> handles_;
};

// Calls a method that answers a 32-bit integer; records a failure otherwise.
template <class... Args>
LONG CallLong(IDispatch* disp, DISPID id, const Args&... args) {
  VARIANT r;
  VariantInit(&r);
  const HRESULT hr = qx::com::InvokeDispatch(disp, id, DISPATCH_METHOD, &r, args...);
  EXPECT_EQ(hr, S_OK) << "DISPID " << id;
  EXPECT_EQ(r.vt, VT_I4) << "DISPID " << id;
  const LONG value = r.vt == VT_I4 ? r.lVal : -12345;
  VariantClear(&r);
  return value;
}

template <class... Args>
std::u16string CallString(IDispatch* disp, DISPID id, const Args&... args) {
  VARIANT r;
  VariantInit(&r);
  const HRESULT hr = qx::com::InvokeDispatch(disp, id, DISPATCH_METHOD, &r, args...);
  EXPECT_EQ(hr, S_OK) << "DISPID " << id;
  EXPECT_EQ(r.vt, VT_BSTR) << "DISPID " << id;
  std::u16string value = r.vt == VT_BSTR ? BstrText(r.bstrVal) : u"";
  VariantClear(&r);
  return value;
}

inline std::u16string U(const std::string& utf8) { return qx::Utf8ToUtf16(utf8); }

// Points the machine folder (registry store, common data folder) at `folder`
// for its lifetime.
class ScopedMachineFolder {
 public:
  explicit ScopedMachineFolder(const std::string& folder) {
    const char* old = getenv(platform::kMachineDirVariable);
    had_ = old != nullptr;
    if (old) saved_ = old;
    setenv(platform::kMachineDirVariable, folder.c_str(), 1);
  }
  ~ScopedMachineFolder() {
    if (had_)
      setenv(platform::kMachineDirVariable, saved_.c_str(), 1);
    else
      unsetenv(platform::kMachineDirVariable);
  }
  ScopedMachineFolder(const ScopedMachineFolder&) = delete;
  ScopedMachineFolder& operator=(const ScopedMachineFolder&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

// Records the component's events.
class CEventSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<CEventSink, IDataBaseAPIEventsSink> {
 public:
  QX_INTERFACES(CEventSink, QX_INTERFACE(IDataBaseAPIEvents), QX_INTERFACE_VIA(IDispatch, IDataBaseAPIEvents))

  struct CommandMsg {
    LONG type, code;
    std::u16string text;
  };

  HRESULT STDMETHODCALLTYPE OnCommandMsg(LONG lMsgType, LONG lMsgCode, BSTR bstrText) override {
    std::lock_guard lock(mutex_);
    commands_.push_back({lMsgType, lMsgCode, BstrText(bstrText)});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnWriteLog(BSTR bstrText) override {
    std::lock_guard lock(mutex_);
    logs_.push_back(qx::Utf16ToUtf8(BstrText(bstrText)));
    return S_OK;
  }

  std::vector<CommandMsg> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    commands_.clear();
    logs_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<CommandMsg> commands_;
  std::vector<std::string> logs_;
};

}  // namespace simdb_test
