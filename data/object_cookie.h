// ObjectCookie: the part of every data object's DataCookie protocol that
// deals with the global interface table: the object's own registration
// (made on the first read of DataCookie, kept until the subscription side
// revokes it) and the look-up of a store record by the cookie written to
// DataCookie.
//
// Threads: any, concurrently; the table and the own cookie are published
// with atomic exchanges, so concurrent first reads leave one registration.
#pragma once

#include <atomic>

#include "com/comptr.h"
#include "com/types.h"
#include "contracts/store.h"

namespace qx::data {

class ObjectCookie {
 public:
  ObjectCookie() = default;
  // Releases the table reference. The own registration is not revoked: while
  // it exists it keeps the object alive, so the subscription side revokes it.
  ~ObjectCookie();
  ObjectCookie(const ObjectCookie&) = delete;
  ObjectCookie& operator=(const ObjectCookie&) = delete;

  // Registers `self` (the object's interface `iid`) on first use and answers
  // that cookie; 0 when the table cannot be had.
  HRESULT Read(IUnknown* self, REFIID iid, LONG* pVal) noexcept;
  // The store record registered under `cookie`, or null when the cookie
  // names anything else (a data object's cookie, this object's own) or
  // nothing.
  ComPtr<IBaseData> StoreRecordOf(LONG cookie) noexcept;

 private:
  IGlobalInterfaceTable* Table() noexcept;

  std::atomic<IGlobalInterfaceTable*> m_pGIT{nullptr};  // one reference; set once
  std::atomic<LONG> m_nOwnCookie{0};
};

}  // namespace qx::data
