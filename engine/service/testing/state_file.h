// Test helper: fills a bot's state file (state_<mode>.db) through its store the way the
// runner leaves it — snapshot, trades, equity points and event lines — so that the read
// views can be tested and measured without a running bot.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "engine/core/records.h"
#include "common/text/json.h"
#include "engine/service/store/state_store.h"

namespace qm::testing {

class StateFile {
 public:
  explicit StateFile(const std::filesystem::path& path) : store_(path, &clock_) {}

  void put_snapshot(const Json& snapshot) {
    snapshot_ = snapshot;
    store_.put_snapshot(snapshot);
  }
  // Each record goes with a save of the last snapshot put (an empty object before any).
  void add_trade(const Trade& t) { store_.save(snapshot_, {t}, {}, {}); }
  void add_equity(int64_t t, double equity) { store_.save(snapshot_, {}, {{t, equity}}, {}); }
  void add_events(const std::vector<std::string>& lines, double saved_at) {
    clock_.set(saved_at);
    store_.save(snapshot_, {}, {}, lines);
  }
  StateStore& store() { return store_; }

 private:
  FakeClock clock_;
  StateStore store_;
  Json snapshot_ = Json::object();
};

// A snapshot of the runner's shape: version, mode, cfg, last_t, broker, engine, saved_at.
inline Json snapshot_json(const std::string& mode, const Json& cfg, const Json& last_t,
                          double cash, const Json& positions = Json::array(),
                          const Json& pending = Json::array(), double saved_at = 1.7e9) {
  Json engine = Json::object();
  engine["_next_id"] = 1;
  engine["start_equity"] = cash;
  engine["peak_equity"] = cash;
  engine["paused_reason"] = nullptr;
  engine["_day"] = nullptr;
  engine["_day_start_equity"] = cash;
  engine["_trades_today"] = 0;
  engine["_loss_streak"] = 0;
  engine["_last_loss_t"] = Json::object();
  engine["_last_stop_out"] = Json::object();
  engine["_last_funding_t"] = 0;
  engine["positions"] = positions;
  engine["pending"] = pending;
  engine["grid_state"] = Json::object();
  engine["dca_cycle_done"] = Json::object();
  Json s = Json::object();
  s["version"] = 1;
  s["mode"] = mode;
  s["cfg"] = cfg;
  s["last_t"] = last_t;
  s["broker"] = Json::object({{"cash", cash}, {"fees_paid", 0.0}, {"funding_paid", 0.0}});
  s["engine"] = std::move(engine);
  s["saved_at"] = saved_at;
  return s;
}

}  // namespace qm::testing
