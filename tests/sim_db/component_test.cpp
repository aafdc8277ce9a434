// The database component module, loaded by path from the installation layout
// and driven through IDispatch::Invoke: connect, open, query into record
// sets, read record items, structured queries, events, exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "component_fixture.h"
#include "db_fixture.h"

namespace {

using namespace simdb_test;
using namespace sim::db;
using namespace qx::contracts::db;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives the database component from the outside: objects come from the loaded module and are used
// through numbered dispatch calls, as a late-bound client would use them. The fixture advises an
// event sink on the connection object before a test starts, so results can be checked together
// with the events they raise. Data flows in one direction: connect and open a file, query into the
// shared record set, copy one row into the shared record item, then read that item by column name.
// Set and item keep their last content between calls, so many expectations depend on the
// statements before them. Layout and export checks run without the fixture.
class ComponentTest : public ::testing::Test {
 protected:
  // The sink is advised last, once the connection object exists, and before a test makes its first
  // call, so no event of a test is missed. A failed ASSERT skips the rest of this method, and the
  // later members then keep their null or zero defaults.
  void SetUp() override {
    WriteSymbolDb(dir_.File("Plumtart_SYS.db"));
    ASSERT_EQ(module_.Create(CLSID_DataBaseAPI, &db_), S_OK);
    ASSERT_EQ(module_.Create(CLSID_RecordSet, &set_), S_OK);
    ASSERT_EQ(module_.Create(CLSID_RecordItem, &item_), S_OK);
    ASSERT_EQ(qx::com::MakeObject<CEventSink>(&sinkUnknown_, &sink_), S_OK);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(db_.As(&cpc), S_OK);
    ASSERT_EQ(cpc->FindConnectionPoint(DIID_IDataBaseAPIEvents, point_.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(point_->Advise(sinkUnknown_.Get(), &cookie_), S_OK);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a fatal failure, so both the connection
    // point and the cookie may still be unset here.
    if (point_ && cookie_) point_->Unadvise(cookie_);
  }

  // Leaves a connect and an open command recorded in the sink. A failed ASSERT ends only this
  // helper and not the calling test, which then runs on with the failure recorded.
  void ConnectAndOpen() {
    ASSERT_EQ(CallLong(db_.Get(), DISPID_DbConnect, U(dir_.path()), u"SYS"), 1);
    ASSERT_EQ(CallLong(db_.Get(), DISPID_DbOpen, u"Plumtart_SYS", u"SymbolSearch", u""), 1);
  }
  // Replaces whatever the shared record set held: a query without matches and a refused one both
  // leave it empty, so rows of an earlier query must be read before calling this again.
  LONG Query(const std::u16string& table, const std::u16string& column, const std::u16string& value) {
    return CallLong(db_.Get(), DISPID_DbQuery, table, column, value, set_);
  }
  LONG Count() { return CallLong(set_.Get(), DISPID_GetCount); }
  // Copies a row into the record item; the success flag through its out parameter.
  LONG GetItem(LONG row) {
    // Neither 0 nor 1, so a call that never writes its out parameter cannot pass for a refusal or
    // a success.
    LONG flag = -1;
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(qx::com::InvokeDispatch(set_.Get(), DISPID_GetItem, DISPATCH_METHOD, &r, row, item_, &flag), S_OK);
    VariantClear(&r);
    return flag;
  }
  std::string Field(const std::u16string& column) {
    return qx::Utf16ToUtf8(CallString(item_.Get(), DISPID_GetFieldByName, column));
  }
  // Every row of the record set, one column.
  std::vector<std::string> Column(const std::u16string& column) {
    // Walks the rows through the shared item, which is left holding the last row copied; callers
    // may read more of its columns afterwards.
    std::vector<std::string> out;
    const LONG n = Count();
    for (LONG i = 0; i < n; ++i) {
      EXPECT_EQ(GetItem(i), 1);
      out.push_back(Field(column));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the folder goes last, after the objects that may
  // have a file in it open, and the module outlives the interface pointers whose code it contains.
  TempDir dir_;
  ComponentModule module_;
  ComPtr<IDispatch> db_, set_, item_;
  ComPtr<IUnknown> sinkUnknown_;
  // Borrowed pointer to the object behind sinkUnknown_. It holds no reference of its own and is
  // valid only while that object lives.
  CEventSink* sink_ = nullptr;
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

TEST_F(ComponentTest, ConnectOpenQueryAndReadRows) {
  ConnectAndOpen();
  const auto commands = sink_->Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].type, kMsgConnect);
  EXPECT_EQ(commands[0].code, 1);
  EXPECT_EQ(commands[0].text, U(dir_.path()));
  EXPECT_EQ(commands[1].type, kMsgOpen);
  EXPECT_EQ(commands[1].code, 1);
  EXPECT_EQ(commands[1].text, u"Plumtart_SYS");
  EXPECT_THAT(sink_->Logs(), IsEmpty());

  EXPECT_EQ(Query(u"SymbolInfo", u"Symbol", u"QX.F.CFFEX.IF"), 1);
  EXPECT_EQ(Count(), 2);
  EXPECT_THAT(Column(u"JsonString"), ElementsAre(R"({"TickSize":"0.2"})", "second"));
  // The item still holds row 1, the last row that Column copied, which is why the answer is
  // "second".
  EXPECT_EQ(Field(u"jsonSTRING"), "second") << "column names in any case";
  EXPECT_EQ(Field(u"NoSuchColumn"), "");

  // The success flag as the return value when the out argument is left off.
  EXPECT_EQ(CallLong(set_.Get(), DISPID_GetItem, 0, item_), 1);
  EXPECT_EQ(Field(u"JsonString"), R"({"TickSize":"0.2"})");

  // Rows outside the record set and foreign record items: flag 0, item unchanged.
  EXPECT_EQ(GetItem(2), 0);
  EXPECT_EQ(GetItem(-1), 0);
  EXPECT_EQ(CallLong(set_.Get(), DISPID_GetItem, 0, sinkUnknown_), 0);
  EXPECT_EQ(CallLong(set_.Get(), DISPID_GetItem, 0, nullptr), 0);
  EXPECT_EQ(Field(u"JsonString"), R"({"TickSize":"0.2"})");

  // A query without rows empties the record set and still succeeds.
  EXPECT_EQ(Query(u"SymbolInfo", u"Symbol", u"QX.NONE"), 1);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(GetItem(0), 0);
}

// The file stores UTF-8 while the interface speaks UTF-16. The bytes E9 8A 85 are U+9285, one
// UTF-16 unit; F0 9F 98 80 is U+1F600, which takes a surrogate pair. The second symbol thus goes
// in as three units and must equal seven stored bytes, which fails if either half of the pair is
// converted alone.
TEST_F(ComponentTest, TextRoundTripsAsUtf16) {
  ExecSql(dir_.File("Names.db"),
          "CREATE TABLE SymbolName (Symbol TEXT, ENG TEXT, TW TEXT);"
          "INSERT INTO SymbolName VALUES ('QX.F.SHFE.CU', 'Copper', '\xE9\x8A\x85'),"
          " ('\xE9\x8A\x85\xF0\x9F\x98\x80', 'astral', '');");
  ASSERT_EQ(CallLong(db_.Get(), DISPID_DbConnect, U(dir_.path()), u"SYS"), 1);
  ASSERT_EQ(CallLong(db_.Get(), DISPID_DbOpen, u"Names", u"SymbolName", u""), 1);
  EXPECT_EQ(Query(u"SymbolName", u"Symbol", u"QX.F.SHFE.CU"), 1);
  ASSERT_EQ(GetItem(0), 1);
  EXPECT_EQ(CallString(item_.Get(), DISPID_GetFieldByName, u"TW"), u"\u9285");
  EXPECT_EQ(Query(u"SymbolName", u"Symbol", u"\u9285\U0001F600"), 1);
  ASSERT_EQ(GetItem(0), 1);
  EXPECT_EQ(Field(u"ENG"), "astral");
}

TEST_F(ComponentTest, RefusedOperationsAnswerZeroAndLogALine) {
  // Before any connect or open.
  EXPECT_EQ(CallLong(db_.Get(), DISPID_DbOpen, u"Plumtart_SYS", u"", u""), 0);
  EXPECT_EQ(Query(u"SymbolInfo", u"Symbol", u"QX.F.CFFEX.IF"), 0);
  EXPECT_EQ(CallLong(db_.Get(), DISPID_DbConnect, U(dir_.File("missing")), u"SYS"), 0);
  // One line for each refusal above: the open without a connection, the query without a database
  // and the connect to a folder that was never created.
  EXPECT_EQ(sink_->Logs().size(), 3u);
  sink_->Clear();

  ConnectAndOpen();
  EXPECT_EQ(Query(u"SymbolInfo", u"Symbol", u"QX.F.CFFEX.IF"), 1);
  // The set must hold rows at this point, otherwise the first refused query below could not show
  // that it empties the set.
  ASSERT_EQ(Count(), 2);
  struct Case {
    std::u16string table, column, value;
  } cases[] = {
      {u"Nope", u"Symbol", u"x"},
      {u"SymbolInfo; DROP TABLE SymbolInfo", u"Symbol", u"x"},
      {u"SymbolInfo", u"Symbol\" OR 1=1 --", u"x"},
      {u"SymbolInfo", u"", u"x"},
      {u"", u"Symbol", u"x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Query(c.table, c.column, c.value), 0) << qx::Utf16ToUtf8(c.table);
    EXPECT_EQ(Count(), 0) << "a refused query empties the record set";
  }
  const auto logs = sink_->Logs();
  ASSERT_EQ(logs.size(), std::size(cases));
  EXPECT_THAT(logs[0], HasSubstr("DbQuery fail"));
  EXPECT_THAT(logs[0], HasSubstr("Nope"));

  // Hostile values are text like any other.
  for (const char16_t* v : {u"' OR '1'='1", u"x'; DROP TABLE SymbolInfo; --", u"%", u"_"}) {
    // As patterns "%" and "_" would match rows, and the quoted texts would change the condition if
    // they were pasted into the SQL. Success with no rows shows that the value is compared as
    // plain text.
    EXPECT_EQ(Query(u"SymbolInfo", u"Symbol", v), 1);
    EXPECT_EQ(Count(), 0);
  }
  // Counted through a separate SQLite connection, so the answer does not depend on the component
  // under test. The three rows are the two for QX.F.CFFEX.IF and the one for it's.
  EXPECT_EQ(CountRows(dir_.File("Plumtart_SYS.db"), "SymbolInfo"), 3);

  // A record set that is not one of this module's (or none at all).
  sink_->Clear();
  EXPECT_EQ(CallLong(db_.Get(), DISPID_DbQuery, u"SymbolInfo", u"Symbol", u"QX.F.CFFEX.IF", sinkUnknown_), 0);
  EXPECT_EQ(CallLong(db_.Get(), DISPID_DbQuery, u"SymbolInfo", u"Symbol", u"QX.F.CFFEX.IF", nullptr), 0);
  // The structured query reports refusal as -1 because it returns a row total, for which 0 is a
  // valid answer; the plain query returns only a success flag and uses 0.
  EXPECT_EQ(CallLong(db_.Get(), DISPID_DbQueryEx, u"{\"table\":\"SymbolInfo\"}", item_), -1);
  EXPECT_EQ(sink_->Logs().size(), 3u);

  // Hostile database names.
  for (const char16_t* name : {u"../Plumtart_SYS", u"*relative.db", u"", u"Plumtart_SYS\"; --"})
    EXPECT_EQ(CallLong(db_.Get(), DISPID_DbOpen, name, u"", u""), 0);
}

TEST_F(ComponentTest, StructuredQueryPagesAndCounts) {
  ConnectAndOpen();
  const std::u16string page =
      uR"({"table":"SymbolSearch","where":[{"column":"Product","op":"prefix","value":"I"},
           {"column":"Status","op":"ne","value":"0"}],"order":[{"column":"Symbol"}],"offset":1,"limit":2})";
  // Six products begin with "I": four IF, one IH and I%_X. Status "0" removes IF.2312 and leaves
  // 5, the total before paging. Sorted by symbol they run IF.2406, IF.2409, IF.HOT, IH.2406, I%_X,
  // so offset 1 and limit 2 give the second and third.
  EXPECT_EQ(CallLong(db_.Get(), DISPID_DbQueryEx, page, set_), 5);
  EXPECT_THAT(Column(u"Symbol"), ElementsAre("QX.F.CFFEX.IF.2409", "QX.F.CFFEX.IF.HOT"));

  EXPECT_EQ(CallLong(db_.Get(), DISPID_DbQueryEx,
                     u"{\"table\":\"SymbolSearch\",\"distinct\":\"Exchange\","
                     u"\"order\":[{\"column\":\"Exchange\",\"desc\":true}]}",
                     set_),
            3);
  EXPECT_THAT(Column(u"Exchange"), ElementsAre("SSE", "SHFE", "CFFEX"));

  sink_->Clear();
  EXPECT_EQ(CallLong(db_.Get(), DISPID_DbQueryEx, u"{\"table\":\"SymbolSearch\",\"limit\":-1}", set_), -1);
  EXPECT_EQ(Count(), 0);
  ASSERT_EQ(sink_->Logs().size(), 1u);
  EXPECT_THAT(sink_->Logs()[0], HasSubstr("DbQueryEx fail"));
}

TEST_F(ComponentTest, NamesResolveThroughGetIDsOfNames) {
  struct Case {
    IDispatch* disp;
    const char16_t* name;
    DISPID id;
  } cases[] = {
      {db_.Get(), u"DbConnect", DISPID_DbConnect},
      {db_.Get(), u"dbopen", DISPID_DbOpen},
      {db_.Get(), u"DbQuery", DISPID_DbQuery},
      {db_.Get(), u"DbQueryEx", DISPID_DbQueryEx},
      {set_.Get(), u"GetCount", DISPID_GetCount},
      {set_.Get(), u"GetItem", DISPID_GetItem},
      {item_.Get(), u"GetFieldByName", DISPID_GetFieldByName},
  };
  for (const auto& c : cases) {
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(qx::com::GetDispatchId(c.disp, c.name, &id), S_OK) << qx::Utf16ToUtf8(c.name);
    EXPECT_EQ(id, c.id);
  }
  DISPID id;
  EXPECT_EQ(qx::com::GetDispatchId(db_.Get(), u"Execute", &id), DISP_E_UNKNOWNNAME);
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(qx::com::InvokeDispatch(db_.Get(), 99, DISPATCH_METHOD, &r), DISP_E_MEMBERNOTFOUND);
  // DbQuery takes four arguments, so a single one is refused for its count before a query can run.
  EXPECT_EQ(qx::com::InvokeDispatch(db_.Get(), DISPID_DbQuery, DISPATCH_METHOD, &r, u"SymbolInfo"),
            DISP_E_BADPARAMCOUNT);
}

TEST_F(ComponentTest, UnadvisedSinksHearNothing) {
  ASSERT_EQ(point_->Unadvise(cookie_), S_OK);
  // Marks the sink as already disconnected, so that TearDown does not pass the same cookie to
  // Unadvise a second time.
  cookie_ = 0;
  EXPECT_EQ(CallLong(db_.Get(), DISPID_DbConnect, U(dir_.File("missing")), u"SYS"), 0);
  EXPECT_THAT(sink_->Commands(), IsEmpty());
  EXPECT_THAT(sink_->Logs(), IsEmpty());
}

// "." is the installation's Data/API folder beside Components.
TEST(ComponentLayout, LocalHostResolvesToTheInstallationDataFolder) {
  const std::string folder = QX_ROOT_DIR "/VantoRelease/Data/API";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  // The folder belongs to the installation and is shared, so the process id keeps test processes
  // that run at the same time from writing the same file.
  const std::string name = "simdb_layout_" + std::to_string(getpid());
  const std::string file = folder + "/" + name + ".db";
  WriteHolidayDb(file);
  {
    // The inner scope releases the connection object and then the module before the database file
    // is removed.
    ComponentModule module;
    ComPtr<IDispatch> db;
    ASSERT_EQ(module.Create(CLSID_DataBaseAPI, &db), S_OK);
    EXPECT_EQ(CallLong(db.Get(), DISPID_DbConnect, u".", u"SYS"), 1);
    EXPECT_EQ(CallLong(db.Get(), DISPID_DbOpen, U(name), u"Holiday", u""), 1);
    EXPECT_EQ(CallLong(db.Get(), DISPID_DbOpen, U("*" + file), u"Holiday", u""), 1);
  }
  std::filesystem::remove(file);
}

// The home platform's common data folder in a "*" path maps into this
// machine's common data folder.
TEST_F(ComponentTest, HomeDataFolderPathsMapToTheMachineFolder) {
  TempDir machine;
  // Declared after the temporary folder and so destroyed before it: the redirection ends while the
  // folder still exists.
  ScopedMachineFolder scoped(machine.path());
  std::filesystem::create_directories(machine.path() + "/ProgramData/Vanto/API/DataBase");
  WriteCqyzDb(machine.path() + "/ProgramData/Vanto/API/DataBase/CQYZ.db");
  ASSERT_EQ(CallLong(db_.Get(), DISPID_DbConnect, u".", u"SYS"), 1);
  struct Case {
    const char16_t* path;
    LONG expected;
  } cases[] = {
      {u"*C:\\ProgramData\\Vanto\\API\\DataBase\\CQYZ.db", 1},
      {u"*c:\\\\programdata\\\\Vanto\\\\API\\\\DataBase\\\\CQYZ.db", 1},  // doubled separators
      {u"*C:/ProgramData/Vanto/API/DataBase/CQYZ.db", 1},
      {u"*C:\\ProgramDataX\\Vanto\\API\\DataBase\\CQYZ.db", 0},
      {u"*D:\\ProgramData\\Vanto\\API\\DataBase\\CQYZ.db", 0},
  };
  // The prefix has to match as whole path parts, in any case and with either separator.
  // ProgramDataX merely starts with the right letters and D: is another drive, so neither is
  // mapped.
  for (const auto& c : cases)
    EXPECT_EQ(CallLong(db_.Get(), DISPID_DbOpen, c.path, u"CQYZ|0|0", u""), c.expected) << qx::Utf16ToUtf8(c.path);
  // The last two cases failed to open, so the database has to be opened again before the query.
  ASSERT_EQ(CallLong(db_.Get(), DISPID_DbOpen, u"*C:\\ProgramData\\Vanto\\API\\DataBase\\CQYZ.db", u"CQYZ|0|0", u""),
            1);
  // TimeStamp is not named in the open call: the table list states what must exist, not what may
  // be queried.
  EXPECT_EQ(CallLong(db_.Get(), DISPID_DbQuery, u"TimeStamp", u"Symbol", u"QX.S.SSE.600000", set_), 1);
  ASSERT_EQ(GetItem(0), 1);
  EXPECT_EQ(Field(u"DateTime"), "638500000000000000");
}

TEST(ComponentModuleExports, ClassObjectsUnloadAndRegistration) {
  const std::u16string path = ModulePath();
  platform::ModuleHandle module = platform::LoadModule(path);
  ASSERT_NE(module, nullptr);
  auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(platform::GetModuleSymbol(module, "DllGetClassObject"));
  auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(platform::GetModuleSymbol(module, "DllCanUnloadNow"));
  using PFN_Register = HRESULT (*)();
  auto reg = reinterpret_cast<PFN_Register>(platform::GetModuleSymbol(module, "DllRegisterServer"));
  auto unreg = reinterpret_cast<PFN_Register>(platform::GetModuleSymbol(module, "DllUnregisterServer"));
  ASSERT_TRUE(getClassObject && canUnload && reg && unreg);

  // A non-null start value proves that the failing call itself clears the out pointer, as COM
  // requires.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(getClassObject(IID_IDispatch, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(getClassObject(CLSID_RecordSet, IID_IClassFactory, nullptr), E_POINTER);
  {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_RecordItem, IID_IClassFactory, factory.ReleaseAndGetVoidAddress()), S_OK);
    ComPtr<IDispatch> item;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IRecordItem, item.ReleaseAndGetVoidAddress()), S_OK);
    // With the factory released, the item alone keeps the module in use. It is released at the end
    // of this block, after which the module reports that it can unload.
    factory.Reset();
    EXPECT_EQ(canUnload(), S_FALSE) << "a live object holds the module";
    EXPECT_EQ(CallString(item.Get(), DISPID_GetFieldByName, u"Symbol"), u"") << "a fresh item has no fields";
  }
  EXPECT_EQ(canUnload(), S_OK);

  // Registration goes to an isolated machine folder.
  TempDir machine;
  // Must be in place before the register call, which would otherwise write to the machine's real
  // registration.
  ScopedMachineFolder scoped(machine.path());
  EXPECT_EQ(reg(), S_OK);
  const struct {
    const char16_t* progId;
    CLSID clsid;
  } classes[] = {{kProgIdDataBaseAPI, CLSID_DataBaseAPI},
                 {u"Vanto.DataBaseAPI", CLSID_DataBaseAPI},
                 {kProgIdRecordSet, CLSID_RecordSet},
                 {kProgIdRecordItem, CLSID_RecordItem}};
  for (const auto& c : classes) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), S_OK) << qx::Utf16ToUtf8(c.progId);
    EXPECT_TRUE(IsEqualCLSID(clsid, c.clsid)) << qx::Utf16ToUtf8(c.progId);
  }
  {
    // Scoped so that the set is released before unregistering and before FreeModule.
    ComPtr<IDispatch> set;
    ASSERT_EQ(CreateInstanceByProgID(kProgIdRecordSet, IID_IDispatch, set.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(CallLong(set.Get(), DISPID_GetCount), 0);
  }
  EXPECT_EQ(unreg(), S_OK);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(kProgIdDataBaseAPI, &clsid), CO_E_CLASSSTRING);
  platform::FreeModule(module);
}

}  // namespace
