/*
 * Parses and writes the parameter syntax shared by Content-Type and Content-Disposition. The
 * parser keeps a string_view of the unread text, and the small helpers cut consumed characters off
 * its front, so each step starts where the last one stopped. isTokenChar decides what may stand
 * unquoted both when reading and when writing, which keeps quoteParamValue's output readable by
 * ParseMediaType.
 */
#include "net/message/media_type.h"

#include <cctype>

namespace fenwox::net::message {

namespace {

bool isTokenChar(char c) {
  // Plain char may be signed; the cast makes bytes from 0x80 up compare as large values, so the
  // range check rejects them.
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return false;
    default:
      return true;
  }
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns the longest run of token characters and removes it from `s`. The result is empty, and
// `s` unchanged, when the first character is not one; callers treat that as a syntax error.
std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

}  // namespace

// The lookup is exact and keys are stored in lower case, so pass `name` in lower case.
std::string MediaType::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

base::Result<MediaType> ParseMediaType(std::string_view value) {
  std::string_view s = value;
  skipSpace(s);
  size_t semi = s.find(';');
  std::string_view type = s.substr(0, semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.empty()) return base::fail(base::errorf("mime: no media type"));
  // "major/minor" or a bare token (Content-Disposition uses a single token).
  std::string_view t = type;
  auto major = takeToken(t);
  if (major.empty()) return base::fail(base::errorf("mime: expected token after slash"));
  if (!t.empty()) {
    if (t.front() != '/') return base::fail(base::errorf("mime: unexpected content after media type"));
    t.remove_prefix(1);
    auto minor = takeToken(t);
    // Text left after the minor token is refused, so "a/b/c" fails with "/c" remaining.
    if (minor.empty() || !t.empty()) return base::fail(base::errorf("mime: expected token after slash"));
  }
  MediaType mt;
  mt.type = lower(type);
  if (semi == std::string_view::npos) return mt;
  s.remove_prefix(semi);
  // Each round takes one "; name=value" and must begin at a ';'. For `form-data; Name="a\"b"` it
  // stores the key "name" with the value `a"b`: names are lower-cased, values keep their case.
  while (true) {
    skipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return base::fail(base::errorf("mime: invalid media parameter"));
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    auto name = takeToken(s);
    skipSpace(s);
    if (name.empty() || s.empty() || s.front() != '=') return base::fail(base::errorf("mime: invalid media parameter"));
    s.remove_prefix(1);
    skipSpace(s);
    std::string val;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (c == '\\' && !s.empty()) {
          c = s.front();
          s.remove_prefix(1);
        }
        val.push_back(c);
      }
      if (!closed) return base::fail(base::errorf("mime: invalid media parameter"));
    } else {
      auto tok = takeToken(s);
      // An empty value is accepted only in quotes: `a=""` parses, "a=" does not.
      if (tok.empty()) return base::fail(base::errorf("mime: invalid media parameter"));
      val = std::string(tok);
    }
    auto key = lower(name);
    // emplace refuses an existing key, and keys are already lower-cased, so "a=1; A=2" counts as a
    // repeat.
    if (!mt.params.emplace(key, std::move(val)).second) {
      return base::fail(base::errorf("mime: duplicate parameter name"));
    }
  }
  return mt;
}

std::string quoteParamValue(std::string_view value) {
  // An empty value is not a token and is written as `""`, because ParseMediaType refuses a bare
  // empty one.
  bool token = !value.empty();
  for (char c : value) token = token && isTokenChar(c);
  if (token) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace fenwox::net::message
