// Record set and record item of the simulated database component. The record
// set holds the rows of the last query that filled it; GetItem copies one row
// into a record item, from which fields are read by column name. Both are
// free-threaded: every method may be called on any thread, each object
// guarding its rows with its own lock. Instances are created through their
// class objects (or MakeObject); the creator owns the returned reference.
#pragma once

#include "com/object.h"
#include "platform/lock.h"
#include "sim/db/db_interfaces.h"

namespace sim::db {

class CRecordSet : public qx::com::ObjectRoot,
                   public qx::com::DispatchImpl<CRecordSet, IRecordSet>,
                   public ISimDbRecordSetFill {
 public:
  QX_INTERFACES(CRecordSet, QX_INTERFACE(IRecordSet), QX_INTERFACE_VIA(IDispatch, IRecordSet),
                QX_INTERFACE(ISimDbRecordSetFill))

  // IRecordSet
  HRESULT STDMETHODCALLTYPE GetCount(LONG* plCount) override;
  HRESULT STDMETHODCALLTYPE GetItem(LONG lRow, IDispatch* pRecordItem, LONG* plSuccess) override;
  // ISimDbRecordSetFill
  void Fill(Rows rows) noexcept override;

 private:
  qx::Mutex mutex_;
  Rows rows_ QX_GUARDED_BY(mutex_);
};

class CRecordItem : public qx::com::ObjectRoot,
                    public qx::com::DispatchImpl<CRecordItem, IRecordItem>,
                    public ISimDbRecordItemFill {
 public:
  QX_INTERFACES(CRecordItem, QX_INTERFACE(IRecordItem), QX_INTERFACE_VIA(IDispatch, IRecordItem),
                QX_INTERFACE(ISimDbRecordItemFill))

  // IRecordItem
  HRESULT STDMETHODCALLTYPE GetFieldByName(BSTR bstrColumn, BSTR* pbstrValue) override;
  // ISimDbRecordItemFill
  void Assign(Row row) noexcept override;

 private:
  qx::Mutex mutex_;
  Row row_ QX_GUARDED_BY(mutex_);
};

}  // namespace sim::db
