// The node's deposit address: the check of the address the market publishes
// for the node's own account, and the request for a new one.
//
// The market is trusted for its books, not for deposit information: an
// account's `DepositInfo` is the form text of a DepositAddressMessage, and the
// address is shown as valid only when the trusted account (-trusted-account)
// signed it; any other signer, the message's own `Signer` field included,
// counts for nothing. Stateless apart from the relay it is given; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "client/cmd/fenwox-client/web/http_relay.h"
#include "client/cmd/fenwox-client/web/service_env.h"
#include "net/handler.h"

namespace fenwox::client::cmd::fenwox_client::web {

// The /myaccount filter: the bytes of an account's JSON become the JSON of
// {Account, Updated (local time), TrustedAccount, DepositAddress,
// DepositAddressValid}; bytes that are not an account's JSON pass unchanged.
base::Result<std::string> filterDepositAddress(std::string data, std::string_view trustedAccount);

// /requestdepositaddress: a fresh nonce, a DepositAddressRequest for the
// node's own address signed by its identity, sent to the market; then the
// cached account of `myAccount` is dropped. 200 with an empty body, or 500
// with the error's text.
void handleRequestDepositAddress(const ServiceEnv& env, HttpRelay& myAccount, net::ResponseWriter& w,
                                 net::Request& r);

}  // namespace fenwox::client::cmd::fenwox_client::web
