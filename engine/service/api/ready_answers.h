// ReadyAnswers: the bodies of GET /status and GET /positions kept serialised between
// changes, so that the requests in between share one text instead of each reading the
// state file, copying its view and writing it out again. A body is worked out again after
// any change a read may show: the service's version (a save of the loop, a change of its
// health record), a write to the state file or the candle store seen by the file watch,
// or candles written by this process outside the loop (candles_written).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/service/api/read_views.h"
#include "engine/service/store/file_watch.h"

namespace qm {

class Service;

class ReadyAnswers {
 public:
  // Answers from `views` and `svc`, which must outlive it; `watch` (may be null) sees the
  // writes of other processes. Without a working watch every request reads the files, as
  // ReadViews does.
  ReadyAnswers(ReadViews& views, const Service& svc, const FileWatch* watch);

  // text::dump of status_payload(views, svc), uptime_seconds as of now included.
  std::string status();
  // text::dump of views.positions().
  std::string positions();
  // Candles were written by this process off the loop thread (a backtest's downloads).
  void candles_written() { candle_writes_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  // What a body was worked out from; equal stamps, equal bodies.
  struct Stamp {
    uint64_t service = 0;
    uint64_t files = 0;
    uint64_t candles = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Local;
  struct Status {
    Stamp stamp;
    std::shared_ptr<const std::string> head;  // the body up to uptime_seconds' value
    double uptime = 0;
    std::shared_ptr<const std::string> body;
  };
  struct Positions {
    Stamp stamp;
    std::shared_ptr<const std::string> body;
  };

  // The stamp now; nullopt when changes cannot be seen (no working watch).
  std::optional<Stamp> stamp() const;
  std::shared_ptr<const Status> render_status(const Stamp& stamp);
  std::shared_ptr<const Status> status_for(const Stamp& stamp, double uptime);
  std::shared_ptr<const Positions> positions_for(const Stamp& stamp);
  // This thread's last answers of this object.
  Local& local() const;

  const uint64_t id_;  // tells the objects apart in the threads' own copies
  ReadViews& views_;
  const Service& svc_;
  const FileWatch* watch_;
  std::atomic<uint64_t> candle_writes_{0};
  // The newest answers, shared by the threads; each thread also keeps the ones it served,
  // so that requests between two changes write nothing shared (not even a reference count).
  std::atomic<std::shared_ptr<const Status>> status_;
  std::atomic<std::shared_ptr<const Positions>> positions_;
};

}  // namespace qm
