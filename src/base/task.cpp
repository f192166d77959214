#include "base/task.h"

#include <exception>
#include <map>
#include <mutex>

#include "base/fault.h"
#include "base/line_logger.h"
#include "base/scope_guard.h"

namespace fenwox::base {

namespace {

class Registry {
 public:
  uint64_t add(std::string name) {
    std::lock_guard g(mutex_);
    uint64_t id = ++lastId_;
    tasks_.emplace(id, TaskInfo{id, std::move(name), std::chrono::system_clock::now()});
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard g(mutex_);
    tasks_.erase(id);
  }
  std::vector<TaskInfo> list() const {
    std::lock_guard g(mutex_);
    std::vector<TaskInfo> out;
    out.reserve(tasks_.size());
    for (const auto& [id, info] : tasks_) out.push_back(info);
    return out;
  }
  size_t count() const {
    std::lock_guard g(mutex_);
    return tasks_.size();
  }

 private:
  mutable std::mutex mutex_;
  uint64_t lastId_ = 0;
  std::map<uint64_t, TaskInfo> tasks_;  // ordered by id: oldest first
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: detached tasks may outlive static destruction
  return *r;
}

}  // namespace

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Task::join() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // a task that owns its own handle cannot wait for itself
    } else {
      thread_.join();
    }
  }
}

void Task::detach() {
  if (thread_.joinable()) thread_.detach();
}

Task spawn(std::string name, std::function<void()> fn) {
  uint64_t id = registry().add(name);
  ScopeGuard unlist([id] { registry().remove(id); });  // when no thread can be created
  Task task(std::thread([id, name = std::move(name), fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const Fault& f) {
      logf("Task {} ended by a fault: {}", name, f.what());
    } catch (const std::exception& e) {
      logf("Task {} ended by an exception: {}", name, e.what());
    } catch (...) {
      logf("Task {} ended by an unknown exception", name);
    }
    fn = nullptr;  // release what the task held before it leaves the registry
    registry().remove(id);
  }));
  unlist.dismiss();
  return task;
}

std::vector<TaskInfo> runningTasks() { return registry().list(); }
size_t runningTaskCount() { return registry().count(); }

}  // namespace fenwox::base
