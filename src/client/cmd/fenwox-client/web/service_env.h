// ServiceEnv: what the handlers of the internal service work with.
//
// One per internal service, built before it serves and only read afterwards,
// so handlers running concurrently share it without a lock. The engine
// objects it points to lock themselves and must outlive the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/line_logger.h"
#include "base/logger.h"
#include "client/engine/activity_manager.h"
#include "client/engine/engine_types.h"
#include "client/sell/worker_manager.h"

namespace fenwox::client::cmd::fenwox_client::web {

class RunningBuys;
class Ui;

struct ServiceEnv {
  client::WorkerManager* workers = nullptr;
  client::ActivityManager* activities = nullptr;
  client::Identity identity;   // the node's key pair
  std::string resourceDir;     // info.json, templates/, htroot/
  std::string marketBaseURL;   // ends in "/"
  std::string trustedAccount;  // the signer of deposit information (-trusted-account)
  // Where the service listens: -intiface as given, and the bound port (set
  // by InternalService::listen). Host checks and push URLs are judged by it.
  std::string iface;
  uint16_t port = 0;
  base::Logger logger = base::Logger::Root();  // root of the buys' loggers
  // The lines without context (the process's standard line logger).
  std::shared_ptr<const base::LineLogger> lines = base::standardLineLogger();
  Ui* ui = nullptr;            // the UI's templates
  // The buys being answered (set by InternalService::listen; none: a buy
  // ends only with its request).
  std::shared_ptr<RunningBuys> buys;

  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    lines->output(fmt::format(f, std::forward<Args>(args)...));
  }
};

}  // namespace fenwox::client::cmd::fenwox_client::web
