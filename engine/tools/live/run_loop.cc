/*
 * Drives one runner on the calling thread: a pass, then a wait sized from its next download, until
 * the stop flag is set. The flag is read between passes and between naps, so a pass under way is
 * finished before the final save.
 */
#include "engine/tools/live/run_loop.h"

#include <algorithm>

#include "common/log.h"

namespace qm {
namespace {

void sleep_unless_stopped(Clock& clock, double seconds, const std::atomic<bool>& stop) {
  while (seconds > 0 && !stop) {
    double step = std::min(1.0, seconds);
    clock.sleep(step);
    seconds -= step;
  }
}

}  // namespace

double wait_after_pass(const Runner& runner, double poll, double now) {
  double wait = std::max(runner.next_fetch.load() - now, 30.0);
  // Applied after the 30-second floor, so a live wait can be shorter: a download due in 10 seconds
  // with a poll of 5 gives 5.
  if (runner.mode() == Mode::live) wait = std::min(wait, poll);
  return std::min(wait, 900.0);
}

void run_forever(Runner& runner, double poll, Clock& clock, const std::atomic<bool>& stop) {
  Logger log(LIVE_LOGGER);
  log.info(mode_text(runner.mode()) + " loop running — Ctrl-C to stop (state is saved after every pass)");
  while (!stop) {
    try {
      int64_t n = runner.tick();
      if (n > 0) log.info("stepped " + std::to_string(n) + " bar(s); " + runner.status_line());
    } catch (const std::exception& e) {
      log.error(std::string("pass failed — state from the last good pass is kept; retrying in 60s: ") + e.what());
      runner.next_fetch = 0.0;
      sleep_unless_stopped(clock, 60, stop);
      continue;
    }
    sleep_unless_stopped(clock, wait_after_pass(runner, poll, clock.now()), stop);
  }
  runner.save();
  log.info("stopped; state saved to " + runner.state().path().string());
}

}  // namespace qm
