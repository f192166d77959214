/*
 * Tests the deposit-address filter on its own with hand-built accounts, then the routes around it
 * through a running internal service that talks to a scripted market. The helpers build the
 * market's side: a key from one byte, a signed DepositInfo text, and the account JSON that carries
 * it. The route tests judge caching by the requests the market recorded, since a cached answer
 * looks the same to the caller as a fetched one.
 */
#include "client/cmd/fenwox-client/web/deposit_address.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/crypto_rand.h"
#include "client/cmd/fenwox-client/web/testing/service_fixture.h"
#include "common/fenwox/account.h"
#include "common/fenwox/account_documents.h"
#include "common/protocol/scripted_market.h"
#include "common/protocol/service.h"

namespace fenwox::client::cmd::fenwox_client::web {
namespace {

namespace fw = common::fenwox;
using common::protocol::testing::ScriptedMarket;

// The private key is 31 zero bytes followed by `last`, so the same byte gives the same key and
// address in every run: keyOf(9) is the trusted account both here and in the fixture. `last` must
// not be 0, as zero is no valid private key.
common::bitcoin::KeyPairPtr keyOf(char last) {
  auto k = common::bitcoin::KeyPair::FromPrivateKeyRaw(std::string(31, '\0') + std::string(1, last), true, 0);
  EXPECT_TRUE(k);
  return *k;
}

// The DepositInfo text of an account: a deposit-address message for
// `participant`, signed by `signer`, whose Signer field says `claimed`.
std::string depositInfo(const common::bitcoin::KeyPair& signer, const std::string& participant,
                        const std::string& claimed, const std::string& address = "1DepositAddress") {
  fw::DepositAddressMessage m;
  m.Nonce = "n 1";
  m.DepositAddress = address;
  m.Participant = participant;
  m.Reference = "ref";
  EXPECT_TRUE(m.SignWith(signer, base::cryptoRand()));
  // Set after signing, so that the claimed name is what the message finally carries. When it
  // equals the signer's own address the first signature stands; otherwise the changed document is
  // signed again below.
  m.Signer = claimed;
  if (claimed != signer.GetAddress()) {
    auto sig = signer.SignMessage(m.document());  // signed over the claimed signer, still the wrong key
    EXPECT_TRUE(sig);
    m.Signature = *sig;
  }
  base::Values v;
  m.ToValues(v);
  return v.Encode();
}

std::string accountJSON(const std::string& participant, const std::string& info) {
  fw::ParticipantAccount a;
  a.Participant = participant;
  // Amounts count units of 1e-8 BTC: 150000 is 1.5 mBTC and 2500 is 25 uBTC, the texts the filter
  // test expects for Available and Blocked.
  a.AvailableAmount = 150000;
  a.BlockedAmount = 2500;
  a.DepositInfo = info;
  return a.MarshalJSON();
}

TEST(DepositAddressFilterTest, OnlyTheTrustedAccountVouches) {
  auto trusted = keyOf(9), other = keyOf(11);
  const std::string me = "1Me";
  struct Case {
    std::string info;
    bool valid;
  } cases[] = {
      {depositInfo(*trusted, me, trusted->GetAddress()), true},
      {depositInfo(*other, me, other->GetAddress()), false},
      {depositInfo(*other, me, trusted->GetAddress()), false},  // claims the trusted signer
      {"", false},
      {"%zz", false},  // not a form
      {"depositaddress=1X&nonce=n", false},  // no signature
  };
  // A rejected DepositInfo is not an error of the filter: in each case the call succeeds and the
  // account comes through with its amounts and the DepositInfo text as given. Only the address and
  // its flag depend on the signature.
  for (const auto& c : cases) {
    auto out = filterDepositAddress(accountJSON(me, c.info), trusted->GetAddress());
    ASSERT_TRUE(out);
    auto v = boost::json::parse(*out).as_object();
    EXPECT_EQ(v.at("DepositAddressValid").as_bool(), c.valid) << c.info;
    // The unsigned case carries the address 1X, yet the expected text is empty: an address that
    // fails the check is withheld, not just flagged.
    EXPECT_EQ(v.at("DepositAddress").as_string(), c.valid ? "1DepositAddress" : "") << c.info;
    EXPECT_EQ(v.at("TrustedAccount").as_string(), trusted->GetAddress());
    const auto& account = v.at("Account").as_object();
    EXPECT_EQ(account.at("Participant").as_string(), me);
    EXPECT_EQ(account.at("Available").as_string(), "mBTC 1.5");
    EXPECT_EQ(account.at("Blocked").as_string(), "uBTC 25");
    EXPECT_EQ(account.at("DepositInfo").as_string(), c.info);
    // The filter reads the clock itself, so the test can only require a well-formed time, not a
    // certain value.
    auto updated = base::parseRFC3339(std::string(v.at("Updated").as_string()));
    EXPECT_TRUE(updated) << v.at("Updated");
  }
  // Keys in their order, no line feed after the object.
  auto out = *filterDepositAddress(accountJSON(me, ""), trusted->GetAddress());
  // Looking members up by name, as above, cannot show their order, so this part compares positions
  // in the raw text.
  EXPECT_TRUE(out.starts_with("{\"Account\":{"));
  EXPECT_LT(out.find("\"Updated\""), out.find("\"TrustedAccount\""));
  EXPECT_LT(out.find("\"TrustedAccount\""), out.find("\"DepositAddress\""));
  EXPECT_TRUE(out.ends_with("\"DepositAddressValid\":false}"));

  // None of these is accepted as an account: a page of HTML, an array, and an object with one
  // amount in BTC and the other in EUR. As no input is empty, value_or("") makes an error result
  // fail the comparison too.
  for (std::string notAnAccount : {"<html>maintenance</html>", "[]", "{\"Available\":\"BTC 1\",\"Blocked\":\"EUR 1\"}"}) {
    EXPECT_EQ(filterDepositAddress(notAnAccount, trusted->GetAddress()).value_or(""), notAnAccount);
  }
}

// The internal service's relay routes and the deposit-address request in
// front of a scripted market.
class AccountRoutesTest : public testing::InternalServiceTest {
 protected:
  // The market's URL is set twice: in the fixture's own setting, and through setServiceURL for the
  // nonce and deposit-address calls, which take no URL argument. The node's address comes from the
  // environment's identity, so the account path is built last.
  void SetUp() override {
    marketURL_ = market_.url();
    trustedAccount_ = trusted_->GetAddress();
    common::protocol::setServiceURL(market_.url());
    start(testing::kLoopback);
    me_ = env_->identity->GetAddress();
    accountPath_ = "/account/" + me_;
  }

