#include "base/form_values.h"

#include "base/url_escape.h"

namespace fenwox::base {

namespace {

const std::vector<std::string>& noValues() {
  static const std::vector<std::string> none;
  return none;
}

}  // namespace

std::string Values::Get(std::string_view name) const {
  auto it = map_.find(name);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Values::Has(std::string_view name) const { return map_.find(name) != map_.end(); }

const std::vector<std::string>& Values::All(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? noValues() : it->second;
}

void Values::Set(std::string_view name, std::string_view value) {
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.assign(1, std::string(value));
}

void Values::Add(std::string_view name, std::string_view value) {
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Del(std::string_view name) {
  auto it = map_.find(name);
  if (it != map_.end()) map_.erase(it);
}

void Values::Merge(const Values& other) {
  for (const auto& [k, vs] : other.map_) {
    for (const auto& v : vs) Add(k, v);
  }
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {  // std::map iterates in ascending byte order
    auto key = queryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += queryEscape(v);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values v;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key) return fail(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto val = queryUnescape(pair.substr(eq + 1));
      if (!val) return fail(val.error());
      value = std::move(*val);
    }
    v.Add(*key, value);
  }
  return v;
}

}  // namespace fenwox::base
