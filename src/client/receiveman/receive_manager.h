// ReceiveManager: the dispatcher of the node's external port. Every request
// that strangers send to this node arrives here and is routed by the first
// segment of its path, a random key of 8 lower-case hex digits, to the
// `Endpoint` registered under that key; each sell in progress owns one.
//
// The manager knows nothing of what an endpoint does: it holds the URL
// prefix under which the node is reachable from outside and the table of
// live endpoints. An Endpoint is created by `NewEndpoint`, owned by its
// creator (a unique_ptr) and unregistered by `Dispose` or its destructor; it
// must not outlive its manager.
//
// Thread-safety: all operations may be called from any task. One lock guards
// the prefix, the table and every endpoint's handler; it is held only for
// table and field access, never while a handler runs, so a handler may
// create or dispose of endpoints.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/line_logger.h"
#include "net/handler.h"

namespace fenwox::client::receiveman {

class Endpoint;

class ReceiveManager {
 public:
  // Log lines go to `log`, by default the process's standard log.
  explicit ReceiveManager(std::shared_ptr<const base::LineLogger> log = base::standardLineLogger())
      : log_(std::move(log)) {}
  ReceiveManager(const ReceiveManager&) = delete;
  ReceiveManager& operator=(const ReceiveManager&) = delete;

  // The current prefix ("http://host:port/"); empty until set.
  std::string GetUrlPrefix() const;
  // Replaces the prefix; endpoints' URLs follow it from now on.
  void SetUrlPrefix(std::string prefix);

  // Creates and registers an endpoint under a fresh random key; `info`
  // labels its log lines ("Sell #7"). A random source failure aborts.
  std::unique_ptr<Endpoint> NewEndpoint(std::string info);

  // Dispatches one request of the external port.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r);
  // ServeHTTP as a handler; the manager must outlive it.
  net::Handler handler() { return [this](net::ResponseWriter& w, net::Request& r) { ServeHTTP(w, r); }; }

  // The ports of this node's own services on this host, which no peer may
  // make this node contact: the internal service (the local UI and API) and
  // the external port this manager serves; 0 while there is none.
  void SetInternalPort(uint16_t port) { internalPort_.store(port); }
  uint16_t InternalPort() const { return internalPort_.load(); }
  void SetExternalPort(uint16_t port) { externalPort_.store(port); }
  uint16_t ExternalPort() const { return externalPort_.load(); }

  // The number of live endpoints (for tests and diagnostics).
  size_t size() const;

 private:
  friend class Endpoint;
  // What the table holds for a key: the endpoint's label and handler.
  struct Slot {
    const Endpoint* owner;
    std::shared_ptr<const net::Handler> handle;  // GUARDED_BY(mutex_); null until SetHandler
  };

  const std::shared_ptr<const base::LineLogger> log_;
  std::atomic<uint16_t> internalPort_{0};
  std::atomic<uint16_t> externalPort_{0};
  mutable std::mutex mutex_;
  std::string urlPrefix_;                              // GUARDED_BY(mutex_)
  std::map<std::string, Slot, std::less<>> endpoints_;  // GUARDED_BY(mutex_)
};

class Endpoint {
 public:
  ~Endpoint() { Dispose(); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The random key, the first path segment of the URL.
  const std::string& key() const { return key_; }
  const std::string& info() const { return info_; }

  // Requests for this key go to `handle` from now on (until Dispose).
  void SetHandler(net::Handler handle);
  // The public URL: the manager's current prefix followed by the key.
  std::string URL() const;
  // Unregisters the endpoint; its key answers 404 afterwards. Idempotent.
  void Dispose();

 private:
  friend class ReceiveManager;
  Endpoint(ReceiveManager& m, std::string key, std::string info)
      : m_(m), key_(std::move(key)), info_(std::move(info)) {}

  ReceiveManager& m_;
  const std::string key_;
  const std::string info_;
  bool disposed_ = false;  // GUARDED_BY(m_.mutex_)
};

}  // namespace fenwox::client::receiveman
