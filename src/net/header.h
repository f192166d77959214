// Header: the fields of an HTTP request or answer.
//
// Names compare without regard to case and keep the spelling of their first
// use; a name may carry several values, kept in the order they were added.
// Not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace fenwox::net {

class Header {
 public:
  // The first value of `name`, or the empty text.
  std::string get(std::string_view name) const;
  // True if `name` is present (even with an empty value).
  bool has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  // Replaces the values of `name` with `value`.
  void set(std::string_view name, std::string_view value);
  // Adds one more value to `name`.
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  // All fields in order of insertion.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Case-insensitive comparison of ASCII texts.
using base::equalFold;

}  // namespace fenwox::net
