// The real node and the example worker, talking HTTP: a buy with curl, many
// buys at once, a caller that hangs up mid-buy, and a port already in use.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "client/cmd/fenwox-client/web/testing/test_support.h"
#include "node_process.h"
#include "oxel/key.h"
#include "testing/file.h"
#include "testing/gunzip.h"
#include "testing/temp_dir.h"

namespace fenwox::tests::web {
namespace {

namespace raw = client::cmd::fenwox_client::web::testing;
using fenwox::testing::gunzip;
using fenwox::testing::readFile;

// The fixed seed gives the same bytes in each run. About one byte in seven is arbitrary and the
// rest are a, b or c, so gzip is sure to shrink large inputs, which BuyWithCurl relies on when it
// compares sizes.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);  // compressible, not trivial
  return s;
}

// One node and one worker serve the whole suite, so the state is static and the tests see each
// other's traces in the logs and the activity list. Tests must therefore look for names or data of
// their own, as "nobody-sells-this" does.
class NodeProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With a reason set, nothing is started and the pointers stay null; SetUp then skips each test
    // before its body can use them.
    reason_ = cannotRunNode();
    if (!reason_.empty()) return;
    // Must be taken before the node starts, because BuyWithCurl compares it with the state
    // afterwards.
    identityExisted_ = fileExists(realIdentityFile());
    scratch_ = new fenwox::testing::TempDir("web-process");
    dir_ = scratch_->path();
    std::filesystem::create_directories(dir_ + "/home");
    nodePort_ = freePort();
    // The static raw pointer takes ownership from the unique_ptr; TearDownTestSuite deletes it.
    node_ = startNode({"-intport", std::to_string(nodePort_)}, dir_ + "/home").release();
    uint16_t workerPort = freePort();
    worker_ = new Process({FENWOX_WORKER_BIN, "-node", "http://127.0.0.1:" + std::to_string(nodePort_) + "/", "-port",
                           std::to_string(workerPort), "-article", "gzip", "-id", "test-worker"});
  }
  static void TearDownTestSuite() {
    // The worker goes before the node it talks to. If the suite was skipped, these pointers are
    // null and deleting them does nothing.
    delete worker_;
    delete node_;
    worker_ = nullptr;
    node_ = nullptr;
    delete scratch_;  // after the programs that use it
    scratch_ = nullptr;
    dir_.clear();
  }
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps googletest from running the test body, so the
    // bodies may use node_ and worker_ unchecked.
    if (!reason_.empty()) GTEST_SKIP() << reason_;
    ASSERT_TRUE(node_->started());
    // A buy needs a seller: without this wait the first test could ask for "gzip" before the
    // worker is known to the node.
    ASSERT_TRUE(worker_->waitFor("Registered with")) << node_->output() << worker_->output();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(nodePort_) + path; }

  static inline std::string reason_;
  static inline bool identityExisted_ = false;
  static inline fenwox::testing::TempDir* scratch_ = nullptr;
  static inline std::string dir_;
  static inline uint16_t nodePort_ = 0;
  static inline Process* node_ = nullptr;
  static inline Process* worker_ = nullptr;
};

TEST_F(NodeProcessTest, BuyWithCurl) {
  if (run({"curl", "--version"}).first != 0) GTEST_SKIP() << "curl is not installed";
  std::string work = randomBytes(3 << 20, 1);
  std::string workFile = dir_ + "/work.bin";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before curl opens it.
  std::ofstream(workFile, std::ios::binary) << work;

  // The buy itself: 303 to the result.
  auto [status, out] = run({"curl", "-sS", "-o", "/dev/null", "-D", dir_ + "/headers", "--data-binary", "@" + workFile,
                            url("/buy/gzip")});
  ASSERT_EQ(status, 0) << out;
  std::string headers = readFile(dir_ + "/headers");
  // curl may show a "100 Continue" first.
  ASSERT_NE(headers.find("HTTP/1.1 303 See Other\r\n"), std::string::npos) << headers;
  // The match refers into `headers`, so that string must stay alive and unchanged until the key is
  // copied out. The line breaks on both sides of the pattern make sure that nothing follows the 64
  // hex digits.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(headers, m, std::regex("\r\nLocation: /file/([0-9a-f]{64})\r\n"))) << headers;
  std::string key = m[1];

  // The result under that location: its SHA-256 is the key, it unpacks to the work.
  std::tie(status, out) = run({"curl", "-sS", "-o", dir_ + "/result", url("/file/" + key)});
  ASSERT_EQ(status, 0) << out;
  std::string result = readFile(dir_ + "/result");
  EXPECT_EQ(oxel::SumKey(result).String(), key);
  EXPECT_LT(result.size(), work.size());
  EXPECT_TRUE(gunzip(result) == work);

  // The demo line: follow the redirect and receive the result at once.
  ASSERT_TRUE(worker_->waitFor("Reported idle to"));
  // On a 303, -L makes curl fetch the new location with GET, so this one command both posts the
  // work and stores the result. The same work must give the same bytes as the first buy.
  std::tie(status, out) = run({"curl", "-sSL", "--data-binary", "@" + workFile, "-o", dir_ + "/result2", url("/buy/gzip")});
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(readFile(dir_ + "/result2") == result);

  // The text stops at the colon because the caller's port differs from run to run.
  EXPECT_TRUE(node_->waitFor("Handling buy for \"gzip\" from 127.0.0.1:"));
  EXPECT_TRUE(node_->waitFor("Own Fenwox account: 1"));
  // The real user's identity was neither created nor changed.
  EXPECT_EQ(fileExists(realIdentityFile()), identityExisted_);
}

