/*
 * Builds the external URL prefix by wrapping a host and port, the port coming from the process
 * settings on request.
 */
#include "client/cmd/fenwox-client/receive_prefix.h"

#include <fmt/format.h>

#include "client/cmd/fenwox-client/settings.h"

namespace fenwox::client::cmd::fenwox_client {

std::string receiveManagerPrefixFor(std::string_view address, int64_t port) {
  if (address.find(':') != std::string_view::npos) return fmt::format("http://[{}]:{}/", address, port);
  return fmt::format("http://{}:{}/", address, port);
}

std::string getReceiveManagerPrefix(std::string_view address) {
  return receiveManagerPrefixFor(address, settings().extport);
}

}  // namespace fenwox::client::cmd::fenwox_client
