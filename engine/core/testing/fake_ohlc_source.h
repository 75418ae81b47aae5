// Test helper: an OHLC source that answers scripted candles per pair, records every call,
// and throws for the pairs listed in `failing`.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/ohlc_source.h"

namespace qm::testing {

class FakeOhlcSource : public OhlcSource {
 public:
  struct Call {
    std::string pair;
    int interval = 0;
    std::optional<int64_t> since;
    bool operator==(const Call&) const = default;
  };

  Candles ohlc(const std::string& pair, int interval_min, std::optional<int64_t> since) override {
    calls.push_back({pair, interval_min, since});
    if (failing.count(pair)) throw std::runtime_error("EService:Unavailable");
    auto it = answers.find(pair);
    return it == answers.end() ? Candles{} : it->second;
  }

  std::map<std::string, Candles> answers;
  std::set<std::string> failing;
  std::vector<Call> calls;
};

}  // namespace qm::testing
