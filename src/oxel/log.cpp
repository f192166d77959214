/*
 * Routes each storage log line to the sink set here, or to base::logLine when there is none.
 */
#include "oxel/log.h"

#include <atomic>
#include <mutex>

namespace fenwox::oxel {

namespace {
std::atomic<bool> logOxel{false};
std::mutex outputMutex;
std::shared_ptr<const base::LineLogger> output;  // nullptr: standard error
}  // namespace

void SetLogOxel(bool on) { logOxel.store(on, std::memory_order_relaxed); }
bool LogOxel() { return logOxel.load(std::memory_order_relaxed); }

void SetLogOutput(std::shared_ptr<const base::LineLogger> out) {
  std::lock_guard g(outputMutex);
  output = std::move(out);
}

void logLine(std::string_view text) {
  std::shared_ptr<const base::LineLogger> out;
  {
    // Only the pointer copy is locked; the copy keeps the sink alive if SetLogOutput replaces it
    // during the write.
    std::lock_guard g(outputMutex);
    out = output;
  }
  if (out) {
    out->output(text);
  } else {
    base::logLine(text);
  }
}

}  // namespace fenwox::oxel
