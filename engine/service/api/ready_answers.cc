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

bool ReadyAnswers::Stamp::same_own_writes(const Stamp& other) const {
  return service == other.service && candles == other.candles;
}

template <typename T, typename Make>
std::shared_ptr<const T> ReadyAnswers::one_at_a_time(Newest<T>& slot,
                                                     std::mutex& making, const Stamp& stamp, const Make& make) {
  for (;;) {
    const uint32_t seen = made_.load(std::memory_order_acquire);
    std::shared_ptr<const T> kept = slot.get();
    if (kept && kept->stamp == stamp) return kept;
    std::unique_lock<std::mutex> lock(making, std::try_to_lock);
    if (!lock.owns_lock()) {
      // Another thread is at it. Writes of other processes reach the reader through file
      // events, a moment after they were made, so the kept answer may still stand for
      // them while that thread finishes; this process' own writes must be seen.
      if (kept && kept->stamp.same_own_writes(stamp)) return kept;
      made_.wait(seen, std::memory_order_acquire);
      continue;
    }
    // Every way out lets the waiters look again, also when make throws.
    struct Release {
      std::unique_lock<std::mutex>& lock;
      std::atomic<uint32_t>& made;
      ~Release() {
        lock.unlock();
        made.fetch_add(1, std::memory_order_acq_rel);
        made.notify_all();
      }
    } release{lock, made_};
    kept = slot.get();
    if (kept && kept->stamp == stamp) return kept;
    kept = make();
    slot.set(kept);
    return kept;
  }
}

std::shared_ptr<const ReadyAnswers::Status> ReadyAnswers::render_status(const Stamp& stamp) const {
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
  return made;
}

std::shared_ptr<const ReadyAnswers::Status> ReadyAnswers::status_for(const Stamp& stamp, double uptime) {
  std::shared_ptr<const Status> kept = status_.get();
  if (!kept || !(kept->stamp == stamp))
    kept = one_at_a_time(status_, making_status_, stamp, [&] { return render_status(stamp); });
  // Without a head every request needs a body of its own.
  if (!kept->head) return render_status(stamp);
  if (kept->uptime == uptime) return kept;
  // Only the uptime moved: the kept head with the new value, made by each thread that
  // needs it (a few bytes), and kept unless a newer answer came meanwhile.
  auto next = std::make_shared<Status>(*kept);
  next->uptime = uptime;
  next->body = std::make_shared<const std::string>(with_uptime(*kept->head, uptime));
  std::shared_ptr<const Status> made = next;
  status_.replace(kept, made);
  return made;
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
  return one_at_a_time(positions_, making_positions_, stamp, [&] {
    auto made = std::make_shared<Positions>();
    made->stamp = stamp;
    made->body = views_.positions_text();  // the same text until the state file changes
    return std::shared_ptr<const Positions>(std::move(made));
  });
}

std::string ReadyAnswers::positions() {
  std::optional<Stamp> now = stamp();
  if (!now) return *views_.positions_text();
  // Positions come from the state file alone: a change of the loop health record that
  // wrote nothing leaves them as they were.
  now->service = svc_.state_version();
  Local& mine = local();
  if (!mine.positions || !(mine.positions->stamp == *now)) mine.positions = positions_for(*now);
  return *mine.positions->body;
}

}  // namespace qm
