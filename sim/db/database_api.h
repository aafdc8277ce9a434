// The connection object of the simulated database component ("Vanto.DataBaseAPI.1"):
// one Engine behind the dual interface IDataBaseAPI, with the events
// OnCommandMsg and OnWriteLog raised to the sinks advised on its connection
// point. Free-threaded: methods may be called on any thread (the engine
// serialises them); events are raised on the calling thread, with no lock of
// this object held. Created through its class object; the creator owns the
// returned reference.
#pragma once

#include <memory>
#include <string>

#include "com/connection.h"
#include "com/object.h"
#include "sim/db/db_interfaces.h"
#include "sim/db/engine.h"

namespace sim::db {

class CDataBaseAPI : public qx::com::ObjectRoot,
                     public qx::com::DispatchImpl<CDataBaseAPI, IDataBaseAPI>,
                     public qx::com::ConnectionPointContainer {
 public:
  QX_INTERFACES(CDataBaseAPI, QX_INTERFACE(IDataBaseAPI), QX_INTERFACE_VIA(IDispatch, IDataBaseAPI),
                QX_INTERFACE(IConnectionPointContainer))

  HRESULT FinalConstruct();

  // IDataBaseAPI
  HRESULT STDMETHODCALLTYPE DbConnect(BSTR bstrHost, BSTR bstrSystemName, LONG* plCount) override;
  HRESULT STDMETHODCALLTYPE DbOpen(BSTR bstrDatabase, BSTR bstrTableDef, BSTR bstrReserved, LONG* plRet) override;
  HRESULT STDMETHODCALLTYPE DbQuery(BSTR bstrTable, BSTR bstrColumn, BSTR bstrValue, IDispatch* pRecordSet,
                                    LONG* plRet) override;
  HRESULT STDMETHODCALLTYPE DbQueryEx(BSTR bstrRequest, IDispatch* pRecordSet, LONG* plTotal) override;

  // The folder that DbConnect(".") resolves to: "Data/API" of the
  // installation this module sits in ("<root>/Components/x64/<module>").
  static std::string DefaultDatabaseFolder();

 private:
  void FireCommandMsg(LONG type, LONG code, const std::string& text);
  void FireWriteLog(const std::string& text);

  std::unique_ptr<Engine> engine_;
  qx::com::ConnectionPoint events_{this, IidOf<IDataBaseAPIEvents>()};
};

}  // namespace sim::db
