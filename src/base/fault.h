// Faults: broken invariants and misuse (a disposed handle used, a reference
// released twice, mixed currencies in arithmetic). A fault aborts the
// operation with its message; no caller handles it. The task runner and the
// HTTP server catch faults at the top of a task or request, log them and end
// that task or connection.
#pragma once

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace fenwox::base {

class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& message) : std::logic_error(message) {}
};

// Throws a Fault with a formatted message.
template <typename... Args>
[[noreturn]] void fault(fmt::format_string<Args...> f, Args&&... args) {
  throw Fault(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace fenwox::base
