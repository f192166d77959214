// Tasks: every concurrent activity of the node runs as a named task.
//
// `spawn(name, fn)` starts `fn` on a thread of its own, lists it in the
// process-wide task registry while it runs (the stack-dump diagnostic shows
// that list), and catches what escapes it: a Fault or any other exception is
// logged with the task's name and ends only that task. The returned `Task`
// joins on destruction, so an owner that holds its tasks as members cannot
// leave one running behind it. `detach()` is for fire-and-forget tasks whose
// lifetime is bounded by what they do (a timer, a background message); they
// stay in the registry until they end. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fenwox::base {

class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  ~Task() { join(); }

  // Waits for the task to end; nothing if it was never started, detached or already joined.
  void join();
  // Lets the task run on without an owner.
  void detach();
  bool joinable() const { return thread_.joinable(); }

 private:
  friend Task spawn(std::string name, std::function<void()> fn);
  explicit Task(std::thread t) : thread_(std::move(t)) {}
  std::thread thread_;
};

// Starts a named task.
Task spawn(std::string name, std::function<void()> fn);

struct TaskInfo {
  uint64_t id;
  std::string name;
  std::chrono::system_clock::time_point started;
};

// The tasks running now, oldest first.
std::vector<TaskInfo> runningTasks();
// The number of tasks running now.
size_t runningTaskCount();

}  // namespace fenwox::base
