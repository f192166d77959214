#include "client/sell/new_sell.h"

#include <utility>

#include "base/time.h"
#include "client/engine/trade.h"

namespace fenwox::client {

base::Result<std::shared_ptr<SellActivity>> NewSell(ActivityManager& manager, std::shared_ptr<Worker> worker,
                                                    Identity identity, bool localOnly) {
  base::Time now = base::Time::now();
  ActivityKey key = manager.NewKey();
  WorkerState state = worker->GetWorkerState();
  auto resultKey = manager.NewResultKey();
  if (!resultKey) return base::fail(resultKey.error());
  Trade::Init init;
  init.manager = &manager;
  init.key = key;
  init.bidType = BidType::SELL;
  init.article = state.Info.Article;
  init.localOnly = localOnly;
  init.identity = std::move(identity);
  init.encResultKey = *resultKey;
  init.now = now;
  auto sell = std::make_shared<SellActivity>(std::move(init), std::move(worker));
  manager.Register(sell, false);
  return sell;
}

}  // namespace fenwox::client
