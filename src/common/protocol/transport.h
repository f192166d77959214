// Clients and transports for the node's conversations: the market service,
// other nodes, local workers.
//
// `NewClient` builds a client that never follows redirects and limits each
// exchange to 15 minutes. `ScopedTransport` is a pooling transport that also
// owns every connection it opened, so that the owner of a conversation can cut
// it at once with `Close` (from any task; every request still in flight on
// those connections fails) or leave the connections to a response that must
// stay readable with `DisownConnections`. A conversation with a peer gives it
// a guarded dialer that refuses what the peer may not make the node contact.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/client.h"
#include "net/conn.h"

namespace fenwox::common::protocol {

inline constexpr std::chrono::minutes clientTimeout{15};
inline constexpr std::chrono::seconds dialTimeout{10};

// A client over `transport`: no redirects, 15 minutes overall per request.
net::Client NewClient(std::shared_ptr<net::RoundTripper> transport);

// Opens a TCP connection ("tcp", "tcp4" or "tcp6"; address "host:port") with
// a 10-second time-out.
base::Result<std::shared_ptr<net::Conn>> timedDial(std::string_view network, std::string_view address);

class ScopedTransport : public net::RoundTripper {
 public:
  // Dials with `dial`, by default a TCP dial of at most dialTimeout.
  explicit ScopedTransport(net::Dialer dial = {});
  base::Result<net::Response> roundTrip(net::ClientRequest& req) override;
  void closeIdleConnections() override;

  // Forgets every owned connection without closing it.
  void DisownConnections();
  // Takes the owned connections, closes them in the order they were opened,
  // then the idle ones; the result of closing the last one (none: success).
  base::Result<void> Close();

  // The number of connections owned now (for tests).
  size_t ownedCount() const;

 private:
  std::shared_ptr<net::Transport> base_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
};

std::shared_ptr<ScopedTransport> NewScopedTransport(net::Dialer dial = {});

}  // namespace fenwox::common::protocol
