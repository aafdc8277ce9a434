/*
 * Connects the automation interface of the database object to its Engine: a method turns its BSTR
 * arguments into UTF-8, calls the engine, stores the result in the out parameter and reports to
 * the event sinks. A refused operation still returns S_OK; the caller sees it in the result value
 * and in a log event. Queries fill a record set the caller supplies, reached through a
 * module-private interface.
 */
#include "sim/db/database_api.h"

#include <filesystem>
#include <new>

#include "com/dispatch_driver.h"
#include "com/guarded.h"
#include "common/utf.h"
#include "platform/known_folders.h"
#include "platform/module.h"
#include "sim/db/open_control.h"
#include "sim/db/text.h"

namespace sim::db {

using namespace qx::contracts::db;

namespace {

using qx::com::Guarded;

// A "*" path in the home platform's common application-data folder
// ("*C:\ProgramData\...", separators "\" or "/", possibly doubled) is mapped
// into this machine's common data folder; anything else is passed on as is.
std::string MapHomeDataFolder(const std::string& database) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  // Folds only the database side, so word must be given in upper case; pos moves only on a full
  // match and never passes the end.
  auto matchWord = [&](std::size_t& pos, std::string_view word) {
    if (database.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (upper(database[pos + i]) != word[i]) return false;
    pos += word.size();
    return true;
  };
  std::size_t pos = 0;
  if (!matchWord(pos, "*C:")) return database;
  const std::size_t seps = pos;
  while (pos < database.size() && isSep(database[pos])) ++pos;
  // At least one separator is required, and the next check wants the folder name to end there:
  // "*C:ProgramData\x" and "*C:\ProgramDataOld\x" both stay unchanged.
  if (pos == seps || !matchWord(pos, "PROGRAMDATA")) return database;
  if (pos < database.size() && !isSep(database[pos])) return database;
  // Built by appends (GCC 12 at -O3 warns falsely about operator+ chains here).
  std::string mapped = "*";
  mapped += qx::Utf16ToUtf8(platform::GetCommonDataFolder());
  // From "*C:\ProgramData\A\b.db" the rest, "\A\b.db", is appended as it stands; Engine::Open
  // turns its backslashes into "/".
  mapped.append(database, pos, std::string::npos);
  return mapped;
}

ComPtr<ISimDbRecordSetFill> OwnRecordSet(IDispatch* recordSet) {
  ComPtr<ISimDbRecordSetFill> fill;
  if (recordSet) recordSet->QueryInterface(IidOf<ISimDbRecordSetFill>(), fill.ReleaseAndGetVoidAddress());
  return fill;
}

}  // namespace

std::string CDataBaseAPI::DefaultDatabaseFolder() {
  const std::u16string module = platform::GetModulePathOfAddress(reinterpret_cast<const void*>(&DefaultDatabaseFolder));
  // With an empty default folder, DbConnect(".") fails later in the engine as not an absolute
  // folder.
  if (module.empty()) return {};
  // <release>/Components/x64/<module> -> <release>/Data/API
  const std::filesystem::path path(qx::Utf16ToUtf8(module));
  return (path.parent_path().parent_path().parent_path() / "Data" / "API").string();
}

// The other methods use engine_ unchecked, so this must have succeeded before they are called.
HRESULT CDataBaseAPI::FinalConstruct() {
  return Guarded([&] {
    engine_ = std::make_unique<Engine>(DefaultDatabaseFolder());
    return S_OK;
  });
}

HRESULT CDataBaseAPI::DbConnect(BSTR bstrHost, BSTR bstrSystemName, LONG* plCount) {
  if (!plCount) return E_POINTER;
  *plCount = 0;
  return Guarded([&] {
    const std::string host = FromBstr(bstrHost);
    std::string error;
    *plCount = engine_->Connect(host, FromBstr(bstrSystemName), &error);
    if (*plCount == 0) FireWriteLog("DbConnect fail: " + error);
    FireCommandMsg(kMsgConnect, *plCount, host);
    return S_OK;
  });
}

HRESULT CDataBaseAPI::DbOpen(BSTR bstrDatabase, BSTR bstrTableDef, BSTR /*bstrReserved*/, LONG* plRet) {
  if (!plRet) return E_POINTER;
  *plRet = 0;
  return Guarded([&] {
    const std::string database = FromBstr(bstrDatabase);
    std::string error;
    // Decided before the engine is called, so a refusal leaves a database opened earlier open;
    // Engine::Open would close it first.
    if (TakeOpenRefusal(database)) {
      FireWriteLog("DbOpen fail: refused (" + database + ")");
      FireCommandMsg(kMsgOpen, 0, database);
      return S_OK;
    }
    *plRet = engine_->Open(MapHomeDataFolder(database), FromBstr(bstrTableDef), &error);
    if (*plRet == 0) FireWriteLog("DbOpen fail: " + error);
    FireCommandMsg(kMsgOpen, *plRet, database);
    return S_OK;
  });
}

HRESULT CDataBaseAPI::DbQuery(BSTR bstrTable, BSTR bstrColumn, BSTR bstrValue, IDispatch* pRecordSet, LONG* plRet) {
  if (!plRet) return E_POINTER;
  *plRet = 0;
  return Guarded([&] {
    ComPtr<ISimDbRecordSetFill> target = OwnRecordSet(pRecordSet);
    if (!target) {
      FireWriteLog("DbQuery fail: not a record set of this component");
      return S_OK;
    }
    Rows rows;
    std::string error;
    *plRet = engine_->Query(FromBstr(bstrTable), FromBstr(bstrColumn), FromBstr(bstrValue), rows, &error);
    // Filled on failure too: the engine has emptied rows by then, so no rows of an earlier query
    // stay in the record set.
    target->Fill(std::move(rows));
    if (*plRet == 0) FireWriteLog("DbQuery fail: " + error);
    return S_OK;
  });
}

HRESULT CDataBaseAPI::DbQueryEx(BSTR bstrRequest, IDispatch* pRecordSet, LONG* plTotal) {
  if (!plTotal) return E_POINTER;
  *plTotal = -1;
  return Guarded([&] {
    ComPtr<ISimDbRecordSetFill> target = OwnRecordSet(pRecordSet);
    if (!target) {
      FireWriteLog("DbQueryEx fail: not a record set of this component");
      return S_OK;
    }
    Rows rows;
    std::string error;
    *plTotal = engine_->QueryEx(FromBstr(bstrRequest), rows, &error);
    target->Fill(std::move(rows));
    // 0 is a valid total, so only a negative one means refusal. With 120 matches and a limit of
    // 50, the record set holds 50 rows and the total is 120.
    if (*plTotal < 0) FireWriteLog("DbQueryEx fail: " + error);
    return S_OK;
  });
}

void CDataBaseAPI::FireCommandMsg(LONG type, LONG code, const std::string& text) {
  // The engine's mutex is released by the time an event is raised, so a sink may call this object
  // again from its handler.
  events_.Fire(DISPID_OnCommandMsg, type, code, qx::Utf8ToUtf16(text));
}

void CDataBaseAPI::FireWriteLog(const std::string& text) { events_.Fire(DISPID_OnWriteLog, qx::Utf8ToUtf16(text)); }

}  // namespace sim::db
