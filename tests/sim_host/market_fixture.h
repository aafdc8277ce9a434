// Test support for the host's live quotes: a host session opened directly
// (no bridge module), a listener that keeps every notification of a record,
// and a check of what every quote record must satisfy.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "include/qxquote/quote_fields.h"
#include "sim/host/host_control.h"
#include "sim/host/market.h"
#include "sim/store/store_control.h"

namespace market_test {

using namespace qxquote;

using sim::store::Record;

inline std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

inline std::int64_t Num(const Record& r, std::int32_t i) { return r.Number(i).value_or(sim::store::kNoValue); }

inline Variant Key(const Record& r, std::u16string_view name) {
  Variant v;
  r.Hash(name, &v);
  return v;
}

// The ";"-separated items of a field list.
inline std::vector<std::u16string> Items(std::u16string_view list) {
  std::vector<std::u16string> out;
  std::size_t pos = 0;
  while (pos <= list.size() && !list.empty()) {
    std::size_t end = list.find(u';', pos);
    if (end == std::u16string_view::npos) end = list.size();
    out.emplace_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

struct Update {
  std::u16string topic;
  std::int32_t handle;
  std::u16string fields;
};

// Keeps the notifications of the records it is subscribed to.
class Recorder : public sim::store::Listener {
 public:
  void OnUpdate(Record& record, std::int32_t handle, std::u16string_view fields) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      updates_.push_back({record.Topic(), handle, std::u16string(fields)});
    }
    cv_.notify_all();
  }
  // Waits up to timeoutMs for at least n notifications; answers how many there are.
  std::size_t WaitCount(std::size_t n, std::uint32_t timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return updates_.size() >= n; });
    return updates_.size();
  }
  std::vector<Update> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Update> out;
    out.swap(updates_);
    return out;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return updates_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Update> updates_;
};

// What every quote record holds, whoever wrote it last: the security type,
// a positive tick, a change that is last minus yesterday's close, a last
// inside the day's range, an ask above the bid, level 1 equal to the best,
// nine levels a tick apart (bids stop above zero), every price on the tick
// grid and every size positive.
inline ::testing::AssertionResult IsQuote(const Record& r, LONG type) {
  auto fail = [&](const std::string& what) {
    return ::testing::AssertionFailure() << Narrow(r.Topic()) << ": " << what;
  };
  if (Num(r, kFieldSecurityType) != type) return fail("security type " + std::to_string(Num(r, kFieldSecurityType)));
  const std::int64_t tick = Num(r, kFieldTickSize), last = Num(r, kFieldLast), bid = Num(r, kFieldBid),
                     ask = Num(r, kFieldAsk);
  if (tick <= 0 || tick == sim::store::kNoValue) return fail("no tick size");
  if (last <= 0 || bid <= 0 || ask <= 0) return fail("missing last, bid or ask");
  if (ask <= bid) return fail("ask " + std::to_string(ask) + " not above bid " + std::to_string(bid));
  if (ask - bid > 2 * tick) return fail("spread wider than two ticks");
  if (Num(r, kFieldChange) != last - Num(r, kFieldYClosedPrice))
    return fail("change is not last minus yesterday's close");
  if (last < Num(r, kFieldLowPrice) || last > Num(r, kFieldHighPrice)) return fail("last outside low..high");
  if (Num(r, BidField(1)) != bid || Num(r, AskField(1)) != ask) return fail("level 1 differs from the best price");
  if (Num(r, BidVolumeField(1)) != Num(r, kFieldBidVolume) || Num(r, AskVolumeField(1)) != Num(r, kFieldAskVolume))
    return fail("level 1 size differs from the best size");
  for (std::int32_t i = 0; i < kDepthLevels; ++i) {
    const std::int64_t b = Num(r, BidField(1 + i)), a = Num(r, AskField(1 + i));
    if (a != ask + i * tick) return fail("ask level " + std::to_string(i + 1) + " off the ladder");
    if (Num(r, AskVolumeField(1 + i)) <= 0) return fail("ask size " + std::to_string(i + 1));
    if (bid - i * tick > 0) {
      if (b != bid - i * tick) return fail("bid level " + std::to_string(i + 1) + " off the ladder");
      if (Num(r, BidVolumeField(1 + i)) <= 0) return fail("bid size " + std::to_string(i + 1));
    } else if (b != sim::store::kNoValue) {
      return fail("bid level at or below zero");
    }
  }
  for (std::int32_t i :
       {kFieldLast, kFieldOpeningPrice, kFieldHighPrice, kFieldLowPrice, kFieldYClosedPrice, kFieldBid, kFieldAsk})
    if (Num(r, i) % tick != 0) return fail("value #" + std::to_string(i) + " off the tick grid");
  if (Key(r, u"MCODE").ToInt32() <= 0) return fail("no MCODE");
  if (Key(r, u"TradeTimeFormat").ToInt32() != 1) return fail("TradeTimeFormat is not 1");
  const std::int64_t t = Num(r, kFieldTradeTime);  // HHMMSSmmm
  if (t < 0 || t / 10000000 > 23 || t / 100000 % 100 > 59 || t / 1000 % 100 > 59) return fail("trade time");
  return ::testing::AssertionSuccess();
}

// Resets the host around each test; sessions are opened without a bridge.
class MarketTest : public ::testing::Test {
 protected:
  void SetUp() override { Host().Reset(); }
  void TearDown() override {
    sessions_.clear();
    Host().Reset();
  }
  sim::host::HostControl& Host() { return sim::host::Control(); }
  sim::host::HostSession& NewSession() {
    sessions_.push_back(sim::host::OpenSession({}));
    return *sessions_.back();
  }
  std::shared_ptr<Record> Subscribe(sim::host::HostSession& s, std::u16string_view topic) {
    EXPECT_NE(0, s.SubscribeTopic(topic)) << Narrow(topic);
    return Host().Record(topic);
  }

  std::vector<std::unique_ptr<sim::host::HostSession>> sessions_;
};

inline const char16_t* const kStock = u"QX.S.TWSE.2330";
inline const char16_t* const kFuture = u"QX.F.TWF.TXF.202406";
inline const char16_t* const kOption = u"QX.O.TWF.TXO.202406.C.21000";

}  // namespace market_test
