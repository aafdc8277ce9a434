#include "data/data_parameters.h"

#include <new>

#include "com/oleauto.h"

namespace qx::data {

HRESULT CDataParameters::GetText(const std::u16string& field, BSTR* pVal) noexcept {
  if (!pVal) return S_OK;
  *pVal = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT CDataParameters::PutText(std::u16string& field, BSTR newVal) noexcept {
  try {
    field.assign(BstrView(newVal));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace qx::data
