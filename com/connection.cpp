// Connection slots, connection points, the container part of source objects
// and the two enumerators (over a snapshot shared between an enumerator and its clones).
#include "com/connection.h"

#include <algorithm>
#include <new>
#include <utility>

#include "com/git.h"
#include "com/object.h"

namespace qx::com {
namespace {

// The items of an enumerator: one reference per item, released when the last
// enumerator sharing them goes.
template <class Item>
struct EnumItems {
  // Holds no null entries, because the destructor releases through each one unchecked. Both
  // producers in this file add an item only after taking a reference on it.
  std::vector<Item> items;
  ~EnumItems() {
    for (Item& i : items) ItemUnknown(i)->Release();
  }
  // The overloads hide the difference between the two item types: a CONNECTDATA carries its
  // counted pointer in pUnk, while a connection point is itself the counted pointer.
  static IUnknown* ItemUnknown(CONNECTDATA& cd) { return cd.pUnk; }
  static IUnknown* ItemUnknown(IConnectionPoint* cp) { return cp; }
};

inline void AddRefItem(CONNECTDATA& cd) { cd.pUnk->AddRef(); }
inline void AddRefItem(IConnectionPoint* cp) { cp->AddRef(); }

// One implementation serves both enumerators. Clones share the item list, but each has its own
// position and lock, so advancing one does not move another.
template <class IEnum, class Item>
class EnumImpl : public ObjectRoot, public IEnum {
 public:
  QX_INTERFACES(EnumImpl, QX_INTERFACE(IEnum))

  explicit EnumImpl(std::shared_ptr<const EnumItems<Item>> items, std::size_t pos = 0)
      : items_(std::move(items)), pos_(pos) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG count, Item* out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    // A null fetched is allowed only for a request of one item, where S_OK or S_FALSE alone tells
    // the caller how many arrived.
    if (!out || (count != 1 && !fetched)) return E_POINTER;
    qx::MutexLock guard(lock_);
    const std::vector<Item>& all = items_->items;
    ULONG n = 0;
    while (n < count && pos_ < all.size()) {
      out[n] = all[pos_++];
      // The caller gets its own reference per item, independent of the one the shared list keeps.
      // With 3 items and pos_ at 2, Next(2) hands out one item, sets *fetched to 1 and answers
      // S_FALSE.
      AddRefItem(out[n]);
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    qx::MutexLock guard(lock_);
    // pos_ never passes the end, so the subtraction cannot wrap, and comparing count with the
    // remainder avoids overflow in pos_ + count. With 5 items at position 3, Skip(4) finds 2 left,
    // parks at 5 and answers S_FALSE.
    const std::size_t left = items_->items.size() - pos_;
    if (count > left) {
      pos_ = items_->items.size();
      return S_FALSE;
    }
    pos_ += count;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    qx::MutexLock guard(lock_);
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnum** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    std::size_t pos;
    {
      // Only the position needs the lock; items_ is not reassigned after construction, so the
      // clone is built after the lock is released.
      qx::MutexLock guard(lock_);
      pos = pos_;
    }
    ComPtr<IEnum> clone;
    HRESULT hr = MakeObject<EnumImpl>(&clone, static_cast<EnumImpl**>(nullptr), items_, pos);
    if (SUCCEEDED(hr)) *ppEnum = clone.Detach();
    return hr;
  }

