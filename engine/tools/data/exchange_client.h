// The one place where the data tool gets its exchange client: a keyless client that can
// make public calls, seen through the OHLC interface of the candle download.
#pragma once

#include <memory>

#include "engine/core/ohlc_source.h"

namespace qm {

// A new public exchange client. Throws when this build has no exchange client.
std::unique_ptr<OhlcSource> make_public_exchange_client();

}  // namespace qm
