/*
 * Rebuilds an account's JSON as a document that carries a checked deposit address, and sends the
 * signed request for a new one. The two meet in the relay's cache: what the filter returns,
 * `Updated` time included, is what the relay stores and serves again, and a request that succeeds
 * drops it, so the next read fetches and filters anew.
 */
#include "client/cmd/fenwox-client/web/deposit_address.h"

#include "base/crypto_rand.h"
#include "base/form_values.h"
#include "base/time.h"
#include "common/fenwox/account.h"
#include "common/fenwox/account_documents.h"
#include "common/json/writer.h"
#include "common/protocol/market.h"
#include "net/reply.h"

namespace fenwox::client::cmd::fenwox_client::web {

namespace fw = common::fenwox;

base::Result<std::string> filterDepositAddress(std::string data, std::string_view trustedAccount) {
  fw::ParticipantAccount account;
  if (!account.UnmarshalJSON(data)) return data;
  base::Time updated = base::Time::now();

  std::string depositAddress;
  bool valid = false;
  // The address is copied only after the form parses and the signature verifies, so the address
  // and the flag change together; failing either step still yields the full document, with an
  // empty address and false.
  if (auto values = base::ParseQuery(account.DepositInfo); values) {
    fw::DepositAddressMessage message;
    message.FromValues(*values);
    if (message.VerifyWith(trustedAccount)) {
      depositAddress = message.DepositAddress;
      valid = true;
    }
  }

  common::json::Writer w;
  w.beginObject();
  w.key("Account").raw(account.MarshalJSON());
  w.member("Updated", updated);
  w.member("TrustedAccount", trustedAccount);
  w.member("DepositAddress", depositAddress);
  w.member("DepositAddressValid", valid);
  w.endObject();
  return w.take();
}

void handleRequestDepositAddress(const ServiceEnv& env, HttpRelay& myAccount, net::ResponseWriter& w,
                                 net::Request&) {
  auto sent = [&]() -> base::Result<void> {
    if (!env.identity) return base::fail(base::Error::make("no identity"));
    auto nonce = common::protocol::GetNonce();
    if (!nonce) return base::fail(nonce.error());
    fw::DepositAddressRequest request;
    request.Nonce = std::move(*nonce);
    request.Participant = env.identity->GetAddress();
    if (auto r = request.SignWith(*env.identity, base::cryptoRand()); !r) return r;
    return common::protocol::SendDepositAddressRequest(request);
  }();
  if (!sent) {
    net::writeError(w, sent.error().message(), 500);
    return;
  }
  // Reached only once the market took the request; after a failure the cached account stays.
  myAccount.InvalidateCache();
  w.writeHeader(200);
}

}  // namespace fenwox::client::cmd::fenwox_client::web
