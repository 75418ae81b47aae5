// Test helpers for the trading engine: a settings record with the defaults the engine and
// broker read, candles written briefly, signals a test scripts bar by bar, and a broker that
// never fills (as the live broker's fills come from outside).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/settings/record.h"
#include "engine/core/signal_source.h"
#include "engine/core/sim_broker.h"
#include "common/text/json.h"

namespace qm::testing {

// A valid settings record: the defaults with these overrides. Fee rates given without a fee
// tier take the "custom" tier, so that they are kept.
inline Json engine_cfg(Json overrides = Json::object()) {
  if ((overrides.contains("maker_fee_pct") || overrides.contains("taker_fee_pct")) &&
      !overrides.contains("fee_tier"))
    overrides["fee_tier"] = "custom";
  return settings::merged(overrides);
}

// The first bar of the engine tests' series (2026-01-01 00:00 UTC) and their bar length.
inline constexpr int64_t T0 = 1'767'225'600;
inline constexpr int64_t H4 = 4 * 3600;

inline Candle bar(int64_t t, double o, double h, double l, double c) { return {t, o, h, l, c, 1.0}; }
// A flat bar at one price.
inline Candle flat(int64_t t, double px) { return {t, px, px, px, px, 1.0}; }
// n flat bars at one price, H4 apart from start.
inline Candles flats(int n, double px, int64_t start = T0) {
  Candles cs;
  for (int k = 0; k < n; ++k) cs.push_back(flat(start + k * H4, px));
  return cs;
}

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

// An engine over the given candles with scripted signals for every pair, on a broker of
// type B with that cash. cfg is taken as given (a test may hand one that was never checked).
template <typename B = SimBroker>
struct EngineRig {
  EngineRig(const Json& cfg, CandleMap cs, double cash = 10000)
      : candles(std::move(cs)), broker(cfg, cash) {
    engine = std::make_unique<Engine>(cfg, broker, candles, scripted_factory());
    for (const auto& entry : candles) sig.emplace_back(&script(*engine, entry.first));
  }
  // The engine holds the candles and broker by reference: a rig stays where it was made.
  EngineRig(const EngineRig&) = delete;
  EngineRig& operator=(const EngineRig&) = delete;
  // Steps bars from..to (inclusive) of the pair.
  void steps(const std::string& pair, int64_t from, int64_t to) {
    for (int64_t i = from; i <= to; ++i) engine->step(pair, i);
  }
  CandleMap candles;
  B broker;
  std::unique_ptr<Engine> engine;
  std::vector<ScriptedSignals*> sig;  // in the candle map's order
};

// An EngineRig over BTC/USD alone.
template <typename B = NeverFillBroker>
EngineRig<B> btc_rig(const Json& cfg, Candles btc, double cash = 10000) {
  CandleMap m;
  m["BTC/USD"] = std::move(btc);
  return EngineRig<B>(cfg, std::move(m), cash);
}

// The message of an event line (after its time and blank).
inline std::string msg_of(const std::string& line) { return line.size() > 17 ? line.substr(17) : ""; }

// The messages of all the engine's event lines, in order.
inline std::vector<std::string> messages(const Engine& e) {
  std::vector<std::string> out;
  for (const auto& line : e.events()) out.push_back(msg_of(line));
  return out;
}

}  // namespace qm::testing
