/*
 * Turns command-line arguments into typed values stored through the caller's pointers, and builds
 * the usage text. Registration writes the default to the variable and files the option in
 * `formal_`, so it has to come before `parse`, which copies the arguments to `rest_` and calls
 * `parseOne` until the options end or one fails. `next_` marks how far `rest_` has been consumed.
 * Values go through `setValue` to the text parsers, and names set successfully are noted in
 * `actual_`. Failures found while parsing are printed with the usage text by `failf`, whereas
 * `set` only returns them.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/fault.h"
#include "base/format.h"

namespace fenwox::base {

namespace {

const Error ErrParse = Error::sentinel("parse error");
const Error ErrRange = Error::sentinel("value out of range");

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// "_" may only stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, which lets an underscore follow it directly: `0x_ff` passes,
    // while `_1` fails because nothing precedes its underscore.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude with base detection; `limit` is the largest value allowed.
Result<uint64_t> parseMagnitude(std::string_view s, uint64_t limit) {
  if (s.empty()) return fail(ErrParse);
  std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with at least one character behind it. The two-character `0x` therefore
    // falls to the octal branch, where `x` is no valid digit; a lone `0` leaves an empty rest
    // there and yields 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return fail(ErrParse);
    }
    if (d >= base) return fail(ErrParse);
    // Tests before multiplying, so that `n * base + d` can neither overflow nor pass the limit.
    // With limit 9223372036854775807, n = 922337203685477580 and digit 8, the quotient is
    // 922337203685477579, so the number is out of range; digit 7 gives 922337203685477580 and is
    // accepted.
    if (n > (limit - d) / base) return fail(ErrRange);
    n = n * base + d;
  }
  // Placement is checked on the text with its prefix, since an underscore right after `0x` is
  // legal. Digit and range errors are reported before this one.
  if (underscores && !underscoreOK(whole)) return fail(ErrParse);
  return n;
}

std::string typeName(const auto& target) {
  struct {
    std::string operator()(bool*) const { return ""; }
    std::string operator()(int64_t*) const { return "int"; }
    std::string operator()(std::string*) const { return "string"; }
  } names;
  return std::visit(names, target);
}

}  // namespace

Result<int64_t> parseFlagInt(std::string_view text) {
  bool negative = false;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The magnitude of the most negative value is one more than the largest positive one.
  uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  auto n = parseMagnitude(s, limit);
  if (!n) return fail(n.error());
  // Negating in unsigned arithmetic is defined even for 9223372036854775808, whose wrapped result
  // converts to the smallest `int64_t`; negating it as a signed value would overflow.
  if (negative) return static_cast<int64_t>(0 - *n);
  return static_cast<int64_t>(*n);
}

Result<bool> parseFlagBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return fail(ErrParse);
}

void FlagSet::define(Flag flag) {
  if (formal_.contains(flag.name)) fault("flag redefined: {}", flag.name);
  // Copied because the same call moves `flag`, along with the name in it, into the map.
  std::string key = flag.name;
  formal_.emplace(std::move(key), std::move(flag));
}

void FlagSet::boolVar(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  define(Flag{std::move(name), std::move(usage), value ? "true" : "false", target});
}

void FlagSet::intVar(int64_t* target, std::string name, int64_t value, std::string usage) {
  *target = value;
  define(Flag{std::move(name), std::move(usage), fmt::format("{}", value), target});
}

void FlagSet::stringVar(std::string* target, std::string name, std::string value, std::string usage) {
  *target = value;
  define(Flag{std::move(name), std::move(usage), std::move(value), target});
}

// Converts the text according to the pointer type the flag holds. The variable is written only
// after a successful conversion, so a failure leaves its former value.
Result<void> FlagSet::setValue(const Flag& flag, std::string_view value) {
  struct {
    std::string_view value;
    Result<void> operator()(bool* p) const {
      auto v = parseFlagBool(value);
      if (!v) return fail(v.error());
      *p = *v;
      return ok();
    }
    Result<void> operator()(int64_t* p) const {
      auto v = parseFlagInt(value);
      if (!v) return fail(v.error());
      *p = *v;
      return ok();
    }
    Result<void> operator()(std::string* p) const {
      p->assign(value);
      return ok();
    }
  } setter{value};
  return std::visit(setter, flag.target);
}

Result<void> FlagSet::set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return fail(errorf("no such flag -{}", name));
  if (auto r = setValue(it->second, value); !r) return r;
  actual_[std::string(name)] = true;
  return ok();
}

void FlagSet::output(std::string_view text) const {
  if (out_ != nullptr) {
    (void)writeString(*out_, text);
    return;
  }
  // A write may accept only part of the text, so the loop continues with what is left and repeats
  // a call interrupted by a signal.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: nowhere to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string FlagSet::defaultsText() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    // A name in back quotes inside the help text names the value; the quotes go.
    std::string type = typeName(flag.target);
    std::string usage = flag.usage;
    // Only the first pair of quotes counts, and an unpaired one is left in place. In "Read from
    // `path`" they stand at positions 10 and 15, so the type becomes "path" and the help reads
    // "Read from path".
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        type = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type + usage.substr(close + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // A one-letter boolean keeps its help text on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    // Compares the text kept at registration, not the variable, which parsing may have changed
    // since.
    bool zero = std::visit(
        [&](const auto* p) {
          using T = std::remove_cvref_t<decltype(*p)>;
          if constexpr (std::is_same_v<T, bool>) return flag.defValue == "false";
          if constexpr (std::is_same_v<T, int64_t>) return flag.defValue == "0";
          if constexpr (std::is_same_v<T, std::string>) return flag.defValue.empty();
        },
        flag.target);
    if (!zero) {
      if (std::holds_alternative<std::string*>(flag.target)) {
        line += " (default " + quote(flag.defValue) + ")";
      } else {
        line += " (default " + flag.defValue + ")";
      }
    }
    line += "\n";
    out += line;
  }
  return out;
}

std::string FlagSet::usageText() const {
  std::string out = name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_);
  out += defaultsText();
  return out;
}

void FlagSet::usage() const { output(usageText()); }

Error FlagSet::failf(std::string message) {
  output(message + "\n" + usageText());
  return Error::make(std::move(message));
}

Result<bool> FlagSet::parseOne() {
  if (next_ >= rest_.size()) return false;
  const std::string& s = rest_[next_];
  // An empty argument, a lone `-` or a plain word ends the options without moving `next_`, so it
  // remains in `args()`.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      next_++;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // This check precedes the advance, so a malformed argument stays in `args()`, whereas an unknown
  // option is dropped from it.
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failf("bad flag syntax: " + s));
  next_++;

  bool hasValue = false;
  std::string value;
  // Splits at the first `=` only: `addr=a=b` gives the name `addr` and the value `a=b`. An empty
  // value still counts as given.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return fail(ErrHelp);
    }
    return fail(failf("flag provided but not defined: -" + name));
  }
  const Flag& flag = it->second;

  if (std::holds_alternative<bool*>(flag.target)) {
    if (hasValue) {
      if (auto r = setValue(flag, value); !r) {
        return fail(failf(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, r.error())));
      }
    } else {
      (void)setValue(flag, "true");
    }
  } else {
    // The next argument is taken whatever it looks like, so `-addr -port` sets `addr` to `-port`.
    if (!hasValue && next_ < rest_.size()) {
      hasValue = true;
      value = rest_[next_++];
    }
    if (!hasValue) return fail(failf("flag needs an argument: -" + name));
    if (auto r = setValue(flag, value); !r) {
      return fail(failf(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, r.error())));
    }
  }
  actual_[name] = true;
  return true;
}

Result<void> FlagSet::parse(std::span<const std::string> arguments) {
  // Set before any argument is read, so `parsed()` is true even after a failure.
  parsed_ = true;
  rest_.assign(arguments.begin(), arguments.end());
  next_ = 0;
  Error err;
  while (true) {
    auto more = parseOne();
    if (!more) {
      err = more.error();
      break;
    }
    if (!*more) break;
  }
  rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  if (!err) return ok();
  // A help request arrives here as an error too. `_Exit` runs no destructors or exit handlers and
  // need not flush stdio, hence the explicit flush before it.
  if (handling_ == ErrorHandling::ExitOnError) {
    // Nothing else runs yet; end at once, as the usage text is already out.
    std::fflush(nullptr);
    std::_Exit(2);
  }
  return fail(err);
}

}  // namespace fenwox::base
