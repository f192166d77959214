// HttpRelay: forwards requests of the internal service to the market service
// and caches the last successful answer for a short time, so that the UI's
// pages can show the market's account, bid, transaction and deposit pages
// without the browser talking to the market itself.
//
// A request's path after `localPathPrefix` is appended to `remoteUrlPrefix`;
// its query is not passed on. The one cache slot holds the filtered body of
// the last 200 answer, keyed by the remote URL, "-" and the request's Accept
// value, and is served for `duration` after that request was sent. Any other
// status passes through with the market's body and leaves the cache alone,
// and so does the answer to a HEAD (it has no body to serve later);
// a failed exchange answers 502. No header of the market's answer is passed
// on. Bodies from the market are read up to `maxRelayedReply` bytes, request
// bodies up to `maxRelayedRequest` (larger ones get 400).
//
// Thread-safety: configure (CacheFor, WithFilter...) before serving; then
// ServeHTTP runs from many tasks at once and InvalidateCache from any task.
// The slot is a shared pointer replaced as a whole under a short lock: a
// reader sees the old entry or the new one, never a mix.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "net/client.h"
#include "net/handler.h"

namespace fenwox::client::cmd::fenwox_client::web {

// The largest market answer a relay reads.
inline constexpr size_t maxRelayedReply = 8 << 20;
// The largest request body a relay passes on.
inline constexpr size_t maxRelayedRequest = 1 << 20;
// How long the internal service's relays serve a cached answer.
inline constexpr std::chrono::seconds relayCacheDuration{30};

// Turns the bytes of a successful answer into what the relay sends.
class ContentFilter {
 public:
  virtual ~ContentFilter() = default;
  virtual base::Result<std::string> Filter(std::string data) const = 0;
};

using ContentFilterPtr = std::shared_ptr<const ContentFilter>;
using FilterFunction = std::function<base::Result<std::string>(std::string data)>;

// Returns its input unchanged.
ContentFilterPtr identityFilter();
// `a`, then `b` over `a`'s output; `a`'s error stops there.
ContentFilterPtr compoundFilter(ContentFilterPtr a, ContentFilterPtr b);
// A plain function as a filter.
ContentFilterPtr filterFunc(FilterFunction f);

class HttpRelay {
 public:
  // Without a cache duration nothing is served from the cache.
  HttpRelay(std::string localPathPrefix, std::string remoteUrlPrefix, std::shared_ptr<net::Client> client);

  HttpRelay& CacheFor(std::chrono::nanoseconds duration);
  // The current filter followed by `filter`.
  HttpRelay& WithFilter(ContentFilterPtr filter);
  HttpRelay& WithFilterFunc(FilterFunction f);

  // Drops the cached answer.
  void InvalidateCache();
  void ServeHTTP(net::ResponseWriter& w, net::Request& r);

 private:
  struct cacheEntry {
    std::string key;   // remote URL, "-", Accept value
    std::string data;  // the filtered answer
    std::chrono::steady_clock::time_point time;  // when the market was asked
  };

  std::shared_ptr<const cacheEntry> cached() const;

  const std::string localPathPrefix_;
  const std::string remoteUrlPrefix_;
  const std::shared_ptr<net::Client> client_;
  std::chrono::nanoseconds duration_{0};  // fixed before serving
  ContentFilterPtr filter_;               // fixed before serving
  mutable std::mutex mutex_;
  std::shared_ptr<const cacheEntry> cached_;  // guarded by mutex_
};

// The client the internal service's relays share: its own pooling transport
// with a 10 s connect and a 10 s response-header time-out, redirects
// refused, 15 minutes per request.
std::shared_ptr<net::Client> newRelayClient();

}  // namespace fenwox::client::cmd::fenwox_client::web
