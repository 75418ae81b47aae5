// ReportInbox: the POST /report route of a test's own HTTP server, where a page running in
// the window sends what it saw as JSON, and the test's side that takes those reports in the
// order they came.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/text/json.h"
#include "tests/desktop/desktop_rig.h"

namespace qm::desktop::testing {

class ReportInbox {
 public:
  // Adds POST /report to `server`, before it listens; pages of any origin may post. The
  // inbox must outlive the server's listening.
  void serve(httplib::Server& server) {
    server.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(Json::parse(req.body, nullptr, false));
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("{}", "application/json");
    });
  }

  // The next report not taken yet that `accept` takes (any, without it), waiting up to
  // `limit`; reports passed over on the way are dropped. nullopt when none came in time.
  std::optional<Json> next(std::chrono::milliseconds limit,
                           const std::function<bool(const Json&)>& accept = {}) {
    std::optional<Json> got;
    eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          while (taken_ < reports_.size()) {
            const Json& report = reports_[taken_++];
            if (!accept || accept(report)) {
              got = report;
              return true;
            }
          }
          return false;
        },
        limit);
    return got;
  }

 private:
  std::mutex mutex_;
  std::vector<Json> reports_;
  size_t taken_ = 0;
};

}  // namespace qm::desktop::testing
