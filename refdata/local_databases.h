// LocalDatabases: the three local databases of the reference data (symbols,
// holidays, back-adjustment factors) served by the database component, the
// record set and record item that every query shares, and the database lock
// that serialises each query with the reading of its rows.
//
// Owned by the reference-data component (refdata/ref_data.h) for the life of
// the QuoteAPI object. Every member may be called on any thread; Open runs on
// the store thread that delivers the general-permissions record. No lock of
// this class is held while it sleeps between open attempts or calls the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "com/comptr.h"
#include "com/types.h"
#include "com/variant.h"
#include "host/db_api_obj.h"
#include "platform/lock.h"

namespace qx::refdata {

// What the reference data needs of the host. Implemented by the core; any
// thread; must not throw.
class RefDataHost {
 public:
  virtual ~RefDataHost() = default;
  // One line to the host's log; dropped without a bridge.
  virtual void WriteDebugLog(std::u16string_view text) = 0;
  // The module folder with its trailing "/", empty before the login.
  virtual std::u16string ModuleFolder() = 0;
  // The system name of the last Connect.
  virtual std::u16string SystemName() = 0;
  // "LoginType" of the general-permissions record.
  virtual LONG LoginType() = 0;
  // A field of the host's "GeneralService" record; empty when absent.
  virtual std::u16string GeneralServiceField(std::u16string_view key) = 0;
  // "NEXUMPLT" of the general-permissions record: 1 when the information
  // objects come from the symbol database, any other value from the host.
  virtual LONG InformationSource() { return 0; }
  // The host's information query of `field` for `key` (the bridge's Query
  // 104); false when no bridge could be asked.
  virtual bool QueryInformation(std::u16string_view key, std::u16string_view field, std::u16string* answer) {
    return false;
  }
  // A field of the host's "Symbol.Search.Name" record; empty when absent.
  virtual std::u16string SymbolSearchNameField(std::u16string_view key) { return {}; }
  // The host's current-month records.
  enum class MonthTable { kHot, kQut };  // "HOTMONTHTABLE", "QUTMONTHTABLE"
  // A field of one of them (for example "QX.F.CME.ES.HOT"); empty when absent.
  virtual std::u16string MonthTableField(MonthTable table, std::u16string_view field) { return {}; }
  // The option product of a futures product "<exchange>.<product>" from the
  // host's FutOptMap; false when it has none.
  virtual bool LookupFutureOption(std::u16string_view key, std::u16string* option) { return false; }
  // Publishes `topic` to the host (the object's TopicPublish); false without a bridge.
  virtual bool PublishTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam) { return false; }
  // A field of the host's "GREEKS.SETTINGS" record; empty when absent.
  virtual std::u16string GreeksSettingsField(std::u16string_view key) { return {}; }
  // The integer "Status" of that record; 0 when absent.
  virtual LONG GreeksSettingsStatus() { return 0; }
  // The greeks adapter that record names; empty until known.
  virtual std::u16string GreeksAdapter() { return {}; }
  // "ContractListName" of the host's "Contract.List.Name" record as it is
  // stored (a section name or a byte array) and its "ContractListNameLen";
  // false when the record is not held.
  virtual bool ContractListNameValue(Variant* value, LONGLONG* length) { return false; }
};

// True when `name` may become part of a file name: not empty, no "/", "\",
// "..", NUL or other control character.
bool IsPlainName(std::u16string_view name);

class LocalDatabases final : private CDataBaseEventReceiver {
 public:
  // Sleeps between open attempts of the symbol database.
  using Sleeper = std::function<void(std::uint32_t ms)>;

  // `retryMs`: the pause after each failed open of the symbol database.
  // `sleep`: how it is made (default: the calling thread sleeps).
  LocalDatabases(RefDataHost& host, std::uint32_t retryMs = 1000, Sleeper sleep = {});
  ~LocalDatabases() override;
  LocalDatabases(const LocalDatabases&) = delete;
  LocalDatabases& operator=(const LocalDatabases&) = delete;

  // Opens what is not open yet: the back-adjustment database (under this
  // machine's data root), the holiday database and the symbol database
  // ("ReplayPLT_<system>" at login type 9, else "Plumtart_<system>"; three
  // attempts). A database that failed is tried again by the next call; one
  // already open is skipped. Nothing opens unless the system name is a plain
  // name. A call that arrives while another runs makes that one run again.
  void Open();

  // JsonString of the first SymbolInfo row of `symbol`; empty when none.
  std::u16string GetPltFromDb(std::u16string_view symbol);
  // `column` of the rows of `table` whose Symbol is `key`: the first row's
  // value (firstOnly), else every row's value preceded by "|".
  std::u16string GetFieldFromDb(std::u16string_view key, std::u16string_view column, std::u16string_view table,
                                bool firstOnly);
  // Copies the symbol database and the raw-data database to
  // "<module>../Data/Plumtart.db" and "<module>../Data/Plumtart_rawdata.db",
  // each through a temporary file renamed over the target.
  void CopyPlumtartDb();

  // The symbol database connection, the shared record set and record item
  // (each null while missing), lent to `use` under the database lock.
  struct SymbolAccess {
    DbAPIObj* db = nullptr;
    IDispatch* recordSet = nullptr;
    IDispatch* recordItem = nullptr;
  };
  void WithSymbolDatabase(const std::function<void(const SymbolAccess&)>& use);

  // For the host's log and tests: which databases are open, the path set for
  // the symbol database (empty before its first open attempt).
  bool SymbolOpen();
  bool HolidayOpen();
  bool CqyzOpen();
  std::u16string SymbolDatabasePath();

 private:
  struct Client {
    std::unique_ptr<DbAPIObj> db;
    bool opened = false;
  };

  enum class Which { kCqyz, kHoliday };

  void OnWriteLog(const std::u16string& text) override;
  void Log(std::u16string_view text) { host_.WriteDebugLog(text); }
  void OpenOnce();
  // A new client connected to the local host; null (logged) on failure.
  std::unique_ptr<DbAPIObj> NewClient(const std::u16string& moduleFolder, const std::u16string& systemName,
                                      std::u16string_view initFailed, std::u16string_view connectFailed);
  // The back-adjustment or holiday database (one open attempt).
  void OpenSmall(Which which, const std::u16string& moduleFolder, const std::u16string& systemName);
  void OpenSymbol(const std::u16string& moduleFolder, const std::u16string& systemName);
  Client& Slot(Which which) QX_REQUIRES(lock_) { return which == Which::kCqyz ? cqyz_ : holiday_; }

  RefDataHost& host_;
  const std::uint32_t retryMs_;
  const Sleeper sleep_;

  // A run of Open is in progress; another call asked for one more.
  std::atomic<bool> running_{false};
  std::atomic<bool> again_{false};

  qx::Mutex lock_;  // the database lock: the members below and every query
  Client cqyz_ QX_GUARDED_BY(lock_);
  Client holiday_ QX_GUARDED_BY(lock_);
  Client symbol_ QX_GUARDED_BY(lock_);
  ComPtr<IDispatch> recordSet_ QX_GUARDED_BY(lock_);
  ComPtr<IDispatch> recordItem_ QX_GUARDED_BY(lock_);
  std::u16string symbolPath_ QX_GUARDED_BY(lock_);
  std::u16string rawDataPath_ QX_GUARDED_BY(lock_);
};

}  // namespace qx::refdata
