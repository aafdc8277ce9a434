#include "sim/store/engine.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "com/oleauto.h"
#include "platform/thread.h"

namespace sim::store {

namespace detail {
// An owned VARIANT.
struct VarBox {
  VARIANT v;
  VarBox() noexcept { VariantInit(&v); }
  ~VarBox() { VariantClear(&v); }
  VarBox(VarBox&& o) noexcept : v(o.v) { VariantInit(&o.v); }
  VarBox& operator=(VarBox&& o) noexcept {
    if (this != &o) {
      VariantClear(&v);
      v = o.v;
      VariantInit(&o.v);
    }
    return *this;
  }
  VarBox(const VarBox&) = delete;
  VarBox& operator=(const VarBox&) = delete;
};
}  // namespace detail
using detail::VarBox;

namespace {

constexpr std::int32_t kTypeUpdate = 1;
constexpr std::int32_t kTypeReplace = 2;
// An idle store thread polls the queues this long before it sleeps, when no
// other store thread is polling: updates that come closer together than a
// wake-up costs are taken without one, and a quiet engine costs no CPU.
constexpr std::int64_t kIdleSpinNs = 20000;
// After a batch of more than one item the store thread lets the next batch
// gather for at most this long (or until it is as large as the last one), so
// the queue changes hands once per batch under load; a single item is taken
// at once.
constexpr std::int64_t kGatherBudgetNs = 2000;

std::int64_t MonoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::u16string Decimal(std::int64_t n) {
  std::u16string s;
  const bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  do {
    s.push_back(static_cast<char16_t>(u'0' + u % 10));
    u /= 10;
  } while (u);
  if (neg) s.push_back(u'-');
  std::reverse(s.begin(), s.end());
  return s;
}

BSTR MakeBstr(std::u16string_view s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

void SetBstr(VARIANT* out, std::u16string_view s) {
  out->vt = VT_BSTR;
  out->bstrVal = MakeBstr(s);
}
void SetI4(VARIANT* out, std::int32_t n) {
  out->vt = VT_I4;
  out->lVal = n;
}
void SetI8(VARIANT* out, std::int64_t n) {
  out->vt = VT_I8;
  out->llVal = n;
}

// The argument itself, or a dereferenced copy in tmp when it is passed by reference.
const VARIANT* Deref(const VARIANT& v, VarBox& tmp) {
  if (!(v.vt & VT_BYREF)) return &v;
  if (FAILED(VariantCopyInd(&tmp.v, &v))) return nullptr;
  return &tmp.v;
}

bool IsEmpty(const VARIANT& v) { return v.vt == VT_EMPTY; }

HRESULT ToI8(const VARIANT& v, std::int64_t* out) {
  if (v.vt == VT_I8) {
    *out = v.llVal;
    return S_OK;
  }
  if (v.vt == VT_I4) {
    *out = v.lVal;
    return S_OK;
  }
  VarBox tmp;
  HRESULT hr = VariantChangeType(&tmp.v, &v, 0, VT_I8);
  if (FAILED(hr)) return hr;
  *out = tmp.v.llVal;
  return S_OK;
}

HRESULT ToI4(const VARIANT& v, std::int32_t* out) {
  if (v.vt == VT_I4) {
    *out = v.lVal;
    return S_OK;
  }
  VarBox tmp;
  HRESULT hr = VariantChangeType(&tmp.v, &v, 0, VT_I4);
  if (FAILED(hr)) return hr;
  *out = tmp.v.lVal;
  return S_OK;
}

HRESULT ToText(const VARIANT& v, std::u16string* out) {
  if (v.vt == VT_BSTR) {
    *out = BstrText(v.bstrVal);
    return S_OK;
  }
  VarBox tmp;
  HRESULT hr = VariantChangeType(&tmp.v, &v, 0, VT_BSTR);
  if (FAILED(hr)) return hr;
  *out = BstrText(tmp.v.bstrVal);
  return S_OK;
}

HRESULT ToIndex(const VARIANT& v, std::int32_t* out) {
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return E_INVALIDARG;
  HRESULT hr = ToI4(v, out);
  if (FAILED(hr)) return E_INVALIDARG;
  return *out < 0 ? E_INVALIDARG : S_OK;
}

HRESULT ToName(const VARIANT& v, std::u16string* out) {
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return E_INVALIDARG;
  HRESULT hr = ToText(v, out);
  if (FAILED(hr)) return E_INVALIDARG;
  return out->empty() ? E_INVALIDARG : S_OK;
}

// A cookie argument: empty or 0 removes (answers 0).
HRESULT ToCookie(const VARIANT& v, DWORD* out) {
  if (IsEmpty(v)) {
    *out = 0;
    return S_OK;
  }
  std::int64_t n = 0;
  HRESULT hr = ToI8(v, &n);
  if (FAILED(hr)) return hr;
  if (n < INT32_MIN || n > static_cast<std::int64_t>(UINT32_MAX)) return DISP_E_OVERFLOW;
  *out = static_cast<DWORD>(n);
  return S_OK;
}

char16_t TypeTag(VARTYPE vt) {
  if (vt & VT_ARRAY) return u'A';
  switch (vt & VT_TYPEMASK) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return u'I';
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_DECIMAL:
      return u'R';
    case VT_BSTR:
      return u'T';
    case VT_BOOL:
      return u'B';
    default:
      return u'V';
  }
}

bool IsIndexCategory(std::uint32_t cat) {
  return cat == kCatValue || cat == kCatString || cat == kCatCookie || cat == kCatData;
}
bool IsSingleCategory(std::uint32_t cat) { return cat != 0 && (cat & (cat - 1)) == 0 && (cat & kCatAll) == cat; }

// Field-list item of an indexed item.
std::u16string IndexItem(std::uint32_t cat, std::int32_t index) {
  switch (cat) {
    case kCatString:
      return u"S:" + Decimal(index);
    case kCatCookie:
      return u"C:" + Decimal(index);
    case kCatData:
      return u"D:" + Decimal(index);
    default:
      return Decimal(index);
  }
}

std::u16string Join(const std::vector<std::u16string>& items) {
  std::size_t n = 0;
  for (const auto& i : items) n += i.size() + 1;
  std::u16string s;
  s.reserve(n);
  for (const auto& i : items) {
    if (!s.empty()) s.push_back(u';');
    s += i;
  }
  return s;
}

void AddUnique(std::vector<std::u16string>& into, std::u16string item) {
  if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(std::move(item));
}

// The store core whose thread is running. A thread slot, not thread_local:
// this library is also loaded at run time, with the bridge module of a client
// that knows only the module's interface. Never destroyed: store threads may
// run until the process ends.
const platform::ThreadSlot& StoreThreadSlot() {
  static const platform::ThreadSlot* slot = new platform::ThreadSlot;
  return *slot;
}

}  // namespace

// ---- the store threads ----------------------------------------------------

struct Item {
  std::shared_ptr<Record> record;
  FieldText text;
  std::int32_t type;
  std::int32_t value;
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Guards the tiny queue sections (a push or a swap) without system calls.
class QX_CAPABILITY("mutex") SpinLock {
 public:
  void lock() noexcept QX_ACQUIRE() {
    for (int n = 0;; ++n) {
      if (!flag_.exchange(true, std::memory_order_acquire)) return;
      while (flag_.load(std::memory_order_relaxed)) {
        CpuRelax();
        if (++n % 1024 == 0) std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept QX_RELEASE() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// One queue of notifications (a lane) and the records pinned to it. Any store
// thread may deliver a lane, but only one at a time (the one that owns it), so
// a record's notifications arrive in order. The members sit in three groups
// on their own cache lines, so that posting, polling and delivering do not
// contend for one line: what every post writes, what the idle store threads
// poll, and what the delivering thread writes.
struct Lane {
  // ---- written by every post
  alignas(64) SpinLock q;
  std::vector<Item> queue QX_GUARDED_BY(q);
  std::uint64_t posted QX_GUARDED_BY(q) = 0;
  // ---- polled by the store threads
  alignas(64) std::atomic<bool> hasWork{false};  // a queue with items, readable without the lock
  std::atomic<std::size_t> queued{0};            // items in the queue, readable without the lock
  // ---- written by the delivering thread
  alignas(64) std::atomic<bool> owned{false};  // a store thread is delivering this lane
  std::size_t last = 0;                        // size of the previous batch (the owner's)
  // Guards the listener-list pointer of every record of this lane while it is
  // copied for a delivery or replaced (the record's listener lock serialises
  // the replacements), so a delivery does not touch the record's own lock.
  SpinLock lists;
  std::atomic<std::uint64_t> delivered{0};  // delivery progress, for Flush
  std::atomic<bool> finished{false};
  std::atomic<int> flushWaiters{0};
  qx::Mutex flushMutex;
  qx::CondVar drained;
};

// The store threads share the lanes. A thread with nothing to deliver polls
// every lane for kIdleSpinNs when no other thread is polling, and otherwise
// sleeps. A post wakes a thread only when no thread is looking at the lanes
// (every one sleeps or is inside a delivery) and its lane has no owner (the
// owner looks again when it lets the lane go); a thread that takes a batch
// while another lane has work too wakes a helper.
struct EngineCore {
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<std::thread> threads;
  std::atomic<std::uint32_t> nextHandle{0};
  std::atomic<std::uint64_t> nextId{1};

  // Store threads that will look at the lanes again without a wake-up: not
  // asleep and not inside a listener call.
  alignas(64) std::atomic<int> looking{0};
  std::atomic<int> polling{0};  // store threads polling (0 or 1)
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};
  qx::Mutex sleepMutex;
  qx::CondVar wake;

  std::int32_t NewHandle() {
    // 1 .. INT32_MAX, wrapping around.
    return static_cast<std::int32_t>(nextHandle.fetch_add(1, std::memory_order_relaxed) % 0x7FFFFFFFu) + 1;
  }

  // The lane of record `id`: the same for the record's whole life.
  Lane& LaneOf(std::uint64_t id) const { return *lanes[id % lanes.size()]; }

  void WakeOne() {
    { qx::MutexLock lk(sleepMutex); }  // a sleeper is inside wait() or before its check
    wake.notify_one();
  }

  void Post(Item&& item) {
    Lane& lane = LaneOf(item.record->Id());
    if (stopping.load(std::memory_order_acquire)) return;
    {
      qx::MutexLock lk(lane.q);
      lane.queue.push_back(std::move(item));
      ++lane.posted;
      lane.queued.store(lane.queue.size(), std::memory_order_relaxed);
      // Sequentially consistent with the count below and a sleeper's count
      // and look: either the post sees it looking or the sleeper sees the work.
      if (!lane.hasWork.load(std::memory_order_relaxed)) lane.hasWork.store(true, std::memory_order_seq_cst);
    }
    if (looking.load(std::memory_order_seq_cst) == 0 && !lane.owned.load(std::memory_order_seq_cst)) WakeOne();
  }

  // A lane with work that no thread is delivering. Work of an owned lane is
  // its owner's: it looks again once it has let the lane go.
  bool AnyFreeWork() const {
    for (const auto& lane : lanes)
      if (lane->hasWork.load(std::memory_order_seq_cst) && !lane->owned.load(std::memory_order_acquire)) return true;
    return false;
  }

  // Delivers one batch of the first lane, from `first` on, that has work and
  // no owner; false when there was none.
  bool DeliverOne(std::size_t first, std::vector<Item>& batch) {
    const std::size_t n = lanes.size();
    for (std::size_t k = 0; k < n; ++k) {
      Lane& lane = *lanes[(first + k) % n];
      if (!lane.hasWork.load(std::memory_order_seq_cst)) continue;
      if (lane.owned.exchange(true, std::memory_order_acquire)) continue;
      if (lane.last > 1) {
        // Under load: let the next batch gather, within the budget.
        const std::int64_t until = MonoNs() + kGatherBudgetNs;
        while (lane.queued.load(std::memory_order_relaxed) < lane.last && !stopping.load(std::memory_order_relaxed) &&
               MonoNs() < until)
          for (int i = 0; i < 8; ++i) CpuRelax();
      }
      {
        qx::MutexLock lk(lane.q);
        batch.swap(lane.queue);  // the producers get the emptied vector with its capacity
        lane.hasWork.store(false, std::memory_order_relaxed);
        lane.queued.store(0, std::memory_order_relaxed);
      }
      lane.last = batch.size();
      // More work than this thread can take: a sleeping thread helps.
      if (!batch.empty() && looking.load(std::memory_order_relaxed) < static_cast<int>(n))
        for (std::size_t j = 1; j < n; ++j)
          if (lanes[(first + k + j) % n]->hasWork.load(std::memory_order_relaxed) &&
              !lanes[(first + k + j) % n]->owned.load(std::memory_order_relaxed)) {
            WakeOne();
            break;
          }
      looking.fetch_sub(1, std::memory_order_seq_cst);
      for (Item& it : batch) it.record->Deliver(it.type, it.value, it.text.get());
      const std::size_t delivered = batch.size();
      batch.clear();  // drops the references; a record may end here
      // Sequentially consistent with a post's look at the owner: either the
      // post wakes a thread or this one sees its work when it looks again.
      lane.owned.store(false, std::memory_order_seq_cst);
      looking.fetch_add(1, std::memory_order_seq_cst);
      lane.delivered.fetch_add(delivered);
      if (lane.flushWaiters.load() > 0) {
        qx::MutexLock fl(lane.flushMutex);
        lane.drained.notify_all();
      }
      return true;
    }
    return false;
  }

  void Run(std::size_t index) {
    StoreThreadSlot().Set(this);
    std::vector<Item> batch;
    for (;;) {
      if (DeliverOne(index, batch)) continue;
      if (stopping.load(std::memory_order_acquire)) break;
      // Idle: poll every lane unless another thread does, then sleep.
      int none = 0;
      if (polling.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) {
        const std::int64_t until = MonoNs() + kIdleSpinNs;
        bool found = false;
        while (!found && !stopping.load(std::memory_order_relaxed) && MonoNs() < until)
          for (int i = 0; i < 8 && !found; ++i) {
            found = AnyFreeWork();
            CpuRelax();
          }
        polling.store(0, std::memory_order_release);
        if (found) continue;
      }
      qx::MutexLock lk(sleepMutex);
      looking.fetch_sub(1, std::memory_order_seq_cst);
      wake.wait(lk, [&] { return AnyFreeWork() || stopping.load(std::memory_order_acquire); });
      looking.fetch_add(1, std::memory_order_seq_cst);
    }
    // The last thread out ends the flushes that still wait.
    if (running.fetch_sub(1) == 1)
      for (auto& lane : lanes) {
        lane->finished.store(true);
        qx::MutexLock fl(lane->flushMutex);
        lane->drained.notify_all();
      }
  }
};

// ---- Record ----------------------------------------------------------------

struct Record::OpenUpdate {
  std::int32_t handle;
  std::vector<std::u16string> items;
};

struct Record::Data {
  std::u16string topic;
  std::u16string dataId;
  std::map<std::int32_t, std::int64_t> values;
  std::map<std::int32_t, std::u16string> strings;
  std::map<std::u16string, VarBox, std::less<>> hash;
  std::map<std::int32_t, DWORD> cookies;
  std::map<std::u16string, DWORD, std::less<>> hashCookies;
  std::map<std::int32_t, DWORD> data;
  std::map<std::u16string, DWORD, std::less<>> hashData;
  std::vector<OpenUpdate> updates;
  std::uint32_t startCount = 0;
  VarBox lastStart;

  std::map<std::int32_t, DWORD>* IndexCookies(std::uint32_t cat) {
    return cat == kCatCookie ? &cookies : cat == kCatData ? &data : nullptr;
  }
  std::map<std::u16string, DWORD, std::less<>>* NamedCookies(std::uint32_t cat) {
    return cat == kCatHashCookie ? &hashCookies : cat == kCatHashData ? &hashData : nullptr;
  }
  OpenUpdate* Find(std::int32_t handle) {
    for (auto& u : updates)
      if (u.handle == handle) return &u;
    return nullptr;
  }
};

Record::Record(std::shared_ptr<EngineCore> core, std::uint64_t id)
    : core_(std::move(core)), id_(id), data_(std::make_unique<Data>()) {}

Record::~Record() = default;

void Record::Post(std::int32_t type, std::int32_t value, FieldText text) {
  if (listenerCount_.load(std::memory_order_acquire) == 0) return;
  core_->Post(Item{shared_from_this(), std::move(text), type, value});
}

void Record::Deliver(std::int32_t type, std::int32_t value, const std::u16string* text) {
  std::shared_ptr<const ListenerList> list;
  {
    qx::MutexLock lk(core_->LaneOf(id_).lists);
    list = listeners_;
  }
  if (!list) return;
  const std::u16string_view fields = text ? std::u16string_view(*text) : std::u16string_view();
  for (const Entry& e : *list) {
    try {
      if (type == kTypeUpdate)
        e.listener->OnUpdate(*this, value, fields);
      else
        e.listener->OnReplace(*this, value);
    } catch (...) {
      // A listener's failure never stops the store thread.
    }
  }
}

// Applies fn(data, items) under the data lock, then files the modified items
// in the open update named by handle, or notifies them at once.
template <class F>
HRESULT Record::Mutate(std::int32_t handle, F&& fn) {
  std::vector<std::u16string> items;
  qx::MutexLock lk(dataMutex_);
  HRESULT hr = fn(*data_, items);
  if (FAILED(hr) || items.empty()) return hr;
  if (OpenUpdate* u = data_->Find(handle)) {
    for (auto& i : items) AddUnique(u->items, std::move(i));
    return hr;
  }
  // Posted under the data lock, so notifications follow the order of the writes.
  if (listenerCount_.load(std::memory_order_acquire) != 0)
    Post(kTypeUpdate, kNoUpdate, std::make_shared<const std::u16string>(Join(items)));
  return hr;
}

std::int32_t Record::BeginUpdate() {
  const std::int32_t h = core_->NewHandle();
  qx::MutexLock lk(dataMutex_);
  data_->updates.push_back(OpenUpdate{h, {}});
  return h;
}

HRESULT Record::EndUpdate(std::int32_t handle) {
  qx::MutexLock lk(dataMutex_);
  auto& ups = data_->updates;
  auto it = std::find_if(ups.begin(), ups.end(), [&](const OpenUpdate& u) { return u.handle == handle; });
  if (it == ups.end()) return E_INVALIDARG;
  std::vector<std::u16string> items = std::move(it->items);
  ups.erase(it);
  if (listenerCount_.load(std::memory_order_acquire) != 0) {
    FieldText text;
    if (!items.empty()) text = std::make_shared<const std::u16string>(Join(items));
    Post(kTypeUpdate, handle, std::move(text));
  }
  return S_OK;
}

namespace {

// One parsed snapshot, validated before anything is applied.
struct Snapshot {
  std::uint32_t mask = 0;
  struct Entry {
    std::uint32_t cat;
    std::int32_t index;
    std::u16string name;
    std::int64_t number;
    std::u16string text;
    VarBox value;
    DWORD cookie;
  };
  std::vector<Entry> entries;
};

HRESULT ParseSnapshot(const VARIANT& v, Snapshot* out) {
  if (v.vt != (VT_ARRAY | VT_VARIANT) || !v.parray || SafeArrayGetDim(v.parray) != 1) return E_INVALIDARG;
  LONG lo = 0, hi = -1;
  if (FAILED(SafeArrayGetLBound(v.parray, 1, &lo)) || FAILED(SafeArrayGetUBound(v.parray, 1, &hi))) return E_INVALIDARG;
  const LONG count = hi - lo + 1;
  if (count < 1 || (count - 1) % 3 != 0) return E_INVALIDARG;
  VARIANT* el = nullptr;
  if (FAILED(SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&el))) || !el) return E_INVALIDARG;
  HRESULT hr = S_OK;
  std::int32_t mask = 0;
  if (FAILED(ToI4(el[0], &mask)) || (static_cast<std::uint32_t>(mask) & ~kCatAll) != 0) hr = E_INVALIDARG;
  out->mask = static_cast<std::uint32_t>(mask);
  for (LONG i = 1; SUCCEEDED(hr) && i < count; i += 3) {
    Snapshot::Entry e{};
    std::int32_t cat = 0;
    if (FAILED(ToI4(el[i], &cat)) || !IsSingleCategory(static_cast<std::uint32_t>(cat)) ||
        !(out->mask & static_cast<std::uint32_t>(cat))) {
      hr = E_INVALIDARG;
      break;
    }
    e.cat = static_cast<std::uint32_t>(cat);
    hr = IsIndexCategory(e.cat) ? ToIndex(el[i + 1], &e.index) : ToName(el[i + 1], &e.name);
    if (FAILED(hr)) break;
    const VARIANT& val = el[i + 2];
    switch (e.cat) {
      case kCatValue:
        hr = ToI8(val, &e.number);
        break;
      case kCatString:
        hr = ToText(val, &e.text);
        break;
      case kCatHash:
        hr = VariantCopyInd(&e.value.v, &val);
        break;
      default:
        hr = ToCookie(val, &e.cookie);
        break;
    }
    if (FAILED(hr)) break;
    out->entries.push_back(std::move(e));
  }
  SafeArrayUnaccessData(v.parray);
  return FAILED(hr) ? (hr == DISP_E_OVERFLOW || hr == DISP_E_TYPEMISMATCH ? hr : E_INVALIDARG) : S_OK;
}

template <class Map>
void ClearNamed(Map& m, std::vector<std::u16string>& items) {
  for (auto& [k, v] : m) items.push_back(k);
  m.clear();
}
template <class Map>
void ClearIndexed(Map& m, std::uint32_t cat, std::vector<std::u16string>& items) {
  for (auto& [k, v] : m) items.push_back(IndexItem(cat, k));
  m.clear();
}

}  // namespace

HRESULT Record::SetValue(std::int32_t handle, std::int32_t key, const VARIANT& valueIn, const VARIANT& value2In) {
  VarBox t1, t2;
  const VARIANT* pv = Deref(valueIn, t1);
  const VARIANT* pv2 = Deref(value2In, t2);
  if (!pv || !pv2) return E_INVALIDARG;
  const VARIANT& value = *pv;
  const VARIANT& value2 = *pv2;

  switch (key) {
    case kKindValue: {
      std::int32_t index = 0;
      if (FAILED(ToIndex(value, &index))) return E_INVALIDARG;
      std::int64_t n = kNoValue;
      if (!IsEmpty(value2)) {
        HRESULT hr = ToI8(value2, &n);
        if (FAILED(hr)) return hr;
      }
      return Mutate(handle, [&](Data& d, std::vector<std::u16string>& items) {
        if (n == kNoValue) {
          if (d.values.erase(index) == 0) return S_OK;
        } else {
          d.values[index] = n;
        }
        items.push_back(IndexItem(kCatValue, index));
        return S_OK;
      });
    }
    case kKindString: {
      std::int32_t index = 0;
      if (FAILED(ToIndex(value, &index))) return E_INVALIDARG;
      std::u16string s;
      const bool remove = IsEmpty(value2);
      if (!remove) {
        HRESULT hr = ToText(value2, &s);
        if (FAILED(hr)) return hr;
      }
      return Mutate(handle, [&](Data& d, std::vector<std::u16string>& items) {
        if (remove) {
          if (d.strings.erase(index) == 0) return S_OK;
        } else {
          d.strings[index] = std::move(s);
        }
        items.push_back(IndexItem(kCatString, index));
        return S_OK;
      });
    }
    case kKindHash: {
      std::u16string name;
      if (FAILED(ToName(value, &name))) return E_INVALIDARG;
      VarBox copy;
      const bool remove = IsEmpty(value2);
      if (!remove) {
        HRESULT hr = VariantCopy(&copy.v, &value2);
        if (FAILED(hr)) return hr;
      }
      return Mutate(handle, [&](Data& d, std::vector<std::u16string>& items) {
        auto it = d.hash.find(name);
        if (remove) {
          if (it == d.hash.end()) return S_OK;
          d.hash.erase(it);
        } else if (it == d.hash.end()) {
          d.hash.emplace(name, std::move(copy));
        } else {
          it->second = std::move(copy);
        }
        items.push_back(std::move(name));
        return S_OK;
      });
    }
    case kKindCookie:
    case kKindData: {
      const std::uint32_t cat = key == kKindCookie ? kCatCookie : kCatData;
      std::int32_t index = 0;
      if (FAILED(ToIndex(value, &index))) return E_INVALIDARG;
      DWORD cookie = 0;
      HRESULT hr = ToCookie(value2, &cookie);
      if (FAILED(hr)) return hr;
      return Mutate(handle, [&](Data& d, std::vector<std::u16string>& items) {
        auto& m = *d.IndexCookies(cat);
        if (cookie == 0) {
          if (m.erase(index) == 0) return S_OK;
        } else {
          m[index] = cookie;
        }
        items.push_back(IndexItem(cat, index));
        return S_OK;
      });
    }
    case kKindHashCookie:
    case kKindHashData: {
      const std::uint32_t cat = key == kKindHashCookie ? kCatHashCookie : kCatHashData;
      std::u16string name;
      if (FAILED(ToName(value, &name))) return E_INVALIDARG;
      DWORD cookie = 0;
      HRESULT hr = ToCookie(value2, &cookie);
      if (FAILED(hr)) return hr;
      return Mutate(handle, [&](Data& d, std::vector<std::u16string>& items) {
        auto& m = *d.NamedCookies(cat);
        if (cookie == 0) {
          auto it = m.find(name);
          if (it == m.end()) return S_OK;
          m.erase(it);
        } else {
          auto it = m.find(name);
          if (it == m.end())
            m.emplace(name, cookie);
          else
            it->second = cookie;
        }
        items.push_back(std::move(name));
        return S_OK;
      });
    }
    case kKindSnapshot: {
      Snapshot snap;
      HRESULT hr = ParseSnapshot(value2, &snap);
      if (FAILED(hr)) return hr;
      return Mutate(handle, [&](Data& d, std::vector<std::u16string>& removed) {
        std::vector<std::u16string> items;
        if (snap.mask & kCatValue) ClearIndexed(d.values, kCatValue, removed);
        if (snap.mask & kCatString) ClearIndexed(d.strings, kCatString, removed);
        if (snap.mask & kCatHash) ClearNamed(d.hash, removed);
        if (snap.mask & kCatCookie) ClearIndexed(d.cookies, kCatCookie, removed);
        if (snap.mask & kCatHashCookie) ClearNamed(d.hashCookies, removed);
        if (snap.mask & kCatData) ClearIndexed(d.data, kCatData, removed);
        if (snap.mask & kCatHashData) ClearNamed(d.hashData, removed);
        for (auto& e : snap.entries) {
          switch (e.cat) {
            case kCatValue:
              if (e.number == kNoValue) continue;
              d.values[e.index] = e.number;
              break;
            case kCatString:
              d.strings[e.index] = std::move(e.text);
              break;
            case kCatHash:
              d.hash.insert_or_assign(e.name, std::move(e.value));
              break;
            case kCatCookie:
            case kCatData:
              if (e.cookie == 0) continue;
              (*d.IndexCookies(e.cat))[e.index] = e.cookie;
              break;
            default:
              if (e.cookie == 0) continue;
              (*d.NamedCookies(e.cat))[e.name] = e.cookie;
              break;
          }
          items.push_back(IsIndexCategory(e.cat) ? IndexItem(e.cat, e.index) : e.name);
        }
        // Written items first, then those that the snapshot removed.
        for (auto& r : removed) AddUnique(items, std::move(r));
        removed.clear();
        for (auto& i : items) AddUnique(removed, std::move(i));
        return S_OK;
      });
    }
    case kKindTopic:
    case kKindDataId: {
      std::u16string s;
      HRESULT hr = ToText(IsEmpty(value2) ? value : value2, &s);
      if (FAILED(hr)) return hr;
      qx::MutexLock lk(dataMutex_);
      (key == kKindTopic ? data_->topic : data_->dataId) = std::move(s);
      return S_OK;
    }
    case kKeyStart: {
      if (handle != kStartHandle) return S_OK;
      qx::MutexLock lk(dataMutex_);
      ++data_->startCount;
      return VariantCopy(&data_->lastStart.v, &value2);
    }
    default:
      return E_INVALIDARG;
  }
}

namespace {

// Adds one category's items to a kind-11 list.
template <class Map, class Fn>
void ListInto(std::u16string& out, const Map& m, Fn&& item) {
  for (const auto& kv : m) {
    if (!out.empty()) out.push_back(u';');
    item(out, kv);
  }
}

}  // namespace

std::u16string Record::List(std::uint32_t mask) const {
  qx::MutexLock lk(dataMutex_);
  const Data& d = *data_;
  std::u16string out;
  auto index = [](std::u16string& o, const auto& kv) { o += Decimal(kv.first); };
  auto name = [](std::u16string& o, const auto& kv) { o += kv.first; };
  auto indexCookie = [](std::u16string& o, const auto& kv) {
    o += Decimal(kv.first);
    o.push_back(u'=');
    o += Decimal(kv.second);
  };
  auto nameCookie = [](std::u16string& o, const auto& kv) {
    o += kv.first;
    o.push_back(u'=');
    o += Decimal(kv.second);
  };
  if (mask & kCatValue) ListInto(out, d.values, index);
  if (mask & kCatString) ListInto(out, d.strings, index);
  if (mask & kCatHash) ListInto(out, d.hash, name);
  if (mask & kCatCookie) ListInto(out, d.cookies, indexCookie);
  if (mask & kCatHashCookie) ListInto(out, d.hashCookies, nameCookie);
  if (mask & kCatData) ListInto(out, d.data, indexCookie);
  if (mask & kCatHashData) ListInto(out, d.hashData, nameCookie);
  if (mask & kCatTypedHashNames)
    ListInto(out, d.hash, [](std::u16string& o, const auto& kv) {
      o.push_back(TypeTag(kv.second.v.vt));
      o.push_back(u':');
      o += kv.first;
    });
  return out;
}

HRESULT Record::GetValue(std::int32_t kind, const VARIANT& argIn, VARIANT* out) const {
  if (!out) return E_POINTER;
  VariantInit(out);
  VarBox tmp;
  const VARIANT* pa = Deref(argIn, tmp);
  if (!pa) return E_INVALIDARG;
  const VARIANT& arg = *pa;

  switch (kind) {
    case kKindValue: {
      std::int32_t index = 0;
      if (FAILED(ToIndex(arg, &index))) return E_INVALIDARG;
      if (auto n = Number(index)) SetI8(out, *n);
      return S_OK;
    }
    case kKindString: {
      std::int32_t index = 0;
      if (FAILED(ToI4(arg, &index)) || index < kStringFieldCountIndex) return E_INVALIDARG;
      qx::MutexLock lk(dataMutex_);
      if (index == kStringFieldCountIndex) {
        SetI4(out, data_->strings.empty() ? 0 : data_->strings.rbegin()->first + 1);
        return S_OK;
      }
      auto it = data_->strings.find(index);
      if (it != data_->strings.end()) SetBstr(out, it->second);
      return S_OK;
    }
    case kKindHash: {
      std::u16string name;
      if (FAILED(ToName(arg, &name))) return E_INVALIDARG;
      return Hash(name, out);
    }
    case kKindCookie:
    case kKindData: {
      std::int32_t index = 0;
      if (FAILED(ToIndex(arg, &index))) return E_INVALIDARG;
      if (auto c = CookieAt(kind == kKindCookie ? kCatCookie : kCatData, index))
        SetI4(out, static_cast<std::int32_t>(*c));
      return S_OK;
    }
    case kKindHashCookie:
    case kKindHashData: {
      std::u16string name;
      if (FAILED(ToName(arg, &name))) return E_INVALIDARG;
      if (auto c = CookieNamed(kind == kKindHashCookie ? kCatHashCookie : kCatHashData, name))
        SetI4(out, static_cast<std::int32_t>(*c));
      return S_OK;
    }
    case kKindList: {
      std::int32_t mask = 0;
      if (FAILED(ToI4(arg, &mask))) return E_INVALIDARG;
      SetBstr(out, List(static_cast<std::uint32_t>(mask)));
      return out->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    case kKindSnapshot: {
      std::int32_t maskIn = 0;
      if (FAILED(ToI4(arg, &maskIn))) return E_INVALIDARG;
      const std::uint32_t mask = static_cast<std::uint32_t>(maskIn) & kCatAll;
      qx::MutexLock lk(dataMutex_);
      const Data& d = *data_;
      std::size_t n = 0;
      if (mask & kCatValue) n += d.values.size();
      if (mask & kCatString) n += d.strings.size();
      if (mask & kCatHash) n += d.hash.size();
      if (mask & kCatCookie) n += d.cookies.size();
      if (mask & kCatHashCookie) n += d.hashCookies.size();
      if (mask & kCatData) n += d.data.size();
      if (mask & kCatHashData) n += d.hashData.size();
      SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(1 + 3 * n));
      if (!sa) return E_OUTOFMEMORY;
      VARIANT* el = nullptr;
      if (FAILED(SafeArrayAccessData(sa, reinterpret_cast<void**>(&el)))) {
        SafeArrayDestroy(sa);
        return E_OUTOFMEMORY;
      }
      HRESULT hr = S_OK;
      SetI4(&el[0], static_cast<std::int32_t>(mask));
      std::size_t i = 1;
      auto put = [&](std::uint32_t cat) {
        SetI4(&el[i], static_cast<std::int32_t>(cat));
        i += 3;
      };
      if (mask & kCatValue)
        for (auto& [k, v] : d.values) {
          SetI4(&el[i + 1], k);
          SetI8(&el[i + 2], v);
          put(kCatValue);
        }
      if (mask & kCatString)
        for (auto& [k, v] : d.strings) {
          SetI4(&el[i + 1], k);
          SetBstr(&el[i + 2], v);
          put(kCatString);
        }
      if (mask & kCatHash)
        for (auto& [k, v] : d.hash) {
          SetBstr(&el[i + 1], k);
          if (FAILED(VariantCopy(&el[i + 2], &v.v))) hr = E_OUTOFMEMORY;
          put(kCatHash);
        }
      auto cookiesIdx = [&](const std::map<std::int32_t, DWORD>& m, std::uint32_t cat) {
        for (auto& [k, v] : m) {
          SetI4(&el[i + 1], k);
          SetI4(&el[i + 2], static_cast<std::int32_t>(v));
          put(cat);
        }
      };
      auto cookiesNamed = [&](const std::map<std::u16string, DWORD, std::less<>>& m, std::uint32_t cat) {
        for (auto& [k, v] : m) {
          SetBstr(&el[i + 1], k);
          SetI4(&el[i + 2], static_cast<std::int32_t>(v));
          put(cat);
        }
      };
      if (mask & kCatCookie) cookiesIdx(d.cookies, kCatCookie);
      if (mask & kCatHashCookie) cookiesNamed(d.hashCookies, kCatHashCookie);
      if (mask & kCatData) cookiesIdx(d.data, kCatData);
      if (mask & kCatHashData) cookiesNamed(d.hashData, kCatHashData);
      SafeArrayUnaccessData(sa);
      if (FAILED(hr)) {
        SafeArrayDestroy(sa);
        return hr;
      }
      out->vt = VT_ARRAY | VT_VARIANT;
      out->parray = sa;
      return S_OK;
    }
    case kKindTopic:
      SetBstr(out, Topic());
      return S_OK;
    case kKindDataId:
      SetBstr(out, DataId());
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

// ---- typed writes and reads ----

HRESULT Record::SetNumber(std::int32_t index, std::int64_t value, std::int32_t handle) {
  VARIANT k, v;
  SetI4(&k, index);
  SetI8(&v, value);
  return SetValue(handle, kKindValue, k, v);
}

HRESULT Record::SetString(std::int32_t index, std::u16string_view value, std::int32_t handle) {
  VARIANT k;
  SetI4(&k, index);
  VarBox v;
  SetBstr(&v.v, value);
  return SetValue(handle, kKindString, k, v.v);
}

HRESULT Record::SetHash(std::u16string_view name, const VARIANT& value, std::int32_t handle) {
  VarBox k;
  SetBstr(&k.v, name);
  return SetValue(handle, kKindHash, k.v, value);
}

HRESULT Record::SetHashString(std::u16string_view name, std::u16string_view value, std::int32_t handle) {
  VarBox v;
  SetBstr(&v.v, value);
  return SetHash(name, v.v, handle);
}

HRESULT Record::SetHashInt32(std::u16string_view name, std::int32_t value, std::int32_t handle) {
  VARIANT v;
  SetI4(&v, value);
  return SetHash(name, v, handle);
}

HRESULT Record::SetHashInt64(std::u16string_view name, std::int64_t value, std::int32_t handle) {
  VARIANT v;
  SetI8(&v, value);
  return SetHash(name, v, handle);
}

HRESULT Record::SetCookieAt(Category category, std::int32_t index, DWORD cookie, std::int32_t handle) {
  if (category != kCatCookie && category != kCatData) return E_INVALIDARG;
  VARIANT k, v;
  SetI4(&k, index);
  SetI4(&v, static_cast<std::int32_t>(cookie));
  return SetValue(handle, category == kCatCookie ? kKindCookie : kKindData, k, v);
}

HRESULT Record::SetCookieNamed(Category category, std::u16string_view name, DWORD cookie, std::int32_t handle) {
  if (category != kCatHashCookie && category != kCatHashData) return E_INVALIDARG;
  VarBox k;
  SetBstr(&k.v, name);
  VARIANT v;
  SetI4(&v, static_cast<std::int32_t>(cookie));
  return SetValue(handle, category == kCatHashCookie ? kKindHashCookie : kKindHashData, k.v, v);
}

void Record::SetTopic(std::u16string_view topic) {
  qx::MutexLock lk(dataMutex_);
  data_->topic = topic;
}

void Record::SetDataId(std::u16string_view dataId) {
  qx::MutexLock lk(dataMutex_);
  data_->dataId = dataId;
}

std::optional<std::int64_t> Record::Number(std::int32_t index) const {
  qx::MutexLock lk(dataMutex_);
  auto it = data_->values.find(index);
  if (it == data_->values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::u16string> Record::String(std::int32_t index) const {
  qx::MutexLock lk(dataMutex_);
  auto it = data_->strings.find(index);
  if (it == data_->strings.end()) return std::nullopt;
  return it->second;
}

HRESULT Record::Hash(std::u16string_view name, VARIANT* out) const {
  if (!out) return E_POINTER;
  VariantInit(out);
  qx::MutexLock lk(dataMutex_);
  auto it = data_->hash.find(name);
  if (it == data_->hash.end()) return S_OK;
  return VariantCopy(out, &it->second.v);
}

std::optional<DWORD> Record::CookieAt(Category category, std::int32_t index) const {
  qx::MutexLock lk(dataMutex_);
  auto* m = data_->IndexCookies(category);
  if (!m) return std::nullopt;
  auto it = m->find(index);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

std::optional<DWORD> Record::CookieNamed(Category category, std::u16string_view name) const {
  qx::MutexLock lk(dataMutex_);
  auto* m = data_->NamedCookies(category);
  if (!m) return std::nullopt;
  auto it = m->find(name);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

std::u16string Record::Topic() const {
  qx::MutexLock lk(dataMutex_);
  return data_->topic;
}

std::u16string Record::DataId() const {
  qx::MutexLock lk(dataMutex_);
  return data_->dataId;
}

std::uint32_t Record::StartCount() const {
  qx::MutexLock lk(dataMutex_);
  return data_->startCount;
}

HRESULT Record::LastStart(VARIANT* out) const {
  if (!out) return E_POINTER;
  VariantInit(out);
  qx::MutexLock lk(dataMutex_);
  return VariantCopy(out, &data_->lastStart.v);
}

// ---- notifications and listeners ----

void Record::Notify(std::int32_t handle, FieldText fields) { Post(kTypeUpdate, handle, std::move(fields)); }

void Record::Notify(std::int32_t handle, std::u16string_view fields) {
  if (listenerCount_.load(std::memory_order_acquire) == 0) return;
  Post(kTypeUpdate, handle, fields.empty() ? FieldText() : std::make_shared<const std::u16string>(fields));
}

void Record::Replace(std::int32_t value) { Post(kTypeReplace, value, {}); }

ListenerId Record::Subscribe(std::shared_ptr<Listener> listener) {
  if (!listener) return 0;
  std::shared_ptr<const ListenerList> old;  // released outside the locks
  qx::MutexLock lk(listenerMutex_);
  auto next = listeners_ ? std::make_shared<ListenerList>(*listeners_) : std::make_shared<ListenerList>();
  const ListenerId id = nextListenerId_++;
  next->push_back(Entry{id, std::move(listener)});
  listenerCount_.store(next->size(), std::memory_order_release);
  qx::MutexLock ll(core_->LaneOf(id_).lists);
  old = std::exchange(listeners_, std::move(next));
  return id;
}

bool Record::Unsubscribe(ListenerId id) {
  std::shared_ptr<const ListenerList> old;  // released outside the locks
  qx::MutexLock lk(listenerMutex_);
  if (!listeners_) return false;
  auto next = std::make_shared<ListenerList>();
  bool found = false;
  for (const Entry& e : *listeners_) {
    if (e.id == id)
      found = true;
    else
      next->push_back(e);
  }
  if (!found) return false;
  listenerCount_.store(next->size(), std::memory_order_release);
  qx::MutexLock ll(core_->LaneOf(id_).lists);
  old = std::exchange(listeners_, std::move(next));
  return true;
}

// ---- Engine ----------------------------------------------------------------

Engine::Engine(unsigned threads) : core_(std::make_shared<EngineCore>()) {
  if (threads == 0) {
    const unsigned hw = std::thread::hardware_concurrency();
    threads = std::clamp(hw / 4, 2u, 4u);
  }
  for (unsigned i = 0; i < threads; ++i) core_->lanes.push_back(std::make_unique<Lane>());
  core_->looking.store(static_cast<int>(threads));
  core_->running.store(static_cast<int>(threads));
  EngineCore* core = core_.get();
  for (unsigned i = 0; i < threads; ++i) core_->threads.emplace_back([core, i] { core->Run(i); });
}

Engine::~Engine() {
  {
    qx::MutexLock lk(core_->sleepMutex);
    core_->stopping.store(true);
  }
  core_->wake.notify_all();
  for (std::thread& t : core_->threads)
    if (t.joinable()) t.join();
  for (auto& lane : core_->lanes) {
    // A post that raced with the stop may have left items behind; they hold records.
    std::vector<Item> left;
    {
      qx::MutexLock lk(lane->q);
      left.swap(lane->queue);
    }
  }
}

Engine& Engine::Default() {
  // Never destroyed: store threads and records may be in use until the process ends.
  static Engine* engine = new Engine();
  return *engine;
}

std::shared_ptr<Record> Engine::CreateRecord(std::u16string_view topic, std::u16string_view dataId) {
  const std::uint64_t id = core_->nextId.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Record> r(new Record(core_, id));
  r->SetTopic(topic);
  r->SetDataId(dataId);
  return r;
}

bool Engine::Flush() {
  if (OnStoreThread()) return false;
  for (auto& lane : core_->lanes) {
    std::uint64_t target = 0;
    {
      qx::MutexLock lk(lane->q);
      target = lane->posted;
    }
    lane->flushWaiters.fetch_add(1);
    {
      qx::MutexLock fl(lane->flushMutex);
      lane->drained.wait(fl, [&] { return lane->delivered.load() >= target || lane->finished.load(); });
    }
    lane->flushWaiters.fetch_sub(1);
  }
  return true;
}

unsigned Engine::ThreadCount() const { return static_cast<unsigned>(core_->lanes.size()); }

bool Engine::OnStoreThread() const { return StoreThreadSlot().Get() == core_.get(); }

}  // namespace sim::store