  ScriptedMarket market_;
  common::bitcoin::KeyPairPtr trusted_ = keyOf(9);
  std::string me_, accountPath_;
};

TEST_F(AccountRoutesTest, MyAccountShowsTheVerifiedDepositAddress) {
  market_.on(accountPath_, ScriptedMarket::reply(200, accountJSON(me_, depositInfo(*trusted_, me_, trusted_->GetAddress()))));
  auto r = get("/myaccount");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = boost::json::parse(r.body).as_object();
  EXPECT_TRUE(v.at("DepositAddressValid").as_bool());
  EXPECT_EQ(v.at("DepositAddress").as_string(), "1DepositAddress");
  EXPECT_EQ(r.header["content-type"], "text/plain; charset=utf-8") << "the relay sets no header; sniffed";
  ASSERT_EQ(get("/myaccount").status, 200);
  EXPECT_EQ(market_.seen(accountPath_).size(), 1u) << "cached";

  // The relay of the market's pages is another relay with a slot of its own.
  market_.on("/motd", ScriptedMarket::reply(200, "news"));
  EXPECT_EQ(get("/motd").body, "news");
  EXPECT_EQ(get("/myaccount").status, 200);
  // A relay holds one entry. Had /motd shared the account's relay, its answer would have replaced
  // the account, and the count here would be 2.
  EXPECT_EQ(market_.seen(accountPath_).size(), 1u);
  market_.on("/tx/7", ScriptedMarket::reply(200, "tx7"));
  EXPECT_EQ(get("/tx/7?foo=bar").body, "tx7");
  // The relay builds the remote address from the path alone, so `?foo=bar` does not reach the
  // market.
  EXPECT_EQ(market_.seen("/tx/7")[0].target, "/tx/7");
}

TEST_F(AccountRoutesTest, RequestingADepositAddressDropsTheCachedAccount) {
  market_.on(accountPath_, [&](net::ResponseWriter& w, const ScriptedMarket::Seen& s) {
    // The account path serves both the relay's GET and the signed POST, so the method tells them
    // apart, and one record keeps the order of both.
    if (s.method == "POST") {
      w.header().set("Location", accountPath_);
      w.writeHeader(303);
      return;
    }
    (void)base::writeString(w, accountJSON(me_, ""));
  });
  market_.on("/nonce", ScriptedMarket::reply(200, "nonce-1"));
  ASSERT_EQ(get("/myaccount").status, 200);
  ASSERT_EQ(get("/myaccount").status, 200);
  auto r = post("/requestdepositaddress", "", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  ASSERT_EQ(get("/myaccount").status, 200);

  auto seen = market_.seen(accountPath_);
  // The second GET before the request came from the cache and is missing here. The count also
  // shows that the 303 is not followed: fetching its Location would have added another GET of the
  // same path.
  ASSERT_EQ(seen.size(), 3u) << "GET, the request, GET again after the drop";
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[2].method, "GET");
  auto form = base::ParseQuery(seen[1].body);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->Get("action"), "requestdepositaddress");
  fw::DepositAddressRequest req;
  req.FromValues(*form);
  EXPECT_EQ(req.Nonce, "nonce-1");
  EXPECT_EQ(req.Participant, me_);
  EXPECT_EQ(req.Signer, me_);
  // The request is rebuilt from the posted form before it is verified, so this covers the form
  // encoding as well as the signature by the node's identity.
  EXPECT_TRUE(req.VerifyWith(me_));
}

TEST_F(AccountRoutesTest, AFailedRequestAnswers500AndKeepsTheCache) {
  market_.on(accountPath_, [&](net::ResponseWriter& w, const ScriptedMarket::Seen& s) {
    if (s.method == "POST") {
      w.writeHeader(400);
      (void)base::writeString(w, "bad nonce\n");
      return;
    }
    (void)base::writeString(w, accountJSON(me_, ""));
  });
  market_.on("/nonce", ScriptedMarket::reply(200, "n"));
  ASSERT_EQ(get("/myaccount").status, 200);
  auto r = post("/requestdepositaddress", "", "");
  EXPECT_EQ(r.status, 500);
  // The market's 400 becomes a 500 of the node, with the market's status and text inside the
  // message. The line feed after "bad nonce" is dropped within the parentheses; the one at the end
  // closes the error answer.
  EXPECT_EQ(r.body, "unexpected reply from server: 400 Bad Request (bad nonce)\n");
  ASSERT_EQ(get("/myaccount").status, 200);
  EXPECT_EQ(market_.seen(accountPath_).size(), 2u) << "one GET, the refused POST; the account still cached";

  // A cross-site page may not make the node ask; nothing reaches the market.
  market_.clear();
  // The two requests differ in what marks them as cross-site, a foreign Origin on the local
  // handler and Sec-Fetch-Site on a relayed path; either header alone has to be enough for the
  // 403.
  auto cross = testing::request(testing::kLoopback, port(), "POST", "/requestdepositaddress", "", "", "",
                       "Origin: http://evil.example\r\n");
  EXPECT_EQ(cross.status, 403);
  auto relayed = testing::request(testing::kLoopback, port(), "POST", "/account/x", "a=1", "application/x-www-form-urlencoded",
                         "", "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(relayed.status, 403);
  EXPECT_TRUE(market_.seen().empty());
}

// No market answer is scripted here, so the page has to come without the account's data. The ids
// are matched as literal text, quotes included; the node's own address must already be in the
// HTML.
TEST_F(AccountRoutesTest, TheAccountPageHasTheFieldsAndTheButton) {
  auto r = get("/ui/account");
  ASSERT_EQ(r.status, 200);
  for (const char* id : {"id=\"available\"", "id=\"blocked\"", "id=\"deposit-address\"", "id=\"deposit-verified\"",
                         "id=\"request-deposit-address\""}) {
    EXPECT_NE(r.body.find(id), std::string::npos) << id;
  }
  EXPECT_NE(r.body.find(me_), std::string::npos);
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client::web
