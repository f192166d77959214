// /metrics on the internal service: the format's header and types, the
// store's and the port's gauges, the methods, and the counts of local
// trades (the remote ones are checked between processes, tests/trade).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/cmd/fenwox-client/web/testing/service_fixture.h"
#include "client/testing/testing_util.h"
#include "metrics/scrape.h"
#include "net/reply.h"
#include "net/server.h"

namespace fenwox::client::cmd::fenwox_client::web {
namespace {

using client::testing::eventually;
using metrics::sampleValue;
using testing::kLoopback;
using testing::RawResponse;
using testing::request;
using MetricsRouteTest = testing::InternalServiceTest;

const std::string kOctets = "application/octet-stream";

std::string trades(const char* outcome, const char* type, const char* mode) {
  return fmt::format("fenwox_trades_{}_total{{type=\"{}\",mode=\"{}\"}}", outcome, type, mode);
}

// The trade counters of a scrape, by series.
std::map<std::string, int64_t> tradeCounts(const std::string& text) {
  std::map<std::string, int64_t> out;
  for (const char* outcome : {"started", "succeeded", "failed"}) {
    for (const char* type : {"buy", "sell"}) {
      for (const char* mode : {"local", "remote"}) {
        std::string series = trades(outcome, type, mode);
        auto v = sampleValue(text, series);
        EXPECT_TRUE(v.has_value()) << series << " missing in\n" << text;
        out[series] = v.value_or(-1);
      }
    }
  }
  return out;
}

TEST_F(MetricsRouteTest, ScrapeListsEveryCounterAndTheGauges) {
  RawResponse r = get("/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.header["content-length"], std::to_string(r.body.size()));
  for (const char* family : {"fenwox_trades_started_total", "fenwox_trades_succeeded_total",
                             "fenwox_trades_failed_total", "fenwox_work_bytes_sent_total",
                             "fenwox_work_bytes_received_total", "fenwox_chunks_skipped_total"}) {
    EXPECT_NE(r.body.find(fmt::format("\n# TYPE {} counter\n", family)), std::string::npos) << family;
  }
  for (const char* family : {"fenwox_store_capacity_bytes", "fenwox_store_used_bytes", "fenwox_store_cached_bytes",
                             "fenwox_open_connections"}) {
    EXPECT_NE(r.body.find(fmt::format("\n# TYPE {} gauge\n", family)), std::string::npos) << family;
  }
  tradeCounts(r.body);
  for (const char* mode : {"plain", "chunked", "assistive"}) {
    EXPECT_TRUE(sampleValue(r.body, fmt::format("fenwox_work_bytes_sent_total{{mode=\"{}\"}}", mode)));
    EXPECT_TRUE(sampleValue(r.body, fmt::format("fenwox_work_bytes_received_total{{mode=\"{}\"}}", mode)));
  }
  EXPECT_TRUE(sampleValue(r.body, "fenwox_chunks_skipped_total{mode=\"chunked\"}"));
  EXPECT_TRUE(sampleValue(r.body, "fenwox_chunks_skipped_total{mode=\"assistive\"}"));
  EXPECT_FALSE(sampleValue(r.body, "fenwox_chunks_skipped_total{mode=\"plain\"}"));

  oxel::UsageInfo u = storage_->GetUsageInfo();
  EXPECT_EQ(sampleValue(r.body, "fenwox_store_capacity_bytes"), 64 << 20);
  EXPECT_EQ(sampleValue(r.body, "fenwox_store_used_bytes"), u.Used);
  EXPECT_EQ(sampleValue(r.body, "fenwox_store_cached_bytes"), u.Used - u.Locked);
  // The scrape's own connection at least; the fixture has no external port.
  EXPECT_GE(sampleValue(r.body, "fenwox_open_connections{port=\"internal\"}").value_or(0), 1);
  EXPECT_FALSE(sampleValue(r.body, "fenwox_open_connections{port=\"external\"}"));
}

// A kept-alive connection counts beside the scrape's own; once it closes
// the scrape is alone again.
TEST_F(MetricsRouteTest, OpenConnectionsOfThePort) {
  auto open = [&] { return sampleValue(get("/metrics").body, "fenwox_open_connections{port=\"internal\"}"); };
  {
    testing::Socket idle(kLoopback, port());
    ASSERT_TRUE(idle.ok());
    ASSERT_TRUE(idle.send("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));  // kept alive
    EXPECT_TRUE(eventually([&] { return open() == 2; })) << open().value_or(-1);
  }
  EXPECT_TRUE(eventually([&] { return open() == 1; })) << open().value_or(-1);
}

TEST_F(MetricsRouteTest, OnlyGetAndHead) {
  RawResponse head = request(kLoopback, port(), "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(head.body, "");
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    RawResponse r = request(kLoopback, port(), method, "/metrics", "x", "text/plain");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.header["allow"], "GET, HEAD") << method;
  }
}

// A local match counts a local buy and a local sell, started and then
// succeeded or failed; nothing counts as remote.
TEST_F(MetricsRouteTest, LocalTradesAreCounted) {
  auto before = tradeCounts(get("/metrics").body);
  auto expectDelta = [&](const std::map<std::string, int> delta) {
    std::map<std::string, int64_t> want = before;
    for (const auto& [series, d] : delta) want[series] += d;
    EXPECT_TRUE(eventually([&] { return tradeCounts(get("/metrics").body) == want; }))
        << get("/metrics").body;
  };

  addWorker("rev-1", "rev");
  RawResponse ok = post("/buy/rev", "work", kOctets);
  ASSERT_EQ(ok.status, 303) << ok.body;
  expectDelta({{trades("started", "buy", "local"), 1},
               {trades("succeeded", "buy", "local"), 1},
               {trades("started", "sell", "local"), 1},
               {trades("succeeded", "sell", "local"), 1}});

  net::Server broken([](net::ResponseWriter& w, net::Request&) { net::writeError(w, "out of order", 500); });
  ASSERT_TRUE(broken.listen(kLoopback, 0));
  broken.start();
  base::Values f;
  f.Set("id", "broken");
  f.Set("article", "broken");
  f.Set("pushurl", "http://" + broken.address() + "/");
  ASSERT_EQ(post("/registerworker", f.Encode(), "application/x-www-form-urlencoded").status, 200);
  RawResponse failed = post("/buy/broken", "work", kOctets);
  EXPECT_EQ(failed.status, 500) << failed.body;
  expectDelta({{trades("started", "buy", "local"), 2},
               {trades("succeeded", "buy", "local"), 1},
               {trades("failed", "buy", "local"), 1},
               {trades("started", "sell", "local"), 2},
               {trades("succeeded", "sell", "local"), 1},
               {trades("failed", "sell", "local"), 1}});
  broken.stop();
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client::web
