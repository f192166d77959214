/*
 * Serializes a bid once and hashes that same text, so tag and body always agree.
 */
#include "market/store.h"

#include "base/hex.h"
#include "base/sha256.h"

namespace fenwox::market {

std::string entityTag(std::string_view json) {
  auto d = base::sha256(json);
  // The first 12 digest bytes become 24 hex digits, 26 characters with quotes.
  return "\"" + base::hexEncode(std::span<const unsigned char>(d.data(), 12)) + "\"";
}

StoredJSON ServedBid(const Bid& bid) {
  StoredJSON out{bid.MarshalJSON(), {}};
  out.etag = entityTag(out.json);
  return out;
}

}  // namespace fenwox::market
