// Work handlers that stand in for the sell behind a work receiver, for the
// receiver's fuzz target and benchmarks: EchoHandler answers the work itself,
// EmptyResultHandler an empty result; both accept every receipt and are
// stateless. For the tests, RecordingHandler echoes too and keeps every work,
// secret, receipt and receive report it saw (under its mutex); it can hold the work until
// released, and take only one secret for the buyer's. All are safe for any
// number of tasks. Test-only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "client/testing/testing_util.h"

#include "client/sell/work_handler.h"

namespace fenwox::client::testing {

class EchoHandler : public WorkHandler {
 public:
  base::Result<void> HandleReceipt(const base::Logger&, const std::string&, const std::string&) override {
    return base::ok();
  }
  base::Result<std::unique_ptr<base::ReadCloser>> HandleWork(const base::Logger&, oxel::File& work,
                                                             const Thash&) override {
    return std::unique_ptr<base::ReadCloser>(work.Open());
  }
};

class EmptyResultHandler : public EchoHandler {
 public:
  base::Result<std::unique_ptr<base::ReadCloser>> HandleWork(const base::Logger&, oxel::File&, const Thash&) override {
    return std::unique_ptr<base::ReadCloser>(std::make_unique<Empty>());
  }

 private:
  struct Empty : base::ReadCloser {
    base::Result<size_t> read(std::span<char>) override { return base::fail(base::ErrEOF); }
    base::Result<void> close() override { return base::ok(); }
  };
};

class RecordingHandler : public EchoHandler {
 public:
  enum Start { kRunning, kHeld };
  explicit RecordingHandler(Start start = kRunning) {
    if (start == kRunning) release.fire();
  }

  base::Result<void> CheckBuyerSecret(const base::Logger&, const Thash& secret) override {
    if (buyersSecret && secret != *buyersSecret) return base::fail(base::Error::make("not the buyer's secret"));
    return base::ok();
  }
  base::Result<void> HandleReceipt(const base::Logger&, const std::string& hash, const std::string& sig) override {
    std::lock_guard g(mutex);
    receipts.emplace_back(hash, sig);
    return base::ok();
  }
  base::Result<std::unique_ptr<base::ReadCloser>> HandleWork(const base::Logger&, oxel::File& work,
                                                             const Thash& secret) override {
    release.wait();
    std::lock_guard g(mutex);
    works.push_back(readContent(work));
    secrets.push_back(secret);
    return std::unique_ptr<base::ReadCloser>(work.Open());
  }

  void ReportReceived(const ReceiveProgress& progress) override {
    std::lock_guard g(mutex);
    received.push_back(progress);
  }

  base::Signal release;                // HandleWork goes on once fired
  std::optional<Thash> buyersSecret;  // set: the only secret taken for the buyer's
  std::mutex mutex;
  std::vector<std::string> works;     // guarded by mutex
  std::vector<Thash> secrets;         // guarded by mutex
  std::vector<std::pair<std::string, std::string>> receipts;  // guarded by mutex
  std::vector<ReceiveProgress> received;  // guarded by mutex; every report, in order
};

}  // namespace fenwox::client::testing
