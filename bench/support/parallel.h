// parallelFor: runs fn(0) .. fn(n - 1) on `threads` threads at once, each
// thread taking the next index until none is left, and returns when all
// have ended. The first exception an fn throws is rethrown here once every
// thread has ended (the remaining indices are still run). For the start-up
// of many processes, whose waits are on the processes, not the CPU.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fenwox::bench {

inline void parallelFor(size_t n, size_t threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::exception_ptr first;  // guarded by mutex
  std::vector<std::thread> pool;
  for (size_t t = 0; t < std::min(n, std::max<size_t>(threads, 1)); ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) {
        try {
          fn(i);
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!first) first = std::current_exception();
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace fenwox::bench
