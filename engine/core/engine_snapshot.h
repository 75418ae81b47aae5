// The engine's saved state as JSON, by the names the state file has always used: the
// eleven scalars, then positions, pending orders, grid ladders and DCA cycle marks, with
// bar positions kept as candle times (Engine::snapshot and Engine::restore, in
// engine_snapshot.cc). The read side of a saved file decodes its records here too.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text/json.h"
#include "engine/core/records.h"

namespace qm {

// The eleven engine fields a snapshot saves, in snapshot order.
inline constexpr std::string_view ENGINE_SCALARS[] = {
    "_next_id",        "start_equity",      "peak_equity",   "paused_reason",
    "_day",            "_day_start_equity", "_trades_today", "_loss_streak",
    "_last_loss_t",    "_last_stop_out",    "_last_funding_t"};

// A saved pending order: the order (placed_bar 0) and placed_t, the time of its placed
// bar. ValueError for what is no object, lacks placed_t or fails order_from_json.
std::pair<PendingOrder, int64_t> saved_pending_from_json(const Json& j);

// The saved positions and pending orders of an engine state: an absent member reads as
// empty; a member that is no list, or a record that fails its reader, is a ValueError.
std::vector<Position> saved_positions(const Json& state);
std::vector<std::pair<PendingOrder, int64_t>> saved_pending(const Json& state);

}  // namespace qm
