// What the live developer command does besides running a bot: print a state file, clear a
// pause by hand, set a state file aside, and the smoke test, which tries the user's key with
// trial orders that the exchange checks without placing them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "common/clock.h"
#include "common/mode.h"
#include "engine/core/engine.h"
#include "common/text/json.h"
#include "common/user_files/key_files.h"
#include "engine/service/exchange/kraken.h"
#include "engine/service/live/live_broker.h"

namespace qm {

// The last close in the data folder's candle store at or before each pair's last_t, for
// the pairs of the snapshot's settings (pairs without one are left out).
PriceMap snapshot_prices(const std::filesystem::path& data_dir, const Json& snapshot);

// Prints the state file of the mode: settings, equity, positions, orders, the last ten
// trades and the newest 12 events.
void print_status(const std::filesystem::path& data_dir, Mode mode, std::ostream& out);

// Clears the saved pause of the mode's state file and rebases its peak to the snapshot's
// equity at the prices print_status uses; saves the one event "resumed by hand (was:
// <reason>)" and prints "cleared pause (<reason>)", or "no state".
void resume_state(const std::filesystem::path& data_dir, Mode mode, const Clock& clock,
                  std::ostream& out);

// Moves the mode's state file aside as "<file>.bak-<unix seconds>", with "-2", "-3"... when
// that name is taken (never over another file), its write-ahead files with it; prints
// "moved <file> → <new name>; next start is fresh" or "nothing to reset". Returns the new
// path, or an empty one.
std::filesystem::path reset_state(const std::filesystem::path& data_dir, Mode mode,
                                  const Clock& clock, std::ostream& out);

// Makes the smoke test's broker: validating, with the smoke tag (a test may hand in
// another to see the smoke test refuse).
using SmokeBrokerMaker = std::function<std::unique_ptr<KrakenSpotBroker>(const Json& cfg, KrakenSpot& client)>;

// The trial-order check of the key on one pair: balance, the pair's price and rules, then a
// post-only buy at half the price, a stop-loss sell and a market sell, each sent as a trial.
// Without a client it loads the key pair (KeyEnv) and makes one. Refuses, sending nothing,
// when the broker would not send trials. True when all three orders passed.
bool smoke(const std::string& pair, KrakenSpot* client, std::ostream& out, const SmokeBrokerMaker& make = {},
           const KeyEnv& env = KeyEnv::process());

}  // namespace qm
