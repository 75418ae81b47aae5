#include "engine/service/api/ready_answers.h"

#include "common/text/json.h"
#include "engine/service/api/views.h"
#include "engine/service/bot/service.h"

namespace qm {
namespace {

constexpr const char* UPTIME = "uptime_seconds";

std::string with_uptime(const std::string& head, double uptime) {
  std::string body;
  body.reserve(head.size() + 24);
  body += head;
  body += text::dump(Json(uptime));
  body += '}';
  return body;
}

std::atomic<uint64_t> next_id{1};

}  // namespace

struct ReadyAnswers::Local {
  uint64_t owner = 0;
  std::shared_ptr<const Status> status;
  std::shared_ptr<const Positions> positions;
};

ReadyAnswers::ReadyAnswers(ReadViews& views, const Service& svc, const FileWatch* watch)
    : id_(next_id.fetch_add(1)), views_(views), svc_(svc), watch_(watch) {}

ReadyAnswers::Local& ReadyAnswers::local() const {
  thread_local Local mine;
  if (mine.owner != id_) mine = Local{id_, nullptr, nullptr};
  return mine;
}

std::optional<ReadyAnswers::Stamp> ReadyAnswers::stamp() const {
  if (!watch_ || !watch_->watching()) return std::nullopt;
  Stamp s{svc_.version(), watch_->changes(), candle_writes_.load(std::memory_order_acquire)};
  // A watch lost while the stamp was taken no longer vouches for it.
  if (!watch_->watching()) return std::nullopt;
  return s;
}

std::shared_ptr<const ReadyAnswers::Status> ReadyAnswers::render_status(const Stamp& stamp) {
  Json out = status_payload(views_, svc_);
  auto made = std::make_shared<Status>();
  made->stamp = stamp;
  // The body without its last member, uptime_seconds, is kept as the head that later
  // uptimes are written after; should the member not be last, no head is kept.
  if (!out.empty() && std::prev(out.end()).key() == UPTIME && std::prev(out.end())->is_number_float()) {
    made->uptime = std::prev(out.end())->get<double>();
    out.erase(UPTIME);
    std::string head = text::dump(out);
    head.pop_back();  // the closing brace
    head += out.empty() ? "\"" : ",\"";
    head += UPTIME;
    head += "\":";
    made->body = std::make_shared<const std::string>(with_uptime(head, made->uptime));
    made->head = std::make_shared<const std::string>(std::move(head));
  } else {
    made->body = std::make_shared<const std::string>(text::dump(out));
  }
  std::shared_ptr<const Status> kept = made;
  status_.store(kept, std::memory_order_release);
  return kept;
}

std::shared_ptr<const ReadyAnswers::Status> ReadyAnswers::status_for(const Stamp& stamp, double uptime) {
  std::shared_ptr<const Status> kept = status_.load(std::memory_order_acquire);
  if (!kept || !(kept->stamp == stamp) || !kept->head) return render_status(stamp);
  if (kept->uptime == uptime) return kept;
  auto next = std::make_shared<Status>(*kept);
  next->uptime = uptime;
  next->body = std::make_shared<const std::string>(with_uptime(*kept->head, uptime));
  kept = next;
  status_.store(kept, std::memory_order_release);
  return kept;
}

std::string ReadyAnswers::status() {
  const std::optional<Stamp> now = stamp();
  if (!now) return text::dump(status_payload(views_, svc_));
  Local& mine = local();
  const double uptime = svc_.uptime_seconds();
  if (!mine.status || !(mine.status->stamp == *now) || mine.status->uptime != uptime)
    mine.status = status_for(*now, uptime);
  return *mine.status->body;
}

std::shared_ptr<const ReadyAnswers::Positions> ReadyAnswers::positions_for(const Stamp& stamp) {
  std::shared_ptr<const Positions> kept = positions_.load(std::memory_order_acquire);
  if (kept && kept->stamp == stamp) return kept;
  auto made = std::make_shared<Positions>();
  made->stamp = stamp;
  made->body = std::make_shared<const std::string>(text::dump(views_.positions()));
  kept = made;
  positions_.store(kept, std::memory_order_release);
  return kept;
}

std::string ReadyAnswers::positions() {
  const std::optional<Stamp> now = stamp();
  if (!now) return text::dump(views_.positions());
  Local& mine = local();
  if (!mine.positions || !(mine.positions->stamp == *now)) mine.positions = positions_for(*now);
  return *mine.positions->body;
}

}  // namespace qm
