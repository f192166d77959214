/*
 * Runs the node's start-up against a scripted market whose "/myip" answers decide the external
 * address. The fixture points the market client at that server and shortens the refresh period,
 * while each test supplies a serveExternal hook that observes the URL prefix and then ends the
 * node. The market's handler counts questions under a mutex and signals each one, so the hook can
 * wait for refreshes instead of sleeping for a fixed time.
 */
#include "client/cmd/fenwox-client/market_address_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "client/cmd/fenwox-client/startup.h"
#include "client/cmd/fenwox-client/testing/test_util.h"
#include "common/protocol/scripted_market.h"
#include "common/protocol/service.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace fenwox::client::cmd::fenwox_client {
namespace {

using common::protocol::testing::ScriptedMarket;

// Start-up with the market client's "myip" in front of a scripted market.
struct AutomaticAddressTest : ::testing::Test {
  // Declared before `resources`, whose initialiser builds its path from it.
  fenwox::testing::TempDir tmp;
  std::string resources = tmp / "resources";
  fenwox::testing::LogCapture log;
  ScriptedMarket market;
  StartupHooks hooks;

  std::mutex mutex;
  std::condition_variable asked;
  size_t questions = 0;  // guarded by mutex

  AutomaticAddressTest() {
    testing::makeResourceDir(resources, testing::ValidInfo);
    hooks.log = log.lineLogger();
    hooks.setMarketBaseURL = [](const std::string& url) { common::protocol::setServiceURL(url); };
    hooks.addressSource = std::make_shared<MarketAddressSource>();
    // Ten milliseconds lets several refreshes happen within a test.
    hooks.addressRefreshPeriod = std::chrono::milliseconds(10);
  }
  // The settings are one object for the whole process, so what a test's arguments changed is reset
  // here before the next test.
  ~AutomaticAddressTest() override { mutableSettings() = defaultSettings(); }

  // The count is tested under the lock before and after each wake-up, so a question asked before
  // the wait began is not missed. False means that ten seconds passed with fewer than n questions.
  bool waitForQuestions(size_t n) {
    std::unique_lock lock(mutex);
    return asked.wait_for(lock, std::chrono::seconds(10), [&] { return questions >= n; });
  }
  bool logged(const std::string& line) {
    auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(AutomaticAddressTest, TheMarketNamesTheAddressAndTheRefreshFollowsIt) {
  market.on("/myip", [&](net::ResponseWriter& w, const ScriptedMarket::Seen&) {
    size_t n;
    {
      std::lock_guard lock(mutex);
      n = questions++;
    }
    asked.notify_all();
    (void)base::writeString(w, n < 2 ? "192.0.2.1" : "198.51.100.7");
  });
  std::string before, after;
  hooks.serveExternal = [&](client::receiveman::ReceiveManager& rm, ErrorQueue& errors) {
    before = rm.GetUrlPrefix();
    // Refreshes run one after another: once the fourth question is asked,
    // the third answer is in force.
    EXPECT_TRUE(waitForQuestions(4));
    after = rm.GetUrlPrefix();
    (void)errors.push(base::Error());
  };
  std::vector<std::string> args = {"-resourcedir", resources, "-fenwoxurl", market.url(), "-extport", "8082",
                                   "-intport", "0"};
  auto r = runNode(args, hooks);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(before, "http://192.0.2.1:8082/");
  EXPECT_EQ(after, "http://198.51.100.7:8082/");
  EXPECT_TRUE(logged("External address: 192.0.2.1"));
  EXPECT_TRUE(logged("New IP address: 198.51.100.7"));
  auto seen = market.seen("/myip");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header.get("User-Agent"), common::protocol::userAgent());
}

TEST_F(AutomaticAddressTest, AMarketThatIsDownStopsStartUp) {
  uint16_t port;
  {
    // The inner scope destroys this market before start-up runs, leaving a port number on which it
    // no longer answers.
    ScriptedMarket gone;
    port = gone.port();
  }
  bool served = false;
  hooks.serveExternal = [&](client::receiveman::ReceiveManager&, ErrorQueue& errors) {
    served = true;
    (void)errors.push(base::Error());
  };
  // Shares the flag with serveExternal, so a call to either hook after the failed address request
  // is caught.
  hooks.createWorkerManager = [&](bool, client::receiveman::ReceiveManager*) { served = true; };
  std::vector<std::string> args = {"-resourcedir", resources, "-fenwoxurl",
                                   "http://127.0.0.1:" + std::to_string(port) + "/", "-extport", "8082", "-intport", "0"};
  auto r = runNode(args, hooks);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Error auto-determining IP address: ")) << r.error().message();
  // The prefix alone is not enough: the cause of the failure must follow it.
  EXPECT_GT(r.error().message().size(), std::string("Error auto-determining IP address: ").size());
  EXPECT_FALSE(served) << "nothing runs after a failed start-up";
}

TEST_F(AutomaticAddressTest, ARefreshThatFailsKeepsTheAddress) {
  market.on("/myip", [&](net::ResponseWriter& w, const ScriptedMarket::Seen&) {
    size_t n;
    {
      std::lock_guard lock(mutex);
      n = questions++;
    }
    asked.notify_all();
    // Start-up gets a real address; each refresh after it gets a redirect, which the market client
    // reports as an error.
    if (n == 0) {
      (void)base::writeString(w, "192.0.2.1");
      return;
    }
    w.header().set("Location", "/elsewhere");
    w.writeHeader(302);
  });
  std::string after;
  hooks.serveExternal = [&](client::receiveman::ReceiveManager& rm, ErrorQueue& errors) {
    // The third question shows that the second, the first failed refresh, has been dealt with, so
    // its log line and the kept address can be checked.
    EXPECT_TRUE(waitForQuestions(3));
    after = rm.GetUrlPrefix();
    (void)errors.push(base::Error());
  };
  std::vector<std::string> args = {"-resourcedir", resources, "-fenwoxurl", market.url(), "-extport", "8082",
                                   "-intport", "0"};
  ASSERT_TRUE(runNode(args, hooks));
  EXPECT_EQ(after, "http://192.0.2.1:8082/");
  auto text = log.text();
  EXPECT_NE(text.find("Ignoring failure to determine IP address: Redirect encountered"), std::string::npos) << text;
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client
