// The engine's routes behind the HTTP layer: each route of the route table answered from
// the Service (commands), the read views of the state file (owned here), the backtest and
// the key files. Requests that only read never wait for the loop thread; changes go
// through the Service's command queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/service/api/read_views.h"
#include "engine/service/api/ready_answers.h"
#include "engine/service/api/route_table.h"
#include "engine/service/exchange/credentials.h"
#include "engine/service/http/http_handler.h"
#include "engine/service/store/file_watch.h"

namespace qm {

class KrakenSpot;
class Service;

struct RouteOptions {
  std::optional<std::filesystem::path> log_path;  // the log file served by /logs
  std::function<void()> shutdown;                 // sets the server's shutdown event
  // Makes the exchange client for a live bot that waited for a key, from the saved pair.
  std::function<std::shared_ptr<KrakenSpot>(const KeyPair&)> make_client;
  // Makes a public client for the history a backtest downloads (used by one request).
  std::function<std::unique_ptr<KrakenSpot>()> make_public_client;
  KeyCheck key_check;                             // the check of a new key; empty: the one-shot check
  const KeyEnv* env = nullptr;                    // the process's when null
};

class EngineRoutes final : public ApiRoutes {
 public:
  // Makes the read views over the service's state file.
  EngineRoutes(Service& svc, RouteOptions options);

  std::string mode() const override;
  // The route table's lines.
  const std::vector<std::string>& listing() const override;
  // The route table's slow flag of the call's route (false for no route).
  bool slow(const ApiCall& call) const override;
  // The answer of the call's route; 404 "no route <METHOD> <path>" when none matches.
  Json dispatch(const ApiCall& call) override;
  // GET /status and GET /positions, kept serialised between changes (ready_answers.h).
  std::optional<std::string> ready_body(const ApiCall& call) override;

 private:
  Json answer(RouteId id, const ApiCall& call, const std::string& name);
  Json apply_preset(const std::string& key, const std::string& body);
  Json save_key(const std::string& body);
  Json key_status() const;
  const KeyEnv& env() const;

  Service& svc_;
  RouteOptions options_;
  ReadViews views_;
  FileWatch watch_;  // the state file and the candle store
  ReadyAnswers ready_;
};

}  // namespace qm
