#include "engine/tools/data/exchange_client.h"

#include "engine/service/exchange/kraken.h"

namespace qm {

// A developer program: it may be pointed at a test exchange through QUILLMOOR_KRAKEN_URL.
std::unique_ptr<OhlcSource> make_public_exchange_client() {
  KrakenOptions options;
  options.base_url = kraken::base_url_from_environment(/*developer_build=*/true);
  return std::make_unique<KrakenSpot>(std::move(options));
}

}  // namespace qm
