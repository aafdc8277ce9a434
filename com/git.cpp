// The global interface table. Registrations live in slots that never move
// (fixed-size chunks, allocated on demand), so a look-up is an index into a
// chunk plus a per-slot lock held for one comparison and one AddRef (or
// QueryInterface): Get takes no table-wide lock and allocates nothing.
//
// A cookie is (generation << kIndexBits) | slot index, with generations of
// 31 - kIndexBits bits, so every cookie lies in 1..INT32_MAX and reads the
// same as a signed 32-bit value (callers pass cookies as LONG and take one
// below 1 for "none"). Every registration in a slot gets the next generation,
// wrapping from kGenerations back to 1 (never 0, so no cookie is 0). A slot
// holds one registration at a time and its index is part of the cookie, so a
// cookie handed out is never one that is still live. Freed slots are reused
// in first-in first-out order and only once kMinFreeBeforeReuse of them are
// waiting: a revoked cookie comes back only after about
// kMinFreeBeforeReuse * kGenerations (16.7 million) further registrations.
#include "com/git.h"

#include <atomic>
#include <deque>
#include <new>

#include "platform/lock.h"

namespace {

constexpr unsigned kIndexBits = 18;
constexpr DWORD kIndexMask = (DWORD{1} << kIndexBits) - 1;
constexpr DWORD kGenerations = (DWORD{1} << (31 - kIndexBits)) - 1;  // generations 1..kGenerations
static_assert(((kGenerations << kIndexBits) | kIndexMask) == 0x7FFFFFFFu, "cookies fill 1..INT32_MAX");
constexpr std::size_t kChunkSlots = 1024;
constexpr std::size_t kMaxChunks = (std::size_t{kIndexMask} + 1) / kChunkSlots;
constexpr std::size_t kMinFreeBeforeReuse = 2048;

// The generation after `generation`: 1..kGenerations, for any value.
constexpr DWORD NextGeneration(DWORD generation) { return generation % kGenerations + 1; }

struct Slot {
  qx::Mutex lock;
  DWORD cookie QX_GUARDED_BY(lock) = 0;  // the live registration's cookie; 0 while free
  IUnknown* unk QX_GUARDED_BY(lock) = nullptr;
  IID iid QX_GUARDED_BY(lock){};
  DWORD generation = 0;  // generation of the last cookie issued here (under the table lock)
};

struct Chunk {
  Slot slots[kChunkSlots];
};

class GlobalInterfaceTable final : public IGlobalInterfaceTable {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IGlobalInterfaceTable)) {
      *ppv = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }

  STDMETHOD(RegisterInterfaceInGlobal)(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override {
    if (!pdwCookie) return E_INVALIDARG;
    *pdwCookie = 0;
    if (!pUnk) return E_INVALIDARG;

    Slot* slot = nullptr;
    DWORD cookie = 0;
    {
      qx::MutexLock guard(lock_);
      DWORD index = 0;
      if (!free_.empty() && (free_.size() >= kMinFreeBeforeReuse || nextIndex_ > kIndexMask)) {
        index = free_.front();
        free_.pop_front();
      } else if (nextIndex_ <= kIndexMask) {
        index = nextIndex_;
        std::atomic<Chunk*>& chunk = chunks_[index / kChunkSlots];
        if (!chunk.load(std::memory_order_relaxed)) {
          Chunk* fresh = new (std::nothrow) Chunk;
          if (!fresh) return E_OUTOFMEMORY;
          chunk.store(fresh, std::memory_order_release);
        }
        SlotAt(index)->generation = startGeneration_;
        ++nextIndex_;
      } else {
        return E_OUTOFMEMORY;
      }
      slot = SlotAt(index);
      slot->generation = NextGeneration(slot->generation);
      cookie = (slot->generation << kIndexBits) | index;
      ++live_;
    }

    pUnk->AddRef();
    {
      qx::MutexLock guard(slot->lock);
      slot->unk = pUnk;
      slot->iid = riid;
      slot->cookie = cookie;
    }
    *pdwCookie = cookie;
    return S_OK;
  }

  STDMETHOD(RevokeInterfaceFromGlobal)(DWORD dwCookie) override {
    Slot* slot = Find(dwCookie);
    if (!slot) return E_INVALIDARG;
    IUnknown* unk = nullptr;
    {
      qx::MutexLock guard(slot->lock);
      if (slot->cookie != dwCookie) return E_INVALIDARG;
      unk = slot->unk;
      slot->unk = nullptr;
      slot->cookie = 0;
    }
    {
      qx::MutexLock guard(lock_);
      --live_;
      try {
        free_.push_back(dwCookie & kIndexMask);
      } catch (...) {
        // Out of memory: the slot is simply not reused.
      }
    }
    // Outside every lock: the final Release may re-enter the table.
    unk->Release();
    return S_OK;
  }

  STDMETHOD(GetInterfaceFromGlobal)(DWORD dwCookie, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    Slot* slot = Find(dwCookie);
    if (!slot) return E_INVALIDARG;
    qx::MutexLock guard(slot->lock);
    if (slot->cookie != dwCookie) return E_INVALIDARG;
    // The registered pointer already is an interface of the registered IID.
    if (IsEqualIID(slot->iid, riid)) {
      slot->unk->AddRef();
      *ppv = slot->unk;
      return S_OK;
    }
    // Under the slot lock, so that a racing Revoke cannot release the object
    // in between; QueryInterface only adds a reference, it never releases one.
    HRESULT hr = slot->unk->QueryInterface(riid, ppv);
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
  }

  std::size_t LiveCount() {
    qx::MutexLock guard(lock_);
    return live_;
  }

  void SetGenerations(DWORD generation) {
    qx::MutexLock guard(lock_);
    startGeneration_ = generation;
    for (DWORD index = 0; index < nextIndex_; ++index) SlotAt(index)->generation = generation;
  }

 private:
  Slot* SlotAt(DWORD index) const {
    Chunk* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
    return chunk ? &chunk->slots[index % kChunkSlots] : nullptr;
  }
  // The slot a cookie names, or null for a cookie that was never issued.
  Slot* Find(DWORD cookie) const {
    const DWORD generation = cookie >> kIndexBits;
    if (generation == 0 || generation > kGenerations) return nullptr;  // never issued
    return SlotAt(cookie & kIndexMask);
  }

  std::atomic<Chunk*> chunks_[kMaxChunks] = {};
  qx::Mutex lock_;  // also guards the slots' generations
  DWORD nextIndex_ QX_GUARDED_BY(lock_) = 0;
  DWORD startGeneration_ QX_GUARDED_BY(lock_) = 0;  // taken by a slot on its first use
  std::deque<DWORD> free_ QX_GUARDED_BY(lock_);
  std::size_t live_ QX_GUARDED_BY(lock_) = 0;
};

// Never destroyed: registrations may outlive static destruction order, and the
// objects they hold belong to modules that may already be gone at exit.
GlobalInterfaceTable& Table() {
  static GlobalInterfaceTable* table = new GlobalInterfaceTable;
  return *table;
}

class GlobalInterfaceTableFactory final : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    return Table().QueryInterface(riid, ppv);
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

}  // namespace

HRESULT CoGetGlobalInterfaceTable(IGlobalInterfaceTable** ppTable) {
  if (!ppTable) return E_POINTER;
  *ppTable = &Table();
  return S_OK;
}

namespace qx::com {

HRESULT GetGlobalInterfaceTableClassObject(REFIID riid, void** ppv) {
  static GlobalInterfaceTableFactory factory;
  return factory.QueryInterface(riid, ppv);
}

std::size_t GlobalInterfaceTableLiveCount() { return Table().LiveCount(); }

void GlobalInterfaceTableTestHookSetGenerations(DWORD generation) { Table().SetGenerations(generation); }

}  // namespace qx::com
