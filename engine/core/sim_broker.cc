/*
 * The settings become fee rates, a slippage fraction and a fill model once, in the constructor,
 * and fee, slip and try_fill work from those stored values alone. Of these only fee changes state.
 */
#include "engine/core/sim_broker.h"

#include "engine/core/cfg_values.h"

namespace qm {

SimBroker::SimBroker(const Json& cfg, double start_cash) : Broker(start_cash) {
  if (cfg::choice(cfg, "market_mode", {"spot", "futures"}) == "futures") {
    // The two fee settings are not read in this mode, so they may be missing or mistyped.
    maker_rate_ = FUTURES_MAKER_FEE;
    taker_rate_ = FUTURES_TAKER_FEE;
  } else {
    maker_rate_ = cfg::number(cfg, "maker_fee_pct");
    taker_rate_ = cfg::number(cfg, "taker_fee_pct");
  }
  // These two may be missing: no slippage, the realistic model.
  slip_ = cfg.contains("slippage_bps") ? cfg::number(cfg, "slippage_bps") / 10000.0 : 0.0;
  realistic_ = cfg.contains("sim_realistic_fills") ? cfg::flag(cfg, "sim_realistic_fills") : true;
}

double SimBroker::fee(double notional, bool maker) {
  double f = notional * (maker ? maker_rate_ : taker_rate_);
  fees_paid += f;
  return f;
}

double SimBroker::slip(double price, OrderSide side) const {
  return side == OrderSide::kBuy ? price * (1 + slip_) : price * (1 - slip_);
}

std::optional<Fill> SimBroker::try_fill(const PendingOrder& order, const Candle& bar) {
  if (!order.price) return Fill{slip(bar.o, order.side), false};
  double p = *order.price;
  double margin = realistic_ ? slip_ : 0.0;
  if (order.side == OrderSide::kBuy) {
    // The open is tested first because it is the better price: a limit of 100 opening at 99 pays
    // 99.
    if (bar.o <= p) return Fill{bar.o, !realistic_};
    // With 5 bps the low must reach 99.95 for a limit of 100.
    if (bar.l <= p * (1 - margin)) return Fill{p, true};
  } else {
    if (bar.o >= p) return Fill{bar.o, !realistic_};
    if (bar.h >= p * (1 + margin)) return Fill{p, true};
  }
  return std::nullopt;
}

}  // namespace qm
