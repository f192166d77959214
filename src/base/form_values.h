// Form values: the codec of URL-encoded form text ("k=v&k=v").
//
// `Values` maps a name to its values in the order they were given; `Get`
// returns the first value (the one that counts) or the empty text. `Encode`
// writes "k=v&k=v" with the names in ascending byte order and each name and
// value escaped with queryEscape (base/url_escape.h), which follows what the
// market service expects. It sits in base, below both the HTTP layer (which
// reads request forms with it) and the market's records and books (which
// build and sign their documents from form values), so that those need no
// HTTP code. Values is a plain value type; not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fenwox::base {

class Values {
 public:
  // The first value of `name`, or the empty text.
  std::string Get(std::string_view name) const;
  // True if `name` has at least one value entry (possibly empty).
  bool Has(std::string_view name) const;
  // Every value of `name`, in order (empty if absent).
  const std::vector<std::string>& All(std::string_view name) const;
  // Replaces the values of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends a value to `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Appends every value of `other` after the values already held.
  void Merge(const Values& other);

  // URL-encoded form text, names in ascending order.
  std::string Encode() const;

  bool empty() const { return map_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return map_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

// Parses "a=1&b=2&a=3" (URL-encoded form text). Empty pairs are skipped; a pair
// without "=" has the empty value. Fails on the first malformed escape.
Result<Values> ParseQuery(std::string_view query);

}  // namespace fenwox::base