TEST_F(NodeProcessTest, ConcurrentBuys) {
  constexpr int kBuyers = 8;
  // Both vectors get their full size before any thread starts. Each thread then writes only its
  // own element, and no reallocation moves the elements under it.
  std::vector<raw::RawResponse> answers(kBuyers);
  std::vector<std::string> works(kBuyers);
  std::vector<std::thread> buyers;
  for (int i = 0; i < kBuyers; ++i) {
    // Sizes run from 100000 to 107000 bytes and seeds from 100 to 107, so no two works are equal
    // and an answer handed to the wrong buyer would fail the comparison below.
    works[i] = randomBytes(100000 + i * 1000, 100 + i);
    // `i` is captured by value because the loop changes it while the threads run.
    buyers.emplace_back([&, i] {
      answers[i] = raw::request("127.0.0.1", nodePort_, "POST", "/buy/gzip", works[i], "application/octet-stream");
    });
  }
  // All threads are joined before the first assertion, since a failing ASSERT returns at once and
  // destroying a joinable thread would end the process.
  for (auto& t : buyers) t.join();
  for (int i = 0; i < kBuyers; ++i) {
    ASSERT_EQ(answers[i].status, 303) << i << ": " << answers[i].body;
    raw::RawResponse file = raw::request("127.0.0.1", nodePort_, "GET", answers[i].header["location"]);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(answers[i].header["location"], "/file/" + oxel::SumKey(file.body).String());
    EXPECT_TRUE(gunzip(file.body) == works[i]) << i;
  }
}

TEST_F(NodeProcessTest, CallerHangsUpMidBuy) {
  {
    // The socket lives only in this block; leaving the block is the hang-up.
    raw::Socket s("127.0.0.1", nodePort_);
    ASSERT_TRUE(s.ok());
    std::string body = "work for an article nobody sells";
    // The length matches the body, so the node has the complete request and is waiting for a
    // result, not for more input, when the caller goes away.
    ASSERT_TRUE(s.send("POST /buy/nobody-sells-this HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body));
    // Without this wait the connection could close before the buy had begun.
    ASSERT_TRUE(node_->waitFor("Handling buy for \"nobody-sells-this\""));
  }
  EXPECT_TRUE(node_->waitFor("Error receiving result from Fenwox network: ")) << node_->output();
  raw::RawResponse list = raw::request("127.0.0.1", nodePort_, "GET", "/activities");
  // The search for the "Alive" flag starts at this entry's name, so an entry listed before it
  // cannot satisfy the check.
  size_t at = list.body.find("\"nobody-sells-this\"");
  ASSERT_NE(at, std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"Alive\":false", at), std::string::npos) << list.body;
}

// Pages of other sites reach nothing through the running node: not under a
// host name of theirs (DNS rebinding), and no worker registration from
// them; the worker program registers as before.
TEST_F(NodeProcessTest, PagesOfOtherSitesAreRefused) {
  std::string rebound = "rebind.example:" + std::to_string(nodePort_);
  raw::RawResponse home = raw::request("127.0.0.1", nodePort_, "GET", "/", "", "", "", "", rebound);
  EXPECT_EQ(home.status, 403);
  EXPECT_EQ(home.body, "Host name not allowed: rebind.example\n");
  raw::RawResponse reg = raw::request("127.0.0.1", nodePort_, "POST", "/registerworker",
                                      "id=page&article=gzip&pushurl=http://127.0.0.1:1/",
                                      "application/x-www-form-urlencoded", "", "Origin: http://evil.example\r\n");
  EXPECT_EQ(reg.status, 403);
  EXPECT_EQ(reg.body, "Cross-site request refused\n");
  raw::RawResponse workers = raw::request("127.0.0.1", nodePort_, "GET", "/workers");
  // The refusal must also have left no entry behind, while the real worker is still listed.
  EXPECT_EQ(workers.body.find("\"page\""), std::string::npos) << workers.body;
  EXPECT_NE(workers.body.find("\"test-worker\""), std::string::npos) << workers.body;
}

TEST_F(NodeProcessTest, PortInUseEndsTheProcess) {
  // SetUp has seen the worker register with the first node, so the port is certainly taken by now.
  auto second = startNode({"-intport", std::to_string(nodePort_)}, dir_ + "/home");
  auto status = second->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << second->output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second->output().find("Exiting because of: "), std::string::npos) << second->output();
  EXPECT_NE(second->output().find("in use"), std::string::npos) << second->output();
}

}  // namespace
}  // namespace fenwox::tests::web
