/*
 * Drives a database component loaded from a module, calling it through IDispatch by dispatch id.
 * Create stores the receiver, gets the connection object from the module or else from the class
 * registry, and advises a sink; the Db operations then go through that connection. CreateObject
 * also makes the record sets and record items that the caller passes to the queries and reads with
 * the static helpers. Events and load failures both reach the receiver through the shared
 * SinkState, which the sink holds as well as the client. The module handle is loaded on first need
 * and kept until destruction.
 */
#include "host/db_api_obj.h"

#include <utility>

#include "com/class_registry.h"
#include "com/dispatch.h"
#include "com/object.h"
#include "com/oleauto.h"
#include "com/variant.h"
#include "common/format.h"
#include "contracts/database.h"
#include "host/event_sink.h"
#include "host/module_paths.h"
#include "platform/error.h"
#include "platform/thread.h"

struct DbAPIObj::SinkState : qx::host::SinkReceiver<CDataBaseEventReceiver> {};

namespace {

namespace db = qx::contracts::db;

// One attempt calls LoadModule twice, so a missing module costs up to 60 loads and 29 pauses of
// 100 ms, about 2.9 seconds during which the calling thread is blocked.
constexpr int kLoadAttempts = 30;
constexpr std::uint32_t kLoadRetryMs = 100;

struct ClassEntry {
  const char16_t* progId;
  const CLSID* clsid;
  const IID* iid;
};

constexpr ClassEntry kClasses[] = {
    {db::kProgIdDataBaseAPI, &db::CLSID_DataBaseAPI, &db::IID_IDataBaseAPI},
    {db::kProgIdRecordSet, &db::CLSID_RecordSet, &db::IID_IRecordSet},
    {db::kProgIdRecordItem, &db::CLSID_RecordItem, &db::IID_IRecordItem},
};

// The comparison is exact, including case. The pointer returned refers to the static table and
// stays valid for the life of the program.
const ClassEntry* FindClass(std::u16string_view progId) {
  for (const ClassEntry& e : kClasses)
    if (progId == e.progId) return &e;
  return nullptr;
}

// The component's way back into this program. The sink holds the shared state and not the
// DbAPIObj, so an event that arrives after the client is gone touches a live SinkState whose
// receiver has been cleared.
class DbAPIObjSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<DbAPIObjSink, IDataBaseAPIEventsSink> {
 public:
  QX_INTERFACES(DbAPIObjSink, QX_INTERFACE(IDataBaseAPIEvents), QX_INTERFACE_VIA(IDispatch, IDataBaseAPIEvents))

  explicit DbAPIObjSink(std::shared_ptr<DbAPIObj::SinkState> state) : state_(std::move(state)) {}

