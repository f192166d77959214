// Work handlers that stand in for the sell behind a work receiver, for the
// receiver's fuzz target and benchmarks: EchoHandler answers the work itself,
// EmptyResultHandler an empty result; both accept every receipt. Stateless;
// safe for any number of tasks. Test-only.
#pragma once

#include <memory>
#include <string>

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

}  // namespace fenwox::client::testing
