#include "engine/core/settings/money.h"

namespace qm::settings {

double breakeven_move(const Json& cfg) {
  bool limit = cfg.value("order_type", Json("limit")) == "limit";
  bool market = cfg.value("order_type", Json("limit")) == "market";
  double fee = cfg.at(limit ? "maker_fee_pct" : "taker_fee_pct").get<double>();
  double slip = 0;
  if (market && cfg.contains("slippage_bps")) slip = cfg["slippage_bps"].get<double>() / 10000;
  return 2 * (fee + slip);
}

}  // namespace qm::settings
