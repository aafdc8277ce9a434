// Connection points: the sink slots of one outgoing interface, a generic
// IConnectionPoint over them, and the IConnectionPointContainer part of a
// source object.
//
//   class CSource : public ObjectRoot, public DispatchImpl<CSource, qdX>,
//                   public ConnectionPointContainer {
//    public:
//     QX_INTERFACES(CSource, QX_INTERFACE(qdX), QX_INTERFACE_VIA(IDispatch, qdX),
//                   QX_INTERFACE(IConnectionPointContainer))
//     ConnectionPoint events_{this, IidOf<_IXEvents>()};
//   };
//
// A connection point is a member of its source object: AddRef/Release act on
// the source, so a connection point (or an enumerator of them) handed out
// keeps the source alive. Sinks sit in slots (first allocation 4, doubling
// when full); the cookie is the slot index + 1 and a freed slot is reused by
// the next Advise. Each slot holds one reference on the sink's outgoing
// interface. All methods are thread-safe. Sinks are called outside the lock
// on a snapshot taken under it, so a sink may Advise or Unadvise from inside
// an event, and a failing sink does not stop delivery to the others.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "com/comptr.h"
#include "com/dispatch_driver.h"
#include "com/types.h"
#include "platform/lock.h"

namespace qx::com {

class ConnectionPoint;
class ConnectionSlots;

// AddRef'ed IDispatch pointers of the sinks at one moment, in slot order;
// released on destruction. Use on one thread.
class SinkSnapshot {
 public:
  SinkSnapshot() = default;
  ~SinkSnapshot() { Clear(); }
  SinkSnapshot(const SinkSnapshot&) = delete;
  SinkSnapshot& operator=(const SinkSnapshot&) = delete;

  std::size_t size() const noexcept { return size_; }
  IDispatch* operator[](std::size_t i) const noexcept { return data_[i]; }
  void Clear() noexcept;

 private:
  friend class ConnectionSlots;
  static constexpr std::size_t kInline = 8;
  // Room for n pointers in an empty snapshot; false when out of memory.
  bool Reserve(std::size_t n) noexcept;

  IDispatch* inline_[kInline] = {};
  std::unique_ptr<IDispatch*[]> heap_;
  IDispatch** data_ = inline_;
  std::size_t capacity_ = kInline;
  std::size_t size_ = 0;
};

// The IConnectionPointContainer part of a source object. The connection
// points register themselves on construction; the list is fixed from then on.
class ConnectionPointContainer : public IConnectionPointContainer {
 public:
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  // Unknown IID -> CONNECT_E_NOCONNECTION.
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

 protected:
  ConnectionPointContainer() = default;
  ~ConnectionPointContainer() = default;
  ConnectionPointContainer(const ConnectionPointContainer&) = delete;
  ConnectionPointContainer& operator=(const ConnectionPointContainer&) = delete;

 private:
  friend class ConnectionPoint;
  std::vector<ConnectionPoint*> points_;
};

// The sinks advised to one outgoing interface, in slots. The state behind a
// ConnectionPoint; an owner that must reach the sinks where the source object
// may already be gone (a thread of its own) keeps it in a std::shared_ptr and
// hands it to the connection point.
class ConnectionSlots {
 public:
  enum class Registration {
    kNone,
    // Each sink is also registered in the global interface table while it is
    // advised (one more reference on it) and is reached through the table.
    kGlobalTable,
  };

  explicit ConnectionSlots(REFIID iid, Registration registration = Registration::kNone);
  // Releases (and revokes) the sinks still advised.
  ~ConnectionSlots();
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  const IID& Iid() const noexcept { return iid_; }
  // IConnectionPoint::Advise: a sink without the outgoing interface ->
  // CONNECT_E_CANNOTCONNECT; no memory for a slot, or no table registration
  // -> CONNECT_E_ADVISELIMIT.
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie);
  // Unknown cookie -> CONNECT_E_NOCONNECTION. The sink is released outside the lock.
  HRESULT Unadvise(DWORD dwCookie);
  HRESULT EnumConnections(IEnumConnections** ppEnum);
  // Unadvises every slot (teardown).
  void UnadviseAll();

  std::size_t ConnectionCount() const noexcept;
  std::size_t SlotCount() const noexcept;
  // The sink in slot `index` (0-based) as IDispatch at this moment; null for a
  // free slot or a sink without IDispatch.
  ComPtr<IDispatch> SinkAt(std::size_t index) const;
  // The sinks that answer IDispatch, AddRef'ed, in slot order. False when out
  // of memory (the snapshot is then empty).
  bool Snapshot(SinkSnapshot* out) const noexcept;

 private:
  struct Slot {
    IUnknown* sink = nullptr;   // the outgoing interface; null when the slot is free
    IDispatch* disp = nullptr;  // the sink's IDispatch, null when it has none (or is reached through the table)
    DWORD tableCookie = 0;      // its registration in the global interface table, 0 without
  };
  const IID iid_;
  const Registration registration_;
  ComPtr<IGlobalInterfaceTable> table_;  // with kGlobalTable
  mutable qx::Mutex lock_;
  std::unique_ptr<Slot[]> slots_ QX_GUARDED_BY(lock_);
  std::size_t capacity_ QX_GUARDED_BY(lock_) = 0;
  std::size_t connected_ QX_GUARDED_BY(lock_) = 0;
};

class ConnectionPoint : public IConnectionPoint {
 public:
  // Registers with container, the source object this connection point is a
  // member of; the sinks are the connection point's own.
  ConnectionPoint(ConnectionPointContainer* container, REFIID iid);
  // For a source object that lists its connection points itself: the sinks
  // are `slots` (the outgoing interface is theirs), shared with their owner.
  ConnectionPoint(IConnectionPointContainer* container, std::shared_ptr<ConnectionSlots> slots);
  // Registers with container, the sinks being `slots` shared with their owner.
  ConnectionPoint(ConnectionPointContainer* container, std::shared_ptr<ConnectionSlots> slots);
  ~ConnectionPoint() = default;
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  // IUnknown: IUnknown and IConnectionPoint answer this connection point;
  // the count is the source object's.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IConnectionPoint (Advise, Unadvise, EnumConnections: see ConnectionSlots)
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override;

  // ---- The source's side
  const IID& Iid() const noexcept { return slots_->Iid(); }
  std::size_t ConnectionCount() const noexcept { return slots_->ConnectionCount(); }
  std::size_t SlotCount() const noexcept { return slots_->SlotCount(); }
  bool Snapshot(SinkSnapshot* out) const noexcept { return slots_->Snapshot(out); }

  // Calls every sink with a method call of id and these arguments (built
  // once, shared by all sinks; results discarded). Answers the status of the
  // last call, S_OK with no sinks.
  template <class... Args>
  HRESULT Fire(DISPID id, const Args&... args) noexcept {
    SinkSnapshot sinks;
    if (!Snapshot(&sinks)) return E_OUTOFMEMORY;
    if (sinks.size() == 0) return S_OK;
    ArgList<Args...> list(args...);
    if (FAILED(list.Status())) return list.Status();
    HRESULT hr = S_OK;
    for (std::size_t i = 0; i < sinks.size(); ++i)
      hr = CallDispatch(sinks[i], id, DISPATCH_METHOD, list.Params(), nullptr);
    return hr;
  }

 private:
  IConnectionPointContainer* container_;
  std::shared_ptr<ConnectionSlots> shared_;  // slots owned with someone else, or null
  ConnectionSlots own_;                      // the slots otherwise
  ConnectionSlots* slots_;
};

}  // namespace qx::com
