/*
 * Hands query rows from a record set to record items, and single fields from there to the caller
 * as BSTRs. GetItem copies a row rather than sharing it, so a later Fill leaves items already
 * filled unchanged.
 */
#include "sim/db/record_objects.h"

#include <new>

#include "sim/db/text.h"

namespace sim::db {

HRESULT CRecordSet::GetCount(LONG* plCount) {
  if (!plCount) return E_POINTER;
  qx::MutexLock lock(mutex_);
  *plCount = static_cast<LONG>(rows_.size());
  return S_OK;
}

HRESULT CRecordSet::GetItem(LONG lRow, IDispatch* pRecordItem, LONG* plSuccess) {
  if (!plSuccess) return E_POINTER;
  *plSuccess = 0;
  ComPtr<ISimDbRecordItemFill> item;
  if (!pRecordItem ||
      FAILED(pRecordItem->QueryInterface(IidOf<ISimDbRecordItemFill>(), item.ReleaseAndGetVoidAddress())))
    return S_OK;  // not a record item of this module
  Row row;
  try {
    qx::MutexLock lock(mutex_);
    // A row out of range is not an error: the call succeeds with *plSuccess at 0, and the item
    // keeps its earlier row.
    if (lRow < 0 || static_cast<std::size_t>(lRow) >= rows_.size()) return S_OK;
    row = rows_[static_cast<std::size_t>(lRow)];
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // The set's lock is already released here, so the two objects' locks are never held together.
  item->Assign(std::move(row));
  *plSuccess = 1;
  return S_OK;
}

void CRecordSet::Fill(Rows rows) noexcept {
  Rows old;
  {
    qx::MutexLock lock(mutex_);
    old.swap(rows_);
    rows_ = std::move(rows);
  }
  // `old` is freed here, outside the lock.
}

HRESULT CRecordItem::GetFieldByName(BSTR bstrColumn, BSTR* pbstrValue) {
  if (!pbstrValue) return E_POINTER;
  *pbstrValue = nullptr;
  try {
    const std::string column = FromBstr(bstrColumn);
    std::string value;
    {
      qx::MutexLock lock(mutex_);
      // An unknown column leaves the value empty, just like a column holding empty text.
      if (auto it = row_.find(column); it != row_.end()) value = it->second;
    }
    *pbstrValue = ToBstr(value);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return *pbstrValue ? S_OK : E_OUTOFMEMORY;
}

void CRecordItem::Assign(Row row) noexcept {
  // Declared outside the locked block so that the previous row is freed after the lock is
  // released.
  Row old;
  {
    qx::MutexLock lock(mutex_);
    old.swap(row_);
    row_ = std::move(row);
  }
}

}  // namespace sim::db
