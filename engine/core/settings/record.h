// The settings record `cfg`: one flat JSON object with every schema key in schema order.
// defaults() builds it, merged() lays overrides over it and checks it, validate() names
// every problem in plain English.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/text/json.h"

namespace qm::settings {

// Every schema key with a copy of its default, in schema order (83 keys).
Json defaults();

// Sets maker_fee_pct and taker_fee_pct from the record's fee_tier ("tier1" when missing)
// when that tier has rates; "custom" or an unknown tier leaves both as they are.
void apply_fee_tier(Json& cfg);

// Every problem of the record, in the order found; empty when good. Changes nothing. A pair
// listed twice is one ("pairs lists <pair> more than once"): it would be traded twice.
std::vector<std::string> validate(const Json& cfg);

// The pairs that `pairs` lists more than once, each once, in the order of their second
// listing; empty when `pairs` is not a list.
std::vector<std::string> doubled_pairs(const Json& cfg);

// defaults, overrides laid over them key by key (unknown keys kept after the schema keys),
// the fee tier applied, rule sets normalised, whole numbers of int settings stored whole;
// throws ConfigError ("bad config: ...") when validate finds problems. `overrides` may be
// null or an empty object; anything else that is not an object is refused.
Json merged(const Json& overrides = Json::object());

// How far under a DCA cycle's first buy its follow-up n (counted from 0) rests, as a
// fraction: step_pct × (1 + g + g² + … + gⁿ) with g = step_scale; 0.0 for n < 0. The one
// rule of the ladder's depth, shared by the settings check and the engine.
double dca_drop(double step_pct, double step_scale, int64_t n);

// The depth of the deepest planned DCA follow-up under the first buy, as a fraction
// (dca_drop of follow-up m − 1), from the record's DCA settings. The record must hold
// numbers there; dca_max_safety_orders is taken as a whole count from 0 to 1000.
double dca_cover_of(const Json& cfg);

}  // namespace qm::settings
