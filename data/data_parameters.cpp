/*
 * Copies text between the object's UTF-16 fields and BSTRs, by explicit length when reading out.
 */
#include "data/data_parameters.h"

#include <new>

#include "com/guarded.h"
#include "com/oleauto.h"

namespace qx::data {

HRESULT CDataParameters::GetText(const std::u16string& field, BSTR* pVal) noexcept {
  if (!pVal) return S_OK;
  *pVal = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
  // An empty field still allocates a zero-length BSTR, so null means failure.
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT CDataParameters::PutText(std::u16string& field, BSTR newVal) noexcept {
  return qx::com::Guarded([&] {
    field.assign(BstrView(newVal));
    return S_OK;
  });
}

}  // namespace qx::data
