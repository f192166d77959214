#include "client/sell/sell_activity.h"

#include <mutex>

#include "base/scope_guard.h"
#include "client/engine/activity_manager.h"
#include "client/engine/guarded.h"
#include "client/engine/node_metrics.h"
#include "common/protocol/transport.h"
#include "net/client.h"

namespace fenwox::client {

namespace {

// The work as the push exchange reads it. The exchange may close its body
// from another task while its writer task is still reading, so reads and
// the close are serialised here; a read of a store reader never blocks.
class SerialReader : public base::ReadCloser {
 public:
  explicit SerialReader(oxel::ReaderPtr r) : r_(std::move(r)) {}
  base::Result<size_t> read(std::span<char> buf) override {
    std::lock_guard lock(mutex_);
    if (!r_) return base::fail(base::ErrClosedPipe);
    return r_->read(buf);
  }
  base::Result<void> close() override {
    std::lock_guard lock(mutex_);
    if (!r_) return base::ok();
    auto r = r_->close();
    r_.reset();
    return r;
  }

 private:
  std::mutex mutex_;
  oxel::ReaderPtr r_;
};

// Work up to this size is pushed from memory: it goes out together with the
// request's header, without a task of the exchange to stream it.
constexpr int64_t kInMemoryWorkLimit = 16 * 1024;

}  // namespace

base::Result<net::RequestBody> pushBody(oxel::File& work) {
  int64_t size = work.Size();
  if (size > kInMemoryWorkLimit) {
    // Shared with the exchange, which may still be sending it when the
    // answer has come; whoever lets go last releases the reader.
    return net::RequestBody(std::make_shared<SerialReader>(work.Open()), size);
  }
  oxel::ReaderPtr r = work.Open();
  auto text = base::readAll(*r);
  (void)r->close();
  if (!text) return base::fail(text.error());
  return net::RequestBody(std::move(*text));
}

ActivityState SellActivity::GetState() const {
  ActivityState s = trade_.report();
  progress_.fill(s);
  return s;
}

base::Result<void> SellActivity::PerformSell(const base::Context& ctx, const base::Logger& log,
                                             const WorkReceiverFactory& newReceiver) {
  log.Print("Sell started");
  // An exception is a failure like any other: the sell still ends here, so
  // that the worker's task disposes it and the buy stops waiting for it.
  base::Result<void> r = guarded([&] { return doPerformSell(ctx, log, newReceiver); });
  trade_.end(r ? base::Error() : r.error());
  log.Print("Sell finished");
  return r;
}

base::Result<void> SellActivity::doPerformSell(const base::Context& ctx, const base::Logger& log,
                                               const WorkReceiverFactory& newReceiver) {
  if (auto r = trade_.awaitClearance(ctx, log); !r) return r;
  if (auto buy = trade_.localMatch()) {
    return countTrade(BidType::SELL, TradeMode::local, [&] { return doLocalSell(ctx, log, buy); });
  }
  return countTrade(BidType::SELL, TradeMode::remote, [&] { return doRemoteSell(ctx, log, newReceiver); });
}

base::Result<void> SellActivity::doLocalSell(const base::Context& ctx, const base::Logger&,
                                             const std::shared_ptr<LocalHandoff>& buy) {
  auto taken = buy->takeWork(ctx);
  if (!taken) return base::fail(base::Error::make("Buy was no longer alive on start of local sell"));
  oxel::FilePtr work = std::move(*taken);

  auto body = pushBody(*work);
  trade_.holdWork(std::move(work));
  if (!body) return base::fail(base::wrap("Error reading work: {}", body.error()));

  auto transport = common::protocol::NewScopedTransport();
  base::ScopeGuard closeTransport([&] { (void)transport->Close(); });
  net::Client client = common::protocol::NewClient(transport);

  auto pushed = worker_->DoWork(std::move(*body), client);
  if (!pushed) return base::fail(base::wrap("Worker finished with error: {}", pushed.error()));
  std::unique_ptr<base::ReadCloser> resultReader = std::move(*pushed);
  base::ScopeGuard closeResult([&] { (void)resultReader->close(); });

  oxel::TemporaryPtr tmp = trade_.manager().GetStorage().Create(fmt::format("Sell #{}", trade_.key()));
  base::ScopeGuard disposeTmp([&] { tmp->Dispose(); });
  // A result cut short is not stored: the temporary is abandoned.
  if (auto c = guarded([&] { return base::copy(*tmp, *resultReader); }); !c) {
    return base::fail(base::wrap("Error reading work result: {}", c.error()));
  }
  if (auto c = tmp->Close(); !c) {
    return base::fail(base::wrap("Error closing temporary of result data: {}", c.error()));
  }
  oxel::FilePtr result = tmp->File();
  buy->putResult(result->Duplicate());
  trade_.holdResult(std::move(result));

  // Wait until the buy has taken its copy of the result; the outcome does not matter.
  buy->awaitResultTaken(ctx);
  return base::ok();
}

}  // namespace fenwox::client
