// Transaction messages: any arguments from any sender in any phase are
// either accepted (one transition of the rule table, revision one up) or
// rejected without a trace in the transaction; nothing throws.
//
// Input: one byte choosing the phase (low nibble), the sender (next two
// bits) and the state (top bit), then "name=value" pairs separated by "&".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fenwox/tx_rules.h"

namespace cf = fenwox::common::fenwox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  cf::Transaction tx;
  tx.Buyer = "1BuyerAddress";
  tx.Seller = "1SellerAddress";
  tx.Phase = static_cast<cf::TxPhase>((control & 0x0f) % 9);
  tx.State = (control & 0x80) ? cf::TxState::RETIRED : cf::TxState::ACTIVE;
  tx.Timeout = fenwox::base::Time::utc(fenwox::base::Instant(2000, 0));
  const std::string_view senders[] = {tx.Buyer, tx.Seller, "1Stranger", ""};
  std::string_view sender = senders[(control >> 4) & 3];

  cf::TxArguments args;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    args.insert_or_assign(std::string(pair.substr(0, eq)),
                          std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }

  const cf::Transaction before = tx;
  cf::Tmessage m = cf::SendMessage(tx, fenwox::base::Time::utc(fenwox::base::Instant(1000, 0)), sender, args);
  if (m.PrePhase != before.Phase) std::abort();
  if (m.Accepted) {
    if (!m.RejectMessage.empty() || tx.Phase != m.PostPhase || tx.Revision != before.Revision + 1) std::abort();
    if (before.State != cf::TxState::ACTIVE) std::abort();
  } else {
    if (m.RejectMessage.empty() || !(tx == before)) std::abort();
  }
  return 0;
}
