// Fuzz target: the /myaccount filter over arbitrary market bytes, both as the
// whole answer and as the DepositInfo of a well-formed account. It must end
// with an answer, never a crash, and never vouch for a deposit address:
// nothing here is signed by the trusted account.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "client/cmd/fenwox-client/web/deposit_address.h"
#include "common/fenwox/account.h"

namespace web = fenwox::client::cmd::fenwox_client::web;

namespace {

constexpr const char* kTrusted = "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH";

void check(const std::string& in) {
  auto out = web::filterDepositAddress(in, kTrusted);
  if (!out) return;
  if (*out == in) return;
  auto v = boost::json::parse(*out);
  if (v.as_object().at("DepositAddressValid").as_bool()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  check(text);
  fenwox::common::fenwox::ParticipantAccount account;
  account.Participant = "1Me";
  account.DepositInfo = text;
  check(account.MarshalJSON());
  return 0;
}
