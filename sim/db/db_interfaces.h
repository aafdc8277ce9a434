// The dispatch interfaces of the simulated database component, each declared
// once (vtable, DISPIDs and Invoke table), plus the module-private interfaces
// through which the connection fills this module's record sets and record
// items. Identifiers and argument meanings: sim/db/db_ids.h. Declarations
// only; the objects behind them are free-threaded.
#pragma once

#include "com/dispatch.h"
#include "sim/db/db_ids.h"
#include "sim/db/engine.h"

#define QX_IDataBaseAPI_MEMBERS(METHOD, PROPGET, PROPPUT)                                                     \
  METHOD(1, DbConnect, (BSTR bstrHost, BSTR bstrSystemName, LONG * plCount))                                  \
  METHOD(2, DbOpen, (BSTR bstrDatabase, BSTR bstrTableDef, BSTR bstrReserved, LONG * plRet))                  \
  METHOD(3, DbQuery, (BSTR bstrTable, BSTR bstrColumn, BSTR bstrValue, IDispatch * pRecordSet, LONG * plRet)) \
  METHOD(4, DbQueryEx, (BSTR bstrRequest, IDispatch * pRecordSet, LONG * plTotal))
QX_DUAL_INTERFACE(IDataBaseAPI, "{FCFF5522-9DF6-4DE5-A7DD-8E72CA7B05EB}", QX_IDataBaseAPI_MEMBERS)

#define QX_IRecordSet_MEMBERS(METHOD, PROPGET, PROPPUT) \
  METHOD(1, GetCount, (LONG * plCount))                 \
  METHOD(2, GetItem, (LONG lRow, IDispatch * pRecordItem, LONG * plSuccess))
QX_DUAL_INTERFACE(IRecordSet, "{9D269833-7F70-4EE0-8ABC-CE97969AE79B}", QX_IRecordSet_MEMBERS)

#define QX_IRecordItem_MEMBERS(METHOD, PROPGET, PROPPUT) METHOD(1, GetFieldByName, (BSTR bstrColumn, BSTR * pbstrValue))
QX_DUAL_INTERFACE(IRecordItem, "{30BC3FF9-A84E-4501-8A09-51EC1A0A5F7A}", QX_IRecordItem_MEMBERS)

#define QX_IDataBaseAPIEvents_MEMBERS(METHOD, PROPGET, PROPPUT)          \
  METHOD(1, OnCommandMsg, (LONG lMsgType, LONG lMsgCode, BSTR bstrText)) \
  METHOD(2, OnWriteLog, (BSTR bstrText))
QX_DISPINTERFACE(IDataBaseAPIEvents, "{23CC95C1-C723-4C57-8ADF-0F3583EC1480}", QX_IDataBaseAPIEvents_MEMBERS)

static_assert(IidOf<IDataBaseAPI>() == sim::db::IID_IDataBaseAPI);
static_assert(IidOf<IRecordSet>() == sim::db::IID_IRecordSet);
static_assert(IidOf<IRecordItem>() == sim::db::IID_IRecordItem);
static_assert(IidOf<IDataBaseAPIEvents>() == sim::db::DIID_IDataBaseAPIEvents);
static_assert(IDataBaseAPI::Dispid::DbQueryEx == sim::db::DISPID_DbQueryEx);
static_assert(IRecordSet::Dispid::GetItem == sim::db::DISPID_GetItem);
static_assert(IRecordItem::Dispid::GetFieldByName == sim::db::DISPID_GetFieldByName);
static_assert(IDataBaseAPIEvents::Dispid::OnWriteLog == sim::db::DISPID_OnWriteLog);

// Module-private access to record sets and record items: answered only by
// this module's own objects, so DbQuery and GetItem can tell them from
// foreign ones.
struct ISimDbRecordSetFill : IUnknown {
  // Replaces the rows held.
  virtual void Fill(sim::db::Rows rows) noexcept = 0;
};
QX_DEFINE_IID(ISimDbRecordSetFill, ::qx::com::GuidFromText("{786B6DF5-26E8-44ED-97A8-79A8B66389A9}"));

struct ISimDbRecordItemFill : IUnknown {
  // Replaces the row held.
  virtual void Assign(sim::db::Row row) noexcept = 0;
};
QX_DEFINE_IID(ISimDbRecordItemFill, ::qx::com::GuidFromText("{1CF6E7ED-3817-49C8-8A54-1C6DDDCE10B9}"));
