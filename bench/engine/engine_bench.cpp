// Local trades through the trading engine, beside bare HTTP round trips to
// the same in-process worker, measured in the same run:
//   LocalTrade/threads:1 and /threads:16     NewBuy, PerformBuy (local match,
//       push to the worker, result stored and handed over), Dispose
//   PushRoundTrip/threads:1 and /threads:16  one POST of the same work on a
//       fresh scoped transport, as each push of a sell makes it
//   KeepAliveRoundTrip/threads:1 and /16     the same POST on a pooled connection
// The worker answers at once and reports itself idle again, as worker
// programs do. items_per_second is trades (or round trips) per second.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/logger.h"
#include "base/stream.h"
#include "client/buy/buy_activity.h"
#include "client/buy/new_buy.h"
#include "client/engine/activity_manager.h"
#include "client/sell/worker_manager.h"
#include "common/protocol/transport.h"
#include "net/client.h"
#include "net/server.h"
#include "oxel/ram/storage.h"

namespace {

using namespace fenwox;
using client::ActivityManager;
using client::ArticleId;
using client::WorkerInfo;
using client::WorkerManager;

constexpr int kWorkers = 16;
const std::string kWork(1024, 'w');

struct Node {
  base::Logger quiet{std::make_shared<base::LineLogger>(::open("/dev/null", O_WRONLY | O_CLOEXEC))};
  ActivityManager am{oxel::ram::NewRamStorage(256 << 20), quiet};
  std::unique_ptr<net::Server> worker;
  std::unique_ptr<WorkerManager> wm;
  std::vector<WorkerInfo> infos;
  std::string rawURL;

  Node() {
    net::ServerOptions so;
    so.logger = quiet;
    worker = std::make_unique<net::Server>(
        [this](net::ResponseWriter& w, net::Request& r) {
          auto work = base::readAll(*r.body);
          w.writeHeader(200);
          (void)base::writeString(w, work ? *work : std::string());
          // "/push/<n>": a registered worker reports itself idle again.
          if (r.path.starts_with("/push/") && !wm->RegisterWorker(infos[std::stoi(r.path.substr(6))], nullptr)) std::abort();
        },
        so);
    if (!worker->listen("127.0.0.1", 0)) std::abort();
    worker->start();
    rawURL = fmt::format("http://{}/raw", worker->address());
    client::WorkerManagerOptions wo;
    wo.localOnly = true;
    wo.logger = quiet;
    wm = std::make_unique<WorkerManager>(am, nullptr, wo);
    for (int i = 0; i < kWorkers; ++i) {
      infos.push_back(WorkerInfo{fmt::format("w{}", i), ArticleId("bench"), "http-push",
                                 fmt::format("http://{}/push/{}", worker->address(), i)});
    }
    for (const auto& i : infos) {
      if (!wm->RegisterWorker(i, nullptr)) std::abort();
    }
  }
  ~Node() {
    wm.reset();
    worker->stop();
  }
};

Node* node = nullptr;

oxel::FilePtr storeWork() {
  auto t = node->am.GetStorage().Create("bench work");
  if (!t->Write(std::span<const char>(kWork.data(), kWork.size())) || !t->Close()) std::abort();
  auto f = t->File();
  t->Dispose();
  return f;
}

void LocalTrade(benchmark::State& state) {
  oxel::FilePtr work = storeWork();
  base::Context ctx;
  for (auto _ : state) {
    auto buy = *NewBuy(node->am, ArticleId("bench"), nullptr, std::nullopt);
    auto r = buy->PerformBuy(ctx, node->quiet, *work);
    if (!r || (*r)->Size() != static_cast<int64_t>(kWork.size())) {
      state.SkipWithError(r ? "wrong result size" : r.error().message().c_str());
      break;
    }
    buy->Dispose();
  }
  state.SetItemsProcessed(state.iterations());
}

void roundTrips(benchmark::State& state, bool freshTransport) {
  std::shared_ptr<net::RoundTripper> pooled = net::Transport::make();
  for (auto _ : state) {
    std::shared_ptr<common::protocol::ScopedTransport> scoped;
    std::shared_ptr<net::RoundTripper> transport = pooled;
    if (freshTransport) transport = scoped = common::protocol::NewScopedTransport();
    net::Client c = common::protocol::NewClient(transport);
    auto req = net::makeRequest("POST", node->rawURL, std::make_shared<base::StringReader>(kWork));
    req->header.set("Content-Type", "application/octet-stream");
    auto res = c.Do(std::move(*req));
    if (!res) {
      state.SkipWithError(res.err().message().c_str());
      break;
    }
    auto body = base::readAll(*res->body);
    if (!body || body->size() != kWork.size()) {
      state.SkipWithError("wrong answer");
      break;
    }
    if (scoped) (void)scoped->Close();
  }
  state.SetItemsProcessed(state.iterations());
}

void PushRoundTrip(benchmark::State& state) { roundTrips(state, true); }
void KeepAliveRoundTrip(benchmark::State& state) { roundTrips(state, false); }

BENCHMARK(LocalTrade)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(PushRoundTrip)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(KeepAliveRoundTrip)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Node n;
  node = &n;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  node = nullptr;
  return 0;
}
