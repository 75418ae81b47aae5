// Every wait of the desktop program's engine supervision in one place, so that tests can
// shorten them; the defaults are the shipped program's.
#pragma once

#include <chrono>

namespace qm::desktop {

struct Timings {
  // How long a stopped engine gets for its orderly end (final save up to 30 s, then its
  // request threads) before "kill -9", and how often the stop checks on it.
  std::chrono::milliseconds stop_grace{35'000};
  std::chrono::milliseconds stop_poll{200};
  // How long `start_engine` waits for an engine to publish its port, and how often it looks.
  std::chrono::milliseconds ready_timeout{60'000};
  std::chrono::milliseconds ready_poll{250};
};

}  // namespace qm::desktop
