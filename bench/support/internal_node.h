// InternalNode: the internal service of a node assembled in-process for a
// benchmark: a RAM store, the activity and worker managers (local workers
// only), the UI from the source tree's resource directory, a fixed key, and
// a log that goes to /dev/null (the benchmark's own log lines would only
// measure the terminal). The service listens on a free port of 127.0.0.1
// from construction until destruction. Needs FENWOX_RESOURCES defined as the
// resource directory. Not thread-safe; the service itself is.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/line_logger.h"
#include "base/logger.h"
#include "client/cmd/fenwox-client/web/internal_service.h"
#include "client/cmd/fenwox-client/web/ui.h"
#include "client/engine/activity_manager.h"
#include "client/sell/worker_manager.h"
#include "common/bitcoin/keypair.h"
#include "oxel/ram/storage.h"

namespace fenwox::bench {

struct InternalNode {
  // A node with a store of `storeBytes` whose relays ask `marketBaseURL` ("": none).
  explicit InternalNode(int64_t storeBytes, const std::string& marketBaseURL = "") {
    namespace web = client::cmd::fenwox_client::web;
    storage = oxel::ram::NewRamStorage(storeBytes);
    activities = std::make_unique<client::ActivityManager>(storage);
    client::WorkerManagerOptions o;
    o.localOnly = true;
    workers = std::make_unique<client::WorkerManager>(*activities, nullptr, o);
    ui = std::make_unique<web::Ui>(FENWOX_RESOURCES);
    auto env = std::make_shared<web::ServiceEnv>();
    env->workers = workers.get();
    env->activities = activities.get();
    env->identity = *common::bitcoin::KeyPair::FromPrivateKeyRaw(std::string(31, '\0') + "\x07", true, 0);
    env->resourceDir = FENWOX_RESOURCES;
    env->marketBaseURL = marketBaseURL;
    env->ui = ui.get();
    env->lines = std::make_shared<base::LineLogger>(::open("/dev/null", O_WRONLY));
    env->logger = base::Logger(env->lines);
    service = std::make_unique<web::InternalService>(env);
    (void)service->listen("127.0.0.1", 0);
    service->start();
  }
  ~InternalNode() { service->stop(); }
  InternalNode(const InternalNode&) = delete;
  InternalNode& operator=(const InternalNode&) = delete;

  uint16_t port() const { return service->port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

  std::shared_ptr<oxel::BoundedStorage> storage;
  std::unique_ptr<client::ActivityManager> activities;
  std::unique_ptr<client::WorkerManager> workers;
  std::unique_ptr<client::cmd::fenwox_client::web::Ui> ui;
  std::unique_ptr<client::cmd::fenwox_client::web::InternalService> service;
};

}  // namespace fenwox::bench
