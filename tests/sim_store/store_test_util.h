// Helpers shared by the quote store tests: an owned VARIANT and a listener
// that records what it receives.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/oleauto.h"
#include "sim/store/engine.h"

namespace store_test {

// Gives the tests a VARIANT that frees what it holds and a listener that collects engine events.
// Var is a valid VARIANT from construction on, so its destructor can clear it in whatever state a
// call left it. Recorder copies what it is told under a mutex, because callbacks may run on a
// different thread from the one that reads Events.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  explicit Var(std::int32_t n) : Var() {
    v.vt = VT_I4;
    v.lVal = n;
  }
  static Var I8(std::int64_t n) {
    Var r;
    r.v.vt = VT_I8;
    r.v.llVal = n;
    return r;
  }
  static Var Str(std::u16string_view s) {
    Var r;
    r.v.vt = VT_BSTR;
    r.v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return r;
  }
  static Var Bool(bool b) {
    Var r;
    r.v.vt = VT_BOOL;
    r.v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return r;
  }
  Var(const Var& o) : Var() { VariantCopy(&v, &o.v); }
  // Takes the contents bitwise, then empties the source so that a string is not freed twice.
  Var(Var&& o) noexcept : v(o.v) { VariantInit(&o.v); }
  Var& operator=(Var o) {
    std::swap(v, o.v);
    return *this;
  }
  ~Var() { VariantClear(&v); }
  // Lets &r serve as a result argument; earlier contents are not cleared first.
  VARIANT* operator&() { return &v; }
  std::u16string Text() const { return v.vt == VT_BSTR && v.bstrVal ? BstrText(v.bstrVal) : u"<not text>"; }
};

inline std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

struct Event {
  std::int32_t handle;
  std::u16string fields;
  bool replace;
  std::thread::id thread;
};

class Recorder : public sim::store::Listener {
 public:
  void OnUpdate(sim::store::Record&, std::int32_t handle, std::u16string_view fields) override {
    std::lock_guard lk(m_);
    events_.push_back({handle, std::u16string(fields), false, std::this_thread::get_id()});
  }
  void OnReplace(sim::store::Record&, std::int32_t value) override {
    std::lock_guard lk(m_);
    // A replace stores its value in handle and leaves fields empty.
    events_.push_back({value, {}, true, std::this_thread::get_id()});
  }
  std::vector<Event> Events() {
    std::lock_guard lk(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<Event> events_;
};

}  // namespace store_test
