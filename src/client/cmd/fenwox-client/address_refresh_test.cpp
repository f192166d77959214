#include "client/cmd/fenwox-client/address_refresh.h"
#include "client/receiveman/receive_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "client/cmd/fenwox-client/receive_prefix.h"
#include "client/cmd/fenwox-client/testing/test_util.h"
#include "testing/log_capture.h"

namespace fenwox::client::cmd::fenwox_client {
namespace {

using fenwox::testing::LogCapture;

// Answers from a script, then keeps repeating the last one; counts the questions.
class FakeAddressSource : public AddressSource {
 public:
  // The script must hold at least one answer: DetermineIpAddress takes the front without checking
  // for an empty queue.
  explicit FakeAddressSource(std::vector<base::Result<std::string>> answers)
      : answers_(answers.begin(), answers.end()) {}

  base::Result<std::string> DetermineIpAddress() override {
    std::lock_guard lock(mutex_);
    base::Result<std::string> answer = answers_.front();
    // The last answer is never removed. With four answers, the fifth and later calls get the
    // fourth again, however often a fast task asks.
    if (answers_.size() > 1) answers_.pop_front();
    calls_++;
    changed_.notify_all();
    return answer;
  }

  // Waits until at least `n` questions were asked; false after 10 s.
  bool waitForCalls(int n) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so calls already made count and a spurious
    // wake-up does not end the wait. A true result says the n-th question was asked, not that its
    // answer has been logged or applied.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<base::Result<std::string>> answers_;
  int calls_ = 0;
};

TEST(AddressRefreshTest, OneRefreshPerOutcome) {
  LogCapture log;
  base::Logger logger = log.logger();
  FakeAddressSource source({std::string("192.0.2.1"), std::string("::1"),
                            base::fail(base::errorf("Get \"http://m/myip\": connection refused")),
                            std::string("::1 ")});
  std::string address = "192.0.2.1";
  client::receiveman::ReceiveManager holder;
  // The prefix is set by hand first, because an unchanged answer does not call `apply`; the first
  // check below would otherwise find no prefix for 192.0.2.1.
  holder.SetUrlPrefix(receiveManagerPrefixFor(address, 8082));
  ApplyAddress apply = [&](const std::string& a) { holder.SetUrlPrefix(receiveManagerPrefixFor(a, 8082)); };

  refreshAddress(source, address, apply, logger);  // unchanged
  EXPECT_EQ(address, "192.0.2.1");
  EXPECT_EQ(holder.GetUrlPrefix(), "http://192.0.2.1:8082/");

  // The prefix shows the IPv6 address in brackets, while the remembered address stays the bare
  // "::1" that the next answer is compared with.
  refreshAddress(source, address, apply, logger);  // changed
  EXPECT_EQ(address, "::1");
  EXPECT_EQ(holder.GetUrlPrefix(), "http://[::1]:8082/");

  refreshAddress(source, address, apply, logger);  // failing: nothing changes
  EXPECT_EQ(address, "::1");
  EXPECT_EQ(holder.GetUrlPrefix(), "http://[::1]:8082/");

  refreshAddress(source, address, apply, logger);  // compared byte for byte: a trailing blank is new
  EXPECT_EQ(address, "::1 ");

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Client IP address still 192.0.2.1",
                             "New IP address: ::1",
                             "Ignoring failure to determine IP address: Get \"http://m/myip\": connection refused",
                             "New IP address: ::1 ",
                         }));
}

// A source that throws (its HTTP client refusing a malformed answer, say)
// is one more failure: refreshing goes on.
TEST(AddressRefreshTest, ExceptionOfTheSourceIsAFailure) {
  struct ThrowingOnce : AddressSource {
    int calls = 0;
    base::Result<std::string> DetermineIpAddress() override {
      // std::length_error derives from std::exception, so refreshAddress logs its what() text
      // after "Unexpected exception: ". Only the first call throws; the second returns a new
      // address.
      if (calls++ == 0) throw std::length_error("field value too large");
      return std::string("198.51.100.7");
    }
  } source;
  LogCapture log;
  std::string address = "192.0.2.1";
  std::vector<std::string> applied;
  ApplyAddress apply = [&](const std::string& a) { applied.push_back(a); };
  refreshAddress(source, address, apply, log.logger());
  EXPECT_EQ(address, "192.0.2.1");
  refreshAddress(source, address, apply, log.logger());
  EXPECT_EQ(address, "198.51.100.7");
  // A single entry shows that the throwing refresh never reached `apply`.
  EXPECT_EQ(applied, std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Ignoring failure to determine IP address: Unexpected exception: field value too large",
                             "New IP address: 198.51.100.7",
                         }));
}

TEST(AddressRefreshTest, TaskRefreshesEveryPeriodUntilDestroyed) {
  LogCapture log;
  FakeAddressSource source({std::string("192.0.2.1"), std::string("198.51.100.7"),
                            base::fail(base::errorf("timeout")), std::string("198.51.100.7")});
  // Guards `applied` while the task runs, since the callback is called from the task and not from
  // this thread.
  std::mutex mutex;
  std::vector<std::string> applied;
  {
    AddressRefreshTask task(std::chrono::milliseconds(5), "192.0.2.1", source,
                            [&](const std::string& a) {
                              std::lock_guard lock(mutex);
                              applied.push_back(a);
                            },
                            log.logger());
    // The fourth refresh may still be under way here. Leaving the block joins the task, so its log
    // line is written before the lines are read below.
    ASSERT_TRUE(source.waitForCalls(4));
  }
  int calls = source.calls();
  std::vector<std::string> lines = log.lines();
  // More than four refreshes may have run by now, so only the first four lines are compared
  // exactly.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"Client IP address still 192.0.2.1", "New IP address: 198.51.100.7",
                                      "Ignoring failure to determine IP address: timeout",
                                      "Client IP address still 198.51.100.7"}));
  // Later refreshes repeat the fourth answer, which equals the remembered address, so the number
  // of refreshes does not change this list.
  EXPECT_EQ(applied, std::vector<std::string>{"198.51.100.7"});
  // Once destroyed, the task asks no more.
  EXPECT_EQ(source.calls(), calls);
  // Each refresh logs exactly one line whatever its outcome, so lines and questions must agree.
  EXPECT_EQ(log.lines().size(), static_cast<size_t>(calls));
}

TEST(AddressRefreshTest, FirstRefreshWaitsForAWholePeriod) {
  FakeAddressSource source({std::string("192.0.2.1")});
  size_t tasksBefore = base::runningTaskCount();
  auto started = std::chrono::steady_clock::now();
  {
    // With a period of an hour, a question asked before destruction could only come from a refresh
    // at the start.
    AddressRefreshTask task(std::chrono::hours(1), "192.0.2.1", source, [](const std::string&) {});
  }
  // Destruction ends the wait at once rather than after the period.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(source.calls(), 0);
  // The destructor joins the task, so the count is back to its old value without waiting.
  EXPECT_EQ(base::runningTaskCount(), tasksBefore);
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client
