// Workers: the local programs that compute the results of the node's sells.
//
// `WorkerInfo` is a worker's registration data, `WorkerState` the report of a
// registered worker (a copy, free to pass between threads). `Worker` is what a
// sell needs of its worker: push work to it, read its state. The worker
// manager implements it; see worker_manager.h for locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/stream.h"
#include "client/engine/engine_types.h"
#include "net/request_body.h"

namespace fenwox::net {
class Client;
}

namespace fenwox::client {

struct WorkerInfo {
  std::string Id;
  ArticleId Article;
  std::string Method;  // the web service registers "http-push"
  std::string PushURL;

  friend bool operator==(const WorkerInfo&, const WorkerInfo&) = default;
};

// "{Id Article Method PushURL}": the field values inside braces, as log lines print the record.
std::string workerInfoText(const WorkerInfo& info);

struct WorkerState {
  std::string LastError;
  WorkerInfo Info;
  bool Idle = false;
  bool Unregistered = false;
  int64_t Blockers = 0;
};

// The JSON object of a worker's report (LastError, Info, Idle, Unregistered,
// Blockers), without a line feed.
std::string workerStateJson(const WorkerState& state);

class Worker {
 public:
  virtual ~Worker() = default;
  // Pushes the work to the worker through `client` (POST, Content-Type
  // application/octet-stream). Status 200: the answer's body is the result,
  // read and closed by the caller. Any other status: "Worker returned
  // status: <code reason>"; the worker stays busy after 500 and is idle
  // again after any other status or no answer.
  // The exchange may go on reading a streamed `work` after DoWork returns;
  // the body shares the stream's ownership.
  virtual base::Result<std::unique_ptr<base::ReadCloser>> DoWork(net::RequestBody work, net::Client& client) = 0;
  // A copy of the worker's state. Called by NewSell inside the offer loop,
  // which holds the worker's lock: it does not lock again.
  virtual WorkerState GetWorkerState() const = 0;
};

}  // namespace fenwox::client

template <>
struct fmt::formatter<fenwox::client::WorkerInfo> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fenwox::client::WorkerInfo& w, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fenwox::client::workerInfoText(w), ctx);
  }
};
