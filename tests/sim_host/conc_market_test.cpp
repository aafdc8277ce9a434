// The market generator running fast while sessions subscribe and
// unsubscribe quote topics, step it by hand and change its rate.
#include <atomic>
#include <thread>

#include "market_fixture.h"

namespace market_test {
namespace {

TEST_F(MarketTest, GeneratorRunsWhileSessionsComeAndGo) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  Host().SetMarketRate(5000);
  Host().StartMarket();
  ASSERT_TRUE(Host().MarketRunning());

  auto recorder = std::make_shared<Recorder>();
  auto& watcher = NewSession();
  auto watched = Subscribe(watcher, kFuture);
  ASSERT_TRUE(watched);
  watched->Subscribe(recorder);

  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto session = sim::host::OpenSession({});
        const std::string own = "QX.F.CME.C" + std::to_string(t) + "." + std::to_string(202401 + round % 12);
        const std::u16string topics[] = {kStock, kOption, std::u16string(own.begin(), own.end())};
        for (const auto& topic : topics)
          if (session->SubscribeTopic(topic) == 0) ++refused;
        if (round % 3 == 0) Host().StepMarket(20);
        session->UnsubscribeTopic(topics[round % 3]);
        if (round % 2 == 0) session->Close();  // otherwise the session ends with its owner
      }
    });
  }
  std::thread rates([&] {
    for (int i = 0; i < 40; ++i) {
      Host().SetMarketRate(i % 4 == 0 ? 0 : 2000 + 100 * i);
      std::this_thread::yield();
    }
    Host().SetMarketRate(5000);
  });
  for (auto& th : threads) th.join();
  rates.join();

  EXPECT_EQ(0, refused.load());
  // Only the watcher's topic is still subscribed, and it was walked throughout.
  EXPECT_EQ(1u, Host().MarketTopicCount());
  EXPECT_GE(recorder->WaitCount(50), 50u);
  Host().StopMarket();
  EXPECT_FALSE(Host().MarketRunning());
  ASSERT_TRUE(sim::store::StoreEngine().Flush());
  EXPECT_TRUE(IsQuote(*watched, 2));
  for (const Update& u : recorder->Take()) EXPECT_GT(u.handle, 0);

  // A reset while it runs stops it cleanly, too.
  Host().StartMarket();
  Host().Reset();
  EXPECT_FALSE(Host().MarketRunning());
  EXPECT_EQ(0u, Host().MarketTopicCount());
}

}  // namespace
}  // namespace market_test
