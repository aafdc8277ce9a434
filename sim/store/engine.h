// The quote store engine: the live records of the simulated platform, one per
// topic, and the store threads that deliver their update notifications.
//
// A Record holds a topic, a data id and seven item categories:
//
//   mask  category     addressed by   holds
//   1     value        index >= 0     64-bit integers
//   2     string       index >= 0     UTF-16 strings
//   4     hash         name           any VARIANT (deep copies)
//   8     cookie       index >= 0     record cookies (32-bit, non-zero)
//   16    hash cookie  name           record cookies (nested records)
//   32    data         index >= 0     record cookies of data records
//   64    hash data    name           record cookies of data records
//
// Names are case-sensitive. Cookies are global-interface-table cookies; the
// engine stores them as numbers and never resolves them itself.
//
// Reads, GetValue(kind, argument) -> VARIANT (absent items answer VT_EMPTY):
//
//   kind 1  index        VT_I8 value
//   kind 2  index        VT_BSTR string; index -1: VT_I4 string field count
//                        (highest string index + 1, 0 without strings)
//   kind 3  name         copy of the hash value
//   kind 4  index        VT_I4 cookie          kind 5  name   VT_I4 hash cookie
//   kind 6  index        VT_I4 data cookie     kind 7  name   VT_I4 hash data cookie
//   kind 11 mask         VT_BSTR item list, ";"-separated, categories in mask
//                        order: indexes ("0;3;5") for 1 and 2, names for 4,
//                        "item=cookie" for 8, 16, 32 and 64, and for bit 1024
//                        the hash names tagged with their value type:
//                        "I:" integer, "R:" real, "T:" text, "B:" boolean,
//                        "A:" array, "V:" anything else
//   kind 12 mask         VT_ARRAY|VT_VARIANT snapshot of the categories in
//                        mask (bits 1..64): element 0 is the VT_I4 mask, then
//                        triples (VT_I4 category, key: VT_I4 index or VT_BSTR
//                        name, value: VT_I8 / VT_BSTR / the hash VARIANT /
//                        VT_I4 cookie)
//   kind 20, 21          VT_BSTR topic, data id
//
// Writes, SetValue(handle, key, value, value2):
//
//   key 1  value = index, value2 = number (converted to 64 bits)
//   key 2  value = index, value2 = string (converted to text)
//   key 3  value = name,  value2 = any VARIANT
//   key 4 / 6  value = index, value2 = cookie      (cookie / data)
//   key 5 / 7  value = name,  value2 = cookie      (hash cookie / hash data)
//   key 12 value2 = a kind-12 snapshot: every category of its mask is replaced
//          by the snapshot's items (so a copy removes what the source lacks)
//   key 20 / 21  value2 (or value when value2 is empty) = topic / data id;
//          identity writes are neither listed nor notified
//   key 23 with handle -1: the start command; counted and kept (StartCount,
//          LastStart), otherwise no effect. Key 23 with another handle is ignored.
//
// value2 VT_EMPTY (or a zero cookie, or the no-value marker INT64_MIN for key
// 1) removes the item. Bad input answers E_INVALIDARG / DISP_E_TYPEMISMATCH and
// changes nothing.
//
// Updates and notifications. BeginUpdate answers a new handle (positive,
// unique per engine). A write whose handle names an open update of the record
// belongs to it: its item is added to the update's field list and nothing is
// notified until EndUpdate(handle), which raises exactly one notification with
// that handle and the ";"-separated list of modified items (each once, in
// first-write order: "i" for a value index, "S:i" string, "C:i" cookie, "D:i"
// data, the name for named items). Any other handle (conventionally 0 or -1)
// makes a write outside an update, notified at once with handle 0 and that
// one item. Written values are visible to readers immediately, also inside an
// update.
//
// Notifications are delivered to the record's listeners on the engine's store
// threads, never inside the call that raised them. Each record is pinned to
// one queue, which one store thread at a time delivers, so one record's
// notifications arrive in the order they were raised; different queues are
// delivered in parallel. Queued
// notifications hold a reference to their record, so a record released by its
// owner while a notification is queued or being delivered stays alive until
// the delivery is done. A notification raised while the record has no
// listener is dropped.
//
// Threads: every method of Engine and Record may be called from any thread,
// including from inside a listener callback (except Engine::Flush, see there).
// Records and listeners are shared: Engine::CreateRecord hands out a shared
// owner; a listener is kept by every record it is subscribed to.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/types.h"
#include "contracts/store.h"
#include "platform/lock.h"

namespace sim::store {

// The marker, categories, kinds and keys are those of the store contract.
using ::qx::contracts::store::Category;
using ::qx::contracts::store::Kind;
using ::qx::contracts::store::kNoUpdate;
using ::qx::contracts::store::kNoValue;
using ::qx::contracts::store::kStartHandle;
using ::qx::contracts::store::kStringFieldCountIndex;
using enum ::qx::contracts::store::Category;
using enum ::qx::contracts::store::Kind;

class Record;
class Engine;
struct EngineCore;

// Receives a record's notifications on a store thread. Callbacks must not
// throw (an escaping exception is swallowed); they may read and write any
// record, subscribe and unsubscribe.
class Listener {
 public:
  virtual ~Listener() = default;
  // One update: the handle (kNoUpdate for a write outside an update) and the
  // list of modified items (empty for a bare Notify).
  virtual void OnUpdate(Record& record, std::int32_t handle, std::u16string_view fields) = 0;
  virtual void OnReplace(Record& record, std::int32_t value) {}
};

using ListenerId = std::uint64_t;
// An immutable, shareable field list for Record::Notify.
using FieldText = std::shared_ptr<const std::u16string>;

class Record : public std::enable_shared_from_this<Record> {
 public:
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // ---- automation-shaped operations (see the tables above) ----
  std::int32_t BeginUpdate();
  // Unknown or already closed handle -> E_INVALIDARG.
  HRESULT EndUpdate(std::int32_t handle);
  HRESULT SetValue(std::int32_t handle, std::int32_t key, const VARIANT& value, const VARIANT& value2);
  // *out is cleared first and receives a new value owned by the caller.
  // Unknown kind or bad argument -> E_INVALIDARG (out stays VT_EMPTY).
  HRESULT GetValue(std::int32_t kind, const VARIANT& argument, VARIANT* out) const;
  // Kept for tests; no effect on the record.
  void SetParameter(std::int32_t value) { parameter_.store(value, std::memory_order_relaxed); }
  std::int32_t Parameter() const { return parameter_.load(std::memory_order_relaxed); }