 private:
  std::shared_ptr<const EnumItems<Item>> items_;
  qx::Mutex lock_;
  std::size_t pos_ QX_GUARDED_BY(lock_);
};

using EnumConnectionsImpl = EnumImpl<IEnumConnections, CONNECTDATA>;
using EnumConnectionPointsImpl = EnumImpl<IEnumConnectionPoints, IConnectionPoint*>;

// Wraps AddRef'ed items into a new enumerator; on failure releases them.
template <class Impl, class IEnum, class Item>
HRESULT MakeEnum(std::vector<Item>&& items, IEnum** ppEnum) noexcept {
  std::shared_ptr<EnumItems<Item>> shared;
  try {
    shared = std::make_shared<EnumItems<Item>>();
  } catch (...) {
    // The items are still in the caller's vector here, and destroying raw pointers releases
    // nothing, so their references must be dropped by hand.
    for (Item& i : items) EnumItems<Item>::ItemUnknown(i)->Release();
    return E_OUTOFMEMORY;
  }
  // From here the EnumItems destructor owns the references, so a failure of MakeObject needs no
  // release loop.
  shared->items = std::move(items);
  ComPtr<IEnum> e;
  HRESULT hr = MakeObject<Impl>(&e, static_cast<Impl**>(nullptr), std::shared_ptr<const EnumItems<Item>>(shared));
  if (SUCCEEDED(hr)) *ppEnum = e.Detach();
  return hr;
}

}  // namespace

// ---- SinkSnapshot -------------------------------------------------------------
void SinkSnapshot::Clear() noexcept {
  // Storage and capacity_ are kept, so a snapshot that is filled again reuses its buffer.
  for (std::size_t i = 0; i < size_; ++i) data_[i]->Release();
  size_ = 0;
}

// Existing pointers are not carried over to a larger buffer, so callers must Clear first. Up to 8
// pointers fit in the inline array; a request for 12 allocates exactly 12. On failure the previous
// buffer stays in use.
bool SinkSnapshot::Reserve(std::size_t n) noexcept {
  if (n <= capacity_) return true;
  std::unique_ptr<IDispatch*[]> bigger(new (std::nothrow) IDispatch*[n]);
  if (!bigger) return false;
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = n;
  return true;
}

// ---- ConnectionPointContainer -----------------------------------------------------
HRESULT ConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  std::vector<IConnectionPoint*> items;
  try {
    // Reserving before the first AddRef means push_back cannot throw later and strand references
    // already taken.
    items.reserve(points_.size());
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  for (ConnectionPoint* cp : points_) {
    cp->AddRef();
    items.push_back(cp);
  }
  return MakeEnum<EnumConnectionPointsImpl>(std::move(items), ppEnum);
}

HRESULT ConnectionPointContainer::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  // The first registered point with a matching identifier wins.
  for (ConnectionPoint* cp : points_) {
    if (IsEqualIID(cp->Iid(), riid)) {
      cp->AddRef();
      *ppCP = cp;
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

// ---- ConnectionSlots ------------------------------------------------------------------
ConnectionSlots::ConnectionSlots(REFIID iid, Registration registration) : iid_(iid), registration_(registration) {
  // The status is not checked here: as long as table_ is null, Advise refuses every sink and
  // SinkAt answers null.
  if (registration_ == Registration::kGlobalTable) CoGetGlobalInterfaceTable(table_.ReleaseAndGetAddressOf());
}

ConnectionSlots::~ConnectionSlots() {
  // No lock is taken, so no other thread may still be using the object. Free slots hold only nulls
  // and a zero cookie and fall through all three tests.
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (slots_[i].tableCookie && table_) table_->RevokeInterfaceFromGlobal(slots_[i].tableCookie);
    if (slots_[i].disp) slots_[i].disp->Release();
    if (slots_[i].sink) slots_[i].sink->Release();
  }
}

HRESULT ConnectionSlots::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (!pdwCookie) return E_POINTER;
  *pdwCookie = 0;
  if (!pUnkSink) return E_POINTER;
  // Asked outside the lock: the sink's QueryInterface is foreign code.
  void* p = nullptr;
  // The reference returned by this QueryInterface is the one the slot keeps; pUnkSink itself is
  // not stored.
  if (FAILED(pUnkSink->QueryInterface(iid_, &p)) || !p) return CONNECT_E_CANNOTCONNECT;
  IUnknown* sink = static_cast<IUnknown*>(p);
  IDispatch* disp = nullptr;
  // IDispatch is resolved once here, so Snapshot can copy pointers under the lock without calling
  // the sink's QueryInterface. A sink that lacks it is still accepted, with a null disp.
  if (registration_ == Registration::kNone) {
    void* d = nullptr;
    if (SUCCEEDED(sink->QueryInterface(IID_IDispatch, &d))) disp = static_cast<IDispatch*>(d);
  }

  {
    qx::MutexLock guard(lock_);
    std::size_t index = capacity_;
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (!slots_[i].sink) {
        index = i;
        break;
      }
    }
    // index == capacity_ means that no slot is free, and after growth the same index is the first
    // new slot. With 4 full slots the array grows to 8, index stays 4 and the cookie is 5. If the
    // allocation fails, index is still out of range and the test below rejects the sink.
    if (index == capacity_) {
      const std::size_t grown = capacity_ ? capacity_ * 2 : 4;
      std::unique_ptr<Slot[]> bigger(new (std::nothrow) Slot[grown]);
      if (bigger) {
        // Slot has no destructor, so copying moves the raw references to the new array without
        // touching any count.
        std::copy(slots_.get(), slots_.get() + capacity_, bigger.get());
        slots_ = std::move(bigger);
        capacity_ = grown;
      }
    }
    DWORD tableCookie = 0;
    // The order of the tests matters: a sink is entered in the global table only once a slot is
    // certain, so no registration needs undoing on the failure path.
    if (index < capacity_ &&
        (registration_ == Registration::kNone ||
         (table_ && SUCCEEDED(table_->RegisterInterfaceInGlobal(sink, IID_IUnknown, &tableCookie))))) {
      slots_[index] = Slot{sink, disp, tableCookie};
      ++connected_;
      *pdwCookie = static_cast<DWORD>(index + 1);
      return S_OK;
    }
  }
  if (disp) disp->Release();
  sink->Release();
  return CONNECT_E_ADVISELIMIT;
}

