/*
 * Passes the address question on to the market client and returns its answer or error unchanged.
 */
#include "client/cmd/fenwox-client/market_address_source.h"

#include "common/protocol/market.h"

namespace fenwox::client::cmd::fenwox_client {

base::Result<std::string> MarketAddressSource::DetermineIpAddress() { return common::protocol::DetermineIpAddress(); }

}  // namespace fenwox::client::cmd::fenwox_client
