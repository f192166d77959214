// The fixture of the internal service's tests: a node's engine (activity
// manager, worker manager with local-only sells) behind a real internal
// service on 127.0.0.1, a worker program that reverses its work, and
// requests over raw sockets. Used from tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/form_values.h"
#include "client/cmd/fenwox-client/web/internal_service.h"
#include "client/cmd/fenwox-client/web/testing/test_support.h"
#include "client/cmd/fenwox-client/web/ui.h"
#include "common/bitcoin/keypair.h"
#include "oxel/ram/storage.h"

namespace fenwox::client::cmd::fenwox_client::web::testing {

inline constexpr const char* kLoopback = "127.0.0.1";

inline client::Identity testIdentity() {
  auto k = common::bitcoin::KeyPair::FromPrivateKeyRaw(std::string(31, '\0') + "\x07", true, 0);
  EXPECT_TRUE(k.has_value());
  return *k;
}

// A worker program for the tests: answers the work reversed, then registers
// again at the node to report itself idle.
class ReversingWorker {
 public:
  ReversingWorker(uint16_t nodePort, std::string id, std::string article)
      : nodePort_(nodePort), id_(std::move(id)), article_(std::move(article)),
        server_([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }) {
    EXPECT_TRUE(server_.listen(kLoopback, 0).has_value());
    server_.start();
    registerAtNode();
  }
  ~ReversingWorker() { server_.stop(); }

  void registerAtNode() {
    base::Values f;
    f.Set("id", id_);
    f.Set("article", article_);
    f.Set("pushurl", "http://127.0.0.1:" + std::to_string(server_.port()) + "/");
    RawResponse r = request(kLoopback, nodePort_, "POST", "/registerworker", f.Encode(), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, 200);
  }
  int pushes() const { return pushes_; }

 private:
  void serve(net::ResponseWriter& w, net::Request& r) {
    auto work = base::readAll(*r.body);
    ASSERT_TRUE(work.has_value());
    std::string result(work->rbegin(), work->rend());
    result = "reversed:" + result;
    ++pushes_;  // before the answer: a buyer that has the result sees the push counted
    w.header().set("Content-Length", std::to_string(result.size()));
    (void)base::writeString(w, result);
    (void)w.flush();
    registerAtNode();
  }

  uint16_t nodePort_;
  std::string id_, article_;
  std::atomic<int> pushes_{0};
  net::Server server_;
};

class InternalServiceTest : public ::testing::Test {
 protected:
  void start(const std::string& iface, int64_t capacity = 64 << 20) {
    storage_ = oxel::ram::NewRamStorage(capacity);
    am_ = std::make_unique<client::ActivityManager>(storage_, log_.logger());
    client::WorkerManagerOptions wo;
    wo.localOnly = true;
    wo.logger = log_.logger();
    wm_ = std::make_unique<client::WorkerManager>(*am_, nullptr, wo);
    ui_ = std::make_unique<Ui>(FENWOX_RESOURCES);
    auto env = std::make_shared<ServiceEnv>();
    env->workers = wm_.get();
    env->activities = am_.get();
    env->identity = testIdentity();
    env->resourceDir = FENWOX_RESOURCES;
    env->marketBaseURL = marketURL_;
    env->trustedAccount = trustedAccount_;
    env->logger = log_.logger();
    env->lines = log_.lines();
    env->ui = ui_.get();
    env_ = env;
    service_ = std::make_unique<InternalService>(env);
    ASSERT_TRUE(service_->listen(iface, 0).has_value());
    service_->start();
  }
  void SetUp() override { start(kLoopback); }
  void TearDown() override {
    // Workers first: a worker re-registers after its last answer, which may
    // still be on its way when the test's buys have returned.
    workers_.clear();
    service_->stop();
    wm_.reset();
    am_.reset();
  }
  void restartOn(const std::string& iface, int64_t capacity = 64 << 20) {
    TearDown();
    start(iface, capacity);
  }

  RawResponse get(const std::string& target) { return request(kLoopback, port(), "GET", target); }
  RawResponse post(const std::string& target, const std::string& body, const std::string& type) {
    return request(kLoopback, port(), "POST", target, body, type);
  }
  uint16_t port() const { return service_->port(); }
  ReversingWorker& addWorker(const std::string& id, const std::string& article) {
    workers_.push_back(std::make_unique<ReversingWorker>(port(), id, article));
    return *workers_.back();
  }
  int64_t locked() { return storage_->GetUsageInfo().Locked; }

  testing::LogSink log_;
  // The market the relays ask and the signer of deposit information; set
  // before start() to change them.
  std::string marketURL_ = "http://market.example/";
  std::string trustedAccount_;
  std::shared_ptr<oxel::BoundedStorage> storage_;
  std::unique_ptr<client::ActivityManager> am_;
  std::unique_ptr<client::WorkerManager> wm_;
  std::unique_ptr<Ui> ui_;
  std::shared_ptr<const ServiceEnv> env_;
  std::unique_ptr<InternalService> service_;
  std::vector<std::unique_ptr<ReversingWorker>> workers_;
};

}  // namespace fenwox::client::cmd::fenwox_client::web::testing
