/*
 * Defines the node's command-line flags and the process-wide settings they fill. registerFlags is
 * the one place where defaults are written: defaultSettings registers the flags on a fresh object
 * without parsing anything and returns what registration left there. mutableSettings starts from
 * that result, and settings gives read access to the same object. The remaining functions build
 * the version texts, normalise the market URL and check settings without changing them.
 */
#include "client/cmd/fenwox-client/settings.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/format.h"
#include "common/bitcoin/address.h"

namespace fenwox::client::cmd::fenwox_client {

// The flag set is given the address of each field, so `s` must stay in place for as long as the
// flags may be parsed.
void registerFlags(base::FlagSet& flags, Settings& s) {
  flags.stringVar(&s.extaddr, "extaddr", "auto", "IP address or name this host can be reached under from the internet");
  flags.stringVar(&s.extiface, "extiface", "",
                  "Network interface on which to listen for connections from other hosts (empty: every interface)");
  flags.intVar(&s.extport, "extport", -1, "Port that can be reached from the Internet (-1 disables incoming connections)");
  flags.intVar(&s.intport, "intport", 8081, "Network port on which to listen for internal connections (UI and workers)");
  flags.stringVar(&s.intiface, "intiface", "127.0.0.1",
                  "Network interface on which to listen for internal connections (UI and workers)");
  flags.stringVar(&s.resourcedir, "resourcedir", "auto", "Directory where the fenwox client loads resources from");
  flags.stringVar(&s.fenwoxurl, "fenwoxurl", std::string(DefaultFenwoxURL), "URL to contact the fenwox service at");
  flags.boolVar(&s.logOxel, "log-oxel", false, "Enable logging for content-addressable file storage");
  flags.intVar(&s.numUnmatchedBids, "num-unmatched-bids", 1, "Maximum number of unmatched bids for an article on server");
  flags.intVar(&s.numTransmittingBids, "num-transmitting-bids", 4, "Maximum number of transmissions at the same time");
  flags.stringVar(&s.trustedAccount, "trusted-account", std::string(DefaultTrustedAccount),
                  "Account to trust when verifying deposit information.");
  flags.stringVar(&s.datadir, "datadir", "",
                  "Folder that holds the node's key file (empty: .fenwox-client in the user's home)");
  flags.boolVar(&s.version, "version", false, "Print the program's name and version, then exit");
}

std::string versionText() {
  std::string out = fmt::format("{} {}", ProgramName, Version);
  // The separating space is added together with the label, so an empty label leaves no trailing
  // space.
  if (!BuildLabel().empty()) fmt::format_to(std::back_inserter(out), " {}", BuildLabel());
  return out;
}

std::string marketUserAgent() { return fmt::format("FenwoxClient/{}", Version); }

std::string normaliseMarketURL(std::string_view url) {
  std::string out(url);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

base::Result<void> checkSettings(const Settings& s) {
  auto url = boost::urls::parse_absolute_uri(s.fenwoxurl);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_authority() ||
      url->encoded_host().empty()) {
    return base::fail(
        base::errorf("Invalid -fenwoxurl {}: want an http:// or https:// URL with a host", base::quote(s.fenwoxurl)));
  }
  // Decoded just to see whether it is a valid address; the result is discarded and the setting
  // stays text.
  if (auto a = common::bitcoin::DecodeBitcoinAddress(s.trustedAccount); !a) {
    return base::fail(base::wrapf(a.error(), "Invalid -trusted-account {}: {}", base::quote(s.trustedAccount), a.error()));
  }
  return base::ok();
}

Settings defaultSettings() {
  Settings s;
  base::FlagSet flags(std::string(ProgramName), base::ErrorHandling::ContinueOnError);
  registerFlags(flags, s);
  return s;
}

Settings& mutableSettings() {
  // Built on the first call and kept until the process ends, so references handed out earlier see
  // later changes.
  static Settings s = defaultSettings();
  return s;
}

const Settings& settings() { return mutableSettings(); }

}  // namespace fenwox::client::cmd::fenwox_client
