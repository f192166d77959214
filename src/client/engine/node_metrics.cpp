#include "client/engine/node_metrics.h"

#include "base/fault.h"

namespace fenwox::client {

namespace {

constexpr const char* kModes[] = {"plain", "chunked", "assistive"};

}  // namespace

NodeMetrics::NodeMetrics(metrics::Registry& r) {
  for (BidType type : {BidType::BUY, BidType::SELL}) {
    for (TradeMode mode : {TradeMode::local, TradeMode::remote}) {
      metrics::Labels labels = {{"type", type == BidType::BUY ? "buy" : "sell"},
                                {"mode", mode == TradeMode::local ? "local" : "remote"}};
      size_t i = index(type, mode);
      started_[i] = &r.counter("fenwox_trades_started_total", "Cleared trades that started, by type and mode.", labels);
      succeeded_[i] = &r.counter("fenwox_trades_succeeded_total", "Trades that ended successfully.", labels);
      failed_[i] = &r.counter("fenwox_trades_failed_total", "Trades that ended with an error.", labels);
      duration_[i] = &r.histogram("fenwox_trade_duration_seconds",
                                  "Durations of cleared trades, from clearance to their end, by type and mode.",
                                  metrics::durationBounds(), labels);
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    metrics::Labels labels = {{"mode", kModes[i]}};
    sent_[i] = &r.counter("fenwox_work_bytes_sent_total",
                          "Work bytes sent to peers, by transmission mode (chunk bytes when chunked or assistive).",
                          labels);
    received_[i] = &r.counter("fenwox_work_bytes_received_total",
                              "Work bytes received from peers, by transmission mode (chunk bytes when chunked or "
                              "assistive).",
                              labels);
  }
  for (size_t i : {1, 2}) {
    skipped_[i] = &r.counter("fenwox_chunks_skipped_total", "Chunks not sent because the peer held them.",
                             {{"mode", kModes[i]}});
  }
}

metrics::Counter& NodeMetrics::chunksSkipped(TransmissionMode mode) {
  // A plain transfer sends the whole work: it has no chunks to skip.
  if (mode == TransmissionMode::plain) base::fault("plain transfers skip no chunks");
  return *skipped_[static_cast<size_t>(mode)];
}

oxel::remotesync::ChunkObserver NodeMetrics::senderObserver(TransmissionMode mode) {
  return [&sent = bytesSent(mode), &skipped = chunksSkipped(mode)](int64_t size, bool held) {
    if (held) {
      skipped.inc();
    } else {
      sent.add(static_cast<uint64_t>(size));
    }
  };
}

oxel::remotesync::ChunkObserver NodeMetrics::receiverObserver(TransmissionMode mode) {
  return [&received = bytesReceived(mode)](int64_t size, bool held) {
    if (!held) received.add(static_cast<uint64_t>(size));
  };
}

std::vector<metrics::Registration> watchStore(std::shared_ptr<oxel::BoundedStorage> storage) {
  metrics::Registry& r = metrics::processRegistry();
  std::vector<metrics::Registration> out;
  out.push_back(r.gaugeFunc("fenwox_store_capacity_bytes", "The store's capacity in bytes.", {},
                            [storage] { return storage->GetUsageInfo().Capacity; }));
  out.push_back(r.gaugeFunc("fenwox_store_used_bytes", "Bytes the store holds.", {},
                            [storage] { return storage->GetUsageInfo().Used; }));
  out.push_back(r.gaugeFunc("fenwox_store_cached_bytes", "Bytes the store holds for no one, evicted when space is needed.",
                            {}, [storage] {
                              oxel::UsageInfo u = storage->GetUsageInfo();
                              return u.Used - u.Locked;
                            }));
  return out;
}

metrics::Registration watchConnections(const net::Server& server, std::string port) {
  return metrics::processRegistry().gaugeFunc("fenwox_open_connections", "Connections open on the node's ports.",
                                              {{"port", std::move(port)}},
                                              [&server] { return static_cast<int64_t>(server.openConnections()); });
}

NodeMetrics& nodeMetrics() {
  static NodeMetrics metrics(metrics::processRegistry());
  return metrics;
}

}  // namespace fenwox::client
