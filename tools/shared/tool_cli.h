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
#include <string_view>

#include <fmt/format.h>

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

}  // namespace fenwox::tools
