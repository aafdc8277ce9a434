// What the module and the bridge component (QXAsyncBridgeAPI64.so) agree on:
// the class identifier, ProgIDs and module file name, the bridge's dual
// interface IAsyncBridgeAPI and its event dispinterface
// _IAsyncBridgeAPIEvents with their DISPIDs, and the numbers of the commands,
// queries and system commands that travel through them.
// Declarations only, no state; any thread.
//
// IAsyncBridgeAPI (every method answers S_OK; results are the last
// parameter, i.e. the return value of an IDispatch call):
//   1 RegisterTopic(BSTR name, LONG kind) -> LONG           record cookie (0 = none)
//   2 SubscribeTopic(BSTR topic) -> LONG                    record cookie (0 = unknown)
//   3 UnsubscribeTopic(BSTR topic)
//   4 GetTopicRecord(BSTR topic) -> LONG                    record cookie (0 = not available)
//   5 PublishTopic(BSTR topic, LONG kind, LONG lParam, BSTR strParam, VARIANT* pvParam) -> VARIANT
//   6 SendCommand(LONG command, LONG param, BSTR strParam, VARIANT* pvParam) -> VARIANT
//   7 WriteLog(BSTR text)
//   8 Connect(BSTR host, BSTR systemName, BSTR appKey, LONG connectType) -> VARIANT
//       VT_EMPTY: accepted, the system-init and login commands follow as
//       events; VT_BSTR: a refusal text such as "Login refused (-3)".
//   9 Disconnect()
//  10 Query(LONG query, LONG param, BSTR strParam, VARIANT* pvParam) -> VARIANT
// pvParam travels as VT_BYREF|VT_VARIANT and may point nowhere.
// Record cookies are cookies of the process-wide global interface table
// under which a store record's IBaseData (contracts/store.h) is registered;
// the bridge keeps them registered while the host owns the record.
//
// _IAsyncBridgeAPIEvents (found through IConnectionPointContainer), raised on
// the bridge's own event thread, never on the thread of a caller:
//   1 SystemCommand(LONG type, LONG code, BSTR text, VARIANT* pvParam) -> VARIANT
//   2 SetTopic(BSTR topic, LONG msgType, LONG lParam, BSTR strParam, VARIANT* pvParam) -> VARIANT_BOOL
#pragma once

#include "com/dispatch.h"
#include "com/types.h"

#define QX_IAsyncBridgeAPI_MEMBERS(METHOD, PROPGET, PROPPUT)                                                           \
  METHOD(1, RegisterTopic, (BSTR strName, LONG lKind, LONG * plRet))                                                   \
  METHOD(2, SubscribeTopic, (BSTR strTopic, LONG * plRet))                                                             \
  METHOD(3, UnsubscribeTopic, (BSTR strTopic))                                                                         \
  METHOD(4, GetTopicRecord, (BSTR strTopic, LONG * plRet))                                                             \
  METHOD(5, PublishTopic, (BSTR strTopic, LONG lKind, LONG lParam, BSTR strParam, VARIANT * pvParam, VARIANT * pvRet)) \
  METHOD(6, SendCommand, (LONG lCommand, LONG lParam, BSTR strParam, VARIANT * pvParam, VARIANT * pvRet))              \
  METHOD(7, WriteLog, (BSTR strText))                                                                                  \
  METHOD(8, Connect, (BSTR strHost, BSTR strSystemName, BSTR strAppKey, LONG lConnectType, VARIANT * pvRet))           \
  METHOD(9, Disconnect, ())                                                                                            \
  METHOD(10, Query, (LONG lQuery, LONG lParam, BSTR strParam, VARIANT * pvParam, VARIANT * pvRet))
QX_DUAL_INTERFACE(IAsyncBridgeAPI, "{DEE11946-10B8-44F6-A9D7-9FFA05197101}", QX_IAsyncBridgeAPI_MEMBERS)

#define QX__IAsyncBridgeAPIEvents_MEMBERS(METHOD, PROPGET, PROPPUT)                                    \
  METHOD(1, SystemCommand, (LONG lType, LONG lCode, BSTR strText, VARIANT * pvParam, VARIANT * pvRet)) \
  METHOD(2, SetTopic,                                                                                  \
         (BSTR strTopic, LONG lMsgType, LONG lParam, BSTR strParam, VARIANT * pvParam, VARIANT_BOOL * pbRet))
QX_DISPINTERFACE(_IAsyncBridgeAPIEvents, "{EE98C9FE-ACBA-4421-B852-ED90AF185E35}", QX__IAsyncBridgeAPIEvents_MEMBERS)

