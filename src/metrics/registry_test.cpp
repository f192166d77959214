/*
 * Exercises a local Registry in each test, so that counts do not leak between tests, and compares
 * whole scrapes to pin order and layout as well as values.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/fault.h"

namespace fenwox::metrics {
namespace {

TEST(RegistryTest, OneCounterPerLabelSetListedInRegistrationOrder) {
  Registry r;
  Counter& remote = r.counter("trades_total", "Trades.", {{"mode", "remote"}});
  Counter& local = r.counter("trades_total", "Trades.", {{"mode", "local"}});
  Gauge& used = r.gauge("used_bytes", "Used.");
  // Compares addresses: a second request must return the same object, or counts would split
  // between two.
  EXPECT_EQ(&r.counter("trades_total", "Trades.", {{"mode", "remote"}}), &remote);
  EXPECT_NE(&local, &remote);
  remote.add(2);
  remote.inc();
  used.set(10);
  used.add(-4);
  // The counter shows 2 + 1 = 3 and the gauge 10 - 4 = 6. The untouched local counter is still
  // listed, with 0.
  EXPECT_EQ(r.text(),
            "# HELP trades_total Trades.\n# TYPE trades_total counter\n"
            "trades_total{mode=\"remote\"} 3\ntrades_total{mode=\"local\"} 0\n"
            "# HELP used_bytes Used.\n# TYPE used_bytes gauge\nused_bytes 6\n");
}

// Functions under one label set are summed; a function leaves with its
// Registration, and a sample without functions is not listed.
TEST(RegistryTest, GaugeFunctionsAreSummedUntilUnregistered) {
  Registry r;
  int64_t a = 2, b = 5;
  // The lambdas capture by reference, so each scrape sees the variables' current values: 2 + 5 = 7
  // here.
  Registration first = r.gaugeFunc("open", "Open.", {{"port", "internal"}}, [&] { return a; });
  {
    Registration second = r.gaugeFunc("open", "Open.", {{"port", "internal"}}, [&] { return b; });
    Registration other = r.gaugeFunc("open", "Open.", {{"port", "external"}}, [] { return int64_t{1}; });
    EXPECT_EQ(r.text(),
              "# HELP open Open.\n# TYPE open gauge\nopen{port=\"internal\"} 7\nopen{port=\"external\"} 1\n");
    a = 3;
    // The move must keep the function registered exactly once: 3 + 5 = 8, neither 3 nor 13.
    Registration moved = std::move(second);
    EXPECT_EQ(r.collect()[0].samples[0].value, 8);
  }
  // At the block's end, moved took its function along and the emptied second did nothing. The
  // external line is gone because its only function left, while internal keeps 3.
  EXPECT_EQ(r.text(), "# HELP open Open.\n# TYPE open gauge\nopen{port=\"internal\"} 3\n");
  first.reset();
  first.reset();
  EXPECT_EQ(r.text(), "# HELP open Open.\n# TYPE open gauge\n");
}

TEST(RegistryTest, MisuseIsAFault) {
  Registry r;
  r.counter("c_total", "C.");
  // Has to be held: a discarded Registration would unregister at once, and the gauge("g") call
  // below would then succeed.
  Registration g = r.gaugeFunc("g", "G.", {}, [] { return int64_t{0}; });
  EXPECT_THROW(r.gauge("c_total", "C."), base::Fault);               // another type
  EXPECT_THROW(r.counter("c_total", "Other help."), base::Fault);    // another help
  EXPECT_THROW(r.counter("bad-name", "B."), base::Fault);
  EXPECT_THROW(r.counter("ok_total", "O.", {{"__x", "1"}}), base::Fault);
  EXPECT_THROW(r.gauge("g", "G."), base::Fault);  // read through a function already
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
  // Scrapes while the adders run, to show that neither disturbs the other.
  std::thread scraper([&] {
    for (int i = 0; i < 100; ++i) (void)r.text();
  });
  for (auto& t : threads) t.join();
  scraper.join();
  // Read after the joins, so all adds are visible: 4 threads times 100000 adds of 3 make 1200000.
  EXPECT_EQ(c.value(), 4u * 100000u * 3u);
}

}  // namespace
}  // namespace fenwox::metrics
