// NewSell: how a sell comes into being. It creates a SellActivity for a
// worker's article with a fresh key of the activity manager and a fresh
// result key, and registers it there, which offers it for clearance; the
// caller owns the sell with the manager and disposes it. Safe to call from
// any task; the worker's offer loop calls it holding the worker's lock.
#pragma once

#include <memory>

#include "base/error.h"
#include "client/engine/activity_manager.h"
#include "client/engine/engine_types.h"
#include "client/sell/sell_activity.h"
#include "client/sell/worker.h"

namespace fenwox::client {

// Creates and registers a sell for the worker's article; fails only if the
// secure random source fails (then nothing is registered).
base::Result<std::shared_ptr<SellActivity>> NewSell(ActivityManager& manager, std::shared_ptr<Worker> worker,
                                                    Identity identity, bool localOnly);

}  // namespace fenwox::client
