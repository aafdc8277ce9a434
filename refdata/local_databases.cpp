/*
 * Opens and queries three local databases through DbAPIObj clients. Open runs OpenOnce, which
 * handles the two small databases with one attempt each and then the symbol database with up to
 * three. A client that connected is kept even when its database did not open, so a later Open
 * repeats just the missing step. The query methods go to the symbol client and share one record
 * set and one record item, so each holds lock_ from the query until its last row is read.
 * CopyPlumtartDb works from the paths that OpenSymbol recorded.
 */
#include "refdata/local_databases.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/format.h"
#include "common/utf.h"
#include "contracts/database.h"
#include "platform/known_folders.h"
#include "platform/thread.h"

namespace qx::refdata {

namespace db = qx::contracts::db;

// The system name is pasted into database names and a file path, so anything that could change the
// folder is refused. "a.b" passes, while "a..b", "a/b" and the empty name fail.
bool IsPlainName(std::u16string_view name) {
  if (name.empty() || name.find(u"..") != std::u16string_view::npos) return false;
  for (char16_t c : name)
    if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

LocalDatabases::LocalDatabases(RefDataHost& host, std::uint32_t retryMs, Sleeper sleep)
    : host_(host),
      retryMs_(retryMs),
      sleep_(sleep ? std::move(sleep) : Sleeper([](std::uint32_t ms) { platform::Sleep(ms); })) {}

LocalDatabases::~LocalDatabases() {
  qx::MutexLock guard(lock_);
  // The record objects live in the component's module: before the clients.
  recordItem_.Reset();
  recordSet_.Reset();
  symbol_.db.reset();
  holiday_.db.reset();
  cqyz_.db.reset();
}

void LocalDatabases::OnWriteLog(const std::u16string& text) { Log(text); }

// At most one thread runs OpenOnce at a time. Other callers leave their request in again_ and
// return at once, possibly before anything is open.
void LocalDatabases::Open() {
  // Set before trying running_, so the thread that already holds running_ can see the request even
  // though this call returns.
  again_.store(true);
  for (;;) {
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true)) return;  // the running call goes again
    while (again_.exchange(false)) OpenOnce();
    running_.store(false);
    // A request may arrive after the last exchange but before running_ is cleared; its caller has
    // then already returned. Looking at again_ once more picks that request up.
    if (!again_.load()) return;
  }
}

void LocalDatabases::OpenOnce() {
  const std::u16string moduleFolder = host_.ModuleFolder();
  const std::u16string systemName = host_.SystemName();
  if (!IsPlainName(systemName)) {
    Log(qx::FormatW(u"OpenLocalDatabases: system name is not a plain name (%s)", systemName));
    return;
  }
  OpenSmall(Which::kCqyz, moduleFolder, systemName);
  OpenSmall(Which::kHoliday, moduleFolder, systemName);
  OpenSymbol(moduleFolder, systemName);
}

std::unique_ptr<DbAPIObj> LocalDatabases::NewClient(const std::u16string& moduleFolder,
                                                    const std::u16string& systemName, std::u16string_view initFailed,
                                                    std::u16string_view connectFailed) {
  auto client = std::make_unique<DbAPIObj>();
  if (!client->Create(this, moduleFolder)) {
    Log(initFailed);
    return nullptr;
  }
  // A count below 1 is a failed connect; the client is then destroyed on return and the next Open
  // starts with a new one.
  const LONG count = client->DbConnect(u".", systemName);
  if (count < 1) {
    // The symbol database's line (empty connectFailed) names the system and the count.
    Log(connectFailed.empty() ? qx::FormatW(u"DbAPI Connecnt Faile (%s):%ld", systemName, count)
                              : std::u16string(connectFailed));
    return nullptr;
  }
  return client;
}

