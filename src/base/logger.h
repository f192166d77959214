// Logger: the contextual logger every long-running piece of the node writes
// through, so that the interleaved lines of concurrent trades can be told
// apart. A logger carries a slash-separated context path; a child appends one
// element. Lines read "date time [context] message" ("date time message" for
// an empty context) and go to standard error.
//
// A Logger is a small immutable value, copied freely and used from any thread.
// Print semantics (`New`, `Print`): values rendered one after another, with a
// blank between two neighbours only when neither is a text. Printf semantics
// use {fmt} format strings. Println separates every value by a blank.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/line_logger.h"

namespace fenwox::base {

namespace detail {
template <typename T>
constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void appendValue(std::string& out, const T& v) {
  if constexpr (isText<T>) {
    out.append(std::string_view(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Print semantics: a blank between neighbours only when neither is a text.
template <typename... Args>
std::string sprint(const Args&... values) {
  std::string out;
  bool first = true;
  bool prevText = false;
  auto one = [&](const auto& v) {
    constexpr bool text = isText<std::decay_t<decltype(v)>>;
    if (!first && !text && !prevText) out.push_back(' ');
    appendValue(out, v);
    first = false;
    prevText = text;
  };
  (one(values), ...);
  return out;
}

// Print-line semantics: every value separated by a blank, then a line feed.
template <typename... Args>
std::string sprintln(const Args&... values) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) out.push_back(' ');
    appendValue(out, v);
    first = false;
  };
  (one(values), ...);
  out.push_back('\n');
  return out;
}
}  // namespace detail

class Logger {
 public:
  // The root logger: standard error, empty context.
  static Logger Root();

  // A logger on the given line writer (tests use one on a pipe).
  explicit Logger(std::shared_ptr<const LineLogger> out, std::string context = {})
      : out_(std::move(out)), context_(std::move(context)) {}

  template <typename... Args>
  Logger New(const Args&... values) const {
    return child(detail::sprint(values...));
  }
  template <typename... Args>
  Logger Newf(fmt::format_string<Args...> f, Args&&... args) const {
    return child(fmt::format(f, std::forward<Args>(args)...));
  }

  template <typename... Args>
  void Print(const Args&... values) const {
    emit(detail::sprint(values...));
  }
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    emit(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Println(const Args&... values) const {
    emit(detail::sprintln(values...));
  }

  const std::string& context() const { return context_; }

 private:
  Logger child(std::string element) const;
  void emit(std::string_view message) const;

  std::shared_ptr<const LineLogger> out_;
  std::string context_;
};

}  // namespace fenwox::base