  // ---- typed writes, same handle rule as SetValue ----
  HRESULT SetNumber(std::int32_t index, std::int64_t value, std::int32_t handle = kNoUpdate);
  HRESULT SetString(std::int32_t index, std::u16string_view value, std::int32_t handle = kNoUpdate);
  HRESULT SetHash(std::u16string_view name, const VARIANT& value, std::int32_t handle = kNoUpdate);
  HRESULT SetHashString(std::u16string_view name, std::u16string_view value, std::int32_t handle = kNoUpdate);
  HRESULT SetHashInt32(std::u16string_view name, std::int32_t value, std::int32_t handle = kNoUpdate);
  HRESULT SetHashInt64(std::u16string_view name, std::int64_t value, std::int32_t handle = kNoUpdate);
  // category: kCatCookie or kCatData (by index).
  HRESULT SetCookieAt(Category category, std::int32_t index, DWORD cookie, std::int32_t handle = kNoUpdate);
  // category: kCatHashCookie or kCatHashData (by name).
  HRESULT SetCookieNamed(Category category, std::u16string_view name, DWORD cookie, std::int32_t handle = kNoUpdate);
  void SetTopic(std::u16string_view topic);
  void SetDataId(std::u16string_view dataId);

  // ---- typed reads ----
  std::optional<std::int64_t> Number(std::int32_t index) const;
  std::optional<std::u16string> String(std::int32_t index) const;
  // Copy of a hash value into *out (VT_EMPTY when absent).
  HRESULT Hash(std::u16string_view name, VARIANT* out) const;
  std::optional<DWORD> CookieAt(Category category, std::int32_t index) const;
  std::optional<DWORD> CookieNamed(Category category, std::u16string_view name) const;
  std::u16string List(std::uint32_t mask) const;
  std::u16string Topic() const;
  std::u16string DataId() const;

  // Start commands received (key 23, handle -1) and the value2 of the last.
  std::uint32_t StartCount() const;
  HRESULT LastStart(VARIANT* out) const;

  // ---- notifications ----
  // Raises one OnUpdate with this handle and field list, as EndUpdate does.
  void Notify(std::int32_t handle, FieldText fields = {});
  void Notify(std::int32_t handle, std::u16string_view fields);
  // Raises OnReplace(value), ordered with the record's updates.
  void Replace(std::int32_t value);

  // Null listener -> 0. The record keeps the listener until Unsubscribe; a
  // delivery already under way may still reach it after Unsubscribe returns.
  ListenerId Subscribe(std::shared_ptr<Listener> listener);
  bool Unsubscribe(ListenerId id);
  std::size_t ListenerCount() const { return listenerCount_.load(std::memory_order_acquire); }

  // Engine-unique record number (also chooses the record's queue).
  std::uint64_t Id() const { return id_; }

 private:
  friend class Engine;
  friend struct EngineCore;
  struct Data;
  struct OpenUpdate;
  struct Entry {
    ListenerId id;
    std::shared_ptr<Listener> listener;
  };
  using ListenerList = std::vector<Entry>;

  Record(std::shared_ptr<EngineCore> core, std::uint64_t id);
  void Deliver(std::int32_t type, std::int32_t value, const std::u16string* text);
  void Post(std::int32_t type, std::int32_t value, FieldText text);
  // Applies a write under the data lock and files or notifies its items.
  template <class F>
  HRESULT Mutate(std::int32_t handle, F&& fn);

  std::shared_ptr<EngineCore> core_;
  const std::uint64_t id_;
  std::atomic<std::int32_t> parameter_{0};

  mutable qx::Mutex dataMutex_;
  std::unique_ptr<Data> data_ QX_PT_GUARDED_BY(dataMutex_);

  mutable qx::Mutex listenerMutex_;
  // Replaced under listenerMutex_ and the lane's list lock, read under either
  // (the analysis has no "either": unannotated).
  std::shared_ptr<const ListenerList> listeners_;
  std::atomic<std::size_t> listenerCount_{0};
  ListenerId nextListenerId_ QX_GUARDED_BY(listenerMutex_) = 1;
};

class Engine {
 public:
  // threads: number of store threads; 0 picks a small default (2 to 4, a
  // quarter of the hardware threads).
  explicit Engine(unsigned threads = 0);
  // Delivers what is already queued, then stops the store threads. Records may
  // outlive the engine: later notifications of theirs are dropped. Must not
  // run on one of this engine's store threads.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The process-wide engine (created on first use, lives until process exit).
  static Engine& Default();

  std::shared_ptr<Record> CreateRecord(std::u16string_view topic = {}, std::u16string_view dataId = {});

  // Waits until every notification raised before the call has been delivered.
  // Answers false at once when called on one of this engine's store threads.
  bool Flush();

  unsigned ThreadCount() const;
  // True on one of this engine's store threads.
  bool OnStoreThread() const;

 private:
  std::shared_ptr<EngineCore> core_;
};

}  // namespace sim::store
