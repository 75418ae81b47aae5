#include "engine/service/api/ready_answers.h"

#include <iterator>
#include <optional>
#include <utility>

#include "common/text/json.h"
#include "engine/service/api/views.h"
#include "engine/service/bot/service.h"

namespace qm {
namespace {

constexpr const char* UPTIME = "uptime_seconds";

std::string with_uptime(const std::string& head, double uptime, const std::string& tail) {
  std::string body;
  body.reserve(head.size() + 24 + tail.size());
  body += head;
  body += text::dump(Json(uptime));
  body += tail;
  return body;
}

// `full`, the text of `out`, cut around the value of its uptime member wherever that
// member stands: the text before the value and the text after it. nullopt when the member
// is missing, is not a float, or the pieces would not give `full` back.
std::optional<std::pair<std::string, std::string>> cut_at_uptime(const Json& out, const std::string& full) {
  const auto at = out.find(UPTIME);
  if (at == out.end() || !at->is_number_float()) return std::nullopt;
  Json after = Json::object();
  for (auto it = std::next(at); it != out.end(); ++it) after[it.key()] = *it;
  std::string tail = after.empty() ? "}" : "," + text::dump(after).substr(1);
  const std::string value = text::dump(*at);
  const std::string key = text::dump(Json(UPTIME)) + ":";
  if (full.size() < key.size() + value.size() + tail.size()) return std::nullopt;
  const size_t value_at = full.size() - tail.size() - value.size();
  if (full.compare(value_at, std::string::npos, value + tail) != 0 ||
      full.compare(value_at - key.size(), key.size(), key) != 0)
    return std::nullopt;
  return std::make_pair(full.substr(0, value_at), std::move(tail));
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
  made->body = std::make_shared<const std::string>(text::dump(out));
  // The text around uptime_seconds' value is kept, which later uptimes are written into.
  if (auto cut = cut_at_uptime(out, *made->body)) {
    made->uptime = out[UPTIME].get<double>();
    made->head = std::make_shared<const std::string>(std::move(cut->first));
    made->tail = std::make_shared<const std::string>(std::move(cut->second));
  }
  renders_.fetch_add(1, std::memory_order_relaxed);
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
  next->body = std::make_shared<const std::string>(with_uptime(*kept->head, uptime, *kept->tail));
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
