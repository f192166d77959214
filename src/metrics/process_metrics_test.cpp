#include "metrics/process_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "metrics/scrape.h"

namespace fenwox::metrics {
namespace {

TEST(ProcessMetricsTest, ListsTheFourFiguresWithTheirTypes) {
  Registry r;
  Registration watched = watchProcess(r);
  std::string text = r.text();
  for (const char* line : {"# TYPE process_cpu_seconds_total counter\n", "# TYPE process_resident_memory_bytes gauge\n",
                           "# TYPE process_open_fds gauge\n", "# TYPE process_start_time_seconds gauge\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_GE(sampleNumber(text, "process_cpu_seconds_total").value_or(-1), 0);
  // At least the pages of this test program's code and its heap.
  EXPECT_GT(sampleValue(text, "process_resident_memory_bytes").value_or(0), 1 << 20);
  // Started before now, and not before the test program began (generously: a minute).
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  double start = sampleNumber(text, "process_start_time_seconds").value_or(0);
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 600);
  watched.reset();
  EXPECT_EQ(r.text(), "");
}

// The descriptors counted are this process's: one more while a file is open,
// and the count itself leaves none behind.
TEST(ProcessMetricsTest, OpenDescriptorsFollowTheProcess) {
  auto open = [] {
    for (const Family& f : processFamilies()) {
      if (f.name == "process_open_fds") return std::optional<int64_t>(std::get<int64_t>(f.samples.at(0).value));
    }
    return std::optional<int64_t>();
  };
  auto before = open();
  ASSERT_TRUE(before);
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(open(), *before + 1);
  ::close(fd);
  EXPECT_EQ(open(), *before);
}

// CPU time grows while the process computes (it is kept in clock ticks: a
// few of them, tens of milliseconds, are enough; the reads are the work).
TEST(ProcessMetricsTest, CpuSecondsGrow) {
  auto cpu = [] { return sampleNumber(formatExposition(processFamilies()), "process_cpu_seconds_total").value_or(-1); };
  double before = cpu();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cpu() <= before && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_GT(cpu(), before);
}

}  // namespace
}  // namespace fenwox::metrics
