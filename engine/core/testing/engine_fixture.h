// Test helpers for the trading engine: a settings record with the defaults the engine and
// broker read, candles written briefly, signals a test scripts bar by bar, and a broker that
// never fills (as the live broker's fills come from outside).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/engine.h"
#include "engine/core/signal_source.h"
#include "engine/core/sim_broker.h"
#include "engine/core/text/json.h"

namespace qm::testing {

// The defaults of every setting the engine and the simulated broker read.
inline Json engine_cfg(const Json& overrides = Json::object()) {
  Json cfg = {
      {"pairs", {"BTC/USD", "ETH/USD"}},
      {"market_mode", "spot"},
      {"timeframe", "4h"},
      {"entry_engine", "trend"},
      {"tp_pct", 0.0},
      {"sl_mode", "atr"},
      {"sl_pct", 0.035},
      {"sl_atr_len", 14},
      {"sl_atr_mult", 2.5},
      {"trail_enabled", false},
      {"trail_arm_pct", 0.02},
      {"trail_pct", 0.01},
      {"time_exit_hours", 48},
      {"time_exit_min_profit_pct", 0.01},
      {"exit_on_opposite_signal", true},
      {"flat_at_session_end", false},
      {"sizing_mode", "risk"},
      {"risk_per_trade_pct", 0.01},
      {"position_pct", 0.1},
      {"position_usd", 100.0},
      {"max_positions", 3},
      {"max_per_pair", 1},
      {"max_exposure_pct", 0.6},
      {"leverage", 1.0},
      {"daily_loss_limit_pct", 0.05},
      {"max_drawdown_pct", 0.2},
      {"cooldown_after_loss_min", 60},
      {"max_trades_per_day", 10},
      {"consecutive_loss_pause", 4},
      {"fee_tier", "tier1"},
      {"maker_fee_pct", 0.004},
      {"taker_fee_pct", 0.008},
      {"order_type", "limit"},
      {"limit_timeout_bars", 2},
      {"slippage_bps", 5.0},
      {"funding_rate_pct_8h", 0.0001},
      {"live_budget_usd", 0.0},
      {"sim_start_balance", 1000.0},
      {"sim_realistic_fills", true},
  };
  for (auto it = overrides.begin(); it != overrides.end(); ++it) cfg[it.key()] = it.value();
  return cfg;
}

inline Candle bar(int64_t t, double o, double h, double l, double c) { return {t, o, h, l, c, 1.0}; }
// A flat bar at one price.
inline Candle flat(int64_t t, double px) { return {t, px, px, px, px, 1.0}; }

// Signals answered from scripts: nothing happens on a bar that a test did not script.
class ScriptedSignals : public SignalSource {
 public:
  std::map<std::size_t, Side> entries;
  std::map<std::size_t, bool> exits;        // exit on this bar, either side
  std::map<std::size_t, bool> out_of_session;
  std::map<std::size_t, double> atr;

  std::optional<Side> entry(std::size_t i) const override {
    auto it = entries.find(i);
    return it == entries.end() ? std::nullopt : std::optional<Side>(it->second);
  }
  bool exit_signal(std::size_t i, Side) const override { return exits.count(i) > 0; }
  bool filters_ok(std::size_t, Side) const override { return true; }
  bool in_session(std::size_t i) const override { return out_of_session.count(i) == 0; }
  std::optional<double> atr_at(std::size_t i) const override {
    auto it = atr.find(i);
    return it == atr.end() ? std::nullopt : std::optional<double>(it->second);
  }
};

inline SignalFactory scripted_factory() {
  return [](const Json&, const Candles&) { return std::make_unique<ScriptedSignals>(); };
}

// Installs fresh scripted signals for the pair and hands them back for scripting.
inline ScriptedSignals& script(Engine& e, const std::string& pair) {
  auto s = std::make_unique<ScriptedSignals>();
  ScriptedSignals& ref = *s;
  e.set_signals(pair, std::move(s));
  return ref;
}

// A simulated broker whose orders never fill, and that counts the tries.
class NeverFillBroker : public SimBroker {
 public:
  using SimBroker::SimBroker;
  int tries = 0;
  std::optional<Fill> try_fill(const PendingOrder&, const Candle&) override {
    ++tries;
    return std::nullopt;
  }
};

// A simulated broker that counts the tries and otherwise fills as the simulation does.
class CountingBroker : public SimBroker {
 public:
  using SimBroker::SimBroker;
  int tries = 0;
  std::optional<Fill> try_fill(const PendingOrder& o, const Candle& b) override {
    ++tries;
    return SimBroker::try_fill(o, b);
  }
};

// The message of an event line (after its time and blank).
inline std::string msg_of(const std::string& line) { return line.size() > 17 ? line.substr(17) : ""; }

}  // namespace qm::testing
