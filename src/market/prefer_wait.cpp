/*
 * Narrows string views over the header's own text: each Prefer value is cut into elements, and the
 * helpers then take a name and a value off the front of the same view. Those taking a view by
 * reference consume what they read, so their calls must follow the order of the text.
 */
#include "market/prefer_wait.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace fenwox::market {

namespace {

constexpr int64_t kMaxDeltaSeconds = int64_t(1) << 31;

// Token characters include '-', so "-5" is taken as one token and then refused by deltaSeconds.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  auto t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// The contents of the quoted string at the front of `s` (escapes resolved),
// consumed; none when it is not closed.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  // Starts at 1 because the caller has already seen the opening quote at s[0].
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return std::nullopt;
}

// The list elements of one field value: split at commas outside quoted strings.
std::vector<std::string_view> elements(std::string_view value) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // An escaped quote must not end the quoted string, or a comma after it would split the
    // element.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(value.substr(start));
  return out;
}

// delta-seconds: digits only, saturated at 2^31.
std::optional<std::chrono::seconds> deltaSeconds(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at each digit keeps v * 10 from overflowing however long the input: 429496729
    // followed by 6 gives 4294967296, cut to 2147483648. Later digits leave it there, but a
    // non-digit still refuses the whole value.
    v = std::min(kMaxDeltaSeconds, v * 10 + (c - '0'));
  }
  return std::chrono::seconds(v);
}

// The wait of a `wait` preference, from what follows its name.
std::optional<std::chrono::seconds> waitValue(std::string_view rest) {
  skipSpace(rest);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest.remove_prefix(1);
  skipSpace(rest);
  std::optional<std::chrono::seconds> wait;
  if (!rest.empty() && rest.front() == '"') {
    auto text = takeQuoted(rest);
    if (!text) return std::nullopt;
    wait = deltaSeconds(*text);
  } else {
    wait = deltaSeconds(takeToken(rest));
  }
  skipSpace(rest);
  // "5 ;x" passes with 5, while "5 x" gives none.
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  return wait;
}

}  // namespace

std::optional<std::chrono::seconds> preferredWait(const net::Header& header) {
  for (const auto& value : header.values("Prefer")) {
    for (auto element : elements(value)) {
      skipSpace(element);
      auto name = takeToken(element);
      // Returns even when the value is bad, so "wait=x, wait=5" gives none.
      if (base::equalFold(name, "wait")) return waitValue(element);
    }
  }
  return std::nullopt;
}

}  // namespace fenwox::market
