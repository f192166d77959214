// How a remote sell gets its work receiver: the endpoint on the node's
// external service where the buyer delivers the work and collects the
// encrypted result. Start-up installs a factory when the node has an
// external port; without one every sell stays local.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "client/sell/work_handler.h"

namespace fenwox::client {

struct WorkReceiverParams {
  base::Logger log;
  std::string info;  // "Sell #<key>": names the receiver's files and log lines
  Tkey encResultKey;  // the key the result is encrypted with
  // The sell behind the receiver; the receiver keeps it alive while it may call it.
  std::shared_ptr<WorkHandler> handler;
};

using WorkReceiverFactory = std::function<base::Result<std::shared_ptr<WorkReceiver>>(WorkReceiverParams)>;

}  // namespace fenwox::client
