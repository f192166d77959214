// The external URL prefix under which buyers reach this node's sell
// endpoints: "http://" + address + ":" + extport + "/".
//
// ReceiveManagerPrefixHolder keeps the receive manager's current prefix until
// the receive manager itself (which guards its prefix and its endpoint table
// with one lock) takes this role. The address-refresh task writes the prefix
// while sells read it; both go through the holder's lock. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace fenwox::client::cmd::fenwox_client {

// The prefix for `address` at `port`; an address containing ":" (IPv6) is
// written in square brackets.
std::string receiveManagerPrefixFor(std::string_view address, int64_t port);

// receiveManagerPrefixFor with the process's extport setting.
std::string getReceiveManagerPrefix(std::string_view address);

class ReceiveManagerPrefixHolder {
 public:
  // Endpoints created afterwards get the new prefix; earlier ones keep theirs.
  void setPrefix(std::string prefix) {
    std::lock_guard lock(mutex_);
    prefix_ = std::move(prefix);
  }
  // The current prefix; empty while the node accepts no outside connections.
  std::string prefix() const {
    std::lock_guard lock(mutex_);
    return prefix_;
  }

 private:
  mutable std::mutex mutex_;
  std::string prefix_;
};

}  // namespace fenwox::client::cmd::fenwox_client
