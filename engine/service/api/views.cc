// The read routes over a running service: the read side of its state file (ReadViews,
// store/read_views.h) and, for /status, the loop's health.
#include "engine/service/api/views.h"

#include "engine/service/bot/service.h"

namespace qm {

Json status_payload(Service& svc) {
  Json out = svc.views().status();
  const Json health = svc.loop_info();
  for (const auto& [k, v] : health.items()) out[k] = v;
  return out;
}

Json positions_payload(Service& svc) { return svc.views().positions(); }
Json trades_payload(Service& svc, int64_t limit) { return svc.views().trades(limit); }
Json equity_payload(Service& svc, int64_t limit) { return svc.views().equity(limit); }
Json events_payload(Service& svc, int64_t limit) { return svc.views().events(limit); }

}  // namespace qm