// DbOpen returning 1 is the only result taken as open.
void LocalDatabases::OpenSmall(Which which, const std::u16string& moduleFolder, const std::u16string& systemName) {
  const bool cqyz = which == Which::kCqyz;
  const std::u16string database =
      cqyz ? u"*" + platform::GetCommonDataFolder() + u"/Vanto/API/DataBase/CQYZ.db" : std::u16string(u"OBHoliday");
  const std::u16string_view tableDef = cqyz ? u"CQYZ|0|0" : u"Holiday";
  {
    qx::MutexLock guard(lock_);
    Client& slot = Slot(which);
    if (slot.db) {
      // The client is connected from an earlier run, so only the open is repeated. This happens
      // under the lock because the client is already shared.
      if (!slot.opened) slot.opened = slot.db->DbOpen(database, tableDef, u"") == 1;
      return;
    }
  }
  // Not published yet: made and opened without the lock.
  std::unique_ptr<DbAPIObj> client =
      NewClient(moduleFolder, systemName, cqyz ? u"m_pDbCQYZ Init Faile!" : u"m_pDbHoliday Init Faile!",
                cqyz ? u"m_pDbCQYZ Connecnt Faile!" : u"m_pDbHoliday Connecnt Faile!");
  if (!client) return;
  const bool opened = client->DbOpen(database, tableDef, u"") == 1;
  qx::MutexLock guard(lock_);
  Client& slot = Slot(which);
  if (slot.db) return;  // not reached: runs of Open do not overlap
  // Stored even if the open failed: the next run finds slot.db set and repeats DbOpen without
  // connecting again.
  slot.db = std::move(client);
  slot.opened = opened;
}

// Gets a connected client with its record objects, then tries to open the database, then records
// the file paths. Each stage first looks at what an earlier run left, so a partial success is
// completed rather than redone.
void LocalDatabases::OpenSymbol(const std::u16string& moduleFolder, const std::u16string& systemName) {
  bool haveClient = false;
  {
    qx::MutexLock guard(lock_);
    if (symbol_.db && symbol_.opened && recordSet_ && recordItem_) return;
    haveClient = static_cast<bool>(symbol_.db);
    // The client exists but a record object could not be created earlier; only the missing one is
    // requested again.
    if (haveClient && (!recordSet_ || !recordItem_)) {
      if (!recordSet_) recordSet_ = symbol_.db->CreateObject(db::kProgIdRecordSet);
      if (!recordItem_) recordItem_ = symbol_.db->CreateObject(db::kProgIdRecordItem);
    }
  }
  if (!haveClient) {
    std::unique_ptr<DbAPIObj> client = NewClient(moduleFolder, systemName, u"DbAPI Init Faile!", u"");
    if (!client) return;
    Log(u"DbAPI Connecnt OK");
    ComPtr<IDispatch> recordSet = client->CreateObject(db::kProgIdRecordSet);
    if (recordSet) Log(u"DbAPI RecordSet OK");
    ComPtr<IDispatch> recordItem = client->CreateObject(db::kProgIdRecordItem);
    if (recordItem) Log(u"DbAPI RecordItem OK");
    // Client and record objects are published in one locked step, so a query sees either no client
    // or the complete result of this creation.
    qx::MutexLock guard(lock_);
    symbol_.db = std::move(client);
    symbol_.opened = false;
    recordSet_ = std::move(recordSet);
    recordItem_ = std::move(recordItem);
  }

  // With system name "X", login type 9 gives "ReplayPLT_X" and any other type "Plumtart_X".
  const std::u16string name = (host_.LoginType() == 9 ? u"ReplayPLT_" : u"Plumtart_") + systemName;
  bool opened = false;
  {
    // Already true when an earlier run opened the database and only a record object was missing;
    // the attempts below are then skipped.
    qx::MutexLock guard(lock_);
    opened = symbol_.opened;
  }
  // The lock is taken anew for each attempt. The pause follows every failed attempt, the third
  // included, so three failures at the default 1000 ms hold the calling thread for about three
  // seconds.
  for (int attempt = 1; !opened && attempt <= 3; ++attempt) {
    {
      qx::MutexLock guard(lock_);
      opened = symbol_.opened = symbol_.db->DbOpen(name, u"SymbolSearch", u"") == 1;
    }
    if (opened) break;
    Log(qx::FormatW(u"DbAPI Open error:%d", attempt));
    sleep_(retryMs_);  // without the lock: readers answer empty meanwhile
  }
  qx::MutexLock guard(lock_);
  // Set even after three failed attempts. The module folder brings its own trailing "/": "/m/" and
  // "Plumtart_X" give "/m/../Data/API/Plumtart_X.db".
  symbolPath_ = qx::FormatW(u"%s../Data/API/%s.db", moduleFolder, name);
  rawDataPath_ = qx::FormatW(u"%s../Data/API/Plumtart_rawdata.db", moduleFolder);
}

