// Independent jobs run side by side: job k for every k below a count, on this thread and
// up to a number of helper threads, each taking the next job not yet taken. A thread that
// cannot start loses no job, and failures come back in job order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace qm {

// Runs jobs 0 .. count - 1 on at most `threads` threads (this one included; 0 means one
// per core) and returns when all are done. Each thread first calls make_worker() once and
// runs its jobs through what it returns (worker(k)), so a worker may keep state of its own,
// a connection say. A helper thread that cannot start is not waited for: the threads
// running (this one at least) take its jobs. A job that throws does not stop the others;
// the first failure in job order is rethrown once every job is done.
template <typename MakeWorker>
void side_by_side_workers(std::size_t count, std::size_t threads, MakeWorker make_worker) {
  std::vector<std::exception_ptr> failed(count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    auto worker = make_worker();
    for (std::size_t k; (k = next.fetch_add(1)) < count;) {
      try {
        worker(k);
      } catch (...) {
        failed[k] = std::current_exception();
      }
    }
  };
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> helpers;
  for (std::size_t h = 1; h < std::min(threads, count); ++h) {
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

// The same for jobs that keep nothing of their own, on up to one thread per core.
template <typename Job>
void side_by_side(std::size_t count, Job job) {
  side_by_side_workers(count, 0, [&] { return [&](std::size_t k) { job(k); }; });
}

}  // namespace qm
