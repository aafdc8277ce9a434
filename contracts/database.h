// What the module and the database component (module
// "x64/QXDataBaseAPI64.so") agree on: class and interface identifiers,
// ProgIDs, the dispatch interfaces of its three classes and of its events
// with their DISPIDs, and the argument meanings. Declarations only; any
// thread.
//
// Connection object "Vanto.DataBaseAPI.1" (IDataBaseAPI, dual; source
// interface IDataBaseAPIEvents through IConnectionPointContainer):
//   1 DbConnect(BSTR host, BSTR systemName) -> long
//       host "." = the installation's "Data/API" folder beside "Components";
//       an absolute folder path names another folder. 1 = connected, 0 = not.
//   2 DbOpen(BSTR database, BSTR tableDef, BSTR reserved) -> long
//       database: a name in the connected folder ("Plumtart_X" opens
//       "Plumtart_X.db") or "*" and an absolute path. tableDef: "|"-separated
//       pieces; each piece that is not a decimal number names a table that must
//       exist ("SymbolSearch", "CQYZ|0|0"). 1 = opened, 0 = not (a missing
//       file or table is retried at each later query).
//   3 DbQuery(BSTR table, BSTR column, BSTR value, IDispatch* recordSet) -> long
//       fills recordSet with the rows whose column equals value: 1 = done
//       (possibly no rows), 0 = refused (record set emptied).
//   4 DbQueryEx(BSTR request, IDispatch* recordSet) -> long
//       a structured query as JSON text (see sim/db/engine.h, QueryRequest):
//       prefix/contains/suffix matches, "any"/"all"/"not" groups, ordering,
//       offset/limit, distinct values. Answers the number of matching rows
//       before offset/limit, or -1 when refused (record set emptied).
// Record set "Vanto.RecordSet.1" (IRecordSet, dual):
//   1 GetCount() -> long
//   2 GetItem(long row, IDispatch* recordItem, [out] long* success)
//       copies row `row` (from 0) into the record item; success 1 or 0.
// Record item "Vanto.RecordItem.1" (IRecordItem, dual):
//   1 GetFieldByName(BSTR column) -> BSTR      (empty when there is no such
//       column; column names compare in any ASCII case)
// Events (IDataBaseAPIEvents, dispinterface):
//   1 OnCommandMsg(long msgType, long msgCode, BSTR text)
//       msgType kMsgConnect after DbConnect, kMsgOpen after DbOpen; msgCode
//       the result; text the host or database argument.
//   2 OnWriteLog(BSTR text)       one line for every refused operation.
// The record set and record item must be objects of the component: DbQuery
// and GetItem refuse foreign objects.
#pragma once

#include "com/dispatch.h"
#include "com/types.h"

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

namespace qx::contracts::db {

constexpr CLSID CLSID_DataBaseAPI = {0x78547A73, 0x6D59, 0x4FDA, {0x9B, 0x48, 0x81, 0xCC, 0xC8, 0x0C, 0x46, 0xAD}};
constexpr CLSID CLSID_RecordSet = {0xA1500B92, 0x08C4, 0x4DC1, {0xB8, 0xDF, 0x0E, 0xCD, 0xB3, 0x25, 0x08, 0x32}};
constexpr CLSID CLSID_RecordItem = {0xE598C9F5, 0x21C5, 0x401A, {0x8B, 0x65, 0xB2, 0x84, 0x8A, 0x06, 0x1D, 0x2A}};

inline constexpr IID IID_IDataBaseAPI = ::IidOf<IDataBaseAPI>();
inline constexpr IID IID_IRecordSet = ::IidOf<IRecordSet>();
inline constexpr IID IID_IRecordItem = ::IidOf<IRecordItem>();
inline constexpr IID DIID_IDataBaseAPIEvents = ::IidOf<IDataBaseAPIEvents>();

constexpr const char16_t* kProgIdDataBaseAPI = u"Vanto.DataBaseAPI.1";
constexpr const char16_t* kProgIdRecordSet = u"Vanto.RecordSet.1";
constexpr const char16_t* kProgIdRecordItem = u"Vanto.RecordItem.1";

// Relative path of the module under the installation's "Components" folder.
constexpr const char16_t* kModuleRelativePath = u"x64/QXDataBaseAPI64.so";

// IDataBaseAPI
constexpr DISPID DISPID_DbConnect = IDataBaseAPI::Dispid::DbConnect;
constexpr DISPID DISPID_DbOpen = IDataBaseAPI::Dispid::DbOpen;
constexpr DISPID DISPID_DbQuery = IDataBaseAPI::Dispid::DbQuery;
constexpr DISPID DISPID_DbQueryEx = IDataBaseAPI::Dispid::DbQueryEx;
// IRecordSet
constexpr DISPID DISPID_GetCount = IRecordSet::Dispid::GetCount;
constexpr DISPID DISPID_GetItem = IRecordSet::Dispid::GetItem;
// IRecordItem
constexpr DISPID DISPID_GetFieldByName = IRecordItem::Dispid::GetFieldByName;
// IDataBaseAPIEvents
constexpr DISPID DISPID_OnCommandMsg = IDataBaseAPIEvents::Dispid::OnCommandMsg;
constexpr DISPID DISPID_OnWriteLog = IDataBaseAPIEvents::Dispid::OnWriteLog;

// OnCommandMsg message types.
constexpr LONG kMsgConnect = 1;
constexpr LONG kMsgOpen = 2;

}  // namespace qx::contracts::db
