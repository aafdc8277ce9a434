// ObjectFactory: creates objects by ProgID the way the QuoteAPI object creates
// its data objects and the database component's record objects: the class
// identifier from a table of the module's own classes (else the registry's
// ProgID lookup, retried), the module loaded by path from the installation's
// Components folder, and its class object asked directly. Loaded modules stay
// loaded until FreeModules (the object's teardown).
//
// Owned by the QuoteAPI object; Create may be called on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "com/comptr.h"
#include "com/types.h"
#include "common/kel_map.h"
#include "platform/lock.h"
#include "platform/module.h"

namespace qx::host {

// Creates objects by ProgID (null on failure). Any thread.
class ObjectCreator {
 public:
  virtual ~ObjectCreator() = default;
  virtual ComPtr<IDispatch> Create(std::u16string_view progId) = 0;
};

class ObjectFactory final : public ObjectCreator {
 public:
  // installationRoot: the installation root (trailing separator) at the time
  // of a creation; empty when it cannot be determined (nothing is created).
  explicit ObjectFactory(std::function<std::u16string()> installationRoot);
  ~ObjectFactory();
  ObjectFactory(const ObjectFactory&) = delete;
  ObjectFactory& operator=(const ObjectFactory&) = delete;

  // A new object by ProgID (null on failure).
  ComPtr<IDispatch> Create(std::u16string_view progId) override;
  // Frees every module loaded so far.
  void FreeModules();

 private:
  std::function<std::u16string()> installationRoot_;
  qx::Mutex moduleCacheLock_;
  qx::StringKeyMap<platform::ModuleHandle> moduleCache_ QX_GUARDED_BY(moduleCacheLock_){1009};
};

}  // namespace qx::host
