#include "net/handler_pool.h"

#include <algorithm>
#include <cstdint>

namespace fenwox::net {

void HandlerPool::start(size_t threads, const std::string& name) {
  if (!tasks_.empty()) return;
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) tasks_.push_back(base::spawn(name, [this] { runJobs(); }));
}

bool HandlerPool::post(std::function<void()> job) { return !stopped_.fired() && jobs_.tryPush(std::move(job)); }

void HandlerPool::stop() {
  stopped_.fire();
  jobs_.close();
  for (auto& t : tasks_) t.join();
  tasks_.clear();
  // Jobs no task took are dropped here, by the owner's thread.
  while (jobs_.size() > 0) (void)jobs_.pop();
}

void HandlerPool::runJobs() {
  for (;;) {
    auto job = jobs_.pop();
    if (!job) return;
    if (!stopped_.fired()) (*job)();
  }
}

}  // namespace fenwox::net
