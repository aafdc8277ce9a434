// Instrument information and names through the loaded module: tick sizes of
// new data objects (also one placed before the symbol database opens), the
// mid price on the instrument's grid, S_FALSE below four parts, and the
// host's updates that empty the caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "e2e_fixture.h"
#include "include/qxquote/quote_data.h"

namespace {

using coretest::Event;

constexpr LONG kIndexMidPrice = 1001;

class InstrumentInfoE2eTest : public refdatatest::RefDataClientTest {
 protected:
  static std::string Dump() {
    std::string out;
    for (const std::u16string& l : sim::host::Control().LogLines())
      if (l.find(u"Info") != std::u16string::npos || l.find(u"DbAPI") != std::u16string::npos)
        out += qx::Utf16ToUtf8(l) + "\n";
    return out;
  }
  std::string Info(const std::string& type, const std::string& symbol, HRESULT* status = nullptr) {
    BStr t(qx::Utf8ToUtf16(type)), s(qx::Utf8ToUtf16(symbol));
    BSTR out = nullptr;
    const HRESULT hr = api->GetInstrumentInfo(t, s, &out);
    if (status) *status = hr;
    std::string answer = qx::Utf16ToUtf8(BstrText(out));
    SysFreeString(out);
    return answer;
  }
  std::string Name(const std::string& keyword) {
    BStr k(qx::Utf8ToUtf16(keyword));
    BSTR out = nullptr;
    api->GetSymbolName(k, &out);
    std::string answer = qx::Utf16ToUtf8(BstrText(out));
    SysFreeString(out);
    return answer;
  }
  // Subscribes `symbol` and answers the data object of its first quote event.
  ComPtr<IDispatch> Subscribe(const std::u16string& symbol) {
    LONG r = -100;
    EXPECT_HRESULT_SUCCEEDED(api->SubQuote(1, coretest::BySymbol(symbol).Get(), &r));
    EXPECT_EQ(r, 1);
    ComPtr<IDispatch> object;
    sink->WaitFor([&](const Event& e) {
      if (e.dispid != 2 || !e.obj || SymbolOf(e.obj) != symbol) return false;
      object = e.obj;
      return true;
    });
    return object;
  }
  // The snapshot interface of a future object.
  template <class F>
  static void WithSnapshot(const ComPtr<IDispatch>& object, F&& f) {
    ComPtr<qdFuture> future;
    if (SUCCEEDED(ComPtr<IDispatch>(object).As(&future))) f(future.Get());
  }
  static std::u16string SymbolOf(const ComPtr<IDispatch>& object) {
    std::u16string symbol;
    WithSnapshot(object, [&](auto* q) {
      BSTR s = nullptr;
      if (SUCCEEDED(q->get_Symbol(&s))) symbol = std::u16string(BstrView(s));
      SysFreeString(s);
    });
    return symbol;
  }
  static LONGLONG MidOf(const ComPtr<IDispatch>& object) {
    LONGLONG mid = -1;
    WithSnapshot(object, [&](auto* q) { q->GetValueFromIndex(kIndexMidPrice, &mid); });
    return mid;
  }
  // The login with the host as the information source from the first
  // general permissions on. A switch in a later update of the permissions
  // leaves a window (the symbol database open, the update not yet handled)
  // in which answers come from the database and are cached.
  void LogInWithTheHostAsSource() {
    ASSERT_TRUE(sim::host::Control().UpdateRecord(
        u"PERMISSIONS.General", {sim::host::FieldUpdate::Field(u"NEXUMPLT", Variant(std::int32_t{0}))}));
    LogIn();
  }
  void WriteDb() {
    const std::string file = SymbolFile() + ".info";
    refdatatest::WriteSearchDb(file);
    refdatatest::ExecSql(file, R"sql(
      INSERT INTO SymbolInfo VALUES ('QX.F.TWF.TXF', '{"TickSize":"1"}'),
                                    ('QX.F.CME.ES', '{"TickSize":"0.25","Name.ENG":"E-mini"}');
    )sql");
    std::filesystem::rename(file, SymbolFile());
  }
};

TEST_F(InstrumentInfoE2eTest, TickSizesReachNewDataObjectsOnTheInstrumentsGrid) {
  HRESULT status = E_FAIL;
  EXPECT_EQ(Info("2", "QX.F.CME", &status), "");
  EXPECT_EQ(status, S_FALSE);
  EXPECT_EQ(Info("2", "QX.F.TWF.TXF.202406", &status), "0.001") << "nothing open yet";
  EXPECT_EQ(status, S_OK);

  // The login finds no symbol database: a subscription now gets the default tick.
  LogIn();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LogLinesStarting(u"DbAPI Open error:3") == 1; }));
  ComPtr<IDispatch> early = Subscribe(u"QX.F.TWF.TXF.202406");
  ASSERT_TRUE(early);
  EXPECT_EQ(MidOf(early), 210825000000000LL) << "bid 21082, ask 21083: the mid on the 0.001 grid";

  // The database opens: the default was not kept, new objects take the instrument's tick.
  WriteDb();
  SetGeneralPermissions(0);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Info("2", "QX.F.TWF.TXF.202406") == "1"; }));
  ComPtr<IDispatch> future = Subscribe(u"QX.F.CME.ES.202406");
  ASSERT_TRUE(future);
  EXPECT_EQ(MidOf(future), 53125000000000LL) << "bid 5312.25, ask 5312.5: the grid point nearer the last 5312.5";
  // The object made before keeps the tick it was made with: a tick put later
  // would race the delivery's binding puts of its cookie protocol.
  EXPECT_EQ(MidOf(early), 210825000000000LL);
}

