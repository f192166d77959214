/*
 * Holds form values, several per name in the order added, and converts them to and from the
 * "a=1&b=2" text of queries and url-encoded bodies. Encode escapes names and values and joins
 * them; ParseQuery splits the text first, then unescapes each piece, and fails on the first bad
 * escape. Lookups never add a name: a missing one reads as empty.
 */
#include "net/message/form.h"

#include "base/format.h"

namespace fenwox::net::message {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One shared empty list, so that All can return a reference for a missing name.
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

// Values from other go after those already here, so Get keeps its answer for a name both have.
void Values::Merge(const Values& other) {
  for (const auto& [k, vs] : other.map_) {
    for (const auto& v : vs) Add(k, v);
  }
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {  // std::map iterates in ascending byte order
    auto key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that bytes above 127 index kHex correctly: 0xC3 gives 12 and 3, written "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both hex digits must lie inside the text: for "%4" i + 2 is 2, equal to the size, so it
      // fails, while "%41" passes.
      if (i + 2 >= s.size()) {
        return base::fail(base::errorf("invalid URL escape {}", base::quote(s.substr(i, 3))));
      }
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return base::fail(base::errorf("invalid URL escape {}", base::quote(s.substr(i, 3))));
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<Values> ParseQuery(std::string_view query) {
  Values v;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Splitting comes before unescaping, so an escaped "%26" stays part of its value. Without
    // another '&' amp is npos and the pair is the whole rest.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' separates: "a=b=c" is the name a with the value "b=c". Without one the
    // whole pair is the name and the value stays empty.
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) return base::fail(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto val = QueryUnescape(pair.substr(eq + 1));
      if (!val) return base::fail(val.error());
      value = std::move(*val);
    }
    v.Add(*key, value);
  }
  return v;
}

}  // namespace fenwox::net::message
