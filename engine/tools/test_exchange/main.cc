// quillmoor-test-exchange: the in-memory stand-in for the exchange's REST service, for
// end-to-end tests of the engine. Serves 127.0.0.1 only; prints its address and runs
// until SIGINT or SIGTERM. Tests drive it through its /control/ routes; with --synthetic
// it starts with made-up candles and prices for every pair (make run's stand-in market).
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/cli.h"
#include "common/clock.h"
#include "engine/core/market.h"
#include "engine/core/synthetic.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"
#include "engine/tools/test_exchange/test_cert.h"

namespace {

// Made-up candles up to now for every pair and candle size (the 720 an answer holds, plus
// the forming one), and each pair's price at its newest close.
void fill_synthetic(qm::test_exchange::TestExchange& exchange) {
  constexpr double START_PRICES[] = {60000, 3000, 150, 0.6, 0.45, 15, 0.15, 80, 35, 7};
  static_assert(std::size(START_PRICES) == qm::PAIRS.size());
  for (size_t k = 0; k < qm::PAIRS.size(); ++k) {
    const std::string pair(qm::PAIRS[k]);
    double last = START_PRICES[k];
    for (const auto& [name, minutes] : qm::TIMEFRAMES) {
      qm::SyntheticOptions o;
      o.tf_min = minutes;
      o.n = 721;
      o.seed = static_cast<int64_t>(k) + 1;
      o.start_price = START_PRICES[k];
      qm::Candles candles = qm::synthetic(qm::SystemClock::instance(), o);
      if (minutes == qm::TIMEFRAMES.front().second && !candles.empty()) last = candles.back().c;
      exchange.set_candles(pair, minutes, std::move(candles));
    }
    exchange.set_price(pair, last);
  }
}

}  // namespace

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
  app.add_option("--port", port, "port on 127.0.0.1 (0: any free one)")->check(qm::cli::whole(0, 65535));
  app.add_option("--cert", cert, "PEM certificate: serve HTTPS");
  app.add_option("--key", key, "PEM private key of --cert");
  app.add_option("--tls-dir", tls_dir, "make a self-signed certificate in this folder and serve HTTPS");
  app.add_option("--api-key", key_pairs, "KEY:SECRET, an API key with every permission (repeatable)")
      ->check(CLI::Validator(key_pair, "KEY:SECRET"));
  app.add_flag("--synthetic", synthetic_market, "start with made-up candles and prices for every pair");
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
    TestExchange exchange;
    for (const auto& pair : key_pairs) {
      size_t colon = pair.find(':');
      exchange.add_key({pair.substr(0, colon), pair.substr(colon + 1)});
    }
    if (synthetic_market) fill_synthetic(exchange);
    TestExchangeServer::Options options;
    options.port = port;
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
