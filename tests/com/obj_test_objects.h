// Test interfaces and objects shared by the object, dispatch and connection
// point tests: a dual interface with methods, properties and out parameters,
// an event dispinterface with a recording sink, and an event source.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "com/connection.h"
#include "com/dispatch.h"
#include "com/object.h"
#include "com/oleauto.h"

// ---- A dual interface ----------------------------------------------------------------
#define QX_qdTest_MEMBERS(METHOD, PROPGET, PROPPUT)                   \
  PROPGET(1, Price, LONGLONG)                                         \
  PROPPUT(1, Price, LONGLONG)                                         \
  METHOD(2, Add3, (LONG a, LONG b, LONG c, LONG * pResult))           \
  METHOD(3, Concat, (BSTR left, BSTR right, BSTR * pRet))             \
  METHOD(4, Split, (LONG value, LONG * high, LONG * low))             \
  PROPGET(5, Name, BSTR)                                              \
  PROPPUT(5, Name, BSTR)                                              \
  PROPGET(6, Enabled, VARIANT_BOOL)                                   \
  PROPPUT(6, Enabled, VARIANT_BOOL)                                   \
  METHOD(7, Echo, (VARIANT value, VARIANT * pRet))                    \
  METHOD(8, IsObject, (IDispatch * obj, LONG * pRet))                 \
  METHOD(9, Fail, ())                                                 \
  METHOD(10, Scale, (DOUBLE factor, LONGLONG value, LONGLONG * pRet)) \
  METHOD(11, Touch, (VARIANT * pv))                                   \
  METHOD(12, Self, (IDispatch * *ppSelf))                             \
  PROPGET(5000, Far, LONG)

// Gives tests a dispatch object with easily checked answers and an event path whose deliveries can
// be inspected afterwards. Each interface starts as a member list whose entries carry a dispatch
// id, a name and a signature or type; a property's getter and setter share one id. CEventSink
// objects append what they receive to a shared EventLog under their own number, so a test can tell
// who got an event and in what order, while CSource offers the connection points. The log must
// outlive the sinks' last event.
QX_DUAL_INTERFACE(qdTest, "{6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A50}", QX_qdTest_MEMBERS)

// ---- An event dispinterface ------------------------------------------------------------
#define QX__ITestEvents_MEMBERS(METHOD, PROPGET, PROPPUT) \
  METHOD(1, OnMessage, (LONG type, LONG code, BSTR text)) \
  METHOD(2, OnData, (LONG kind, IDispatch * data))        \
  METHOD(3, OnQuery, (BSTR name, VARIANT * pv))           \
  METHOD(4, OnAsk, (LONG x, VARIANT_BOOL * pRet))

QX_DISPINTERFACE(_ITestEvents, "{6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A51}", QX__ITestEvents_MEMBERS)

// A second outgoing interface, for containers with two connection points.
#define QX__ITestOtherEvents_MEMBERS(METHOD, PROPGET, PROPPUT) METHOD(1, OnOther, (LONG x))
QX_DISPINTERFACE(_ITestOtherEvents, "{6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A52}", QX__ITestOtherEvents_MEMBERS)

namespace qxtest {

class CTest : public qx::com::ObjectRoot, public qx::com::DispatchImpl<CTest, qdTest> {
 public:
  QX_INTERFACES(CTest, QX_INTERFACE(qdTest), QX_INTERFACE_VIA(IDispatch, qdTest))

