// Test helper: a live broker that talks to no exchange. Dust follows a per-pair ordermin,
// tickers answer set prices, and poll, sync and cancel_strays only count their calls
// (or run a test's own action).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/service/live/live_broker_api.h"
#include "engine/service/live/live_engine.h"

namespace qm::testing {

class FakeLiveBroker : public LiveBroker {
 public:
  using LiveBroker::LiveBroker;

  std::map<std::string, double, std::less<>> ordermin;  // pair -> least order; none: 1e-9
  std::map<std::string, double, std::less<>> prices;    // tickers' answers
  std::vector<std::vector<std::string>> ticker_calls;
  int polls = 0, syncs = 0, stray_checks = 0;
  std::function<void(LiveEngine&)> on_poll, on_sync, on_cancel_strays;

  bool is_dust(std::string_view pair, double qty) override {
    auto it = ordermin.find(pair);
    return it == ordermin.end() ? qty <= 1e-9 : qty < it->second;
  }
  void poll(LiveEngine& e) override {
    ++polls;
    if (on_poll) on_poll(e);
  }
  void sync(LiveEngine& e) override {
    ++syncs;
    if (on_sync) on_sync(e);
  }
  PriceMap tickers(const std::vector<std::string>& pairs) override {
    ticker_calls.push_back(pairs);
    PriceMap out;
    for (const auto& p : pairs)
      if (auto it = prices.find(p); it != prices.end()) out.set(p, it->second);
    return out;
  }
  void cancel_strays(LiveEngine& e) override {
    ++stray_checks;
    if (on_cancel_strays) on_cancel_strays(e);
  }
};

}  // namespace qm::testing
