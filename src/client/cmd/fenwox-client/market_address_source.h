// MarketAddressSource: the node's public address as the market service sees
// it, asked with the market client's "myip" request (at most 120 bytes,
// exactly as received). The source of `extaddr auto` and of the
// address-refresh task. Stateless; thread-safe.
#pragma once

#include <string>

#include "base/error.h"
#include "client/cmd/fenwox-client/address_refresh.h"

namespace fenwox::client::cmd::fenwox_client {

class MarketAddressSource : public AddressSource {
 public:
  base::Result<std::string> DetermineIpAddress() override;
};

}  // namespace fenwox::client::cmd::fenwox_client