  // The three arguments are dropped: the receiver learns that a command message came, not what it
  // held.
  HRESULT STDMETHODCALLTYPE OnCommandMsg(LONG, LONG, BSTR) override {
    state_->Notify([](CDataBaseEventReceiver& r) { r.OnCommandMsg(); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnWriteLog(BSTR text) override {
    state_->Notify([&](CDataBaseEventReceiver& r) { r.OnWriteLog(BstrText(text)); });
    return S_OK;
  }

 private:
  std::shared_ptr<DbAPIObj::SinkState> state_;
};

LONG ToLong(const Variant& v) { return v.ToInt32(0); }

}  // namespace

DbAPIObj::DbAPIObj() : state_(std::make_shared<SinkState>()) {}

// The order matters. The receiver is cleared first so that events arriving during the teardown no
// longer reach it, and the connection is released before FreeModule because the code that releases
// it lives in that module.
DbAPIObj::~DbAPIObj() {
  state_->Clear();
  qx::host::UnadviseSink(&point_, adviseCookie_);
  adviseCookie_ = 0;
  sink_.Reset();
  db_.Release();
  if (module_) platform::FreeModule(module_);
  module_ = nullptr;
}

LONG DbAPIObj::Create(CDataBaseEventReceiver* receiver, const std::u16string& moduleFolder) {
  // Set before any loading, so that the failure lines of CreateObject already reach the new
  // receiver.
  state_->Set(receiver);
  // With a connection in place, a further call changes the receiver and ignores moduleFolder.
  if (!db_) {
    moduleFolder_ = moduleFolder;
    if (!LoadFromModule(db::kProgIdDataBaseAPI)) {
      ComPtr<IDispatch> connection;
      if (FAILED(CoCreateInstance(db::CLSID_DataBaseAPI, nullptr, CLSCTX_SERVER, db::IID_IDataBaseAPI,
                                  connection.ReleaseAndGetVoidAddress())) ||
          !connection)
        return 0;
      // Detach and Attach hand over the single reference, so no extra AddRef or Release is needed.
      db_.Attach(connection.Detach());
    }
  }
  Advise();
  return 1;
}

LONG DbAPIObj::LoadFromModule(std::u16string_view) {
  // The connection class is always the one asked for here.
  ComPtr<IDispatch> connection = CreateObject(db::kProgIdDataBaseAPI);
  if (!connection) return 0;
  db_.Attach(connection.Detach());
  return 1;
}

ComPtr<IDispatch> DbAPIObj::CreateObject(std::u16string_view progId) {
  // An unknown ProgId is turned away before the module is touched, so it costs no load attempts.
  const ClassEntry* entry = FindClass(progId);
  if (!entry) return nullptr;
  const std::u16string folder =
      moduleFolder_.empty() ? qx::host::FolderOf(platform::GetExecutablePath()) : moduleFolder_;
  const std::u16string path = qx::FormatW(u"%sx64/QXDataBaseAPI64.so", folder);
  qx::host::ScopedLoadDirectory directories(qx::host::FolderOf(path));
  // A module loaded by an earlier call skips the loop. After 30 failed attempts module_ is still
  // null, and the next call starts the whole series again.
  for (int attempt = 0; !module_ && attempt < kLoadAttempts; ++attempt) {
    if (attempt > 0) platform::Sleep(kLoadRetryMs);
    module_ = platform::LoadModule(path);
    if (module_) break;
    WriteLog(qx::FormatW(u"CreateDispatchX.Fail.1 strDllPath=%s, m_hModule=%x, dw=%d.", path,
                         reinterpret_cast<std::uintptr_t>(module_), platform::GetLastError()));
    // The second load, with the search flags of the home platform: still this
    // absolute path only, never the current directory.
    module_ = platform::LoadModule(path);
    if (module_) break;
    WriteLog(qx::FormatW(u"CreateDispatchX.Fail.2 strDllPath=%s, m_hModule=%x, dw=%d.", path,
                         reinterpret_cast<std::uintptr_t>(module_), platform::GetLastError()));
  }
  if (!module_) return nullptr;
  ComPtr<IClassFactory> factory;
  if (FAILED(GetClassObjectOfModule(module_, *entry->clsid, IID_IClassFactory, factory.ReleaseAndGetVoidAddress())) ||
      !factory)
    return nullptr;
  ComPtr<IUnknown> instance;
  if (FAILED(factory->CreateInstance(nullptr, *entry->iid, instance.ReleaseAndGetVoidAddress())) || !instance)
    return nullptr;
  // The instance was created for its own interface; callers use dispatch ids, so it is asked for
  // IDispatch before it is handed out.
  ComPtr<IDispatch> disp;
  if (FAILED(instance.As(&disp))) return nullptr;
  return disp;
}

void DbAPIObj::Advise() {
  // A non-zero cookie means the sink is already advised, which makes repeated Create calls
  // harmless. The sink object is kept, so a later try reuses it.
  if (adviseCookie_ || !db_) return;
  if (!sink_ && FAILED(qx::com::MakeObject<DbAPIObjSink>(&sink_, static_cast<DbAPIObjSink**>(nullptr), state_))) return;
  qx::host::AdviseSink(db_.Get(), IidOf<IDataBaseAPIEvents>(), sink_.Get(), &point_, &adviseCookie_);
}

void DbAPIObj::WriteLog(const std::u16string& text) const {
  state_->Notify([&](CDataBaseEventReceiver& r) { r.OnWriteLog(text); });
}

// The HRESULT is not examined here, nor in DbOpen and DbQuery: a result without a usable number
// becomes 0 through ToLong, the same answer as without a connection.
LONG DbAPIObj::DbConnect(std::u16string_view host, std::u16string_view systemName) {
  if (!db_) return 0;
  Variant r;
  db_.Invoke(db::DISPID_DbConnect, DISPATCH_METHOD, r.Receive(), host, systemName);
  return ToLong(r);
}

LONG DbAPIObj::DbOpen(std::u16string_view database, std::u16string_view tableDef, std::u16string_view reserved) {
  if (!db_) return 0;
  Variant r;
  db_.Invoke(db::DISPID_DbOpen, DISPATCH_METHOD, r.Receive(), database, tableDef, reserved);
  return ToLong(r);
}

LONG DbAPIObj::DbQuery(std::u16string_view table, std::u16string_view column, std::u16string_view value,
                       IDispatch* recordSet) {
  if (!db_) return 0;
  Variant r;
  db_.Invoke(db::DISPID_DbQuery, DISPATCH_METHOD, r.Receive(), table, column, value, recordSet);
  return ToLong(r);
}

LONG DbAPIObj::DbQueryEx(std::u16string_view request, IDispatch* recordSet) {
  if (!db_) return 0;
  Variant r;
  // Unlike the other operations, a failed call or an answer that is no number gives -1, because 0
  // is a valid row count. A missing connection still gives 0, so 0 alone does not prove that the
  // query ran.
  if (FAILED(db_.Invoke(db::DISPID_DbQueryEx, DISPATCH_METHOD, r.Receive(), request, recordSet))) return -1;
  return r.ToInt32(-1);
}

LONG DbAPIObj::RecordSetCount(IDispatch* recordSet) {
  if (!recordSet) return 0;
  Variant r;
  qx::com::InvokeDispatch(recordSet, db::DISPID_GetCount, DISPATCH_METHOD, r.Receive());
  return ToLong(r);
}

bool DbAPIObj::RecordSetGetItem(IDispatch* recordSet, LONG row, IDispatch* recordItem) {
  if (!recordSet || !recordItem) return false;
  // The component reports success through this out argument. Starting at 0 means that a call which
  // returns a good HRESULT without setting it counts as failure.
  LONG success = 0;
  if (FAILED(
          qx::com::InvokeDispatch(recordSet, db::DISPID_GetItem, DISPATCH_METHOD, nullptr, row, recordItem, &success)))
    return false;
  return success == 1;
}

std::u16string DbAPIObj::RecordItemField(IDispatch* recordItem, std::u16string_view column) {
  if (!recordItem) return {};
  Variant r;
  if (FAILED(qx::com::InvokeDispatch(recordItem, db::DISPID_GetFieldByName, DISPATCH_METHOD, r.Receive(), column)))
    return {};
  // Just a string result is accepted; a field delivered as a number reads as empty text, which
  // looks the same as a missing column.
  return r.vt == VT_BSTR ? r.ToU16String() : std::u16string();
}
