// Bids for the store tests: a PLACED bid at a fixed instant of the tests'
// clock, so that expiry and age can be set by seconds.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"
#include "common/fenwox/records.h"
#include "common/money/money.h"

namespace fenwox::market::testing {

// The tests' clock: `seconds` after a fixed instant.
inline base::Time at(int64_t seconds) { return base::Time::utc(base::Instant(1700000000 + seconds, 0)); }

// A PLACED bid created at(created) that expires 600 s later, with no fee.
inline common::fenwox::Bid makeBid(common::fenwox::BidType type, std::string article, common::money::Money price,
                                   std::string participant, int64_t created) {
  common::fenwox::Bid b;
  b.Type = type;
  b.State = common::fenwox::BidState::PLACED;
  b.Article = common::fenwox::ArticleId(std::move(article));
  b.Price = price;
  b.Fee = common::money::Money{0, price.Currency};
  b.Participant = std::move(participant);
  b.Created = at(created);
  b.Expires = at(created + 600);
  return b;
}

}  // namespace fenwox::market::testing
