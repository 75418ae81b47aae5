// The broker the engine trades through: the cash ledger, fees, slippage and whether a queued
// order fills on a bar. `Broker` is the interface the engine uses; `SimBroker` simulates fills
// on candles for backtests and paper trading, and the live broker derives from it.
#pragma once

#include <optional>
#include <string_view>

#include "engine/core/market.h"
#include "engine/core/records.h"
#include "common/text/json.h"

namespace qm {

// A simulated or reported fill: its price and whether it added liquidity (maker).
struct Fill {
  double price = 0;
  bool maker = false;
  bool operator==(const Fill&) const = default;
};

// Futures fee rates, used instead of the settings' rates in futures mode.
inline constexpr double FUTURES_MAKER_FEE = 0.0002;
inline constexpr double FUTURES_TAKER_FEE = 0.0005;

class Broker {
 public:
  explicit Broker(double start_cash) : cash(start_cash) {}
  virtual ~Broker() = default;

  // The fee for a fill of that value; adds it to fees_paid and leaves cash to the caller.
  // The engine asks once per opening, closing and DCA follow-up fill and charges exactly
  // what this returns; an override must add what it returns to fees_paid too.
  virtual double fee(double notional, bool maker) = 0;
  // The price after slippage against the trader.
  virtual double slip(double price, OrderSide side) const = 0;
  // The fill model: realistic (gaps fill as taker, a touch must pass by the slippage) or
  // classic.
  virtual bool realistic() const = 0;
  // Whether the order fills on this bar, and at what price. nullopt leaves it pending.
  virtual std::optional<Fill> try_fill(const PendingOrder& order, const Candle& bar) = 0;
  // The price an order placed at `price` on the pair carries once it is sent; the engine
  // knows its own orders again by it. Simulated orders keep their price; a live broker
  // rounds it to the market's price step.
  virtual double sent_price(std::string_view /*pair*/, double price) const { return price; }

  // The ledger; the engine reads and writes these directly.
  double cash = 0;
  double fees_paid = 0.0;
  double funding_paid = 0.0;
};

class SimBroker : public Broker {
 public:
  // Reads market_mode, maker_fee_pct, taker_fee_pct, slippage_bps (0 when missing) and
  // sim_realistic_fills (true when missing) once; a missing or mistyped value is a ValueError.
  SimBroker(const Json& cfg, double start_cash);

  double fee(double notional, bool maker) override;
  double slip(double price, OrderSide side) const override;
  bool realistic() const override { return realistic_; }
  // Market orders fill at the slipped open as taker. A buy limit at P fills at the open when
  // the bar opens at or under P (taker in the realistic model, maker in the classic one), else
  // at P as maker when the low reaches P x (1 - margin); sells mirror this. margin is the
  // slippage in the realistic model and 0 in the classic one.
  std::optional<Fill> try_fill(const PendingOrder& order, const Candle& bar) override;

 protected:
  double maker_rate_ = 0;
  double taker_rate_ = 0;
  double slip_ = 0;  // slippage as a fraction
  bool realistic_ = true;
};

}  // namespace qm
