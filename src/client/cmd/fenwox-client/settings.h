// The node's fixed values and its process-wide settings, one per command-line
// option, plus the values start-up derives from them.
//
// Start-up (startup.h) writes the settings once, before any task starts;
// afterwards every part of the program only reads them through `settings()`,
// so no lock guards them. Options are registered in the order of the option
// table; the usage text lists them by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/flags.h"
#include "base/version.h"

namespace fenwox::client::cmd::fenwox_client {

// Names the flag set, the resource subdirectory under share/, the
// configuration directory and the expected info.json text.
inline constexpr std::string_view ProgramName = "fenwox-client";
inline constexpr std::string_view Version = base::kVersion;

using base::BuildLabel;  // the build label printed after the version

// Where the project's own local market service listens.
inline constexpr std::string_view DefaultFenwoxURL = "http://127.0.0.1:8090/";
// The trusted signer of deposit-address information: a valid main-network
// Base58Check address (version 0, checksummed) whose 20-byte hash was made up
// for this default, so that it belongs to nobody. Deployments set their own
// with -trusted-account.
inline constexpr std::string_view DefaultTrustedAccount = "1yopSgWWmVfZ2ghwPwGaoqaHJuyLeDC4T";

struct Settings {
  // The options, named as on the command line.
  std::string extaddr;
  std::string extiface;               // -extiface: empty for every interface
  int64_t extport = 0;
  int64_t intport = 0;
  std::string intiface;
  std::string resourcedir;
  std::string fenwoxurl;
  bool logOxel = false;               // -log-oxel
  int64_t numUnmatchedBids = 0;       // -num-unmatched-bids
  int64_t numTransmittingBids = 0;    // -num-transmitting-bids
  std::string trustedAccount;         // -trusted-account
  std::string datadir;                // -datadir: the key file's folder; empty for the home default
  bool version = false;               // -version: print the version and end

  // Derived during start-up.
  std::string userAgent;       // "FenwoxClient/" + version, for every market request
  std::string marketBaseURL;   // fenwoxurl with a trailing "/"
  std::string resourceDir;     // the resolved resource directory
};

// Registers the thirteen options in table order, bound to `s`, which takes the defaults.
void registerFlags(base::FlagSet& flags, Settings& s);

// Refuses option values the node cannot work with, before anything starts:
// "Invalid -fenwoxurl %#v: want an http:// or https:// URL with a host" and
// "Invalid -trusted-account %#v: %v" (the address decoder's message).
base::Result<void> checkSettings(const Settings& s);

// The options' defaults (derived values empty).
Settings defaultSettings();

// What -version prints: "fenwox-client 0.7.0", then the build label if there is one.
std::string versionText();

// "FenwoxClient/0.7.0".
std::string marketUserAgent();

// The market base URL: `url` with "/" appended unless it already ends with one.
std::string normaliseMarketURL(std::string_view url);

// The process-wide settings, read-only once start-up has written them; the
// defaults until then.
const Settings& settings();
// The same object for start-up to fill (and for tests that set up a node).
Settings& mutableSettings();

}  // namespace fenwox::client::cmd::fenwox_client