TEST_F(InstrumentInfoE2eTest, TheHostsUpdatesEmptyTheInformationAndNameCaches) {
  WriteDb();
  LogIn();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return !Lookup(2, "IF").empty(); })) << "the symbol database opens";
  ASSERT_EQ(Info("2", "QX.F.CME.ES.202406"), "0.25") << Dump();
  EXPECT_EQ(Name("QX.F.CFFEX.IF.2406"), "IF 2406");
  EXPECT_EQ(Lookup(-5, "QX.F.CME.ES.202409"), "E-mini202409") << "the display name of a contract without a name";

  refdatatest::ExecSql(SymbolFile(), R"sql(
    UPDATE SymbolInfo SET JsonString = '{"TickSize":"0.5"}' WHERE Symbol = 'QX.F.CME.ES';
    UPDATE SymbolSearch SET Name = 'IF June' WHERE Symbol = 'QX.F.CFFEX.IF.2406';
  )sql");
  EXPECT_EQ(Info("2", "QX.F.CME.ES.202406"), "0.25") << "cached";
  EXPECT_EQ(Name("QX.F.CFFEX.IF.2406"), "IF 2406") << "cached";
  sim::host::Control().UpdateRecord(u"Security.Info",
                                    {sim::host::FieldUpdate::Field(u"Touched", Variant(std::int32_t{1}))});
  EXPECT_TRUE(qxtest::WaitUntil([&] { return Info("2", "QX.F.CME.ES.202406") == "0.5"; }));
  EXPECT_EQ(Name("QX.F.CFFEX.IF.2406"), "IF 2406") << "names stay over a security-information update";
  sim::host::Control().UpdateRecord(u"Symbol.Search.Name",
                                    {sim::host::FieldUpdate::Field(u"Touched", Variant(std::int32_t{1}))});
  EXPECT_TRUE(qxtest::WaitUntil([&] { return Name("QX.F.CFFEX.IF.2406") == "IF June"; }));
  EXPECT_EQ(Name("QX.F.CFFEX.IF.HOT"), "") << "no hot month contract";
}

TEST_F(InstrumentInfoE2eTest, WithTheHostAsSourceTheInformationQueryAgreesWithTheDatabase) {
  WriteDb();
  LogInWithTheHostAsSource();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Info("2", "QX.F.CME.ES.202406") == "0.25"; }))
      << Info("2", "QX.F.CME.ES.202406");
  EXPECT_EQ(Info("Name.ENG", "QX.F.CME.ES.202409"), "E-mini");
  EXPECT_EQ(Info("4", "QX.F.CME.ES.202409"), "1") << "no multiplier";
  EXPECT_EQ(Info("ALL", "QX.F.CME.ES.1"), R"({"TickSize":"0.25","Name.ENG":"E-mini"})");
  EXPECT_EQ(Info("ALL", "QX.F.SGX.XX.1"), "{}");
  std::vector<std::u16string> asked;
  for (const sim::host::JournalEntry& e : sim::host::Control().GetJournal().Entries(sim::host::JournalKind::Query))
    if (e.number == 104) asked.push_back(e.strParam + u"/" + e.value.ToU16String());
  EXPECT_NE(std::find(asked.begin(), asked.end(), u"QX.F.CME.ES/TickSize"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), u"QX.F.SGX.XX/ALL"), asked.end());
}

TEST_F(InstrumentInfoE2eTest, WithTheHostAsSourceAnswersFollowWritesAndAReplacedDatabase) {
  WriteDb();
  LogInWithTheHostAsSource();
  // The host answers at once; the file is written only once the module has opened it.
  ASSERT_TRUE(qxtest::WaitUntil([&] { return !Lookup(2, "IF").empty(); })) << "the symbol database opens";
  ASSERT_TRUE(qxtest::WaitUntil([&] { return Info("2", "QX.F.CME.ES.202406") == "0.25"; }));
  auto emptyCache = [] {
    sim::host::Control().UpdateRecord(u"Security.Info",
                                      {sim::host::FieldUpdate::Field(u"Touched", Variant(std::int32_t{1}))});
  };
  // Written in place by another connection.
  refdatatest::ExecSql(
      SymbolFile(), R"sql(UPDATE SymbolInfo SET JsonString = '{"TickSize":"0.5"}' WHERE Symbol = 'QX.F.CME.ES';)sql");
  emptyCache();
  EXPECT_TRUE(qxtest::WaitUntil([&] { return Info("2", "QX.F.CME.ES.202406") == "0.5"; }))
      << Info("2", "QX.F.CME.ES.202406");
  // Replaced by a copy renamed over it: the same size, another file.
  WriteDb();
  refdatatest::ExecSql(
      SymbolFile(), R"sql(UPDATE SymbolInfo SET JsonString = '{"TickSize":"0.7"}' WHERE Symbol = 'QX.F.CME.ES';)sql");
  const std::string copy = SymbolFile() + ".copy";
  std::filesystem::copy_file(SymbolFile(), copy);
  refdatatest::ExecSql(
      copy, R"sql(UPDATE SymbolInfo SET JsonString = '{"TickSize":"0.9"}' WHERE Symbol = 'QX.F.CME.ES';)sql");
  EXPECT_EQ(std::filesystem::file_size(copy), std::filesystem::file_size(SymbolFile()));
  emptyCache();
  EXPECT_TRUE(qxtest::WaitUntil([&] { return Info("2", "QX.F.CME.ES.202406") == "0.7"; }))
      << Info("2", "QX.F.CME.ES.202406");
  std::filesystem::rename(copy, SymbolFile());
  emptyCache();
  EXPECT_TRUE(qxtest::WaitUntil([&] { return Info("2", "QX.F.CME.ES.202406") == "0.9"; }))
      << Info("2", "QX.F.CME.ES.202406");
}

}  // namespace
