// Diagnostics: the version texts, the process dump file, and the store dump
// (default name, QX topics only, vanished cookies, records that contain
// themselves).
#include "host/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/base_data.h"
#include "host/diagnostics/store_dump.h"
#include "host_test_util.h"
#include "sim/store/store_control.h"

namespace {

using hosttest::U16;
using hosttest::U8;
using sim::store::StoreRecord;

// Binary mode keeps the "\r\n" line ends of the dumps as they are on disk. A file that cannot be
// opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs DumpRecord into a file in a fresh folder and hands back its bytes. fclose must come before
// ReadFile, since stdio may still hold text in its buffer; the folder is removed on return, after
// the result has been built.
std::string Dump(CBaseData* record, std::u16string_view name) {
  hosttest::TempDir dir;
  const std::string path = dir.Path() + "dump.txt";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  DumpRecord(f, record, name, u"");
  std::fclose(f);
  return ReadFile(path);
}

TEST(Diagnostics, VersionTexts) {
  EXPECT_EQ(U8(GetModuleVersion()), QX_TEST_PROJECT_VERSION);
  EXPECT_EQ(GetVersionLine(u"/opt/x/Components/"),
            u"QX Quote API Connected, Version = " + GetModuleVersion() + u", ModulePath=/opt/x/Components/.");
  WriteDebugLog(nullptr, u"dropped without a bridge");
}

TEST(Diagnostics, ProcessDumpInTheLogsFolderBesideTheModuleFolder) {
  hosttest::TempDir root;
  std::filesystem::create_directories(root.Path() + "Release/Components");
  // Declared after root, so the module folder is set back before the temporary folder is deleted.
  hosttest::OwnFolderScope scope(root.Path() + "Release/Components/");
  const std::u16string path = DumpFilePath(4711);
  const std::u16string prefix = U16(root.Path()) + u"Release/Logs/QuoteAPI_";
  ASSERT_EQ(path.rfind(prefix, 0), 0u) << U8(path);
  // 27 characters follow the prefix. The sum holds for a four-digit process id; an id of another
  // length changes it.
  EXPECT_EQ(path.size(), prefix.size() + 8 + 1 + 9 + 1 + 4 + 4);  // yyyymmdd_hhmmssmmm_4711.dmp
  EXPECT_EQ(path.substr(path.size() - 9), u"_4711.dmp");

  EXPECT_FALSE(GenerateDump(nullptr, 4711));  // no Logs folder yet
  std::filesystem::create_directories(root.Path() + "Release/Logs");
  EXPECT_TRUE(GenerateDump(nullptr, 4711));
  int dumps = 0;
  // A .dmp file of zero bytes is not counted, so a dump that was created but never filled fails
  // the test.
  for (const auto& e : std::filesystem::directory_iterator(root.Path() + "Release/Logs"))
    if (e.path().extension() == ".dmp" && std::filesystem::file_size(e.path()) > 0) ++dumps;
  EXPECT_EQ(dumps, 1);
}

TEST(Diagnostics, DumpRecordWithNestedVanishedAndSelfContainingRecords) {
  StoreRecord a(u"QX.A", u"IDA");
  StoreRecord b(u"QX.B", u"IDB");
  a->SetNumber(0, 5);
  a->SetString(0, u"s");
  DWORD gone;
  {
    // The inner scope destroys the record while its cookie number lives on, which gives A a link
    // that leads nowhere.
    StoreRecord temporary(u"GONE");
    gone = temporary.Cookie();
  }
  // The links run A to B through cookie 0, B to A through data 2, and A to itself through Self, so
  // a walk that did not notice records already on its path would never end.
  ASSERT_EQ(a->SetCookieAt(sim::store::kCatCookie, 0, b.Cookie()), S_OK);
  ASSERT_EQ(a->SetCookieNamed(sim::store::kCatHashData, u"Self", a.Cookie()), S_OK);
  ASSERT_EQ(a->SetCookieNamed(sim::store::kCatHashCookie, u"Lost", gone), S_OK);
  ASSERT_EQ(b->SetCookieAt(sim::store::kCatData, 2, a.Cookie()), S_OK);  // back to A

  std::unique_ptr<CBaseData> record = CBaseData::FromCookie(a.Cookie(), nullptr);
  ASSERT_TRUE(record);
  const std::string text = Dump(record.get(), u"QX.A");
  // A record's index lists come before its nested blocks, and VALUE shows index 0, not the stored
  // 5. Nested titles name the link and its parent: B is Cookie(QX.A)::0, and its way back to A is
  // BaseData(Cookie(QX.A)::0)::2. A link to a record still being printed becomes one RECURSION
  // line.
  const std::string expected =
      "========= QX.A =========\r\n"
      "Topic :: QX.A\r\n"
      "DataID :: IDA\r\n"
      "VALUE :: 0\r\n"
      "STRING :: 0\r\n"
      "HASH :: \r\n"
      "COOKIE :: 0=" +
      std::to_string(b.Cookie()) +
      "\r\n"
      "HASHCOOKIE :: Lost=" +
      std::to_string(gone) +
      "\r\n"
      "DATA :: \r\n"
      "HASHDATA :: Self=" +
      std::to_string(a.Cookie()) +
      "\r\n"
      "   ========= Cookie(QX.A)::0 =========\r\n"
      "   Topic :: QX.B\r\n"
      "   DataID :: IDB\r\n"
      "   VALUE :: \r\n"
      "   STRING :: \r\n"
      "   HASH :: \r\n"
      "   COOKIE :: \r\n"
      "   HASHCOOKIE :: \r\n"
      "   DATA :: 2=" +
      std::to_string(a.Cookie()) +
      "\r\n"
      "   HASHDATA :: \r\n"
      "      RECURSION :: BaseData(Cookie(QX.A)::0)::2\r\n"
      "   ======================\r\n"
      "   ========= HashCookie(QX.A)::Lost =========\r\n"
      "   Null Point\r\n"
      "   ======================\r\n"
      "   RECURSION :: HashData(QX.A)::Self\r\n"
      "======================\r\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(Dump(nullptr, u"x"), "========= x =========\r\nNull Point\r\n======================\r\n");
}

TEST(Diagnostics, StoreDumpDefaultNameAndQxTopicsOnly) {
  hosttest::TempDir dir;
  StoreRecord quote(u"QX.S.US.AAPL");
  StoreRecord other(u"PERMISSIONS.COM");
  std::unique_ptr<CBaseData> q = CBaseData::FromCookie(quote.Cookie(), nullptr);
  std::unique_ptr<CBaseData> o = CBaseData::FromCookie(other.Cookie(), nullptr);
  // QXX.NOT starts with QX but lacks the dot, so it is left out; QX.GONE has a null record and
  // still gets a block. The entries hold raw pointers, so q and o must outlive the call.
  const std::vector<StoreDumpEntry> records = {
      {u"QX.S.US.AAPL", q.get()}, {u"PERMISSIONS.COM", o.get()}, {u"QXX.NOT", o.get()}, {u"QX.GONE", nullptr}};
  const std::u16string written = WriteStoreDump(u"", records, U16(dir.Path()));
  ASSERT_EQ(written.rfind(U16(dir.Path()) + u".Dump", 0), 0u) << U8(written);
  EXPECT_EQ(written.substr(written.size() - 4), u".txt");
  const std::string text = ReadFile(U8(written));
  EXPECT_NE(text.find("========= QX.S.US.AAPL =========\r\n"), std::string::npos);
  EXPECT_NE(text.find("========= QX.GONE =========\r\nNull Point\r\n"), std::string::npos);
  EXPECT_EQ(text.find("PERMISSIONS.COM"), std::string::npos);
  EXPECT_EQ(text.find("QXX.NOT"), std::string::npos);
  // The closing line is 32 asterisks plus "\r\n", 34 bytes in all.
  EXPECT_EQ(text.substr(text.size() - 34), std::string(32, '*') + "\r\n");

  // A file that cannot be opened: nothing written.
  EXPECT_EQ(WriteStoreDump(U16(dir.Path()) + u"no/such/folder/x.txt", records), u"");
}

}  // namespace
