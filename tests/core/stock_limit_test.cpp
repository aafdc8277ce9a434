// The stock limit list of SubQuote: the "StockSymbols" value of the custom
// settings of an installation of its own (a private folder, so that no other
// test process reads the list), read through the subscription engine with
// every other right granted.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core_fixture.h"
#include "host/async_bridge_api.h"
#include "host/host_link.h"
#include "subscribe/subscriptions.h"
#include "tests/subscribe/recording_events.h"

namespace coretest {
namespace {

// Every right granted, the data core up, no real-time limit.
class AllRights : public qx::subscribe::SubscriptionRights {
 public:
  bool WhitelistAllows(const qx::subscribe::KeyPair&) const override { return true; }
  bool ExchangePermits(const qx::subscribe::KeyPair&) const override { return true; }
  bool IsBackAdjustmentEnabled() const override { return true; }
  bool IsUDHotMonthEnabled() const override { return false; }
  LONG MaxRtSubCount() const override { return 0; }
  bool DataCoreAvailable() const override { return true; }
  bool IsUnderlying(std::u16string_view) const override { return false; }
};

// A connected subscription engine whose module folder lies in a private
// installation; its bridge is never created (nothing reaches a host).
class StockLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("qx_stock_limit_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "VantoRelease" / "Components");
    std::filesystem::create_directories(root_ / "VantoRelease" / "ComShared");
  }
  void TearDown() override {
    engine_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // nullopt: no settings file.
  void WriteStockSymbols(const std::optional<std::string>& list) {
    const auto file = root_ / "VantoRelease" / "ComShared" / "CustomSetting.ini";
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (list)
      std::ofstream(file) << "[OTHER]\nStockSymbols=QX.S.TWSE.1101;QX.S.TWSE.1102\n[TRADE]\nStockSymbols=" << *list
                          << "\n";
  }
  // A new engine (the list is read once per engine).
  void NewEngine() {
    engine_.reset();
    engine_ = std::make_unique<Engine>(qx::Utf8ToUtf16((root_ / "VantoRelease" / "Components").string() + "/"));
  }
  LONG Sub(LONG dataType, std::u16string_view symbol) {
    LONG r = -100;
    engine_->engine.SubQuote(dataType, BySymbol(symbol).Get(), &r);
    return r;
  }

  struct Engine {
    explicit Engine(const std::u16string& moduleFolder)
        : link(std::make_shared<qx::host::HostLink>()),
          workers(link, qx::subscribe::WorkerSettings{}),
          engine(rights, events, workers) {
      link->Slot().Set(std::make_shared<CAsyncBridgeAPI>());
      link->SetState(qx::host::kStateConnected);
      link->SetModuleFolder(moduleFolder);
    }
    ~Engine() { link->Slot().Take(); }
    AllRights rights;
    subscribetest::RecordingEvents events;
    std::shared_ptr<qx::host::HostLink> link;
    qx::subscribe::SubscriptionWorkers workers;
    qx::subscribe::SubscriptionEngine engine;
  };
  std::filesystem::path root_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(StockLimitTest, GreeksOfStocksAndThePlaceholderStockFollowTheList) {
  struct Case {
    const char16_t* symbol;
    LONG dataType;
    LONG result;
  };
  struct List {
    std::optional<std::string> stockSymbols;
    std::vector<Case> cases;
  };
  const List lists[] = {
      {"QX.S.TWSE.2330;QX.S.TWSE.2317",
       {
           {u"QX.S.TWSE.2330", 6, 1},
           {u"QX.S.TWSE.1101", 6, -10},  // greeks of a stock not listed (another section's list does not count)
           {u"QX.S.TWSE.233", 6, 1},     // listed as part of a longer symbol
           {u"QX.S.TWSE.1101", 1, 1},    // only greeks are limited
           {u"QX.S.TWSE.1101", 2, 1},
           {u"QX.S.unknow.1", 7, -10},  // the placeholder stock, any data type
           {u"QX.S.unknow.1", 1, -10},
           {u"QX.F.TWF.TXF.202406", 6, 1},  // not a stock
       }},
      // Five characters or fewer: no limit.
      {"2330;", {{u"QX.S.TWSE.1101", 6, 1}, {u"QX.S.unknow.1", 7, 1}}},
      {"", {{u"QX.S.TWSE.1101", 6, 1}, {u"QX.S.unknow.1", 7, 1}}},
      {std::nullopt, {{u"QX.S.TWSE.1101", 6, 1}, {u"QX.S.unknow.1", 7, 1}}},
  };
  for (const List& l : lists) {
    SCOPED_TRACE(l.stockSymbols.value_or("(no file)"));
    WriteStockSymbols(l.stockSymbols);
    NewEngine();
    for (const Case& c : l.cases) {
      EXPECT_EQ(Sub(c.dataType, c.symbol), c.result) << qx::Utf16ToUtf8(c.symbol) << " " << c.dataType;
    }
    // Refusals by the list send no message.
    EXPECT_TRUE(engine_->events.messages.empty());
  }
}

TEST_F(StockLimitTest, TheListIsReadOncePerEngine) {
  WriteStockSymbols("QX.S.TWSE.2330;QX.S.TWSE.2317");
  NewEngine();
  EXPECT_EQ(Sub(6, u"QX.S.TWSE.1101"), -10);
  WriteStockSymbols("QX.S.TWSE.2882;QX.S.TWSE.2883");
  EXPECT_EQ(Sub(6, u"QX.S.TWSE.2882"), -10);
  EXPECT_EQ(Sub(6, u"QX.S.TWSE.2317"), 1);
  // Without a file the list becomes "X", and is not read again either.
  WriteStockSymbols(std::nullopt);
  NewEngine();
  EXPECT_EQ(Sub(6, u"QX.S.TWSE.1101"), 1);
  WriteStockSymbols("QX.S.TWSE.2330;QX.S.TWSE.2317");
  EXPECT_EQ(Sub(6, u"QX.S.TWSE.1102"), 1);
  // A new engine reads the file as it is now.
  NewEngine();
  EXPECT_EQ(Sub(6, u"QX.S.TWSE.1102"), -10);
}

}  // namespace
}  // namespace coretest
