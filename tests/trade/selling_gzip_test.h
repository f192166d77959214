// The fixture of the process tests that trade on the usual network (see
// TradeNetwork::sellingGzip): skipped without curl, failed when the network
// cannot start. Not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>

#include "testing/process.h"
#include "trade_network.h"

namespace fenwox::tests::trade {

class SellingGzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fenwox::testing::run({"curl", "--version"}).first != 0) GTEST_SKIP() << "curl is not installed";
    try {
      network = TradeNetwork::sellingGzip();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  std::unique_ptr<TradeNetwork> network;
};

}  // namespace fenwox::tests::trade
