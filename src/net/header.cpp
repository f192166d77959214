/*
 * Keeps the fields in one vector and finds names by a linear scan that ignores case, so order and
 * repeated names survive.
 */
#include "net/header.h"

#include <algorithm>

namespace fenwox::net {

// An absent name and an empty value look the same here; has() tells them apart.
std::string Header::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

std::vector<std::string> Header::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

// The new field goes to the end with the spelling given: A:1, B:2 after set("a", "3") is B:2, a:3.
void Header::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Header::add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

}  // namespace fenwox::net
