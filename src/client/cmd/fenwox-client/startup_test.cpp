#include "client/cmd/fenwox-client/startup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/cmd/fenwox-client/testing/test_util.h"
#include "testing/file.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace fenwox::client::cmd::fenwox_client {
namespace {

using fenwox::testing::LogCapture;
using fenwox::testing::TempDir;
using testing::ValidInfo;
using testing::makeResourceDir;

// Records which hooks ran, in order.
struct Recorder {
  // Service hooks add events from their own tasks while the main sequence may still be running, so
  // each access takes this lock.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Answers address questions from a fixed list, in order, and repeats the last answer once the list
// is used up. A test can hold back the answers from a chosen question on and wait until a given
// number has been handed out, which fixes the timing between the refresh task and the test without
// sleeps. The list must hold at least one answer.
class ScriptedSource : public AddressSource {
 public:
  explicit ScriptedSource(std::vector<base::Result<std::string>> answers) : answers_(std::move(answers)) {}
  base::Result<std::string> DetermineIpAddress() override {
    std::unique_lock lock(mutex_);
    // With holdFrom_ at 2, the questions that find calls_ at 0 and 1 pass, and the third waits
    // here until release lifts the limit. A held question is not counted yet.
    changed_.wait(lock, [&] { return calls_ < holdFrom_; });
    // With four answers, a fifth question finds calls_ at 4 and gets index 3, the last one.
    auto a = answers_[std::min(calls_, answers_.size() - 1)];
    calls_++;
    changed_.notify_all();
    return a;
  }
  // Questions from the n-th on (counted from 0) wait for `release`.
  void holdFrom(size_t n) {
    std::lock_guard lock(mutex_);
    holdFrom_ = n;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holdFrom_ = SIZE_MAX;
    changed_.notify_all();
  }
  bool waitForCalls(size_t n) {
    std::unique_lock lock(mutex_);
    // Gives up after ten seconds and returns false, so a refresh that stops asking fails the test
    // instead of hanging it.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<base::Result<std::string>> answers_;
  size_t calls_ = 0;
  size_t holdFrom_ = SIZE_MAX;
};

// Fixture whose hooks are empty except for the log; each test fills in the steps it wants to
// observe.
struct StartupTest : ::testing::Test {
  TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string resources = tmp / "resources";
  LogCapture log;
  Recorder rec;
  StartupHooks hooks;

  StartupTest() {
    makeResourceDir(resources, ValidInfo);
    hooks.log = log.lineLogger();
  }
  // runNode writes the process-wide settings, so they are put back to the defaults for the next
  // test in the same process.
  ~StartupTest() override { mutableSettings() = defaultSettings(); }

  base::Result<void> run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-resourcedir", resources});
    return runNode(args, hooks);
  }
};

TEST_F(StartupTest, SequenceAndLogLinesInOrder) {
  hooks.setMarketUserAgent = [&](const std::string& ua) { rec.add("user agent " + ua); };
  hooks.applySettings = [&](const Settings& s) { rec.add(fmt::format("settings {} {}", s.logOxel, s.numTransmittingBids)); };
  hooks.loadIdentity = [&] {
    rec.add("identity");
    return std::string("1OwnAddress");
  };
  hooks.setMarketBaseURL = [&](const std::string& url) { rec.add("market " + url); };
  hooks.initTemplates = [&](const std::string& dir) {
    rec.add("templates " + dir);
    return base::ok();
  };
  hooks.createWorkerManager = [&](bool localOnly, client::receiveman::ReceiveManager*) { rec.add(fmt::format("worker manager {}", localOnly)); };
  hooks.serveInternal = [&](ErrorQueue& errors) {
    // Recorded before the push, because the push is what lets runNode return and the test read the
    // events.
    rec.add(fmt::format("internal {}:{}", settings().intiface, settings().intport));
    (void)errors.push(base::Error());  // "no error": end normally
  };
  // Must not run: with -extport=0 step 13 skips the external service, and the exact list below
  // would show an extra event.
  hooks.serveExternal = [&](client::receiveman::ReceiveManager&, ErrorQueue&) { rec.add("external"); };

  ASSERT_TRUE(run({"-fenwoxurl", "http://127.0.0.1:8090", "-log-oxel", "-num-transmitting-bids=7", "-extport=0"}));
  // The market URL has gained its trailing slash by step 6, and the worker manager is told true
  // for local-only because the external port is below 1.
  EXPECT_EQ(rec.all(), (std::vector<std::string>{
                           "user agent FenwoxClient/0.7.0",
                           "settings true 7",
                           "identity",
                           "market http://127.0.0.1:8090/",
                           "templates " + resources,
                           "worker manager true",
                           "internal 127.0.0.1:8081",
                       }));
  // The whole log is compared, so an extra or reordered line fails too. The 7 comes from the
  // option, the 1 is the default.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             fmt::format("fenwox-client 0.7.0 {}", BuildLabel()),
                             "Fenwox URL: http://127.0.0.1:8090/",
                             "Resource directory: " + resources,
                             "External port is 0.",
                             "  -> No connections will be accepted from other hosts.",
                             "  -> Workers can only accept local jobs.",
                             "Internal network interface for UI and workers: 127.0.0.1",
                             "Internal network port for UI and workers: 8081",
                             "Own Fenwox account: 1OwnAddress",
                             "Trusted account: 1yopSgWWmVfZ2ghwPwGaoqaHJuyLeDC4T",
                             "Limiting to 1 unmatched and 7 transferring bids.",
                         }));
  EXPECT_EQ(settings().marketBaseURL, "http://127.0.0.1:8090/");
  EXPECT_EQ(settings().resourceDir, resources);
  EXPECT_EQ(settings().userAgent, "FenwoxClient/0.7.0");
}

