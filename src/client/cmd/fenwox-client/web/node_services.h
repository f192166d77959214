// NodeServices: the process-wide objects behind the internal service, as
// start-up creates them: the one ActivityManager (with the node's store), the
// identity, the WorkerManager, and the internal service task.
//
// Start-up fills it step by step from its main task (identity, then worker
// manager, then `serve`), before the service task reads it; afterwards it is
// only read. It lives as long as the process: the process ends while tasks
// still use it.
#pragma once

#include <memory>
#include <string>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "client/cmd/fenwox-client/web/internal_service.h"
#include "client/engine/activity_manager.h"
#include "client/engine/engine_types.h"
#include "client/sell/endpoint_receiver.h"
#include "client/sell/worker_manager.h"

namespace fenwox::client::cmd::fenwox_client::web {

class NodeServices {
 public:
  // Creates the process's ActivityManager and its store.
  NodeServices() : activities_(std::make_unique<client::ActivityManager>()) {}

  client::ActivityManager& activities() { return *activities_; }
  void setIdentity(client::Identity identity) { identity_ = std::move(identity); }
  const client::Identity& identity() const { return identity_; }

  // The worker manager; every worker's sells are local-only when
  // `localOnly`, and remote sells open their receivers on `receiveManager`.
  void createWorkerManager(bool localOnly, client::receiveman::ReceiveManager* receiveManager) {
    client::WorkerManagerOptions o;
    o.localOnly = localOnly;
    if (!localOnly && receiveManager) {
      o.newWorkReceiver = [receiveManager, storage = activities_->GetStoragePtr()](client::WorkReceiverParams p)
          -> base::Result<std::shared_ptr<client::WorkReceiver>> {
        return client::NewWorkReceiver(p.log, std::move(p.info), *receiveManager, storage, p.encResultKey,
                                       p.handler);
      };
    }
    workers_ = std::make_unique<client::WorkerManager>(*activities_, receiveManager, o);
  }
  client::WorkerManager* workers() const { return workers_.get(); }

  // serveInternal with this node's objects (the worker manager must exist).
  void serve(base::BoundedQueue<base::Error>& errors, InternalServiceOptions options) {
    options.identity = identity_;
    serveInternal(*workers_, errors, options);
  }

 private:
  std::unique_ptr<client::ActivityManager> activities_;
  client::Identity identity_;
  std::unique_ptr<client::WorkerManager> workers_;
};

}  // namespace fenwox::client::cmd::fenwox_client::web