// Queries into the shared record set, then loads row 0 into the shared record item. The number in
// a "fail" line tells which step stopped.
std::u16string LocalDatabases::GetPltFromDb(std::u16string_view symbol) {
  qx::MutexLock guard(lock_);
  if (!symbol_.db) return {};
  if (!recordSet_) {
    Log(u"GetPltFromDb fail:0");
    return {};
  }
  if (!symbol_.db->DbQuery(u"SymbolInfo", u"Symbol", symbol, recordSet_.Get())) {
    Log(u"GetPltFromDb fail:1");
    return {};
  }
  // No matching row is an ordinary answer, so it is not logged.
  if (DbAPIObj::RecordSetCount(recordSet_.Get()) < 1) return {};
  if (!recordItem_) {
    Log(u"GetPltFromDb fail:3");
    return {};
  }
  if (!DbAPIObj::RecordSetGetItem(recordSet_.Get(), 0, recordItem_.Get())) {
    Log(std::u16string(u"GetPltFromDb fail symbol:") + std::u16string(symbol));
    return {};
  }
  return DbAPIObj::RecordItemField(recordItem_.Get(), u"JsonString");
}

// Two rows with values A and B give "|A|B", or just "A" with firstOnly. No match and a failed
// query both give an empty string.
std::u16string LocalDatabases::GetFieldFromDb(std::u16string_view key, std::u16string_view column,
                                              std::u16string_view table, bool firstOnly) {
  qx::MutexLock guard(lock_);
  if (!symbol_.db || !recordSet_ || !recordItem_) return {};
  if (!symbol_.db->DbQuery(table, u"Symbol", key, recordSet_.Get())) return {};
  const LONG count = DbAPIObj::RecordSetCount(recordSet_.Get());
  std::u16string out;
  for (LONG row = 0; row < count; ++row) {
    // An unreadable row is left out, so firstOnly returns the first row that can be read.
    if (!DbAPIObj::RecordSetGetItem(recordSet_.Get(), row, recordItem_.Get())) continue;
    const std::u16string value = DbAPIObj::RecordItemField(recordItem_.Get(), column);
    if (firstOnly) return value;
    out += u'|';
    out += value;
  }
  return out;
}

namespace {

// Copies `from` over `to` through a temporary file in the target's folder, so
// a reader of `to` sees the old file or the new one, never a part.
void CopyThroughTemporary(const std::u16string& from, const std::u16string& to) {
  namespace fs = std::filesystem;
  const fs::path source(qx::Utf16ToUtf8(from));
  const fs::path target(qx::Utf16ToUtf8(to));
  fs::path temporary = target;
  // Process and thread id keep simultaneous copies from writing to the same temporary file.
  temporary += ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(platform::GetCurrentThreadId());
  std::error_code ec;
  // If the source is missing or the copy fails, the existing target stays as it was.
  if (!fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec) || ec) {
    fs::remove(temporary, ec);
    return;
  }
  // Source and destination of the rename share a folder, so it replaces the target in one step
  // instead of copying again.
  fs::rename(temporary, target, ec);
  if (ec) fs::remove(temporary, ec);
}

}  // namespace

void LocalDatabases::CopyPlumtartDb() {
  std::u16string symbolPath, rawDataPath;
  {
    // Only the paths are read under the lock; queries need not wait for the file copies.
    qx::MutexLock guard(lock_);
    symbolPath = symbolPath_;
    rawDataPath = rawDataPath_;
  }
  Log(u"CopyPlumtartDb:" + symbolPath);
  if (symbolPath.empty()) return;  // never opened: nothing to copy
  const std::u16string moduleFolder = host_.ModuleFolder();
  CopyThroughTemporary(symbolPath, moduleFolder + u"../Data/Plumtart.db");
  CopyThroughTemporary(rawDataPath, moduleFolder + u"../Data/Plumtart_rawdata.db");
}

// The pointers are valid only until `use` returns, and other queries wait that long. Any of them
// may be null.
void LocalDatabases::WithSymbolDatabase(const std::function<void(const SymbolAccess&)>& use) {
  qx::MutexLock guard(lock_);
  use(SymbolAccess{symbol_.db.get(), recordSet_.Get(), recordItem_.Get()});
}

bool LocalDatabases::SymbolOpen() {
  qx::MutexLock guard(lock_);
  return symbol_.db && symbol_.opened;
}
bool LocalDatabases::HolidayOpen() {
  qx::MutexLock guard(lock_);
  return holiday_.db && holiday_.opened;
}
bool LocalDatabases::CqyzOpen() {
  qx::MutexLock guard(lock_);
  return cqyz_.db && cqyz_.opened;
}
std::u16string LocalDatabases::SymbolDatabasePath() {
  qx::MutexLock guard(lock_);
  return symbolPath_;
}

}  // namespace qx::refdata