HRESULT ConnectionSlots::Unadvise(DWORD dwCookie) {
  Slot taken;
  {
    qx::MutexLock guard(lock_);
    // Zero must be ruled out before the subtraction, which would otherwise wrap. A slot that is
    // already free gives the same answer as an unknown cookie.
    if (dwCookie == 0 || dwCookie > capacity_ || !slots_[dwCookie - 1].sink) return CONNECT_E_NOCONNECTION;
    // Emptying the slot under the lock makes this call the sole owner of its references, so two
    // concurrent calls with one cookie cannot both release them.
    taken = std::exchange(slots_[dwCookie - 1], Slot{});
    --connected_;
    if (taken.tableCookie && table_) table_->RevokeInterfaceFromGlobal(taken.tableCookie);
  }
  // Releasing may run the sink's destructor, which may call back into this object, so it waits
  // until the lock is gone.
  if (taken.disp) taken.disp->Release();
  taken.sink->Release();
  return S_OK;
}

void ConnectionSlots::UnadviseAll() {
  const std::size_t n = SlotCount();
  // Unadvise takes the lock itself, so it must not be held across the loop. Free slots just answer
  // CONNECT_E_NOCONNECTION, which is ignored.
  for (std::size_t i = 0; i < n; ++i) Unadvise(static_cast<DWORD>(i + 1));
}

HRESULT ConnectionSlots::EnumConnections(IEnumConnections** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  std::vector<CONNECTDATA> items;
  {
    qx::MutexLock guard(lock_);
    try {
      // connected_ equals the number of occupied slots and cannot change under the lock, so the
      // push_back calls below never reallocate or throw.
      items.reserve(connected_);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (IUnknown* s = slots_[i].sink) {
        s->AddRef();
        items.push_back(CONNECTDATA{s, static_cast<DWORD>(i + 1)});
      }
    }
  }
  return MakeEnum<EnumConnectionsImpl>(std::move(items), ppEnum);
}

std::size_t ConnectionSlots::ConnectionCount() const noexcept {
  qx::MutexLock guard(lock_);
  return connected_;
}

std::size_t ConnectionSlots::SlotCount() const noexcept {
  qx::MutexLock guard(lock_);
  // Counts free slots too and never shrinks: after a fifth sink it is 8, and it stays 8 when all
  // of them leave.
  return capacity_;
}

