// GET /status over a running service: the read side of its state file (ReadViews) and
// the loop's health.
#include "engine/service/api/views.h"

#include "engine/service/bot/service.h"

namespace qm {

Json status_payload(ReadViews& views, const Service& svc) {
  Json out = views.status();
  const Json health = svc.loop_info();
  for (const auto& [k, v] : health.items()) out[k] = v;
  return out;
}

}  // namespace qm
