#include "client/cmd/fenwox-client/web/http_relay.h"

#include "common/protocol/request.h"
#include "common/protocol/transport.h"
#include "net/reply.h"

namespace fenwox::client::cmd::fenwox_client::web {

namespace {

class IdentityFilter : public ContentFilter {
 public:
  base::Result<std::string> Filter(std::string data) const override { return data; }
};

class CompoundFilter : public ContentFilter {
 public:
  CompoundFilter(ContentFilterPtr a, ContentFilterPtr b) : a_(std::move(a)), b_(std::move(b)) {}
  base::Result<std::string> Filter(std::string data) const override {
    auto first = a_->Filter(std::move(data));
    if (!first) return first;
    return b_->Filter(std::move(*first));
  }

 private:
  ContentFilterPtr a_, b_;
};

class FuncFilter : public ContentFilter {
 public:
  explicit FuncFilter(FilterFunction f) : f_(std::move(f)) {}
  base::Result<std::string> Filter(std::string data) const override { return f_(std::move(data)); }

 private:
  FilterFunction f_;
};

void writeAll(net::ResponseWriter& w, int status, std::string_view body) {
  w.writeHeader(status);
  // The client may be gone; there is nobody left to tell.
  if (!body.empty()) (void)base::writeString(w, body);
}

}  // namespace

ContentFilterPtr identityFilter() {
  static const ContentFilterPtr f = std::make_shared<IdentityFilter>();
  return f;
}

ContentFilterPtr compoundFilter(ContentFilterPtr a, ContentFilterPtr b) {
  return std::make_shared<CompoundFilter>(std::move(a), std::move(b));
}

ContentFilterPtr filterFunc(FilterFunction f) { return std::make_shared<FuncFilter>(std::move(f)); }

HttpRelay::HttpRelay(std::string localPathPrefix, std::string remoteUrlPrefix, std::shared_ptr<net::Client> client)
    : localPathPrefix_(std::move(localPathPrefix)),
      remoteUrlPrefix_(std::move(remoteUrlPrefix)),
      client_(std::move(client)),
      filter_(identityFilter()) {}

HttpRelay& HttpRelay::CacheFor(std::chrono::nanoseconds duration) {
  duration_ = duration;
  return *this;
}

HttpRelay& HttpRelay::WithFilter(ContentFilterPtr filter) {
  filter_ = compoundFilter(filter_, std::move(filter));
  return *this;
}

HttpRelay& HttpRelay::WithFilterFunc(FilterFunction f) { return WithFilter(filterFunc(std::move(f))); }

void HttpRelay::InvalidateCache() {
  std::shared_ptr<const cacheEntry> dropped;  // freed outside the lock
  std::lock_guard g(mutex_);
  dropped = std::move(cached_);
}

std::shared_ptr<const HttpRelay::cacheEntry> HttpRelay::cached() const {
  std::lock_guard g(mutex_);
  return cached_;
}

void HttpRelay::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  // The path as sent, still escaped: what the market is asked for keeps the
  // request's own segments (an escaped "/" or "?" stays escaped).
  const std::string& path = r.rawPath.empty() ? r.path : r.rawPath;
  if (!path.starts_with(localPathPrefix_)) {
    net::writeError(w, "Unknown path " + r.path, 400);
    return;
  }
  std::string remote = remoteUrlPrefix_ + path.substr(localPathPrefix_.size());
  std::string accept = r.header.get("Accept");
  std::string key = remote + "-" + accept;

  auto now = std::chrono::steady_clock::now();
  if (auto entry = cached(); entry && entry->key == key && entry->time + duration_ > now) {
    writeAll(w, 200, entry->data);
    return;
  }

  // A body (a form, in practice) is read first, bounded, and sent from
  // memory: the exchange then never reads the browser's connection.
  net::RequestBody body;
  if (r.contentLength != 0 && r.body) {
    auto text = base::readAll(*r.body, maxRelayedRequest);
    if (!text) {
      net::writeError(w, text.error().message(), 400);
      return;
    }
    body = net::RequestBody(std::move(*text));
  }
  auto req = common::protocol::newRequest(r.method, remote, std::move(body));
  if (!req) {
    net::writeError(w, req.error().message(), 500);
    return;
  }
  req->header.set("Accept", accept);
  req->context = r.context;  // a browser that goes away ends the upstream request
  auto sent = std::chrono::steady_clock::now();
  auto answer = client_->Do(std::move(*req));
  if (!answer) {
    net::writeError(w, answer.err().message(), 502);
    return;
  }
  net::Response& resp = answer.response();
  auto data = base::readAll(*resp.body, maxRelayedReply);
  if (!data) {
    net::writeError(w, data.error().message(), 502);
    return;
  }
  if (resp.status != 200) {
    writeAll(w, resp.status, *data);
    return;
  }
  auto filtered = filter_->Filter(std::move(*data));
  if (!filtered) {
    net::writeError(w, filtered.error().message(), 500);
    return;
  }
  // A HEAD answer has no body: caching it would serve an empty page to GETs.
  if (r.method == "HEAD") {
    writeAll(w, 200, *filtered);
    return;
  }
  auto entry = std::make_shared<cacheEntry>(cacheEntry{std::move(key), std::move(*filtered), sent});
  {
    std::shared_ptr<const cacheEntry> replaced;  // freed outside the lock
    std::lock_guard g(mutex_);
    replaced = std::exchange(cached_, entry);
  }
  writeAll(w, 200, entry->data);
}

std::shared_ptr<net::Client> newRelayClient() {
  // The time-outs of the market client: a market that accepts and never
  // answers holds a browser's request 10 seconds, not 15 minutes.
  net::TransportOptions o;
  o.connectTimeout = common::protocol::dialTimeout;
  o.responseHeaderTimeout = std::chrono::seconds(10);
  return std::make_shared<net::Client>(common::protocol::NewClient(net::Transport::make(std::move(o))));
}

}  // namespace fenwox::client::cmd::fenwox_client::web
