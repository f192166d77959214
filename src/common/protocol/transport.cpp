/*
 * Makes clients with an overall time limit, dials TCP with a time-out, and provides a pooling
 * transport whose connections can be cut together. ScopedTransport passes requests to an inner
 * net::Transport, whose connect hook records each new connection in conns_; Close aborts the
 * recorded ones and DisownConnections only forgets them. Requests and the owner may touch that
 * list at once, so each access holds mutex_.
 */
#include "common/protocol/transport.h"

namespace fenwox::common::protocol {

net::Client NewClient(std::shared_ptr<net::RoundTripper> transport) { return net::Client(std::move(transport), clientTimeout); }

base::Result<std::shared_ptr<net::Conn>> timedDial(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return base::fail(base::errorf("dial {}: unknown network {}", network, network));
  auto hp = net::splitHostPort(address);
  if (!hp) return base::fail(base::wrapf(hp.error(), "dial {} {}: {}", network, address, hp.error().message()));
  return net::dialTCP(hp->first, hp->second, dialTimeout);
}

ScopedTransport::ScopedTransport(net::Dialer dial) {
  net::TransportOptions o;
  o.connectTimeout = dialTimeout;
  o.dial = std::move(dial);
  o.onConnect = [this](const std::shared_ptr<net::Conn>& c) {
    std::lock_guard g(mutex_);
    // Entries stay until Close or DisownConnections, even if the connection has ended meanwhile,
    // and ownedCount includes them.
    conns_.push_back(c);
  };
  base_ = net::Transport::make(std::move(o));
}

base::Result<net::Response> ScopedTransport::roundTrip(net::ClientRequest& req) { return base_->roundTrip(req); }

void ScopedTransport::closeIdleConnections() { base_->closeIdleConnections(); }

void ScopedTransport::DisownConnections() {
  std::lock_guard g(mutex_);
  conns_.clear();
}

base::Result<void> ScopedTransport::Close() {
  std::vector<std::shared_ptr<net::Conn>> taken;
  {
    std::lock_guard g(mutex_);
    // Swapping under the lock lets the aborts run without it, so the connect hook is not held up;
    // a second Close finds an empty list and succeeds.
    taken.swap(conns_);
  }
  base::Result<void> last;
  for (auto& c : taken) last = c->abort();
  base_->closeIdleConnections();
  return last;
}

size_t ScopedTransport::ownedCount() const {
  std::lock_guard g(mutex_);
  return conns_.size();
}

std::shared_ptr<ScopedTransport> NewScopedTransport(net::Dialer dial) {
  return std::make_shared<ScopedTransport>(std::move(dial));
}

}  // namespace fenwox::common::protocol
