/*
 * Drives a metrics registry from registration to scrape and checks what comes out. Handles
 * obtained by name, help and labels are updated in place, and the results are read back as
 * exposition text, through `collect`, or from the handle itself. Functions and collectors are
 * instead called during the scrape, for as long as their Registration is held. Each test builds
 * its own registry, so no state passes between them. The threaded tests join their writers before
 * they compare final totals.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "metrics/scrape.h"

namespace fenwox::metrics {
namespace {

TEST(RegistryTest, OneCounterPerLabelSetListedInRegistrationOrder) {
  Registry r;
  Counter& remote = r.counter("trades_total", "Trades.", {{"mode", "remote"}});
  Counter& local = r.counter("trades_total", "Trades.", {{"mode", "local"}});
  Gauge& used = r.gauge("used_bytes", "Used.");
  // The lookup is compared by address: asking again with the same labels must give the existing
  // counter, not a second one. `remote` is still used after two more registrations, so references
  // have to stay valid as the registry grows.
  EXPECT_EQ(&r.counter("trades_total", "Trades.", {{"mode", "remote"}}), &remote);
  EXPECT_NE(&local, &remote);
  remote.add(2);
  remote.inc();
  used.set(10);
  used.add(-4);
  // 2 + 1 gives 3, and 10 - 4 gives 6. The untouched local counter is still listed, at 0.
  EXPECT_EQ(r.text(),
            "# HELP trades_total Trades.\n# TYPE trades_total counter\n"
            "trades_total{mode=\"remote\"} 3\ntrades_total{mode=\"local\"} 0\n"
            "# HELP used_bytes Used.\n# TYPE used_bytes gauge\nused_bytes 6\n");
}

// Functions under one label set are summed; a function leaves with its
// Registration, and a sample without functions is not listed.
TEST(RegistryTest, GaugeFunctionsAreSummedUntilUnregistered) {
  Registry r;
  // Declared before the registrations, whose functions hold references to them: locals are
  // destroyed in reverse order, so the functions are unregistered first.
  int64_t a = 2, b = 5;
  Registration first = r.gaugeFunc("open", "Open.", {{"port", "internal"}}, [&] { return a; });
  {
    Registration second = r.gaugeFunc("open", "Open.", {{"port", "internal"}}, [&] { return b; });
    Registration other = r.gaugeFunc("open", "Open.", {{"port", "external"}}, [] { return int64_t{1}; });
    EXPECT_EQ(r.text(),
              "# HELP open Open.\n# TYPE open gauge\nopen{port=\"internal\"} 7\nopen{port=\"external\"} 1\n");
    // The function runs at collection, so the new value shows without registering again: 3 + 5 =
    // 8.
    a = 3;
    // The move hands over the duty to unregister. Both objects end with this block, and b's
    // function must stay registered until then.
    Registration moved = std::move(second);
    EXPECT_EQ(std::get<int64_t>(r.collect()[0].samples[0].value), 8);
  }
  EXPECT_EQ(r.text(), "# HELP open Open.\n# TYPE open gauge\nopen{port=\"internal\"} 3\n");
  first.reset();
  // A second reset has nothing left to unregister and must do no harm.
  first.reset();
  // The family outlives its last function: its HELP and TYPE lines remain, with no samples.
  EXPECT_EQ(r.text(), "# HELP open Open.\n# TYPE open gauge\n");
}

// Each value lands in the first bucket whose bound is at least the value;
// buckets are written cumulatively with their "le" label last, then the
// sum and the count, per label set.
TEST(RegistryTest, HistogramCountsIntoCumulativeBuckets) {
  Registry r;
  Histogram& buy = r.histogram("d_seconds", "D.", {0.1, 1, 10}, {{"type", "buy"}});
  Histogram& sell = r.histogram("d_seconds", "D.", {0.1, 1, 10}, {{"type", "sell"}});
  EXPECT_EQ(&r.histogram("d_seconds", "D.", {0.1, 1, 10}, {{"type", "buy"}}), &buy);
  // NaN compares false with every bound, so it counts only under "+Inf" and turns the sum into
  // NaN. Cumulatively: 0.05 and 0.1 make 2, 0.5 and 1.0 make 4, the bound 10 adds none, 60 and NaN
  // make 6.
  for (double v : {0.05, 0.1, 0.5, 1.0, 60.0, std::nan("")}) buy.observe(v);
  sell.observe(2);
  std::string text = r.text();
  EXPECT_NE(text.find("# TYPE d_seconds histogram\n"
                      "d_seconds_bucket{type=\"buy\",le=\"0.1\"} 2\n"
                      "d_seconds_bucket{type=\"buy\",le=\"1\"} 4\n"
                      "d_seconds_bucket{type=\"buy\",le=\"10\"} 4\n"
                      "d_seconds_bucket{type=\"buy\",le=\"+Inf\"} 6\n"
                      "d_seconds_sum{type=\"buy\"} NaN\n"
                      "d_seconds_count{type=\"buy\"} 6\n"
                      "d_seconds_bucket{type=\"sell\",le=\"0.1\"} 0\n"
                      "d_seconds_bucket{type=\"sell\",le=\"1\"} 0\n"
                      "d_seconds_bucket{type=\"sell\",le=\"10\"} 1\n"
                      "d_seconds_bucket{type=\"sell\",le=\"+Inf\"} 1\n"
                      "d_seconds_sum{type=\"sell\"} 2\n"
                      "d_seconds_count{type=\"sell\"} 1\n"),
            std::string::npos)
      << text;
  // A histogram without NaN, so that the sum can be checked. Both values are exact in binary,
  // hence the plain comparison with 0.75.
  Histogram& plain = r.histogram("e_seconds", "E.", {0.5});
  plain.observe(0.25);
  plain.observe(0.5);
  EXPECT_EQ(sampleNumber(r.text(), "e_seconds_sum"), 0.75);
  EXPECT_EQ(sampleValue(r.text(), "e_seconds_bucket{le=\"0.5\"}"), 2);
}

// Observations from several threads while scrapes run are all counted, and
// every scrape's count equals its "+Inf" bucket.
TEST(RegistryTest, ConcurrentObservationsAreAllCounted) {
  Registry r;
  Histogram& h = r.histogram("c_seconds", "C.", {1, 2});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) h.observe(t);
    });
  }
  for (int i = 0; i < 50; ++i) {
    std::string text = r.text();
    // Both numbers come from the same text; two separate scrapes could differ while observations
    // go on.
    EXPECT_EQ(sampleValue(text, "c_seconds_count"), sampleValue(text, "c_seconds_bucket{le=\"+Inf\"}"));
  }
  for (auto& t : threads) t.join();
  Histogram::Snapshot s = h.snapshot();
  // Each thread observes its own number 20000 times: 0 and 1 fall under bound 1 (40000), 2 under
  // bound 2 (60000), and 3 only under "+Inf" (80000).
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{40000, 60000, 80000}));
  EXPECT_EQ(s.sum, 20000.0 * (0 + 1 + 2 + 3));
}

// A collector's families follow the registered ones at each scrape, until
// its registration goes.
TEST(RegistryTest, CollectorsAddFamiliesAtScrapeTime) {
  Registry r;
  r.counter("a_total", "A.").inc();
  int calls = 0;
  Registration c = r.collector([&] {
    ++calls;
    return std::vector<Family>{{"x_seconds", "X.", MetricType::gauge, {{{}, 1.5, ""}}}};
  });
  EXPECT_EQ(r.text(), "# HELP a_total A.\n# TYPE a_total counter\na_total 1\n"
                      "# HELP x_seconds X.\n# TYPE x_seconds gauge\nx_seconds 1.5\n");
  EXPECT_EQ(calls, 1);
  c.reset();
  EXPECT_EQ(r.text(), "# HELP a_total A.\n# TYPE a_total counter\na_total 1\n");
  // Still 1: the scrape after the reset did not run the collector.
  EXPECT_EQ(calls, 1);
}

TEST(RegistryTest, MisuseIsAFault) {
  Registry r;
  r.counter("c_total", "C.");
  Registration g = r.gaugeFunc("g", "G.", {}, [] { return int64_t{0}; });
  EXPECT_THROW(r.gauge("c_total", "C."), base::Fault);               // another type
  EXPECT_THROW(r.counter("c_total", "Other help."), base::Fault);    // another help
  EXPECT_THROW(r.counter("bad-name", "B."), base::Fault);
  EXPECT_THROW(r.counter("ok_total", "O.", {{"__x", "1"}}), base::Fault);
  EXPECT_THROW(r.gauge("g", "G."), base::Fault);  // read through a function already
  EXPECT_THROW(r.histogram("h", "H.", {}), base::Fault);            // no bounds
  EXPECT_THROW(r.histogram("h", "H.", {1, 1}), base::Fault);        // not strictly ascending
  EXPECT_THROW(r.histogram("h", "H.", {2, 1}), base::Fault);
  // The "+Inf" bucket is written without being asked for, so an infinite bound is refused.
  EXPECT_THROW(r.histogram("h", "H.", {1, std::numeric_limits<double>::infinity()}), base::Fault);
  EXPECT_THROW(r.histogram("h", "H.", {1}, {{"le", "x"}}), base::Fault);  // the buckets' own label
  // Succeeds only if the refused calls above left no "h" family with their bounds behind.
  r.histogram("h", "H.", {1, 2}, {{"type", "buy"}});
  EXPECT_THROW(r.histogram("h", "H.", {1, 3}, {{"type", "sell"}}), base::Fault);  // other bounds in the family
  // The label set exists already, yet different bounds are refused rather than answered with the
  // existing histogram.
  EXPECT_THROW(r.histogram("h", "H.", {1, 3}, {{"type", "buy"}}), base::Fault);
  EXPECT_THROW(r.counter("h", "H."), base::Fault);
  // The reverse order of the "g" case: the settable gauge comes first, then a function for the
  // same series.
  EXPECT_THROW(
      {
        Gauge& set = r.gauge("s", "S.");
        (void)set;
        (void)r.gaugeFunc("s", "S.", {}, [] { return int64_t{0}; });
      },
      base::Fault);
}

TEST(RegistryTest, ConcurrentAddsAreAllCounted) {
  Registry r;
  Counter& c = r.counter("adds_total", "Adds.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) c.add(3);
    });
  }
  // Scrapes overlap the adds to show that reading loses none of them; the text itself is not
  // checked.
  std::thread scraper([&] {
    for (int i = 0; i < 100; ++i) (void)r.text();
  });
  for (auto& t : threads) t.join();
  scraper.join();
  EXPECT_EQ(c.value(), 4u * 100000u * 3u);
}

}  // namespace
}  // namespace fenwox::metrics
