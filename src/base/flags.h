// FlagSet: the command-line option parser of the node.
//
// Options are registered with a name, a default value and a help text, each
// bound to a variable that the caller owns (it must outlive the flag set);
// the variable takes the default at registration. Parsing rules: an option is
// "-name" or "--name", followed by its value as the next argument or after
// "=" ("-name value", "-name=value"); a boolean option stands alone (true) or
// takes "=true"/"=false" (and the other spellings 1, t, T, TRUE, True, 0, f,
// F, FALSE, False). Integers are decimal, or 0x/0o/0b/leading-0 prefixed, with
// an optional sign and "_" between digits. Parsing stops at the first argument
// that is not an option (a lone "-" included) or after "--"; the rest is
// available from `args()`.
//
// On an error the problem is printed ("flag provided but not defined: -x",
// "invalid value \"x\" for flag -intport: parse error", "flag needs an
// argument: -intport", ...), then the usage text: "Usage of <name>:\n" and, for
// each option in lexicographical order of the names, "  -name type\n    \thelp"
// with " (default ...)" unless the default is the type's zero value (texts
// quoted, numbers bare; booleans print no type). "-h" and "-help", unless
// registered, print the usage text alone and report ErrHelp. With
// ExitOnError every such outcome ends the process with exit status 2.
//
// Not thread-safe: register and parse from one task, before others start.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace fenwox::base {

// Reported by `parse` for "-h" and "-help" when no such option is registered.
inline const Error ErrHelp = Error::sentinel("flag: help requested");

enum class ErrorHandling {
  ContinueOnError,  // parse returns the error
  ExitOnError,      // parse ends the process with exit status 2
};

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers an option bound to `*target` and sets `*target` to `value`.
  // Registering a name twice is a fault ("flag redefined: <name>").
  void boolVar(bool* target, std::string name, bool value, std::string usage);
  void intVar(int64_t* target, std::string name, int64_t value, std::string usage);
  void stringVar(std::string* target, std::string name, std::string value, std::string usage);

  // Parses the arguments after the program name (see the header comment).
  Result<void> parse(std::span<const std::string> arguments);
  bool parsed() const { return parsed_; }
  // The arguments left after the options.
  const std::vector<std::string>& args() const { return rest_; }

  // Sets an option by name as if given on the command line; errors carry the
  // value parser's text ("parse error", "value out of range") or "no such flag -<name>".
  Result<void> set(std::string_view name, std::string_view value);
  // True if `name` was given on the command line (or through `set`).
  bool isSet(std::string_view name) const { return actual_.contains(std::string(name)); }

  // Where problems and the usage text go; nullptr (the default) is standard error.
  void setOutput(Writer* out) { out_ = out; }
  const std::string& name() const { return name_; }

  // The option lines of the usage text, in lexicographical order.
  std::string defaultsText() const;
  // "Usage of <name>:\n" followed by `defaultsText()`.
  std::string usageText() const;
  // Writes `usageText()` to the output.
  void usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // the default as text
    std::variant<bool*, int64_t*, std::string*> target;
  };

  void define(Flag flag);
  // Parses one argument; false when the options have ended.
  Result<bool> parseOne();
  // Prints `message` and the usage text, returns `message` as an error.
  Error failf(std::string message);
  void output(std::string_view text) const;
  static Result<void> setValue(const Flag& flag, std::string_view value);

  std::string name_;
  ErrorHandling handling_;
  Writer* out_ = nullptr;
  std::map<std::string, Flag, std::less<>> formal_;  // sorted: the usage text lists by name
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> rest_;
  size_t next_ = 0;
  bool parsed_ = false;
};

// Integer text as the flag set reads it (optional sign; base from the 0x, 0o,
// 0b or 0 prefix, else decimal; "_" only between digits). Errors: "parse
// error", "value out of range".
Result<int64_t> parseFlagInt(std::string_view text);
// Boolean text: 1 t T TRUE true True / 0 f F FALSE false False; else "parse error".
Result<bool> parseFlagBool(std::string_view text);

}  // namespace fenwox::base
