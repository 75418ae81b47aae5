// Independent jobs run side by side: job k for every k below a count, on this thread and
// up to one helper thread per core, each taking the next job not yet taken.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace qm {

// Runs job(k) for k = 0 .. count - 1 and returns when all are done. A helper thread that
// cannot start is not waited for: the threads running (this one at least) take its jobs.
// A job that throws does not stop the others; the first failure in job order is rethrown
// once every job is done.
template <typename Job>
void side_by_side(std::size_t count, Job job) {
  std::vector<std::exception_ptr> failed(count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < count;) {
      try {
        job(k);
      } catch (...) {
        failed[k] = std::current_exception();
      }
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> helpers;
  for (std::size_t h = 1; h < std::min(cores, count); ++h) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace qm
