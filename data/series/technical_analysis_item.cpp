/*
 * Keeps a bar's extra 64-bit values by text key: the setter inserts or overwrites, the getter
 * looks up.
 */
#include "data/series/technical_analysis_item.h"

#include <cstdint>
#include <new>

#include "com/oleauto.h"

namespace qx::data::series {

HRESULT CTechanicalAnalysisItem::SetOptValue(BSTR strVal, LONGLONG newVal) {
  try {
    // The view borrows the caller's characters; a string of its own is built only for a new key.
    const std::u16string_view key = BstrView(strVal);
    auto it = m_mapOptValues.find(key);
    if (it == m_mapOptValues.end())
      m_mapOptValues.emplace(std::u16string(key), newVal);
    else
      it->second = newVal;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CTechanicalAnalysisItem::GetOptValue(BSTR strVal, LONGLONG* pVal) {
  if (!pVal) return S_OK;
  const auto it = m_mapOptValues.find(BstrView(strVal));
  *pVal = it == m_mapOptValues.end() ? INT64_MIN : it->second;
  return S_OK;
}

}  // namespace qx::data::series
