// CBaseData: this system's client of one quote store record (reads, writes,
// update notifications), and CBaseDataEventReceiver, the callback interface
// that gets the record's notifications.
//
// A wrapper is created by FromCookie, GetSubRecord or directly by its owner,
// owned by that owner and destroyed by it, on any thread. Reads and writes
// may be called from any thread (the store is free-threaded); Create,
// LoadFromModule, DetachReceiver and destruction must not race with each
// other on the same wrapper. Notifications arrive on the store's threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "com/comptr.h"
#include "com/dispatch_driver.h"
#include "com/types.h"
#include "contracts/store.h"
#include "host/data_object_iids.h"
#include "platform/lock.h"
#include "platform/module.h"

class CBaseData;

// Receives the notifications of the records it is given to. Called on store
// threads, possibly several at once; must not throw.
class CBaseDataEventReceiver {
 public:
  virtual ~CBaseDataEventReceiver() = default;
  // One update of `record`: the update handle and the list of modified items.
  virtual void OnDataUpdate(CBaseData* record, LONG value, const std::u16string& text) {}
  virtual void OnReplace(CBaseData* record, LONG value) {}
  // What keeps this receiver alive for a callback that has already read it
  // (null: its owner outlives every callback). Asked when it is handed over.
  virtual std::shared_ptr<const void> Lifetime() const { return nullptr; }
};

// The smallest 64-bit integer: the no-value marker of every store read.
inline constexpr LONGLONG kNoValueI8 = qx::contracts::store::kNoValue;

class CBaseData {
 public:
  // Members that the store's notifications need outlive the wrapper (a late
  // notification only touches these): see base_data.cpp.
  struct SinkState;

  CBaseData();
  // Waits (at most 3000 ms) for a delivery in progress, detaches the sink,
  // releases the record, revokes the own cookie.
  ~CBaseData();
  // A wrapper made with new is deleted like this: after the same bounded
  // wait no notification reaches it any more, and one still running (its
  // receiver holds the wrapper) keeps it alive and destroys it when it
  // returns. A late receiver finds a detached wrapper, never freed memory.
  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;
  static void operator delete(CBaseData* p, std::destroying_delete_t);
  CBaseData(const CBaseData&) = delete;
  CBaseData& operator=(const CBaseData&) = delete;

  // Stores the receiver; attaches `existing` (AddRef'ed) or, without it,
  // loads the store module (LoadFromModule) and then tries the registry
  // ("QX_Data.BaseData.1"). With a receiver, advises the sink (10 attempts,
  // 100 ms apart; the outcome does not change the result). 1 when the wrapper
  // has a record, else 0. A wrapper that already has one answers 1 at once.
  LONG Create(CBaseDataEventReceiver* receiver, IDispatch* existing = nullptr);
  // A new record of the store module found beside this program's module
  // ("<...>/VantoRelease/Components/QX_DataBase64.so"; the process keeps one
  // store module handle, loaded at most once, never freed). 1 when attached.
  LONG LoadFromModule();

  // The record registered under `cookie` in the global interface table, in a
  // new wrapper owned by the caller; null when the cookie is unknown or the
  // wrapper cannot be created.
  static std::unique_ptr<CBaseData> FromCookie(DWORD cookie, CBaseDataEventReceiver* receiver);
  // The nested record filed under `key` (GetValue kind 5), with this
  // wrapper's receiver; null when there is none.
  std::unique_ptr<CBaseData> GetSubRecord(std::u16string_view key);

  // Waits (at most 3000 ms) for a delivery in progress, then clears the
  // receiver and unadvises the sink. The record itself stays usable.
  void DetachReceiver();
  // The record's cookie in the global interface table, registered by this
  // wrapper on first use (revoked on destruction); 0 on failure.
  DWORD GetOwnCookie();

  // ---- Store record operations; without a record they do nothing.
  // A new update handle, kept as the last update handle; -1 without a record
  // or when the store refuses.
  LONG BeginUpdate();
  void SetValue(LONG index, LONG key, const VARIANT& value, const VARIANT& value2);
  void EndUpdate(LONG handle);
  // *out is initialised and owned by the caller; VT_EMPTY without a record.
  HRESULT GetValue(LONG kind, const VARIANT& argument, VARIANT* out) const;
  void SetParameter(LONG value);
  // The start command: SetValue(-1, 23, empty, false).
  void SendStartCommand();