namespace qx::contracts::bridge {

inline constexpr CLSID CLSID_AsyncBridgeAPI = ::qx::com::GuidFromText("{3E3E7E10-C366-441A-AFAD-CC909A1FD8BE}");
inline constexpr IID IID_IAsyncBridgeAPI = ::IidOf<IAsyncBridgeAPI>();
inline constexpr IID DIID__IAsyncBridgeAPIEvents = ::IidOf<_IAsyncBridgeAPIEvents>();

inline constexpr char16_t kBridgeProgId[] = u"Vanto.AsyncBridgeAPI.1";
inline constexpr char16_t kBridgeVersionIndependentProgId[] = u"Vanto.AsyncBridgeAPI";
// File name of the component module in the installation's Components folder.
inline constexpr char16_t kBridgeModuleName[] = u"QXAsyncBridgeAPI64.so";

// IAsyncBridgeAPI
inline constexpr DISPID DISPID_RegisterTopic = IAsyncBridgeAPI::Dispid::RegisterTopic;
inline constexpr DISPID DISPID_SubscribeTopic = IAsyncBridgeAPI::Dispid::SubscribeTopic;
inline constexpr DISPID DISPID_UnsubscribeTopic = IAsyncBridgeAPI::Dispid::UnsubscribeTopic;
inline constexpr DISPID DISPID_GetTopicRecord = IAsyncBridgeAPI::Dispid::GetTopicRecord;
inline constexpr DISPID DISPID_PublishTopic = IAsyncBridgeAPI::Dispid::PublishTopic;
inline constexpr DISPID DISPID_SendCommand = IAsyncBridgeAPI::Dispid::SendCommand;
inline constexpr DISPID DISPID_WriteLog = IAsyncBridgeAPI::Dispid::WriteLog;
inline constexpr DISPID DISPID_Connect = IAsyncBridgeAPI::Dispid::Connect;
inline constexpr DISPID DISPID_Disconnect = IAsyncBridgeAPI::Dispid::Disconnect;
inline constexpr DISPID DISPID_Query = IAsyncBridgeAPI::Dispid::Query;
// _IAsyncBridgeAPIEvents
inline constexpr DISPID DISPID_SystemCommand = _IAsyncBridgeAPIEvents::Dispid::SystemCommand;
inline constexpr DISPID DISPID_SetTopic = _IAsyncBridgeAPIEvents::Dispid::SetTopic;

// SystemCommand types and codes the host sends.
inline constexpr LONG kSysCmdTypeSystem = 1;            // type 1: session commands
inline constexpr LONG kSysCmdCodeSystemInit = 1;        //   code 1: system init
inline constexpr LONG kSysCmdCodeLogin = 2;             //   code 2: login (text = host id, param = login parameter)
inline constexpr LONG kSysCmdCodeDisconnected = 4;      //   code 4: the host dropped the session
inline constexpr LONG kSysCmdTypeRegister = 2;          // type 2: registration results ("ERROR:Register Fail")
inline constexpr LONG kSysCmdTypeGeneralQuery = 6;      // type 6: general query results (code = query index)
inline constexpr LONG kGeneralQueryUnrequested = -777;  // a general query result nobody asked for

// SendCommand numbers.
inline constexpr LONG kCmdGeneralQuery = 12;         // param = query index, strParam = parameters, value = name
inline constexpr LONG kCmdBatchBegin = 100;          // a batch of subscriptions begins (param -1)
inline constexpr LONG kCmdBatchEnd = 101;            // the batch ends (param -1)
inline constexpr LONG kCmdUserStorageWrite = 102;    // a user storage entry was written
inline constexpr LONG kCmdGlobalStorageWrite = 103;  // a global storage entry was written
inline constexpr LONG kCmdSubscriptionLevel = 107;   // param = subscription level 0 or 1, strParam "X"

// Query numbers.
inline constexpr LONG kQueryInformation = 104;    // strParam = key, value = field name
inline constexpr LONG kQueryOptionData = 105;     // strParam "PERMISSIONS.OptionDataServer", value = list name
inline constexpr LONG kQueryMaxRtSubCount = 106;  // strParam = host id; answer "<count>:..."

// SetTopic lParam of the "QUOTE.STATUS" topic: what the host cleared or closed.
inline constexpr LONG kQuoteStatusExchangeClear = 4;
inline constexpr LONG kQuoteStatusSubSecurityClear = 5;
inline constexpr LONG kQuoteStatusSubSecurityClose = 6;
inline constexpr LONG kQuoteStatusTwfSubClear = 7;

}  // namespace qx::contracts::bridge
