// The settings table (`SCHEMA`, one row per setting, built once from data) and the small
// fixed tables the settings refer to: fee tiers, futures fees, entry engines.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"

namespace qm::settings {

// Every schema row in table order, each an object with the fields key, group, type, label,
// options, min, max, step, default, engines, mode, sim_only, help, why, terms (each only
// where it applies, always in this order). Built once; read from any thread.
const Json& SCHEMA();

// The row of a key, or nullptr when the key is no setting (SCHEMA_BY_KEY).
const Json* schema_row(std::string_view key);

// Every schema row with only the fields that judge a value (key, group, type, options, min,
// max, step, default, engines, mode, sim_only; each only where it applies, in this order),
// in table order. Built once on first use without reading the display texts, so merging
// and checking a record costs a command no more than that; read from any thread.
const Json& rule_rows();

// The Quick adjust slider records (key, label, left, right, notches, help, why, targets)
// and the card texts, as data.
const Json& QUICK_SLIDERS();
const Json& QUICK_TEXT();

// Display groups in order (the ninth group "quick" is not displayed).
inline constexpr std::array<std::string_view, 8> GROUPS = {
    "market", "entry", "filters", "exits", "sizing", "safety", "execution", "sim"};

// The displayed settings by group: group -> list of its whole schema rows, groups in GROUPS
// order, rows in schema order; the group "quick" is left out. Built once.
const Json& ui_groups();

struct FeeTier {
  std::string_view key;
  std::string_view label;
  std::optional<double> maker;
  std::optional<double> taker;
};

// The exchange's spot fee tiers by 30-day volume, "custom" last.
inline const std::array<FeeTier, 13> FEE_TIERS = {{
    {"tier1", "Tier 1  — under $2.5K / 30d", 0.004, 0.008},
    {"tier2", "Tier 2  — $2.5K+", 0.003, 0.006},
    {"tier3", "Tier 3  — $10K+", 0.0022, 0.0038},
    {"tier4", "Tier 4  — $25K+", 0.002, 0.0035},
    {"tier5", "Tier 5  — $50K+", 0.0015, 0.003},
    {"tier6", "Tier 6  — $100K+", 0.0012, 0.0025},
    {"tier7", "Tier 7  — $250K+", 0.001, 0.0022},
    {"tier8", "Tier 8  — $500K+", 0.0008, 0.002},
    {"tier9", "Tier 9  — $1M+", 0.0006, 0.0018},
    {"tier10", "Tier 10 — $2.5M+", 0.0004, 0.0015},
    {"tier11", "Tier 11 — $5M+", 0.0002, 0.0012},
    {"tier12", "Tier 12 — $10M+", 0.0, 0.001},
    {"custom", "Custom", std::nullopt, std::nullopt},
}};

// The tier of a key, or nullptr.
const FeeTier* fee_tier(std::string_view key);

// FEE_TIERS as served: key -> {label, maker, taker} (null rates for "custom").
Json fee_tiers_json();

struct FuturesFees {
  double maker;
  double taker;
};
// Rates the simulated broker charges in futures mode instead of the record's.
inline constexpr FuturesFees FUTURES_FEES{0.0002, 0.0005};

// The entry engines, in display order.
inline constexpr std::array<std::string_view, 6> ENGINES = {"trend", "breakout", "dip",
                                                            "grid",  "dca",      "rules"};

}  // namespace qm::settings
