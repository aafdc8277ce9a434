// Identifiers of the simulated database component (module
// "x64/QXDataBaseAPI64.so"): class and interface identifiers, ProgIDs,
// DISPIDs and the argument lists of its dispatch methods and events, for
// clients that drive it through IDispatch. Constants only; any thread.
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
//       msgType 1 after DbConnect, 2 after DbOpen; msgCode the result; text
//       the host or database argument.
//   2 OnWriteLog(BSTR text)       one line for every refused operation.
// The record set and record item must be objects of this module: DbQuery and
// GetItem refuse foreign objects.
#pragma once

#include "com/types.h"

namespace sim::db {

constexpr CLSID CLSID_DataBaseAPI = {0x78547A73, 0x6D59, 0x4FDA, {0x9B, 0x48, 0x81, 0xCC, 0xC8, 0x0C, 0x46, 0xAD}};
constexpr CLSID CLSID_RecordSet = {0xA1500B92, 0x08C4, 0x4DC1, {0xB8, 0xDF, 0x0E, 0xCD, 0xB3, 0x25, 0x08, 0x32}};
constexpr CLSID CLSID_RecordItem = {0xE598C9F5, 0x21C5, 0x401A, {0x8B, 0x65, 0xB2, 0x84, 0x8A, 0x06, 0x1D, 0x2A}};

constexpr IID IID_IDataBaseAPI = {0xFCFF5522, 0x9DF6, 0x4DE5, {0xA7, 0xDD, 0x8E, 0x72, 0xCA, 0x7B, 0x05, 0xEB}};
constexpr IID IID_IRecordSet = {0x9D269833, 0x7F70, 0x4EE0, {0x8A, 0xBC, 0xCE, 0x97, 0x96, 0x9A, 0xE7, 0x9B}};
constexpr IID IID_IRecordItem = {0x30BC3FF9, 0xA84E, 0x4501, {0x8A, 0x09, 0x51, 0xEC, 0x1A, 0x0A, 0x5F, 0x7A}};
constexpr IID DIID_IDataBaseAPIEvents = {0x23CC95C1, 0xC723, 0x4C57, {0x8A, 0xDF, 0x0F, 0x35, 0x83, 0xEC, 0x14, 0x80}};

constexpr const char16_t* kProgIdDataBaseAPI = u"Vanto.DataBaseAPI.1";
constexpr const char16_t* kProgIdRecordSet = u"Vanto.RecordSet.1";
constexpr const char16_t* kProgIdRecordItem = u"Vanto.RecordItem.1";

// Relative path of the module under the installation's "Components" folder.
constexpr const char16_t* kModuleRelativePath = u"x64/QXDataBaseAPI64.so";

// IDataBaseAPI
constexpr DISPID DISPID_DbConnect = 1;
constexpr DISPID DISPID_DbOpen = 2;
constexpr DISPID DISPID_DbQuery = 3;
constexpr DISPID DISPID_DbQueryEx = 4;
// IRecordSet
constexpr DISPID DISPID_GetCount = 1;
constexpr DISPID DISPID_GetItem = 2;
// IRecordItem
constexpr DISPID DISPID_GetFieldByName = 1;
// IDataBaseAPIEvents
constexpr DISPID DISPID_OnCommandMsg = 1;
constexpr DISPID DISPID_OnWriteLog = 2;

// OnCommandMsg message types.
constexpr LONG kMsgConnect = 1;
constexpr LONG kMsgOpen = 2;

}  // namespace sim::db
