#include "client/receiveman/receive_manager.h"

#include <fmt/format.h>

#include <array>

#include "base/crypto_rand.h"
#include "base/fault.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/line_logger.h"
#include "net/reply.h"

namespace fenwox::client::receiveman {

namespace {

std::string randomKey() {
  // Four bytes encode to eight hex digits, the length keyOfPath cuts out of a path; the two must
  // change together.
  std::array<unsigned char, 4> b{};
  auto r = base::cryptoRand().read(std::span<char>(reinterpret_cast<char*>(b.data()), b.size()));
  if (!r) base::fault("{}", r.error().message());
  return base::hexEncode(b);
}

// The key of a path that addresses an endpoint: "/" followed by 8
// characters, then the end of the path or "/". Anything else has no key.
std::string_view keyOfPath(std::string_view path) {
  // "/0a1b2c3d" and "/0a1b2c3d/x" both give "0a1b2c3d"; "/0a1b2c3dx" gives nothing, because index
  // 9 is not a slash.
  if (path.size() < 9 || path[0] != '/') return {};
  if (path.size() > 9 && path[9] != '/') return {};
  return path.substr(1, 8);
}

}  // namespace

std::string ReceiveManager::GetUrlPrefix() const {
  std::lock_guard lock(mutex_);
  return urlPrefix_;
}

void ReceiveManager::SetUrlPrefix(std::string prefix) {
  std::lock_guard lock(mutex_);
  urlPrefix_ = std::move(prefix);
}

size_t ReceiveManager::size() const {
  std::lock_guard lock(mutex_);
  return endpoints_.size();
}

std::unique_ptr<Endpoint> ReceiveManager::NewEndpoint(std::string info) {
  std::unique_ptr<Endpoint> e;
  {
    std::lock_guard lock(mutex_);
    // A key in use is drawn again: replacing its entry would hand one
    // sell's requests to another sell's receiver.
    std::string key;
    do {
      key = randomKey();
    } while (endpoints_.contains(key));
    e.reset(new Endpoint(*this, key, std::move(info)));
    // The raw owner pointer stays valid while the slot exists, since the endpoint's destructor
    // erases the slot through Dispose.
    endpoints_.emplace(key, Slot{e.get(), nullptr});
  }
  log_->output(fmt::format("[{}] New endpoint: {}", base::quote(e->info()), e->key()));
  return e;
}

void ReceiveManager::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  log_->output(fmt::format("Got HTTP {} on {}.", r.method, r.target));
  if (std::string_view key = keyOfPath(r.path); !key.empty()) {
    std::shared_ptr<const net::Handler> handle;
    std::string found = "<nil>";
    {
      std::lock_guard lock(mutex_);
      if (auto it = endpoints_.find(key); it != endpoints_.end()) {
        handle = it->second.handle;
        found = fmt::format("&{{key:{} info:{}}}", it->second.owner->key(), base::quote(it->second.owner->info()));
      }
    }
    if (handle) {
      (*handle)(w, r);
      return;
    }
    log_->output(fmt::format("Don't know how to handle request. Endpoint: {}", found));
    // A trade that ended has nothing more to hear on this connection: a
    // stalled upload to it is not waited for.
    w.header().set("Connection", "close");
  }
  net::notFound(w);
}

void Endpoint::SetHandler(net::Handler handle) {
  auto h = std::make_shared<const net::Handler>(std::move(handle));
  std::lock_guard lock(m_.mutex_);
  // After Dispose the key is gone from the table and at() would throw.
  if (disposed_) return;
  m_.endpoints_.at(key_).handle = std::move(h);
}

std::string Endpoint::URL() const {
  // GetUrlPrefix takes the mutex itself, so it must not be held here.
  std::string prefix = m_.GetUrlPrefix();
  if (prefix.ends_with('/')) return prefix + key_;
  return prefix + "/" + key_;
}

void Endpoint::Dispose() {
  {
    std::lock_guard lock(m_.mutex_);
    if (disposed_) return;
    disposed_ = true;
    m_.endpoints_.erase(key_);
  }
  m_.log_->output(fmt::format("[{}] Disposing endpoint: {}", base::quote(info_), key_));
}

}  // namespace fenwox::client::receiveman
