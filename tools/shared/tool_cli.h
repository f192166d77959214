// The command-line convention of the companion programs (fenwox-market,
// fenwox-example-worker, fenwox-keytool, fenwox-chunks), so that they answer
// alike:
//
//   -h, -help, --help   usage on standard error, exit status 0
//   -version            "<program> 0.7.0" on standard output, exit status 0
//   a usage error       the problem and the usage on standard error, status 2
//   a failure           "<program>: <message>" on standard error, status 1
//
// Like the node's flag parser, everything a user did not ask for as output
// goes to standard error. Header-only, stateless, callable from any thread.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/stream.h"
#include "base/version.h"

namespace fenwox::tools {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The tools ship with the node and carry its version.
inline constexpr std::string_view kToolVersion = base::kVersion;

inline bool isHelpArg(std::string_view a) { return a == "-h" || a == "-help" || a == "--help"; }
inline bool isVersionArg(std::string_view a) { return a == "-version" || a == "--version"; }

inline int printVersion(std::string_view program) {
  fmt::print("{} {}\n", program, kToolVersion);
  return kExitOK;
}

inline int printHelp(std::string_view usage) {
  fmt::print(stderr, "{}", usage);
  return kExitOK;
}

inline int usageError(std::string_view program, std::string_view problem, std::string_view usage) {
  fmt::print(stderr, "{}: {}\n{}", program, problem, usage);
  return kExitUsage;
}

inline int failure(std::string_view program, std::string_view message) {
  fmt::print(stderr, "{}: {}\n", program, message);
  return kExitFailure;
}

// Parses `args` into `flags`, whose own texts are replaced by the tool's
// `usage` (a callable of the flag set giving the usage text); `version` is
// the variable of the tool's -version flag. The exit status for -h,
// -version or a usage error, or nullopt when the tool goes on.
template <typename Usage>
std::optional<int> parseFlags(std::string_view program, base::FlagSet& flags, const std::vector<std::string>& args,
                              const bool& version, Usage usage) {
  static base::DiscardWriter quiet;  // only counts what it is given
  flags.setOutput(&quiet);
  if (auto parsed = flags.parse(args); !parsed) {
    if (parsed.error().is(base::ErrHelp)) return printHelp(usage(flags));
    return usageError(program, parsed.error().message(), usage(flags));
  }
  if (version) return printVersion(program);
  return std::nullopt;
}

}  // namespace fenwox::tools