  // ---- Conveniences over GetValue.
  // Kind 1: the value, or kNoValueI8 when the answer is not a 64-bit integer.
  LONGLONG GetI8ByIndex(LONG index) const;
  // Kind 2: the string, or empty.
  std::u16string GetStringByIndex(LONG index) const;
  // Kind 2 with -1: the number of string fields, or 0.
  LONG GetStringFieldCount() const;
  // Kind 3: empty -> "", a string as is, anything else converted to text.
  std::u16string GetStringByKey(std::u16string_view name) const;
  // Kind 3: a 32-bit integer as is, a string read as a decimal integer, else def.
  LONG GetI4ByKey(std::u16string_view name, LONG def) const;
  // Kind 3: a 64- or 32-bit integer (sign-extended), a string read as a
  // decimal 64-bit integer, else def.
  LONGLONG GetI8ByKey(std::u16string_view name, LONGLONG def) const;
  // Kind 11: the ";"-separated item names of the categories in `mask`.
  std::u16string GetItemList(LONG mask) const;
  // Kind 20 / 21, asked once and then answered from a cache.
  std::u16string GetTopic();
  std::u16string GetDataId();

  // The data object filed for this record (its cookie in the global interface
  // table), bound by whoever files the record and cleared when the record is
  // taken out again, so delivery finds it without a table look-up; 0 when
  // none. Any thread.
  void BindDataObject(DWORD cookie) noexcept {
    qx::MutexLock guard(boundLock_);
    dataObject_.store(cookie, std::memory_order_release);
    ++bindings_;
  }
  DWORD BoundDataObject() const noexcept { return dataObject_.load(std::memory_order_acquire); }
  // The interface of the bound object as delivery resolved it (one reference
  // for the caller), or null when the binding has changed since it was kept.
  // KeepBoundInterface keeps `object` for `cookie` if that is still the
  // binding. What is kept is released when another is kept or with the
  // wrapper, never under the caller's locks.
  ComPtr<IDispatch> BoundInterface(DWORD cookie) const;
  void KeepBoundInterface(DWORD cookie, const ComPtr<IDispatch>& object);

  bool HasRecord() const noexcept { return static_cast<bool>(driver_); }
  // The record's dispatch interface (borrowed), or null.
  IDispatch* Dispatch() const noexcept { return driver_.Get(); }
  CBaseDataEventReceiver* Receiver() const noexcept;
  LONG LastUpdateHandle() const noexcept;

  // Reserved for callers: three strings and the lock that guards them.
  platform::CriticalSection m_csReserved;
  std::u16string m_strReserved1 QX_GUARDED_BY(m_csReserved);
  std::u16string m_strReserved2 QX_GUARDED_BY(m_csReserved);
  std::u16string m_strReserved3 QX_GUARDED_BY(m_csReserved);

 private:
  // Ends the life of a wrapper made with new.
  static void Destroy(CBaseData* p);
  void Advise();
  void Unadvise();

  std::shared_ptr<SinkState> state_;  // receiver, advise cookie, last handle, delivery gate
  qx::com::DispatchDriver driver_;
  platform::ModuleHandle module_ = nullptr;  // copy of the process-wide store module handle
  ComPtr<IDispatch> sink_;
  ComPtr<IConnectionPoint> point_;
  platform::CriticalSection cookieLock_;  // git_ and the registration of ownCookie_
  ComPtr<IGlobalInterfaceTable> git_ QX_GUARDED_BY(cookieLock_);
  std::atomic<DWORD> ownCookie_{0};  // read without the lock once set
  std::atomic<DWORD> dataObject_{0};
  mutable qx::Mutex boundLock_;
  std::uint64_t bindings_ QX_GUARDED_BY(boundLock_) = 0;  // BindDataObject calls so far
  std::uint64_t keptBinding_ QX_GUARDED_BY(boundLock_) = 0;
  ComPtr<IDispatch> keptObject_ QX_GUARDED_BY(boundLock_);
  platform::CriticalSection topicLock_;
  std::u16string topic_ QX_GUARDED_BY(topicLock_);
  bool topicRead_ QX_GUARDED_BY(topicLock_) = false;
  platform::CriticalSection dataIdLock_;
  std::u16string dataId_ QX_GUARDED_BY(dataIdLock_);
  bool dataIdRead_ QX_GUARDED_BY(dataIdLock_) = false;
};

// A log line sink (the owner's WriteDebugLog).
using HostLogFunction = std::function<void(const std::u16string& text)>;

// The data object registered under `cookie`, asked for the interface that
// SymbolType and DataType choose, with one reference owned by the caller; null
// on failure. A combination without an interface (or one whose identifier is
// not known yet) fails with E_INVALIDARG; every failure is logged through
// `log` (may be empty) as "GetDispatchFromCookieX fail(2). ..." or, when the
// table raises, "GetDispatchFromCookieX fail(1). ...". Any thread.
IDispatch* GetDispatchFromCookieX(LONG symbolType, LONG dataType, DWORD cookie, const HostLogFunction& log = {});
