/*
 * Works out two figures from a settings record: the price move that pays for a round trip's costs,
 * and the account balance needed for buys to reach the smallest order size. For the balance,
 * estimate picks a branch by entry engine and then by sizing mode, and ends in fixed_amount or
 * share_of_account, which return the same four members. Helpers throw NoEstimate when a needed
 * setting is unusable, and min_balance turns that into null.
 */
#include "engine/core/settings/money.h"

#include <cmath>

#include "common/text/number_text.h"

namespace qm::settings {
namespace {

// Raised inside min_balance when the record cannot give an estimate; answered as null.
struct NoEstimate {};

// A member's value, null when absent (choices are compared as given, whatever their kind).
Json member(const Json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it == cfg.end() ? Json(nullptr) : *it;
}

// A member that must be a finite number.
const Json& number_at(const Json& cfg, const char* key) {
  auto it = cfg.find(key);
  // The returned reference points into cfg, so the record has to outlive it.
  if (it == cfg.end() || !text::is_number(*it) || !std::isfinite(it->get<double>())) throw NoEstimate{};
  return *it;
}

double num(const Json& v) { return v.get<double>(); }

// The first smallest of some numbers, as given (a whole number stays whole).
Json smallest(std::initializer_list<Json> values) {
  // Needs at least one value, since best is dereferenced at the end. The strict comparison keeps
  // the earlier of two equal numbers.
  const Json* best = nullptr;
  for (const Json& v : values)
    if (!best || num(v) < num(*best)) best = &v;
  return *best;
}

std::optional<double> typical_move(const Json& timeframe) {
  if (!timeframe.is_string()) return std::nullopt;
  for (const auto& [name, move] : TYPICAL_MOVE)
    if (name == timeframe.get_ref<const std::string&>()) return move;
  return std::nullopt;
}

Json nice_up_json(double amount) {
  auto v = _nice_up(amount);
  if (!v) throw NoEstimate{};
  return *v;
}

// Buys of a fixed dollar size: no balance helps when one buy is under the smallest order.
Json fixed_amount(double buy, double money, const Json& order_usd, const std::string& how) {
  Json out = Json::object();
  out["usd"] = buy < ORDER_MIN_USD ? Json(nullptr) : nice_up_json(money);
  out["share"] = nullptr;
  out["order_usd"] = order_usd;
  out["how"] = how;
  return out;
}

Json share_of_account(const Json& share, const std::string& how) {
  // Written as a negation so that NaN is refused along with zero and negative shares, before the
  // division below.
  if (!(num(share) > 0)) throw NoEstimate{};
  Json out = Json::object();
  // A share of 0.05 needs 20 times the smallest order; the headroom is applied to that before
  // rounding up.
  out["usd"] = nice_up_json(ORDER_MIN_USD / num(share) * MIN_BALANCE_HEADROOM);
  out["share"] = share;
  out["order_usd"] = nullptr;
  out["how"] = how;
  return out;
}

Json estimate(const Json& cfg) {
  const Json engine = member(cfg, "entry_engine");
  if (engine == "grid") {
    const Json& levels = number_at(cfg, "grid_levels");
    // One level or fewer counts as a single rung, which also keeps the divisions below away from
    // zero.
    const Json n = num(levels) > 1 ? levels : Json(1);
    const std::string ways = text::value_text(n);
    const Json& capital = number_at(cfg, "grid_capital_usd");
    if (num(capital) > 0) {
      double rung = num(capital) / num(n);
      return fixed_amount(rung, num(capital), rung,
                          "each rung is $" + text::grouped(rung, 2) + " (the ladder's money split " +
                              ways + " ways)");
    }
    // Without a fixed capital the ladder is taken as a quarter of the account: 10 levels give
    // rungs of 0.025 each.
    double share = 0.25 / num(n);
    return share_of_account(share, "each rung is a quarter of the account split " + ways +
                                       " ways — about " + _pct(share) + " of it");
  }
  if (engine == "dca") {
    const Json& base = number_at(cfg, "dca_base_pct");
    // Both kinds of buy must reach the smallest order, so the smaller one decides the balance.
    const Json& safety = number_at(cfg, "dca_safety_pct");
    return share_of_account(smallest({base, safety}),
                            "the first buy is " + _pct(num(base)) + " of the account");
  }
  const Json sizing = member(cfg, "sizing_mode");
  if (sizing == "fixed_usd") {
    const Json& usd = number_at(cfg, "position_usd");
    return fixed_amount(num(usd), num(usd), usd, "each buy is $" + text::grouped(num(usd), 2));
  }
  const Json sl_mode = member(cfg, "sl_mode");
  // Risk sizing needs a stop distance to divide by; with the stop off, it falls through to the
  // plain position share at the end.
  if (sizing == "risk" && sl_mode != "off") {
    double stop;
    if (sl_mode == "fixed") {
      stop = num(number_at(cfg, "sl_pct"));
    } else {
      auto move = typical_move(member(cfg, "timeframe"));
      if (!move) throw NoEstimate{};
      // The stop distance is a multiple of the timeframe's typical move: 2 times a move of 0.03
      // gives 0.06.
      stop = num(number_at(cfg, "sl_atr_mult")) * *move;
    }
    if (!(stop > 0)) throw NoEstimate{};
    const Json& risk = number_at(cfg, "risk_per_trade_pct");
    // Risking 0.01 with a stop 0.05 away gives a share of 0.2. The exposure limit caps it, and 1.0
    // keeps it within the whole account.
    Json share = smallest({num(risk) / stop, number_at(cfg, "max_exposure_pct"), 1.0});
    return share_of_account(
        share, "each buy is sized so a stop-out costs " + _pct(num(risk)) +
                   " of the account — with a stop about " + _pct(text::round_to(stop, 3)) +
                   " away that's roughly " + _pct(text::round_to(num(share), 2)) + " of it");
  }
  Json share = smallest({number_at(cfg, "position_pct"), number_at(cfg, "max_exposure_pct")});
  return share_of_account(share, "each buy is " + _pct(num(share)) + " of the account");
}

}  // namespace

std::optional<double> breakeven_move(const Json& cfg) {
  if (!cfg.is_object()) return std::nullopt;
  const Json order_type = member(cfg, "order_type");
  const Json fee = member(cfg, order_type == "limit" ? "maker_fee_pct" : "taker_fee_pct");
  if (!text::is_number(fee)) return std::nullopt;
  double slip = 0;
  if (order_type == "market" && cfg.contains("slippage_bps")) {
    if (!text::is_number(cfg["slippage_bps"])) return std::nullopt;
    // Basis points to a fraction: 5 becomes 0.0005.
    slip = cfg["slippage_bps"].get<double>() / 10000;
  }
  // Costs fall on both the buy and the sell, so a fee of 0.008 without slippage gives 0.016.
  return 2 * (fee.get<double>() + slip);
}

Json min_balance(const Json& cfg) {
  if (!cfg.is_object()) return nullptr;
  try {
    return estimate(cfg);
  } catch (const NoEstimate&) {
    // No estimate for these settings is an answer of its own: null.
    return nullptr;
  }
}

std::string _pct(double fraction) { return text::short_percent(fraction); }

std::optional<long long> _nice_up(double amount) {
  // Rounding first removes floating-point residue: 200.00000001 would otherwise pass the 200 limit
  // and come out as 225.
  double a = text::round_to(amount, 6);
  if (!std::isfinite(a)) return std::nullopt;
  // Steps widen with the amount: 43 becomes 50, 201 becomes 225, 510 becomes 550 and 2001 becomes
  // 2100.
  double step = a <= 200 ? 10 : a <= 500 ? 25 : a <= 2000 ? 50 : 100;
  double up = std::ceil(a / step) * step;
  // Whole dollars beyond 2^53 are no longer exact; no real estimate comes near that.
  if (!(std::fabs(up) <= 9007199254740992.0)) return std::nullopt;
  return static_cast<long long>(up);
}

}  // namespace qm::settings
