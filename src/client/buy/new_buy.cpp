#include "client/buy/new_buy.h"

#include <utility>

#include "base/time.h"
#include "client/engine/trade.h"

namespace fenwox::client {
namespace {

base::Result<std::shared_ptr<BuyActivity>> newBuy(ActivityManager& manager, const ArticleId& article,
                                                  Identity identity, std::optional<Money> price, bool awaitingWork) {
  base::Time now = base::Time::now();
  Trade::Init init;
  init.manager = &manager;
  init.key = manager.NewKey();
  init.bidType = BidType::BUY;
  init.article = article;
  init.awaitingWork = awaitingWork;
  init.identity = std::move(identity);
  init.now = now;
  if (awaitingWork) {
    // The price waits with the buy; startClearance publishes it.
    auto buy = std::make_shared<BuyActivity>(std::move(init), std::move(price));
    manager.Register(buy, true);
    return buy;
  }
  auto buy = std::make_shared<BuyActivity>(std::move(init));
  manager.Register(buy, price.has_value());
  // A buy matched locally during registration no longer awaits clearance,
  // so this publish does nothing then.
  if (price) buy->Publish(*price);
  return buy;
}

}  // namespace

base::Result<std::shared_ptr<BuyActivity>> NewBuy(ActivityManager& manager, const ArticleId& article,
                                                  Identity identity, std::optional<Money> price) {
  return newBuy(manager, article, std::move(identity), std::move(price), false);
}

base::Result<std::shared_ptr<BuyActivity>> NewBuyAwaitingWork(ActivityManager& manager, const ArticleId& article,
                                                              Identity identity, std::optional<Money> price) {
  return newBuy(manager, article, std::move(identity), std::move(price), true);
}

}  // namespace fenwox::client
