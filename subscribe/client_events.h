// ClientEvents: the events the module posts to its clients, as the
// subscription engine and the core reach them. The core's event dispatcher
// implements it (posting to the event thread, firing on the calling thread
// for OnQuoteDataSyn); every member may be called on any thread and copies
// what it needs. Also the one place of the event-thread message numbers and
// of the command-message types and codes clients see.
#pragma once

#include <string_view>

#include "com/types.h"

namespace qx::subscribe {

// Event-thread message numbers.
enum EventMessage : UINT {
  kWmOnCommandMsg = 1025,
  kWmOnQuoteData = 1026,
  kWmOnSymbolClassificationsUpdate = 1027,
  kWmOnProductCurrencyUpdate = 1028,
  kWmOnCurrencyExchangeRateUpdate = 1029,
  kWmOnGeneralServiceUpdate = 1030,
  kWmOnSetTopic = 1031,
  kWmOnGeneralQueryReturn = 1032,
  kWmOnInstrumentInfoUpdate = 1033,
  kWmOnSymbolLookupUpdate = 1034,
  kWmOnServerTimeDiff = 1035,
  kWmOnHotMonthUpdate = 1036,
  kWmOnUserConfigUpdate = 1037,
  kWmOnStatusInfoUpdate = 1038,
  kWmDisconnect = 1039,
};

// OnCommandMsg MsgType values.
enum CommandMsgType : LONG {
  kMsgTypeRequest = 1,        // a refused or failed request (codes below)
  kMsgTypeSystem = 2,         // system state
  kMsgTypePermission = 4,     // permission changes
  kMsgTypeStorage = 5,        // a storage slot of the user changed
  kMsgTypeGlobalStorage = 6,  // a "GLOBAL" storage slot changed
  kMsgTypeDelivery = 7,       // event delivery to the client (codes below)
};

// OnCommandMsg MsgCode values of kMsgTypeDelivery.
enum DeliveryMsgCode : LONG {
  // The client's sinks fall behind the feed: quote events are being merged
  // (once per episode).
  kMsgSlowConsumer = 1,
};

// OnCommandMsg MsgCode values of kMsgTypeRequest.
enum RequestMsgCode : LONG {
  kMsgObjectCreationFailed = 0,
  kMsgConnectRefused = 1,
  kMsgNotConnected = 3,
  kMsgBadParameters = 4,
  kMsgAlreadySubscribed = 5,
  kMsgNotSubscribed = 6,
};

class ClientEvents {
 public:
  virtual ~ClientEvents() = default;

  virtual void PostCommandMsg(LONG msgType, LONG msgCode, std::u16string_view text) = 0;
  // OnQuoteData through the event thread; cookie: the data object's own.
  virtual void PostQuoteData(LONG symbolType, LONG dataType, DWORD cookie, std::u16string_view topic) = 0;
  // One of the events without arguments (kWmOnSymbolClassificationsUpdate,
  // kWmOnGeneralServiceUpdate, ...).
  virtual void PostSimpleEvent(UINT message) = 0;
  // pvParam may be null (an empty VARIANT is delivered).
  virtual void PostSetTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam,
                            const VARIANT* pvParam) = 0;
  // result may be null (an empty VARIANT is delivered).
  virtual void PostGeneralQueryReturn(LONG index, std::u16string_view queryName, const VARIANT* result) = 0;
  virtual void PostUserConfigUpdate(std::u16string_view name, std::u16string_view data) = 0;
  virtual void PostStatusInfo(std::u16string_view type, LONG status) = 0;
  // True when posted.
  virtual bool PostServerTimeDiff(LONG difference) = 0;
  // kWmDisconnect: the event thread disconnects the object.
  virtual void PostDisconnectRequest() = 0;
  // OnQuoteDataSyn on the calling thread (subscription level 1).
  virtual HRESULT FireOnQuoteDataSyn(LONG symbolType, LONG dataType, IDispatch* data,
                                     std::u16string_view modifiedFields) = 0;

  // The event thread: whether it runs, and its id (0 when it does not).
  virtual bool ThreadRunning() const = 0;
  virtual DWORD ThreadId() const = 0;
};

}  // namespace qx::subscribe
