#include "engine/tools/data/exchange_client.h"

#include <stdexcept>

namespace qm {

// TODO(wire-up): construct the keyless KrakenSpot client here once it is on main.
std::unique_ptr<OhlcSource> make_public_exchange_client() {
  throw std::runtime_error("the exchange client is not available yet in this build");
}

}  // namespace qm
