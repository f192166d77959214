// LinesPrinter: a Printer that keeps its lines in memory, for the tests of
// the HTTP file sync. Safe for several tasks at once, as the handler's
// printer must be. Test-only.
#pragma once

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "oxel/printer.h"

namespace fenwox::oxel::remotesync::httpsync::testing {

class LinesPrinter : public Printer {
 public:
  void vprintf(std::string_view format, fmt::format_args args) override {
    std::lock_guard lock(mutex_);
    text_ += fmt::vformat(format, args) + "\n";
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace fenwox::oxel::remotesync::httpsync::testing
