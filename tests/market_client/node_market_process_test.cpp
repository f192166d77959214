// The node against the market service, both as real programs on 127.0.0.1:
// the node learns its external address from the market's "myip", relays its
// own account with the deposit-address check against the market's trusted
// account, and asks for a deposit address, which then shows as verified.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <chrono>
#include <string>
#include <thread>

#include "net/client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using fenwox::testing::Process;
using fenwox::testing::freePort;

// The text after `label` up to the end of its line in `out`.
std::string valueAfter(const std::string& out, const std::string& label) {
  auto at = out.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return out.substr(at, out.find('\n', at) - at);
}

struct Answer {
  int status = 0;
  std::string body;
};

Answer call(const std::string& method, const std::string& url, const std::string& accept = "") {
  static fenwox::net::Client client(fenwox::net::Transport::make());
  auto req = fenwox::net::makeRequest(method, url);
  if (!req) return {};
  if (!accept.empty()) req->header.set("Accept", accept);
  auto r = client.Do(std::move(*req));
  if (!r.hasResponse()) return {0, r.err().message()};
  return {r->status, fenwox::base::readAll(*r->body).value_or("<read failed>")};
}

// The start-up log comes before the listener: wait until the node answers.
bool serving(const std::string& nodeURL) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (call("GET", nodeURL + "/version").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(NodeAgainstMarket, AddressAccountAndDepositAddress) {
  fenwox::testing::TempDir tmp;
  const std::string db = tmp / "market.db", keyfile = tmp / "trusted.wif";
  uint16_t marketPort = freePort();
  Process market({FENWOX_MARKET_BIN, "-db", db, "-keyfile", keyfile, "-listen",
                  "127.0.0.1:" + std::to_string(marketPort)});
  ASSERT_TRUE(market.waitFor("Listening on")) << market.output();
  std::string trusted = valueAfter(market.output(), "Trusted account: ");
  ASSERT_FALSE(trusted.empty()) << market.output();
  const std::string marketURL = "http://127.0.0.1:" + std::to_string(marketPort) + "/";

  uint16_t intPort = freePort(), extPort = freePort();
  Process node({FENWOX_NODE_BIN, "-datadir", tmp / "node", "-intport", std::to_string(intPort), "-extport",
                std::to_string(extPort), "-fenwoxurl", marketURL, "-trusted-account", trusted});
  ASSERT_TRUE(node.waitFor("transferring bids.")) << node.output();
  std::string out = node.output();
  EXPECT_EQ(valueAfter(out, "External address: "), "127.0.0.1") << out;
  std::string own = valueAfter(out, "Own Fenwox account: ");
  ASSERT_FALSE(own.empty()) << out;
  const std::string nodeURL = "http://127.0.0.1:" + std::to_string(intPort);
  ASSERT_TRUE(serving(nodeURL)) << node.output();

  // Money on the account, booked by the market's own command.
  auto [status, text] = fenwox::testing::run({FENWOX_MARKET_BIN, "-db", db, "-keyfile", keyfile, "deposit", own,
                                              "BTC 0.5", "ui-deposit-1"});
  ASSERT_EQ(status, 0) << text;

  auto before = call("GET", nodeURL + "/myaccount", "application/json");
  ASSERT_EQ(before.status, 200) << before.body;
  auto v = boost::json::parse(before.body).as_object();
  EXPECT_EQ(v.at("Account").at("Participant").as_string(), own);
  EXPECT_EQ(v.at("Account").at("Available").as_string(), "mBTC 500");
  EXPECT_EQ(v.at("TrustedAccount").as_string(), trusted);
  EXPECT_FALSE(v.at("DepositAddressValid").as_bool());
  EXPECT_EQ(v.at("DepositAddress").as_string(), "");

  auto asked = call("POST", nodeURL + "/requestdepositaddress");
  ASSERT_EQ(asked.status, 200) << asked.body;

  // The node dropped its cached account: the market's answer is fresh.
  auto after = call("GET", nodeURL + "/myaccount", "application/json");
  ASSERT_EQ(after.status, 200) << after.body;
  auto a = boost::json::parse(after.body).as_object();
  EXPECT_TRUE(a.at("DepositAddressValid").as_bool()) << after.body;
  std::string deposit(a.at("DepositAddress").as_string());
  EXPECT_TRUE(std::regex_match(deposit, std::regex("1[1-9A-HJ-NP-Za-km-z]{25,34}"))) << deposit;

  // The same node trusting another account shows that address as not verified.
  uint16_t otherPort = freePort();
  Process doubting({FENWOX_NODE_BIN, "-datadir", tmp / "node", "-intport", std::to_string(otherPort), "-fenwoxurl",
                    marketURL, "-trusted-account", own});
  ASSERT_TRUE(doubting.waitFor("transferring bids.")) << doubting.output();
  const std::string doubtingURL = "http://127.0.0.1:" + std::to_string(otherPort);
  ASSERT_TRUE(serving(doubtingURL)) << doubting.output();
  auto doubted = call("GET", doubtingURL + "/myaccount", "application/json");
  ASSERT_EQ(doubted.status, 200) << doubted.body;
  auto d = boost::json::parse(doubted.body).as_object();
  EXPECT_FALSE(d.at("DepositAddressValid").as_bool());
  EXPECT_EQ(d.at("DepositAddress").as_string(), "");
  EXPECT_FALSE(d.at("Account").at("DepositInfo").as_string().empty());

  // The market's other pages pass through the relay.
  auto motd = call("GET", nodeURL + "/motd");
  EXPECT_EQ(motd.status, 200) << motd.body;
  auto missing = call("GET", nodeURL + "/account/not-an-address");
  EXPECT_EQ(missing.status, 404) << missing.body;
}

}  // namespace
