// DoSomething 31 through the loaded module: the store records behind the
// client's subscriptions are written to the named file.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core_fixture.h"

namespace coretest {
namespace {

using sim::host::Control;
using sim::host::FieldUpdate;

TEST_F(ClientTest, DoSomethingThirtyOneWritesTheStoreDumpOfTheSubscriptions) {
  // The count is taken before Connect, so a login line already in the log cannot satisfy the wait
  // below.
  const std::size_t logins = LoginLines();
  ASSERT_EQ(Connect(api), 1);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LoginLines() > logins; }));
  Control().UpdateRecord(u"PERMISSIONS.EXCHANGES", {FieldUpdate::Field(u"QuoteExgType", Variant(std::int32_t{0}))});
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return IsCmd(e, 2, 1, u"System Connected"); }));
  Control().UpdateRecord(u"StatusInfo", {FieldUpdate::Field(u"NEXUM", Variant(std::int32_t{1}))});
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 15 && e.s == u"NEXUM" && e.a == 1; }));
  // The start value -100 differs from the expected 1, so a call that leaves r unset fails the
  // assert.
  LONG r = -100;
  api->SubQuote(1, BySymbol(u"QX.S.TWSE.2330").Get(), &r);
  ASSERT_EQ(r, 1);
  // The dump is requested only after a quote of symbol type 1 has arrived, so the subscription is
  // live by then.
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 2 && e.a == 1; }));

  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qx_store_dump_" + std::to_string(::getpid()) + ".txt");
  BStr name(qx::Utf8ToUtf16(file.string()));
  ASSERT_HRESULT_SUCCEEDED(api->DoSomething(31, 0, name, nullptr));
  // The file is read right after the call returns, so DoSomething must have finished writing by
  // then; binary mode keeps the \r\n pairs intact.
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("========= QX.S.TWSE.2330 =========\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Topic :: QX.S.TWSE.2330\r\n"), std::string::npos);
  // The dump must end in 32 asterisks plus \r\n, 34 characters; a shorter text is compared whole,
  // because size() - 34 would wrap around and make substr throw.
  EXPECT_EQ(text.size() >= 34 ? text.substr(text.size() - 34) : text, std::string(32, '*') + "\r\n");
  std::error_code ec;
  std::filesystem::remove(file, ec);
  api->Disconnect();
}

}  // namespace
}  // namespace coretest
