// ScriptedMarket: the node's own HTTP server on 127.0.0.1 playing the market
// service in tests: each path answers as the test scripted it, and every
// request is recorded (method, target, header, body) for the test to check.
// Unscripted paths answer 404 "no script". Test-only; thread-safe (the
// server's connection tasks and the test share it under one lock).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.h"
#include "net/handler.h"
#include "net/header.h"
#include "net/server.h"

namespace fenwox::common::protocol::testing {

class ScriptedMarket {
 public:
  struct Seen {
    std::string method;
    std::string target;  // as sent, with its query
    std::string path;
    net::Header header;
    std::string body;
    std::string remoteAddr;  // the caller's "ip:port": one per connection
  };
  using Script = std::function<void(net::ResponseWriter&, const Seen&)>;

  ScriptedMarket() {
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); });
    auto ok = server_->listen("127.0.0.1", 0);
    if (!ok) throw std::runtime_error("listen: " + ok.error().message());
    server_->start();
  }
  ~ScriptedMarket() { server_.reset(); }

  // The base URL, ending in "/".
  std::string url() const { return "http://" + server_->address() + "/"; }
  uint16_t port() const { return server_->port(); }

  // Answers requests for exactly `path` ("/nonce") with `script`.
  void on(std::string path, Script script) {
    std::lock_guard g(mutex_);
    scripts_[std::move(path)] = std::move(script);
  }
  // A script answering `status` with `body` (and the given header fields).
  static Script reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> fields = {}) {
    return [=](net::ResponseWriter& w, const Seen&) {
      for (const auto& [k, v] : fields) w.header().set(k, v);
      w.writeHeader(status);
      (void)base::writeString(w, body);
    };
  }

  std::vector<Seen> seen() const {
    std::lock_guard g(mutex_);
    return seen_;
  }
  // The requests for `path`, in arrival order.
  std::vector<Seen> seen(std::string_view path) const {
    std::lock_guard g(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }
  void clear() {
    std::lock_guard g(mutex_);
    seen_.clear();
  }

 private:
  void serve(net::ResponseWriter& w, net::Request& r) {
    Seen s{r.method, r.target, r.path, r.header, base::readAll(*r.body).value_or("<body read failed>"), r.remoteAddr};
    Script script;
    {
      std::lock_guard g(mutex_);
      seen_.push_back(s);
      auto it = scripts_.find(s.path);
      if (it != scripts_.end()) script = it->second;
    }
    if (!script) {
      w.writeHeader(404);
      (void)base::writeString(w, "no script\n");
      return;
    }
    script(w, s);
  }

  std::unique_ptr<net::Server> server_;
  mutable std::mutex mutex_;
  std::map<std::string, Script, std::less<>> scripts_;  // guarded by mutex_
  std::vector<Seen> seen_;  // guarded by mutex_
};

}  // namespace fenwox::common::protocol::testing
