#include "data/object_cookie.h"

#include "com/git.h"

namespace qx::data {

ObjectCookie::~ObjectCookie() {
  if (IGlobalInterfaceTable* git = m_pGIT.exchange(nullptr, std::memory_order_acq_rel)) git->Release();
}

IGlobalInterfaceTable* ObjectCookie::Table() noexcept {
  IGlobalInterfaceTable* current = m_pGIT.load(std::memory_order_acquire);
  if (current) return current;
  IGlobalInterfaceTable* fresh = nullptr;
  if (FAILED(CoGetGlobalInterfaceTable(&fresh)) || !fresh) return nullptr;
  if (m_pGIT.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
  fresh->Release();
  return current;
}

HRESULT ObjectCookie::Read(IUnknown* self, REFIID iid, LONG* pVal) noexcept {
  if (!pVal) return S_OK;
  LONG cached = m_nOwnCookie.load(std::memory_order_acquire);
  *pVal = cached;
  if (cached > 0) return S_OK;
  IGlobalInterfaceTable* git = Table();
  if (!git) return S_OK;
  DWORD cookie = 0;
  if (FAILED(git->RegisterInterfaceInGlobal(self, iid, &cookie)) || cookie == 0) return S_OK;
  // Another thread may have published first: keep its cookie, drop ours.
  if (m_nOwnCookie.compare_exchange_strong(cached, static_cast<LONG>(cookie), std::memory_order_acq_rel)) {
    *pVal = static_cast<LONG>(cookie);
  } else {
    git->RevokeInterfaceFromGlobal(cookie);
    *pVal = cached;
  }
  return S_OK;
}

// A store record is what the table hands out under the store record's
// interface (IBaseData) for a cookie. The system's own data objects answer only
// their data-object interfaces, so their cookies (this object's own included)
// never resolve as records; neither do revoked or never-issued cookies.
ComPtr<IBaseData> ObjectCookie::StoreRecordOf(LONG cookie) noexcept {
  ComPtr<IBaseData> record;
  IGlobalInterfaceTable* git = Table();
  if (!git || FAILED(git->GetInterfaceFromGlobal(static_cast<DWORD>(cookie), IidOf<IBaseData>(),
                                                 record.ReleaseAndGetVoidAddress())))
    record.Reset();
  return record;
}

}  // namespace qx::data
