// Printer: a printf-style sink for diagnostic dumps, and writerPrinter, the
// printer over a byte writer.
//
// Format strings are {fmt} strings. writerPrinter appends a line feed to the
// format unless it already ends with one, so each Printf call yields one line.
// A printer is used by one task at a time.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "base/stream.h"

namespace fenwox::oxel {

class Printer {
 public:
  virtual ~Printer() = default;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    fmt::string_view f = format;
    vprintf(std::string_view(f.data(), f.size()), fmt::make_format_args(args...));
  }

  // The type-erased form that implementations provide.
  virtual void vprintf(std::string_view format, fmt::format_args args) = 0;
};

class writerPrinter : public Printer {
 public:
  // The writer must outlive the printer. Write errors are ignored, as for
  // any diagnostic output.
  explicit writerPrinter(base::Writer& w) : w_(w) {}
  void vprintf(std::string_view format, fmt::format_args args) override;

 private:
  base::Writer& w_;
};

}  // namespace fenwox::oxel
