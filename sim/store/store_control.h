// The quote store's control interface for tests and the host engine: create
// records with their automation objects and global-interface-table cookies,
// reach the engine record behind an object or a cookie, and the parts the
// component module (QX_DataBase64.so) is made of.
//
// Every record lives in the process-wide engine StoreEngine() (this library is
// shared by all modules of a process, so the module's objects and the host's
// records are the same). Fields are set and notifications raised through the
// engine Record (sim/store/engine.h). All functions are thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "com/comptr.h"
#include "com/types.h"
#include "contracts/store.h"
#include "sim/store/engine.h"

namespace sim::store {

// The process-wide store engine.
Engine& StoreEngine();

// A new record object over rec (over a new record of StoreEngine() when rec
// is null). *out receives one reference owned by the caller. Null out ->
// E_POINTER.
HRESULT CreateRecordObject(std::shared_ptr<Record> rec, IBaseData** out);

// The engine record behind a store record object, or null when the object is
// not one of this store's.
std::shared_ptr<Record> RecordOf(IUnknown* object);
// The engine record registered under a cookie, or null when the cookie is
// unknown or names something else.
std::shared_ptr<Record> RecordFromCookie(DWORD cookie);

// One record as the host holds it: the engine record, its object and its
// cookie (registered on construction, revoked on destruction; a client that
// fetched the object keeps its own reference). Move-only; use from one thread
// at a time.
class StoreRecord {
 public:
  explicit StoreRecord(std::u16string_view topic = {}, std::u16string_view dataId = {});
  // Wraps an existing engine record.
  explicit StoreRecord(std::shared_ptr<Record> record);
  ~StoreRecord();
  StoreRecord(StoreRecord&& other) noexcept;
  StoreRecord& operator=(StoreRecord&& other) noexcept;
  StoreRecord(const StoreRecord&) = delete;
  StoreRecord& operator=(const StoreRecord&) = delete;

  Record* operator->() const noexcept { return record_.get(); }
  Record& operator*() const noexcept { return *record_; }
  const std::shared_ptr<Record>& Shared() const noexcept { return record_; }
  IBaseData* Object() const noexcept { return object_.Get(); }
  // 0 when the registration failed.
  DWORD Cookie() const noexcept { return cookie_; }

  // Files child's cookie under name as a nested record: a hash cookie (the
  // category that GetValue kind 5 reads) or hash data (kCatHashData). Other
  // categories, a child without a cookie -> E_INVALIDARG.
  HRESULT SetSubRecord(std::u16string_view name, const StoreRecord& child, std::int32_t handle = kNoUpdate,
                       Category category = kCatHashCookie);

 private:
  void Reset() noexcept;
  std::shared_ptr<Record> record_;
  ComPtr<IBaseData> object_;
  DWORD cookie_ = 0;
};

// ---- the component module's parts ----
// Class object of CLSID_BaseData (IClassFactory); other classes ->
// CLASS_E_CLASSNOTAVAILABLE.
HRESULT GetStoreClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
// S_OK when no store object and no server lock is alive, else S_FALSE.
HRESULT StoreCanUnloadNow();
// Class entries of CLSID_BaseData with its ProgIDs, naming modulePath.
HRESULT RegisterStoreServer(std::u16string_view modulePath);
HRESULT UnregisterStoreServer();

}  // namespace sim::store
