// NewBuy, NewBuyAwaitingWork: how a buy comes into being. Each creates a
// BuyActivity with a fresh key of the activity manager and registers it
// there, which offers it for clearance; the caller owns the buy with the
// manager and disposes it. Safe to call from any task.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "client/buy/buy_activity.h"
#include "client/engine/activity_manager.h"
#include "client/engine/engine_types.h"

namespace fenwox::client {

// Creates and registers a buy; publishes it at `price` if one is given.
base::Result<std::shared_ptr<BuyActivity>> NewBuy(ActivityManager& manager, const ArticleId& article,
                                                  Identity identity, std::optional<Money> price);
// Creates and registers a buy whose work is still to come: it is listed at
// once, but is matched locally, offered to the mandates and published at
// `price` only when PerformBuy hands it the complete work
// (ActivityManager::startClearance). The buy endpoint creates its buys so,
// before it receives the upload.
base::Result<std::shared_ptr<BuyActivity>> NewBuyAwaitingWork(ActivityManager& manager, const ArticleId& article,
                                                              Identity identity, std::optional<Money> price);

}  // namespace fenwox::client
