// NodeMetrics: the node's trade and transfer counters in the process's
// metrics registry (what /metrics shows).
//
// Trades are counted once cleared, by type (buy, sell) and mode (local: a
// match inside this node; remote: through the market service): started
// when the cleared trade takes its branch, then succeeded or failed when
// the branch returns, whatever way it ends. A trade that ends before its
// clearance (never matched, interrupted while waiting) is not counted.
// The same trades' durations, from clearance to the branch's end whatever
// its outcome, go into the histogram fenwox_trade_duration_seconds by type
// and mode.
//
// Transfers count work data, by transmission mode: plain (the whole work in
// one request), chunked (the chunks the seller lacks) and assistive (chunks
// one seller copies from another). Sent and received bytes are the work's
// bytes (the chunks' bytes in chunked and assistive modes), before
// compression and without framing, so a buyer's chunked bytes sent equal
// its buy's BytesTransferred and the seller's bytes received. Chunks
// skipped are the chunks a sender left out because the peer held them.
// Counters are added once per write or per chunk.
//
// The store's and the servers' gauges are read at scrape time through the
// registrations `watchStore` and `watchConnections` return.
//
// `nodeMetrics()` is process-wide; its counters exist from its first use.
// Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/scope_guard.h"
#include "client/engine/engine_types.h"
#include "metrics/registry.h"
#include "net/server.h"
#include "oxel/remotesync/chunk_data.h"
#include "oxel/storage.h"

namespace fenwox::client {

enum class TradeMode { local, remote };
enum class TransmissionMode { plain, chunked, assistive };

class NodeMetrics {
 public:
  explicit NodeMetrics(metrics::Registry& registry);

  metrics::Counter& tradesStarted(BidType type, TradeMode mode) { return *started_[index(type, mode)]; }
  metrics::Counter& tradesSucceeded(BidType type, TradeMode mode) { return *succeeded_[index(type, mode)]; }
  metrics::Counter& tradesFailed(BidType type, TradeMode mode) { return *failed_[index(type, mode)]; }
  metrics::Histogram& tradeDuration(BidType type, TradeMode mode) { return *duration_[index(type, mode)]; }
  metrics::Counter& bytesSent(TransmissionMode mode) { return *sent_[static_cast<size_t>(mode)]; }
  metrics::Counter& bytesReceived(TransmissionMode mode) { return *received_[static_cast<size_t>(mode)]; }
  // Chunked or assistive (a plain transfer has no chunks: a fault).
  metrics::Counter& chunksSkipped(TransmissionMode mode);

  // A chunk observer (chunk_data.h) that counts a sender's chunks in
  // `mode` (chunked or assistive): bytes of the chunks sent, and the chunks
  // skipped.
  oxel::remotesync::ChunkObserver senderObserver(TransmissionMode mode);
  // A chunk observer that counts the bytes of the chunks received in `mode`.
  oxel::remotesync::ChunkObserver receiverObserver(TransmissionMode mode);

 private:
  static size_t index(BidType type, TradeMode mode) {
    return (type == BidType::BUY ? 0 : 2) + (mode == TradeMode::local ? 0 : 1);
  }

  std::array<metrics::Counter*, 4> started_{}, succeeded_{}, failed_{};
  std::array<metrics::Histogram*, 4> duration_{};
  std::array<metrics::Counter*, 3> sent_{}, received_{};
  std::array<metrics::Counter*, 3> skipped_{};  // [plain] unused
};

// The node's counters in metrics::processRegistry().
NodeMetrics& nodeMetrics();

// Gauges of the store's capacity, used bytes and cached bytes (used by
// entries nobody references, which eviction may drop), in the process
// registry while the registrations live.
std::vector<metrics::Registration> watchStore(std::shared_ptr<oxel::BoundedStorage> storage);
// The gauge fenwox_open_connections{port="<port>"} of `server`'s open
// connections, in the process registry while the registration lives; the
// server must outlive it.
metrics::Registration watchConnections(const net::Server& server, std::string port);

// Runs a cleared trade's branch and counts it: started, then succeeded or
// failed, and its duration, as the branch returns or throws.
template <typename Branch>
auto countTrade(BidType type, TradeMode mode, Branch&& branch) -> decltype(branch()) {
  NodeMetrics& m = nodeMetrics();
  m.tradesStarted(type, mode).inc();
  bool succeeded = false;
  const auto started = std::chrono::steady_clock::now();
  base::ScopeGuard count([&] {
    m.tradeDuration(type, mode).observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    (succeeded ? m.tradesSucceeded(type, mode) : m.tradesFailed(type, mode)).inc();
  });
  auto r = branch();
  succeeded = r.has_value();
  return r;
}

}  // namespace fenwox::client