ComPtr<IDispatch> ConnectionSlots::SinkAt(std::size_t index) const {
  ComPtr<IUnknown> unk;
  {
    qx::MutexLock guard(lock_);
    if (index >= capacity_ || !slots_[index].sink) return nullptr;
    const Slot& slot = slots_[index];
    // The returned pointer takes its reference while the lock is held, so a concurrent Unadvise
    // cannot destroy the sink first.
    if (registration_ == Registration::kNone) return ComPtr<IDispatch>(slot.disp);
    if (!slot.tableCookie || !table_) return nullptr;
    table_->GetInterfaceFromGlobal(slot.tableCookie, IID_IUnknown, unk.ReleaseAndGetVoidAddress());
  }
  // Asked outside the lock: the sink's QueryInterface is foreign code.
  ComPtr<IDispatch> disp;
  if (unk) unk.As(&disp);
  return disp;
}

bool ConnectionSlots::Snapshot(SinkSnapshot* out) const noexcept {
  out->Clear();  // releases outside the lock: a sink's destructor may call back
  if (registration_ == Registration::kGlobalTable) {
    // Slot by slot, each sink fetched from the table.
    const std::size_t n = SlotCount();
    // SinkAt locks for each slot, so sinks may come and go during the loop. At most one pointer is
    // stored per index below n, so this capacity is enough.
    if (!out->Reserve(n)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      ComPtr<IDispatch> d;
      try {
        // This function is noexcept, so an exception raised while fetching one sink is swallowed
        // and only that sink is skipped.
        d = SinkAt(i);
      } catch (...) {
      }
      if (d) out->data_[out->size_++] = d.Detach();
    }
    return true;
  }
  qx::MutexLock guard(lock_);
  if (!out->Reserve(connected_)) return false;
  for (std::size_t i = 0; i < capacity_; ++i) {
    // Free slots and sinks without IDispatch are skipped, so snapshot positions are not slot
    // indexes: with slots 0 and 2 filled, entry 1 is the sink of slot 2.
    if (IDispatch* d = slots_[i].disp) {
      d->AddRef();
      out->data_[out->size_++] = d;
    }
  }
  return true;
}

// ---- ConnectionPoint ------------------------------------------------------------------
ConnectionPoint::ConnectionPoint(ConnectionPointContainer* container, REFIID iid)
    : container_(container), own_(iid), slots_(&own_) {
  // The container is stored without AddRef: this object is a member of it, and a counted reference
  // would keep the source alive forever.
  container->points_.push_back(this);
}

// slots must not be null, as its identifier is read at once. own_ is still constructed but stays
// empty, since slots_ points at the shared object.
ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, std::shared_ptr<ConnectionSlots> slots)
    : container_(container), shared_(std::move(slots)), own_(shared_->Iid()), slots_(shared_.get()) {}

// The cast selects the overload above; without it this constructor would delegate to itself.
ConnectionPoint::ConnectionPoint(ConnectionPointContainer* container, std::shared_ptr<ConnectionSlots> slots)
    : ConnectionPoint(static_cast<IConnectionPointContainer*>(container), std::move(slots)) {
  container->points_.push_back(this);
}

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Interfaces of the source object are not answered here; a client gets back to the source
  // through GetConnectionPointContainer.
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
    AddRef();
    *ppv = static_cast<IConnectionPoint*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG ConnectionPoint::AddRef() { return container_->AddRef(); }
ULONG ConnectionPoint::Release() { return container_->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = Iid();
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  container_->AddRef();
  *ppCPC = container_;
  return S_OK;
}

// These three forward to slots_, which is either own_ or the shared slots, so both kinds of
// connection point behave alike.
HRESULT ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) { return slots_->Advise(pUnkSink, pdwCookie); }
HRESULT ConnectionPoint::Unadvise(DWORD dwCookie) { return slots_->Unadvise(dwCookie); }
HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) { return slots_->EnumConnections(ppEnum); }

}  // namespace qx::com
