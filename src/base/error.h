// Error values and results.
//
// An `Error` is a cheap, immutable value: a shared pointer to a node that holds
// the full message text and, for wrapped errors, the cause. Distinct error
// values (`ErrNotFound`, `ErrEOF`, ...) are created once with `sentinel` and
// compared by identity with `is`, which also looks through wrapping. A default
// constructed `Error` is "no error" and converts to false.
//
// `Result<T>` is `std::expected<T, Error>` marked [[nodiscard]];
// `Result<void>` reports success or an error. Thread-safety: Error values may be shared freely between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace fenwox::base {

class Error {
 public:
  // "No error".
  Error() = default;

  // A distinct error value, to be created once and compared with `is`.
  static Error sentinel(std::string message);
  // A plain error with the given text.
  static Error make(std::string message);
  // An error with the given text that keeps `cause` for `is` and `cause()`.
  static Error wrapping(std::string message, Error cause);

  explicit operator bool() const { return node_ != nullptr; }

  // The full text; empty for "no error".
  const std::string& message() const;
  // The wrapped error, or "no error".
  Error cause() const;
  // True if this error or any error it wraps is `target` (same identity).
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// std::expected that may not be dropped unread: a call whose Result is
// ignored is a compiler warning, so an error cannot pass silently. Where
// dropping it is right (closing on a path that already failed), the call is
// cast to void with a comment saying why.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit on purpose
};

// The error side of a Result: `return fail(err);`.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
// Success of a Result<void>.
inline Result<void> ok() { return {}; }

// A new error with a formatted text: `errorf("Bad value {}", v)`.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::make(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause` in a fixed message whose single placeholder takes the cause's
// text: `wrap("Foo failed: {}", err)` reads "Foo failed: " + err's text.
inline Error wrap(fmt::format_string<const std::string&> f, const Error& cause) {
  return Error::wrapping(fmt::format(f, cause.message()), cause);
}

// Wraps `cause` in a message with several placeholders; the caller passes the
// cause among the arguments where its text belongs.
template <typename... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrapping(fmt::format(f, std::forward<Args>(args)...), cause);
}

// An error from errno (text as strerror gives it).
Error errnoError(int err);
// "<what>: <strerror>" as the platform reports a failed system call on a path,
// for example "open /x: No such file or directory".
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace fenwox::base

template <>
struct fmt::formatter<fenwox::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fenwox::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : std::string_view("<nil>"), ctx);
  }
};
