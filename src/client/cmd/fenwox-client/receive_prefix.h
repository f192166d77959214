// The external URL prefix under which buyers reach this node's sell
// endpoints: "http://" + address + ":" + extport + "/".
// Pure functions (the second reads the process's settings); thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fenwox::client::cmd::fenwox_client {

// The prefix for `address` at `port`; an address containing ":" (IPv6) is
// written in square brackets.
std::string receiveManagerPrefixFor(std::string_view address, int64_t port);

// receiveManagerPrefixFor with the process's extport setting.
std::string getReceiveManagerPrefix(std::string_view address);


}  // namespace fenwox::client::cmd::fenwox_client
