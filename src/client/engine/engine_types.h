// The names the trading engine uses for the types of the modules below it:
// money, articles, bid types, the node's key pair and the store's handles.
// One place, so that the engine's headers read like the rest of the node.
#pragma once

#include <memory>

#include "common/bitcoin/keypair.h"
#include "common/fenwox/article.h"
#include "common/fenwox/enums.h"
#include "common/fenwox/records.h"
#include "common/fenwox/values.h"
#include "common/money/money.h"
#include "oxel/storage.h"

namespace fenwox::client {

using Money = common::money::Money;
using ArticleId = common::fenwox::ArticleId;
using BidType = common::fenwox::BidType;
// The node's key pair, shared by every task that signs for it.
using Identity = common::bitcoin::KeyPairPtr;

}  // namespace fenwox::client
