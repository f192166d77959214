// Helpers shared by the trading engine's tests: a logger whose lines can be
// read back, small stores, storing and reading contents, test worker
// programs on 127.0.0.1 and bounded waits for conditions other threads change.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/form_values.h"
#include "base/logger.h"
#include "base/stream.h"
#include "client/engine/trade.h"
#include "client/sell/worker.h"
#include "common/bitcoin/keypair.h"
#include "common/fenwox/tx_rules.h"
#include "net/server.h"
#include "oxel/ram/storage.h"
#include "testing/log_capture.h"
#include "testing/loopback_listener.h"

namespace fenwox::client {

// Sets up a trade as the market would have left it, and reads what no
// operation of the trade shows: for the engine's tests only. Each call is
// one step under the trade's lock; a change wakes the trade's waiters.
struct TradeTestAccess {
  // Names the trade's transaction `txId`; `tx`, if given, is its last
  // version fetched, with the entity tag `etag`.
  static void setTransaction(Trade& t, std::string txId, std::optional<common::fenwox::Transaction> tx = std::nullopt,
                             std::string etag = {}) {
    t.execSync([&](Trade::State& s) {
      s.txId = std::move(txId);
      if (tx) {
        s.tx = std::move(tx);
        s.txETag = std::move(etag);
        ++s.txChanges;
      }
    });
  }
  // Changes the last version fetched in place, as the market moves it.
  static void changeTransaction(Trade& t, const std::function<void(common::fenwox::Transaction&)>& change) {
    t.execSync([&](Trade::State& s) {
      change(*s.tx);
      ++s.txChanges;
    });
  }
  // Gives the trade bid `bidId`, and `bid` as its last version fetched.
  static void setBid(Trade& t, std::string bidId, std::optional<common::fenwox::Bid> bid = std::nullopt) {
    t.execSync([&](Trade::State& s) {
      s.bidId = std::move(bidId);
      s.bid = std::move(bid);
    });
  }
  // The entity tag of the last version of the transaction fetched.
  static std::string txETag(const Trade& t) {
    return t.inspect([](const Trade::State& s) { return s.txETag; });
  }
};

}  // namespace fenwox::client

namespace fenwox::client::testing {

// A logger writing into an in-memory file, so that tests can read its lines.
using fenwox::testing::LogCapture;

// Waits until `pred()` holds, checking every millisecond, at most `limit`.
// For conditions of the engine that have no event a test could wait on.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether the activity was cleared with a price (Publish).
inline bool published(Activity& a) { return a.GetTrade().published(); }

inline oxel::FilePtr storeContent(oxel::FileStorage& s, std::string_view data, std::string info = "test") {
  auto t = s.Create(std::move(info));
  EXPECT_TRUE(t->Write(std::span<const char>(data.data(), data.size())));
  EXPECT_TRUE(t->Close());
  oxel::FilePtr f = t->File();
  t->Dispose();
  return f;
}

// A key pair whose secret is 31 zero bytes and `last`: a fixed identity per value.
inline Identity keyPairOf(char last) {
  auto k = common::bitcoin::KeyPair::FromPrivateKeyRaw(std::string(31, '\0') + last, true, 0);
  EXPECT_TRUE(k);
  return k ? *k : nullptr;
}

// Applies a posted transaction message (the form body the node sends) to
// `tx` by the market's rules, as the market service does once it has checked
// the signature (not checked here); the message as the market records it.
inline common::fenwox::Tmessage applyMessage(common::fenwox::Transaction& tx, std::string_view body) {
  auto form = base::ParseQuery(body);
  EXPECT_TRUE(form);
  if (!form) return {};
  common::fenwox::TxArguments args;
  for (const auto& [name, values] : form->map()) {
    if (name != "txid" && name != "signature" && name != "address") args[name] = values.front();
  }
  return common::fenwox::SendMessage(tx, base::Time::now(), form->Get("address"), args);
}

inline std::string readContent(oxel::File& f) {
  auto r = f.Open();
  auto all = base::readAll(*r);
  EXPECT_TRUE(all);
  return all ? *all : std::string();
}

// A worker that is only a registration: for tests of the registry that
// create sells without running them.
class ParkedWorker : public Worker {
 public:
  explicit ParkedWorker(std::string article) { state_.Info.Article = ArticleId(std::move(article)); }
  base::Result<std::unique_ptr<base::ReadCloser>> DoWork(net::RequestBody, net::Client&) override {
    return base::fail(base::Error::make("parked worker takes no work"));
  }
  WorkerState GetWorkerState() const override { return state_; }

 private:
  WorkerState state_;
};

// A worker program on 127.0.0.1: an HTTP server whose handler gets each
// pushed work. By default it answers 200 with "done(" + work + ")".
class TestWorker {
 public:
  using Behaviour = std::function<void(net::ResponseWriter&, net::Request&, const std::string& work)>;

  static std::string answerFor(std::string_view work) { return "done(" + std::string(work) + ")"; }

  explicit TestWorker(Behaviour behaviour = nullptr) : behaviour_(std::move(behaviour)) {
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { handle(w, r); });
    auto l = server_->listen("127.0.0.1", 0);
    EXPECT_TRUE(l) << (l ? "" : l.error().message());
    server_->start();
  }
  ~TestWorker() { stop(); }

  std::string pushURL() const { return "http://" + server_->address() + "/push"; }
  void stop() { server_->stop(); }
  int pushes() const { return pushes_.load(); }
  std::string lastContentType() const {
    std::lock_guard l(mutex_);
    return contentType_;
  }

 private:
  void handle(net::ResponseWriter& w, net::Request& r) {
    auto work = base::readAll(*r.body);
    {
      std::lock_guard l(mutex_);
      contentType_ = r.header.get("Content-Type");
    }
    ++pushes_;
    if (behaviour_) {
      behaviour_(w, r, work ? *work : std::string());
      return;
    }
    w.writeHeader(200);
    (void)base::writeString(w, answerFor(work ? *work : std::string()));
  }

  Behaviour behaviour_;
  std::unique_ptr<net::Server> server_;
  std::atomic<int> pushes_{0};
  mutable std::mutex mutex_;
  std::string contentType_;
};

// A worker program on 127.0.0.1 that answers every push with fixed raw
// bytes, after reading the whole request: for answers that no well-behaved
// HTTP server writes (oversized header fields or trailers).
class RawWorker {
 public:
  explicit RawWorker(std::string answer) : answer_(std::move(answer)), listener_(16) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RawWorker() {
    listener_.shutdown();  // wakes the accept
    thread_.join();
  }
  RawWorker(const RawWorker&) = delete;
  RawWorker& operator=(const RawWorker&) = delete;

  std::string pushURL() const { return listener_.url("/push"); }
  int pushes() const { return pushes_.load(); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      answer(c);
      ::close(c);
    }
  }
  // Reads the header and a body of Content-Length bytes, then writes the answer.
  void answer(int c) {
    std::string in;
    char buf[16384];
    size_t end = std::string::npos;
    while (end == std::string::npos || in.size() < end + 4 + contentLength(in.substr(0, end))) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (end == std::string::npos) end = in.find("\r\n\r\n");
    }
    ++pushes_;
    std::string_view out(answer_);
    while (!out.empty()) {
      ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      out.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }
  static size_t contentLength(const std::string& header) {
    size_t p = header.find("Content-Length: ");
    return p == std::string::npos ? 0 : std::stoul(header.substr(p + 16));
  }

  std::string answer_;
  fenwox::testing::LoopbackListener listener_;
  std::atomic<int> pushes_{0};
  std::thread thread_;
};

}  // namespace fenwox::client::testing
