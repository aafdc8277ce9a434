// DbAPIObj: this system's client of one connection of the database component
// (x64/QXDataBaseAPI64.so): finding and creating the component, its
// operations, its record-set and record-item objects, and its events for a
// CDataBaseEventReceiver.
//
// A DbAPIObj is owned by its creator and destroyed by it. It has no lock: the
// caller serialises the use of one connection (and of the record sets it
// fills). Events arrive on the component's threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "com/comptr.h"
#include "com/dispatch_driver.h"
#include "com/types.h"
#include "platform/module.h"

// Receives the database component's events and the client's failure lines.
// Called on any thread; must not throw.
class CDataBaseEventReceiver {
 public:
  virtual ~CDataBaseEventReceiver() = default;
  virtual void OnCommandMsg() {}
  virtual void OnWriteLog(const std::u16string& text) {}
  // What keeps this receiver alive for a callback that has already read it
  // (null: its owner outlives every callback). Asked when it is handed over.
  virtual std::shared_ptr<const void> Lifetime() const { return nullptr; }
};

class DbAPIObj {
 public:
  // Shared with the event sink, so a late event finds it alive.
  struct SinkState;

  DbAPIObj();
  // Unadvises, releases the connection object, frees the module. Objects
  // made by CreateObject must be released before (they live in the module).
  ~DbAPIObj();
  DbAPIObj(const DbAPIObj&) = delete;
  DbAPIObj& operator=(const DbAPIObj&) = delete;

  // Stores the receiver. Without a connection object yet: remembers
  // `moduleFolder` (ending in "/"), loads the component from
  // "<moduleFolder>x64/QXDataBaseAPI64.so" and, failing that, creates it
  // through the class registry. Then advises the event sink (once; the
  // outcome is ignored). 1 when a connection object exists, else 0.
  LONG Create(CDataBaseEventReceiver* receiver, const std::u16string& moduleFolder);
  // The connection object ("Vanto.DataBaseAPI.1") from the module, kept as
  // this client's connection; 1 when attached.
  LONG LoadFromModule(std::u16string_view progId);
  // A new object of the module: "Vanto.DataBaseAPI.1", "Vanto.RecordSet.1" or
  // "Vanto.RecordItem.1" (other ProgIDs: null). The caller owns it.
  // Loading is tried 30 times, 100 ms apart, each failure reported to the
  // receiver's OnWriteLog ("CreateDispatchX.Fail.1 ..." / "Fail.2 ..."); the
  // module is loaded only from the stated folder, never from the current
  // directory. With an empty module folder the executable's folder is used.
  ComPtr<IDispatch> CreateObject(std::u16string_view progId);

  // ---- Operations; each answers 0 without a connection object.
  // Greater than 0 means connected ("." = the installation's data folder).
  LONG DbConnect(std::u16string_view host, std::u16string_view systemName);
  // 1 means opened. database: a name, or "*" and an absolute path.
  LONG DbOpen(std::u16string_view database, std::u16string_view tableDef, std::u16string_view reserved = {});
  // Non-zero means recordSet now holds the rows whose column equals value.
  LONG DbQuery(std::u16string_view table, std::u16string_view column, std::u16string_view value, IDispatch* recordSet);
  // A structured query (JSON text, see the component's identifiers header):
  // the number of matching rows, or -1 when refused.
  LONG DbQueryEx(std::u16string_view request, IDispatch* recordSet);

  // ---- Record sets and record items (objects of CreateObject).
  static LONG RecordSetCount(IDispatch* recordSet);
  // Copies row `row` (from 0) into recordItem; true on success.
  static bool RecordSetGetItem(IDispatch* recordSet, LONG row, IDispatch* recordItem);
  // The field of `column` as text; empty when there is none.
  static std::u16string RecordItemField(IDispatch* recordItem, std::u16string_view column);

  bool HasConnection() const noexcept { return static_cast<bool>(db_); }
  // The connection object (borrowed), or null.
  IDispatch* Connection() const noexcept { return db_.Get(); }
  const std::u16string& ModuleFolder() const noexcept { return moduleFolder_; }

 private:
  void WriteLog(const std::u16string& text) const;
  void Advise();

  std::shared_ptr<SinkState> state_;  // the receiver
  qx::com::DispatchDriver db_;
  DWORD adviseCookie_ = 0;
  ComPtr<IConnectionPoint> point_;
  ComPtr<IDispatch> sink_;
  platform::ModuleHandle module_ = nullptr;
  std::u16string moduleFolder_;
};
