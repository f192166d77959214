// /metrics on the internal service: the format's header and types, the
// store's and the port's gauges, the methods, and the counts of local
// trades (the remote ones are checked between processes, tests/trade).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/version.h"
#include "client/cmd/fenwox-client/web/testing/service_fixture.h"
#include "client/testing/testing_util.h"
#include "metrics/scrape.h"
#include "net/reply.h"
#include "net/server.h"

namespace fenwox::client::cmd::fenwox_client::web {
namespace {

using client::testing::eventually;
using metrics::sampleNumber;
using metrics::sampleValue;
using testing::kLoopback;
using testing::RawResponse;
using testing::request;
using MetricsRouteTest = testing::InternalServiceTest;

// The content type of the work posted to the buy route below.
const std::string kOctets = "application/octet-stream";

// Gives the series exactly as the scrape prints it, with type before mode, since it serves both as
// search text and as map key. Started, buy and local give
// fenwox_trades_started_total{type="buy",mode="local"}.
std::string trades(const char* outcome, const char* type, const char* mode) {
  return fmt::format("fenwox_trades_{}_total{{type=\"{}\",mode=\"{}\"}}", outcome, type, mode);
}

// The trade counters of a scrape, by series, with the counts of the
// duration histogram's "+Inf" bucket and its count.
std::map<std::string, int64_t> tradeCounts(const std::string& text) {
  // The result has the same 20 keys on each call: 2 types by 2 modes by 2 duration series make 8,
  // and 3 outcomes by 2 types by 2 modes make 12. That lets a test compare two scrapes as whole
  // maps.
  std::map<std::string, int64_t> out;
  for (const char* type : {"buy", "sell"}) {
    for (const char* mode : {"local", "remote"}) {
      for (std::string series :
           {fmt::format("fenwox_trade_duration_seconds_bucket{{type=\"{}\",mode=\"{}\",le=\"+Inf\"}}", type, mode),
            fmt::format("fenwox_trade_duration_seconds_count{{type=\"{}\",mode=\"{}\"}}", type, mode)}) {
        auto v = sampleValue(text, series);
        EXPECT_TRUE(v.has_value()) << series << " missing in\n" << text;
        // A missing series is stored as -1, which no real count can be, so it cannot pass for a
        // zero. The expectation above does not stop the loop, so one run reports all missing
        // series.
        out[series] = v.value_or(-1);
      }
    }
  }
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
  // Shows that the announced length is that of the text actually received.
  EXPECT_EQ(r.header["content-length"], std::to_string(r.body.size()));
  for (const char* family : {"fenwox_trades_started_total", "fenwox_trades_succeeded_total",
                             "fenwox_trades_failed_total", "fenwox_work_bytes_sent_total",
                             "fenwox_work_bytes_received_total", "fenwox_chunks_skipped_total"}) {
    // The newlines at both ends tie the match to a whole line, so a longer family name or another
    // type cannot pass.
    EXPECT_NE(r.body.find(fmt::format("\n# TYPE {} counter\n", family)), std::string::npos) << family;
  }
  for (const char* family : {"fenwox_store_capacity_bytes", "fenwox_store_used_bytes", "fenwox_store_cached_bytes",
                             "fenwox_open_connections"}) {
    EXPECT_NE(r.body.find(fmt::format("\n# TYPE {} gauge\n", family)), std::string::npos) << family;
  }
  // Called for the expectations inside it; the counts themselves do not matter here.
  tradeCounts(r.body);
  for (const char* mode : {"plain", "chunked", "assistive"}) {
    EXPECT_TRUE(sampleValue(r.body, fmt::format("fenwox_work_bytes_sent_total{{mode=\"{}\"}}", mode)));
    EXPECT_TRUE(sampleValue(r.body, fmt::format("fenwox_work_bytes_received_total{{mode=\"{}\"}}", mode)));
  }
  EXPECT_TRUE(sampleValue(r.body, "fenwox_chunks_skipped_total{mode=\"chunked\"}"));
  EXPECT_TRUE(sampleValue(r.body, "fenwox_chunks_skipped_total{mode=\"assistive\"}"));
  // Plain work must have no series at all for skipped chunks, not one that stays at zero.
  EXPECT_FALSE(sampleValue(r.body, "fenwox_chunks_skipped_total{mode=\"plain\"}"));

  // Read after the scrape, so the comparison needs a store that is idle in between. This test
  // makes no trades.
  oxel::UsageInfo u = storage_->GetUsageInfo();
  // 64 << 20 is 67108864 bytes, and must equal the capacity of the fixture's store.
  EXPECT_EQ(sampleValue(r.body, "fenwox_store_capacity_bytes"), 64 << 20);
  EXPECT_EQ(sampleValue(r.body, "fenwox_store_used_bytes"), u.Used);
  // Cached bytes are those in use that nothing locks.
  EXPECT_EQ(sampleValue(r.body, "fenwox_store_cached_bytes"), u.Used - u.Locked);
  // The scrape's own connection at least; the fixture has no external port.
  EXPECT_GE(sampleValue(r.body, "fenwox_open_connections{port=\"internal\"}").value_or(0), 1);
  EXPECT_FALSE(sampleValue(r.body, "fenwox_open_connections{port=\"external\"}"));
}

// The process's figures in their conventional names and types, and the
// build's version and label.
TEST_F(MetricsRouteTest, ProcessFiguresAndBuildInfo) {
  RawResponse r = get("/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* line : {"# TYPE process_cpu_seconds_total counter\n", "# TYPE process_resident_memory_bytes gauge\n",
                           "# TYPE process_open_fds gauge\n", "# TYPE process_start_time_seconds gauge\n",
                           "# TYPE fenwox_build_info gauge\n", "# TYPE fenwox_trade_duration_seconds histogram\n"}) {
    // No newline is asked for in front, unlike in the test above, so a match may also be the very
    // first line.
    EXPECT_NE(r.body.find(line), std::string::npos) << line;
  }
  // Zero is a valid reading here, so a missing sample falls back to -1 to fail. The checks for
  // more than zero can use 0 for that.
  EXPECT_GE(sampleNumber(r.body, "process_cpu_seconds_total").value_or(-1), 0);
  EXPECT_GT(sampleValue(r.body, "process_resident_memory_bytes").value_or(0), 0);
  // The scrape's own connection at least.
  EXPECT_GT(sampleValue(r.body, "process_open_fds").value_or(0), 1);
  // The figure is in seconds since the epoch. An uptime given by mistake would be far below 1.6e9.
  EXPECT_GT(sampleNumber(r.body, "process_start_time_seconds").value_or(0), 1.6e9);
  // The gauge's value is a constant 1; the information is in the labels, which must stand in this
  // order.
  EXPECT_EQ(sampleValue(r.body, fmt::format("fenwox_build_info{{version=\"{}\",build_label=\"{}\"}}", base::kVersion,
                                            base::BuildLabel())),
            1);
  for (const char* type : {"buy", "sell"}) {
    for (const char* mode : {"local", "remote"}) {
      std::string labels = fmt::format("type=\"{}\",mode=\"{}\"", type, mode);
      // In the format string the first two braces print one, and the third opens the placeholder
      // for the labels. Only the presence of these series is checked, not their values.
      EXPECT_TRUE(sampleValue(r.body, fmt::format("fenwox_trade_duration_seconds_bucket{{{},le=\"0.005\"}}", labels)));
      EXPECT_TRUE(sampleValue(r.body, fmt::format("fenwox_trade_duration_seconds_bucket{{{},le=\"600\"}}", labels)));
      EXPECT_TRUE(sampleNumber(r.body, fmt::format("fenwox_trade_duration_seconds_sum{{{}}}", labels)));
      EXPECT_TRUE(sampleValue(r.body, fmt::format("fenwox_trade_duration_seconds_count{{{}}}", labels)));
    }
  }
}

// A kept-alive connection counts beside the scrape's own; once it closes
// the scrape is alone again.
TEST_F(MetricsRouteTest, OpenConnectionsOfThePort) {
  // Each call is a scrape over a connection that counts itself, so 1 means that nothing else is
  // open. A missing sample is an empty optional and equals no number.
  auto open = [&] { return sampleValue(get("/metrics").body, "fenwox_open_connections{port=\"internal\"}"); };
  {
    // The inner block limits the socket's life: leaving it closes the connection, which the last
    // check relies on.
    testing::Socket idle(kLoopback, port());
    ASSERT_TRUE(idle.ok());
    ASSERT_TRUE(idle.send("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));  // kept alive
    // Polled, because the server may not have counted the new connection yet or may still count an
    // earlier scrape's. The message on failure scrapes again, so it can show a later value.
    EXPECT_TRUE(eventually([&] { return open() == 2; })) << open().value_or(-1);
  }
  EXPECT_TRUE(eventually([&] { return open() == 1; })) << open().value_or(-1);
}

TEST_F(MetricsRouteTest, OnlyGetAndHead) {
  // handleMetrics writes the same text for HEAD as for GET, so the empty body expected here is not
  // its own doing.
  RawResponse head = request(kLoopback, port(), "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(head.body, "");
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    RawResponse r = request(kLoopback, port(), method, "/metrics", "x", "text/plain");
    EXPECT_EQ(r.status, 405) << method;
    // A 405 has to name the methods that do work.
    EXPECT_EQ(r.header["allow"], "GET, HEAD") << method;
  }
}

// A local match counts a local buy and a local sell, started and then
// succeeded or failed; nothing counts as remote.
TEST_F(MetricsRouteTest, LocalTradesAreCounted) {
  // The registry belongs to the process, so other tests run in it may have counted trades already.
  // Growth is therefore measured from this baseline instead of from zero.
  auto before = tradeCounts(get("/metrics").body);
  // The two duration series that should both grow by n, one observation for each trade that has
  // ended.
  auto durations = [](const char* type, int n) -> std::map<std::string, int> {
    return {{fmt::format("fenwox_trade_duration_seconds_bucket{{type=\"{}\",mode=\"local\",le=\"+Inf\"}}", type), n},
            {fmt::format("fenwox_trade_duration_seconds_count{{type=\"{}\",mode=\"local\"}}", type), n}};
  };
  // Deltas count from the baseline, not from the previous call, so the second call below lists the
  // totals of both trades.
  auto expectDelta = [&](std::map<std::string, int> delta) {
    // The started count serves as the number of durations, since each trade started here also
    // ends. A failed trade is timed too: after the second buy both series are up by 2.
    for (const char* type : {"buy", "sell"}) delta.merge(durations(type, delta[trades("started", type, "local")]));
    std::map<std::string, int64_t> want = before;
    // Series without a delta keep their baseline value, so comparing the whole maps also proves
    // that no remote count moved.
    for (const auto& [series, d] : delta) want[series] += d;
    // Polled, as the counts need not all be in place when the buyer has its answer.
    EXPECT_TRUE(eventually([&] { return tradeCounts(get("/metrics").body) == want; }))
        << get("/metrics").body;
  };

  addWorker("rev-1", "rev");
  RawResponse ok = post("/buy/rev", "work", kOctets);
  // A successful buy is answered with a redirect, not with 200.
  ASSERT_EQ(ok.status, 303) << ok.body;
  expectDelta({{trades("started", "buy", "local"), 1},
               {trades("succeeded", "buy", "local"), 1},
               {trades("started", "sell", "local"), 1},
               {trades("succeeded", "sell", "local"), 1}});

  // Stands in for a worker whose endpoint answers each push with 500. Port 0 lets the system pick
  // a free one, which cannot be the port the service itself listens on.
  net::Server broken([](net::ResponseWriter& w, net::Request&) { net::writeError(w, "out of order", 500); });
  ASSERT_TRUE(broken.listen(kLoopback, 0));
  broken.start();
  base::Values f;
  f.Set("id", "broken");
  f.Set("article", "broken");
  // The address is known only once listen has chosen the port.
  f.Set("pushurl", "http://" + broken.address() + "/");
  // Both id and pushurl must be set: without either, the route would show its form instead of
  // registering.
  ASSERT_EQ(post("/registerworker", f.Encode(), "application/x-www-form-urlencoded").status, 200);
  RawResponse failed = post("/buy/broken", "work", kOctets);
  // The worker's failure reaches the buyer as a 500.
  EXPECT_EQ(failed.status, 500) << failed.body;
  // One success and one failure on each side add up to the two started.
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