  HRESULT STDMETHODCALLTYPE get_Price(LONGLONG* pVal) override {
    *pVal = price_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Price(LONGLONG v) override {
    price_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Add3(LONG a, LONG b, LONG c, LONG* pResult) override {
    *pResult = a + b + c;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Concat(BSTR left, BSTR right, BSTR* pRet) override {
    // The joined length is passed on, so the allocation does not rely on a terminator. The caller
    // owns the new BSTR.
    std::u16string s = BstrText(left) + BstrText(right);
    *pRet = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return *pRet ? S_OK : E_OUTOFMEMORY;
  }
  // Division truncates toward zero, so high * 100 + low gives back value: 1234 yields 12 and 34,
  // -250 yields -2 and -50.
  HRESULT STDMETHODCALLTYPE Split(LONG value, LONG* high, LONG* low) override {
    *high = value / 100;
    *low = value % 100;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* pVal) override {
    *pVal = SysAllocStringLen(name_.data(), static_cast<UINT>(name_.size()));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Name(BSTR v) override {
    name_ = BstrText(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* pVal) override {
    *pVal = enabled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL v) override {
    enabled_ = v;
    return S_OK;
  }
  // VariantCopy clears the destination first, so pRet must already hold an initialised VARIANT.
  HRESULT STDMETHODCALLTYPE Echo(VARIANT value, VARIANT* pRet) override { return VariantCopy(pRet, &value); }
  HRESULT STDMETHODCALLTYPE IsObject(IDispatch* obj, LONG* pRet) override {
    *pRet = obj ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Fail() override { return E_ACCESSDENIED; }
  // The product is truncated, not rounded: 1.5 times 3 gives 4. Going through double, values
  // beyond 2^53 can lose low digits.
  HRESULT STDMETHODCALLTYPE Scale(DOUBLE factor, LONGLONG value, LONGLONG* pRet) override {
    *pRet = static_cast<LONGLONG>(factor * static_cast<double>(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Touch(VARIANT* pv) override {
    if (!pv) return E_POINTER;
    // Frees what the caller's variant owned; setting vt first would lose a BSTR or an interface
    // reference.
    VariantClear(pv);
    pv->vt = VT_I4;
    pv->lVal = 42;
    return S_OK;
  }
  // The pointer handed out carries its own reference, which the caller must release.
  HRESULT STDMETHODCALLTYPE Self(IDispatch** ppSelf) override {
    *ppSelf = static_cast<qdTest*>(this);
    (*ppSelf)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Far(LONG* pVal) override {
    *pVal = 5000;
    return S_OK;
  }

 private:
  LONGLONG price_ = 0;
  std::u16string name_;
  VARIANT_BOOL enabled_ = VARIANT_FALSE;
};

// One event as a sink saw it.
struct EventRecord {
  int sink;
  DISPID dispid;
  // The type for OnMessage, the kind for OnData.
  LONG a;
  // The code for OnMessage; for OnData 1 if an object came and 0 if null, so the log keeps no
  // reference to it.
  LONG b;
  std::u16string text;
};

// Events of all sinks, in arrival order. Thread-safe.
class EventLog {
 public:
  void Add(EventRecord r) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(std::move(r));
  }
  std::vector<EventRecord> Take() {
    std::lock_guard<std::mutex> g(m_);
    // Swaps in an empty vector, so the next Take returns just later arrivals.
    return std::exchange(events_, {});
  }
  // Leaves the log as it is and keeps repeats: records (sink 1, id 1), (sink 2, id 1), (sink 1, id
  // 2) give {1, 2} for id 1.
  std::vector<int> SinksOf(DISPID id) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<int> out;
    for (const EventRecord& r : events_)
      if (r.dispid == id) out.push_back(r.sink);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<EventRecord> events_;
};

// Records OnMessage and OnData; OnQuery and OnOther keep the default handlers.
// An optional hook runs inside OnMessage (to call back into the source), and
// `result` is what OnMessage answers.
class CEventSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<CEventSink, _ITestEventsSink> {
 public:
  QX_INTERFACES(CEventSink, QX_INTERFACE(_ITestEvents), QX_INTERFACE_VIA(IDispatch, _ITestEvents))

  CEventSink(EventLog* log, int id) : log_(log), id_(id) { live.fetch_add(1); }
  ~CEventSink() { live.fetch_sub(1); }

  HRESULT STDMETHODCALLTYPE OnMessage(LONG type, LONG code, BSTR text) override {
    // Logged before the hook runs, so an event the hook raises lands after this one. Add has
    // released its lock by then, so nested logging on the same thread cannot deadlock.
    if (log_) log_->Add({id_, 1, type, code, BstrText(text)});
    count.fetch_add(1, std::memory_order_relaxed);
    if (hook) hook();
    return result;
  }
  HRESULT STDMETHODCALLTYPE OnData(LONG kind, IDispatch* data) override {
    if (log_) log_->Add({id_, 2, kind, data ? 1 : 0, {}});
    count.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnAsk(LONG x, VARIANT_BOOL* pRet) override {
    *pRet = x > 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  // Counts sinks between constructor and destructor across the process, so a leaked reference
  // shows as a count that does not fall back.
  static inline std::atomic<int> live{0};
  std::atomic<int> count{0};
  HRESULT result = S_OK;
  std::function<void()> hook;

 private:
  // Not owned; null turns recording off while count, hook and result still work.
  EventLog* log_;
  int id_;
};

// An event source with connection points for _ITestEvents and _ITestOtherEvents.
class CSource : public qx::com::ObjectRoot, public qx::com::ConnectionPointContainer {
 public:
  QX_INTERFACES(CSource, QX_INTERFACE(IConnectionPointContainer))
  CSource() { live.fetch_add(1); }
  ~CSource() { live.fetch_sub(1); }

  static inline std::atomic<int> live{0};
  qx::com::ConnectionPoint events{this, IidOf<_ITestEvents>()};
  qx::com::ConnectionPoint other{this, IidOf<_ITestOtherEvents>()};
};

// Reference count of an object, read by an AddRef/Release pair.
inline ULONG RefCount(IUnknown* p) {
  // The caller must already hold a reference, or the Release would be the final one. A count of 2
  // goes to 3 and back, returning 2.
  p->AddRef();
  return p->Release();
}

}  // namespace qxtest
