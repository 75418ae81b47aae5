// quillmoor-test-exchange: the in-memory stand-in for the exchange's REST service, for
// end-to-end tests of the engine. Serves 127.0.0.1 only; prints its address and runs
// until SIGINT or SIGTERM. Tests drive it through its /control/ routes; with --synthetic
// it has a made-up market for every pair that goes on closing candles as time passes (make
// run's stand-in market); --clock-offset puts that market's clock behind or ahead, and
// POST /control/clock moves it on.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/cli.h"
#include "common/clock.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"
#include "engine/tools/test_exchange/shifted_clock.h"
#include "engine/tools/test_exchange/synthetic_market.h"
#include "engine/tools/test_exchange/test_cert.h"

int main(int argc, char** argv) {
  using namespace qm::test_exchange;
  CLI::App app{"Quillmoor test exchange", "quillmoor-test-exchange"};
  int port = 0;
  auto key_pair = [](const std::string& text) -> std::string {
    size_t colon = text.find(':');
    return colon == std::string::npos || colon == 0 ? "'" + text + "' is not KEY:SECRET" : "";
  };
  std::string cert, key, tls_dir;
  std::vector<std::string> key_pairs;
  bool synthetic_market = false;
  double clock_offset = 0;
  app.add_option("--port", port, "port on 127.0.0.1 (0: any free one)")->check(qm::cli::whole(0, 65535));
  app.add_option("--cert", cert, "PEM certificate: serve HTTPS");
  app.add_option("--key", key, "PEM private key of --cert");
  app.add_option("--tls-dir", tls_dir, "make a self-signed certificate in this folder and serve HTTPS");
  app.add_option("--api-key", key_pairs, "KEY:SECRET, an API key with every permission (repeatable)")
      ->check(CLI::Validator(key_pair, "KEY:SECRET"));
  app.add_flag("--synthetic", synthetic_market, "a made-up market for every pair that closes candles as time passes");
  app.add_option("--clock-offset", clock_offset, "whole seconds added to the wall clock for the exchange's time")
      ->check(qm::cli::whole(-1000000000, 1000000000));
  qm::cli::add_version(app);
  if (auto status = qm::cli::parse(app, argc, argv, std::cout, std::cerr)) return *status;

  // Signals are taken by sigwait below; the server's threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    ShiftedClock clock(qm::SystemClock::instance(), clock_offset);
    TestExchange exchange(&clock);
    for (const auto& pair : key_pairs) {
      size_t colon = pair.find(':');
      exchange.add_key({pair.substr(0, colon), pair.substr(colon + 1)});
    }
    std::optional<SyntheticMarket> market;
    if (synthetic_market) market.emplace(exchange, clock);
    TestExchangeServer::Options options;
    options.port = port;
    options.market = market ? &*market : nullptr;
    options.clock = &clock;
    if (!tls_dir.empty()) {
      CertFiles files = make_self_signed_cert(tls_dir, "test-exchange");
      options.cert_file = files.cert;
      options.key_file = files.key;
      std::cout << "certificate " << files.cert << std::endl;
    } else {
      options.cert_file = cert;
      options.key_file = key;
    }
    TestExchangeServer server(exchange, options);
    std::cout << "listening on " << server.url() << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "quillmoor-test-exchange: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
