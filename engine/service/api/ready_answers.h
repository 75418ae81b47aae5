// ReadyAnswers: the bodies of GET /status and GET /positions kept serialised between
// changes, so that the requests in between share one text instead of each reading the
// state file, copying its view and writing it out again. A body is worked out again after
// any change a read may show: the service's version (a save of the loop, a change of its
// health record; for positions only the former), a write to the state file or the candle
// store seen by the file watch, or candles written by this process outside the loop
// (candles_written). One request
// works a body out at a time; the others that need it wait for that one instead of each
// doing the same work again, and meanwhile those that only need other processes' writes
// seen get the kept body, as they would have a moment earlier.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // How many /status bodies were worked out whole; a moved uptime alone works none out.
  uint64_t status_renders() const { return renders_.load(std::memory_order_relaxed); }

 private:
  // What a body was worked out from; equal stamps, equal bodies.
  struct Stamp {
    uint64_t service = 0;
    uint64_t files = 0;
    uint64_t candles = 0;
    bool operator==(const Stamp&) const = default;
    // Whether the two differ at most in the file events (the writes of other processes).
    bool same_own_writes(const Stamp& other) const;
  };
  struct Local;
  struct Status {
    Stamp stamp;
    std::shared_ptr<const std::string> head;  // the body up to uptime_seconds' value
    std::shared_ptr<const std::string> tail;  // the body after that value
    double uptime = 0;
    std::shared_ptr<const std::string> body;
  };
  struct Positions {
    Stamp stamp;
    std::shared_ptr<const std::string> body;
  };
  // The newest answer of a kind, shared by the threads. A plain lock rather than an atomic
  // shared pointer, whose library lock the race checker cannot follow; it is only taken
  // when a thread's own copy is out of date.
  template <typename T>
  class Newest {
   public:
    std::shared_ptr<const T> get() const {
      std::lock_guard<std::mutex> lock(mu_);
      return value_;
    }
    void set(std::shared_ptr<const T> value) {
      std::lock_guard<std::mutex> lock(mu_);
      value_.swap(value);
    }
    // Sets `value` only while `expected` is still the newest.
    void replace(const std::shared_ptr<const T>& expected, std::shared_ptr<const T> value) {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_ == expected) value_.swap(value);
    }

   private:
    mutable std::mutex mu_;
    std::shared_ptr<const T> value_;
  };

  // The stamp now; nullopt when changes cannot be seen (no working watch).
  std::optional<Stamp> stamp() const;
  std::shared_ptr<const Status> render_status(const Stamp& stamp) const;
  std::shared_ptr<const Status> status_for(const Stamp& stamp, double uptime);
  std::shared_ptr<const Positions> positions_for(const Stamp& stamp);
  // The answer in `slot` for `stamp`: the kept one, or one that make() works out, on this
  // thread or on another already at it under `making` (then the kept answer, when it
  // differs from `stamp` only in other processes' writes). make's exceptions reach only the
  // thread that ran it; the others try again themselves.
  template <typename T, typename Make>
  std::shared_ptr<const T> one_at_a_time(Newest<T>& slot, std::mutex& making,
                                         const Stamp& stamp, const Make& make);
  // This thread's last answers of this object.
  Local& local() const;

  const uint64_t id_;  // tells the objects apart in the threads' own copies
  ReadViews& views_;
  const Service& svc_;
  const FileWatch* watch_;
  std::atomic<uint64_t> candle_writes_{0};
  mutable std::atomic<uint64_t> renders_{0};
  // The newest answers, shared by the threads; each thread also keeps the ones it served,
  // so that requests between two changes write nothing shared (not even a reference count).
  Newest<Status> status_;
  Newest<Positions> positions_;
  // Held by the one thread working that body out; the others wait on `made_`, which is
  // raised each time a holder lets go (a futex word, so that all of them wake at once).
  std::mutex making_status_;
  std::mutex making_positions_;
  std::atomic<uint32_t> made_{0};
};

}  // namespace qm