TEST_F(StartupTest, FirstServiceErrorEndsTheNodeAndTheSecondDoesNotHang) {
  std::promise<base::Result<void>> internalPost, externalPost;
  hooks.serveInternal = [&](ErrorQueue& errors) { internalPost.set_value(errors.push(base::errorf("listen tcp 127.0.0.1:8081: bind: address already in use"))); };
  hooks.serveExternal = [&](client::receiveman::ReceiveManager& rm, ErrorQueue& errors) {
    rec.add("external prefix " + rm.GetUrlPrefix());
    // Peers may never make the node contact its own services.
    rec.add(fmt::format("protected ports {} {}", rm.InternalPort(), rm.ExternalPort()));
    externalPost.set_value(errors.push(base::errorf("listen tcp :8082: bind: address already in use")));
  };
  auto r = run({"-extaddr", "::1", "-extport", "8082"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message() == "Exiting because of: listen tcp 127.0.0.1:8081: bind: address already in use" ||
              r.error().message() == "Exiting because of: listen tcp :8082: bind: address already in use")
      << r.error().message();
  // Both posts end: the first was taken, the other was dropped or refused
  // (ErrQueueClosed) instead of waiting forever.
  auto a = internalPost.get_future().get();
  auto b = externalPost.get_future().get();
  EXPECT_TRUE(a || b);
  if (!a) {
    EXPECT_TRUE(a.error().is(base::ErrQueueClosed));
  }
  if (!b) {
    EXPECT_TRUE(b.error().is(base::ErrQueueClosed));
  }
  EXPECT_EQ(rec.all(), (std::vector<std::string>{"external prefix http://[::1]:8082/", "protected ports 8081 8082"}));
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "External address: ::1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "External port: 8082"), lines.end());
}

// A service task that ends by an exception ends the node with the reason;
// it never leaves the node running without the service.
TEST_F(StartupTest, ServiceEndingByAnExceptionEndsTheNode) {
  hooks.serveInternal = [](ErrorQueue&) { throw std::runtime_error("no thread for the listener"); };
  // Shared with the detached thread, which may outlive this test if the wait below times out.
  auto outcome = std::make_shared<std::promise<base::Result<void>>>();
  auto ended = outcome->get_future();
  std::vector<std::string> args = {"-resourcedir", resources, "-extport", "0"};
  // Run apart, so that a node that does not end fails the test instead of hanging it.
  std::thread([outcome, args, h = hooks] { outcome->set_value(runNode(args, h)); }).detach();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the node did not end";
  auto r = ended.get();
  ASSERT_FALSE(r);
  // The task wrapper in runNode adds the service name and the exception text; the final wrap adds
  // the leading words.
  EXPECT_EQ(r.error().message(), "Exiting because of: internal service ended by an exception: no thread for the listener");
}

TEST_F(StartupTest, AutomaticAddressIsAskedAndRefreshed) {
  // The first answer goes to startReceiveManager, the second to a refresh that finds no change,
  // the third brings the new address, and the fourth only shows that the third has been dealt
  // with.
  auto source = std::make_shared<ScriptedSource>(
      std::vector<base::Result<std::string>>{std::string("192.0.2.1"), std::string("192.0.2.1"),
                                             std::string("198.51.100.7"), std::string("198.51.100.7")});
  hooks.addressSource = source;
  hooks.addressRefreshPeriod = std::chrono::milliseconds(5);
  // Written by the service task before it posts, and read after run returns, which needs that
  // post; no lock is required.
  std::string before, after;
  // The new address is answered only once the first prefix has been read.
  source->holdFrom(2);
  hooks.serveExternal = [&](client::receiveman::ReceiveManager& rm, ErrorQueue& errors) {
    before = rm.GetUrlPrefix();
    source->release();
    // Refreshes run one after another: once the fourth question is asked, the third answer is in force.
    EXPECT_TRUE(source->waitForCalls(4));
    after = rm.GetUrlPrefix();
    (void)errors.push(base::Error());
  };
  // No -extaddr is given, so this relies on its default being "auto".
  ASSERT_TRUE(run({"-extport", "8082", "-intport", "0"}));
  EXPECT_EQ(before, "http://192.0.2.1:8082/");
  EXPECT_EQ(after, "http://198.51.100.7:8082/");
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "External address: 192.0.2.1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Client IP address still 192.0.2.1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "New IP address: 198.51.100.7"), lines.end());
}

TEST_F(StartupTest, StopsBeforeAnythingIsServed) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(StartupHooks&)> setup;
    std::string error;
  };
  fenwox::testing::writeFile(tmp / "plain", "x");
  // This directory has the right info and a wrong version, the next one the reverse, so each case
  // fails for a single reason.
  makeResourceDir(tmp / "old", R"({"info": "fenwox-client resource files", "version": "0.6.0"})");
  makeResourceDir(tmp / "foreign", R"({"info": "x", "version": "0.7.0"})");
  const Case cases[] = {
      {"file as resource directory", {"-resourcedir", tmp / "plain"}, nullptr,
       "Directory [" + tmp / "plain" + "] is not a valid resource directory: Not a directory"},
      {"wrong version", {"-resourcedir", tmp / "old"}, nullptr,
       "Directory [" + tmp / "old" + "] is not a valid resource directory: Wrong version: 0.6.0"},
      {"wrong info", {"-resourcedir", tmp / "foreign"}, nullptr,
       "Directory [" + tmp / "foreign" + "] is not a valid resource directory: Not a resource directory"},
      {"missing info.json", {"-resourcedir", tmp.path()}, nullptr,
       "Directory [" + tmp.path() + "] is not a valid resource directory: open " + tmp.path() +
           "/info.json: No such file or directory"},
      {"template error", {},
       [](StartupHooks& h) {
         // Step 8 passes the hook's error on unchanged, so the expected text has no added prefix.
         h.initTemplates = [](const std::string&) -> base::Result<void> {
           return base::fail(base::errorf("template: index.html:3: unexpected EOF"));
         };
       },
       "template: index.html:3: unexpected EOF"},
      {"no address source", {"-extport", "8082"}, nullptr,
       "Error auto-determining IP address: no market client to ask for the address"},
      {"address source fails", {"-extport", "8082"},
       [](StartupHooks& h) {
         h.addressSource = std::make_shared<ScriptedSource>(
             std::vector<base::Result<std::string>>{base::fail(base::errorf("connection refused"))});
       },
       "Error auto-determining IP address: connection refused"},
  };
  for (const auto& c : cases) {
    // Fresh hooks for each case, so that one case's setup cannot reach the next.
    StartupHooks h;
    h.log = log.lineLogger();
    if (c.setup) c.setup(h);
    h.createWorkerManager = [&](bool, client::receiveman::ReceiveManager*) { rec.add("worker manager"); };
    h.serveInternal = [&](ErrorQueue&) { rec.add("internal"); };
    std::vector<std::string> args = {"-resourcedir", resources};
    // The case's options come last, so its own -resourcedir replaces the valid one given first.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runNode(args, h);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The recorder is shared by all cases: none got as far as the worker manager in step 11 or the
  // services in step 13.
  EXPECT_TRUE(rec.all().empty());
}

TEST(ErrorQueueTest, FirstValueDecides) {
  ErrorQueue errors(0);
  std::vector<std::thread> posters;
  std::mutex mutex;
  std::vector<bool> delivered;
  for (int i = 0; i < 3; i++) {
    posters.emplace_back([&, i] {
      auto r = errors.push(base::errorf("service {}", i));
      // Taken only after the push has returned; a push blocked while holding this lock would keep
      // the other posters from recording their results.
      std::lock_guard lock(mutex);
      delivered.push_back(bool(r));
    });
  }
  base::Error first = waitForFirstError(errors);
  for (auto& t : posters) t.join();
  // Every poster has ended (the joins returned); the first value came from one of them.
  EXPECT_TRUE(first.message().starts_with("service ")) << first.message();
  EXPECT_EQ(delivered.size(), 3u);
  // One post is taken as the first value; each of the other two is either drained or refused, so
  // between one and three succeed.
  EXPECT_GE(std::count(delivered.begin(), delivered.end(), true), 1);
  EXPECT_TRUE(errors.push(base::Error()).error().is(base::ErrQueueClosed));
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client
