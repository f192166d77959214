#include "common/protocol/market.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto_rand.h"
#include "base/task.h"
#include "base/form_values.h"
#include "base/hex.h"
#include "base/url_escape.h"
#include "common/bitcoin/signature.h"
#include "common/protocol/holding_record.h"
#include "common/protocol/next_nonce.h"
#include "common/protocol/scripted_market.h"
#include "common/protocol/service.h"
#include "net/test_util.h"
#include "testing/loopback_listener.h"

namespace fenwox::common::protocol {
namespace {

using namespace std::chrono_literals;
using fenwox::Bid;
using fenwox::BidState;
using fenwox::BidType;
using fenwox::RawBid;
using fenwox::Thash;
using fenwox::Transaction;
using fenwox::TxArguments;
using fenwox::TxPhase;
using testing::ScriptedMarket;

template <typename R>
base::Error errorOf(const R& r) {
  return r ? base::Error{} : r.error();
}

bitcoin::KeyPairPtr nodeKey() {
  auto kp = bitcoin::KeyPair::FromPrivateKeyRaw(
      *base::hexDecode("18e14a7b6a307f426a94f8114701e7c8e774e7f9a47e2c2035db29a206321725"), true, 0);
  EXPECT_TRUE(kp);
  return *kp;
}

RawBid rawBid(BidType type, std::string article, std::string_view price) {
  RawBid b;
  b.Type = type;
  b.Article = fenwox::ArticleId(std::move(article));
  b.Price = *money::ParseMoney(price);
  return b;
}

// Splits a signed form body "<document>&signature=<sig>[&address=<addr>]"
// into the document and the form values of the fields after it.
std::pair<std::string, base::Values> splitSigned(const std::string& body) {
  auto at = body.rfind("&signature=");
  EXPECT_NE(at, std::string::npos) << body;
  if (at == std::string::npos) return {};
  auto values = base::ParseQuery(body.substr(at + 1));
  EXPECT_TRUE(values) << body;
  return {body.substr(0, at), values.value_or(base::Values{})};
}

class MarketTest : public ::testing::Test {
 protected:
  // The kept nonce is the process's: no test sees another's.
  void SetUp() override {
    setServiceURL(market_.url());
    nextNonce().clear();
  }
  void TearDown() override { nextNonce().clear(); }

  ScriptedMarket market_;
  bitcoin::KeyPairPtr key_ = nodeKey();
};

TEST_F(MarketTest, NonceAndAddressAreCutAtTheirLimits) {
  market_.on("/nonce", ScriptedMarket::reply(200, std::string(80, 'n') + "tail"));
  market_.on("/myip", ScriptedMarket::reply(200, std::string(120, '1') + "tail"));
  auto nonce = GetNonce();
  ASSERT_TRUE(nonce) << nonce.error();
  EXPECT_EQ(*nonce, std::string(80, 'n'));
  auto ip = DetermineIpAddress();
  ASSERT_TRUE(ip) << ip.error();
  EXPECT_EQ(*ip, std::string(120, '1'));

  market_.on("/myip", ScriptedMarket::reply(200, " 192.0.2.7\n"));
  EXPECT_EQ(DetermineIpAddress().value_or("<error>"), " 192.0.2.7\n") << "exactly as received";
  market_.on("/myip", ScriptedMarket::reply(302, "", {{"Location", "/elsewhere"}}));
  auto moved = DetermineIpAddress();
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is(net::ErrRedirect)) << moved.error();
  EXPECT_EQ(market_.seen("/elsewhere").size(), 0u) << "never followed";
}

TEST_F(MarketTest, PlaceBidSignsTheExactDocument) {
  market_.on("/nonce", ScriptedMarket::reply(200, "N" + std::string(99, 'x')));
  market_.on("/bid", ScriptedMarket::reply(303, "<a href=\"/bid/b-17\">See Other</a>.\n",
                                           {{"X-Bid-Key", "b-17"}, {"Location", "/bid/b-17"}}));
  auto id = PlaceBid(rawBid(BidType::BUY, "a b", "BTC 0.0015"), *key_);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->id, "b-17");
  EXPECT_EQ(id->etag, "") << "no tag in the answer";

  auto posts = market_.seen("/bid");
  ASSERT_EQ(posts.size(), 1u);
  const auto& post = posts[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(post.header.get("Accept"), "application/json");
  EXPECT_EQ(post.header.get("User-Agent"), userAgent());
  auto [doc, rest] = splitSigned(post.body);
  EXPECT_EQ(doc, "article=a+b&type=BUY&price=mBTC1.5&address=" + key_->GetAddress() + "&nonce=N" +
                     std::string(79, 'x'))
      << "the nonce is the first 80 bytes";
  EXPECT_EQ(post.body, doc + "&signature=" + base::queryEscape(rest.Get("signature")));
  EXPECT_TRUE(bitcoin::VerifySignatureBase64(doc, key_->GetAddress(), rest.Get("signature")));

  // With a nonce of a sound length, the nonce and the bid travel on one
  // kept-alive connection, bid after bid.
  market_.on("/nonce", ScriptedMarket::reply(200, "N2"));
  market_.clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PlaceBid(rawBid(BidType::BUY, "a b", "BTC 0.0015"), *key_));
  std::set<std::string> connections;
  for (const auto& s : market_.seen()) connections.insert(s.remoteAddr);
  EXPECT_EQ(market_.seen().size(), 6u);
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(MarketTest, PlaceBidRefusals) {
  market_.on("/nonce", ScriptedMarket::reply(200, "n1"));
  struct Case {
    ScriptedMarket::Script reply;
    std::string error;
  } cases[] = {
      {ScriptedMarket::reply(200, "<html>Your bid was refused</html>"),
       "Got status: \"200 OK\"\nResponse: <html>Your bid was refused</html>"},
      {ScriptedMarket::reply(302, "moved", {{"X-Bid-Key", "b-1"}, {"Location", "/x"}}),
       "Got status: \"302 Found\"\nResponse: moved"},
      {ScriptedMarket::reply(303, "no key", {{"Location", "/x"}}), "Got status: \"303 See Other\"\nResponse: no key"},
      {ScriptedMarket::reply(400, "bad \"sig\"\n"), "Got status: \"400 Bad Request\"\nResponse: bad \"sig\"\n"},
  };
  for (const auto& c : cases) {
    market_.on("/bid", c.reply);
    auto id = PlaceBid(rawBid(BidType::SELL, "w", "BTC 1"), *key_);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.error);
  }
  // A huge error page is cut.
  market_.on("/bid", ScriptedMarket::reply(500, std::string(maxBidErrorReply + 1000, 'e')));
  auto big = PlaceBid(rawBid(BidType::SELL, "w", "BTC 1"), *key_);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message().size(), std::string("Got status: \"500 Internal Server Error\"\nResponse: ").size() +
                                              maxBidErrorReply);

  // A nonce that cannot be had stops the bid before anything is posted.
  market_.clear();
  market_.on("/nonce", ScriptedMarket::reply(303, "", {{"Location", "/n"}}));
  auto noNonce = PlaceBid(rawBid(BidType::SELL, "w", "BTC 1"), *key_);
  ASSERT_FALSE(noNonce);
  EXPECT_TRUE(noNonce.error().is(net::ErrRedirect));
  EXPECT_EQ(market_.seen("/bid").size(), 0u);
}

// The nonce a posted bid was signed with.
std::string nonceOf(const ScriptedMarket::Seen& post) {
  auto [doc, rest] = splitSigned(post.body);
  return base::ParseQuery(doc).value_or(base::Values{}).Get("nonce");
}

// A market's "X-Next-Nonce" serves the next bid instead of GET "nonce",
// once, while it is younger than a minute, and only at the market that gave
// it; a bid refused for its nonce is posted once more with a fetched one.
// The bid's answer hands its tag on.
TEST_F(MarketTest, PlaceBidUsesTheNextNonceTheMarketGave) {
  market_.on("/nonce", ScriptedMarket::reply(200, "fetched"));
  const std::string badNonce = "Unknown, used or expired nonce\n";
  struct Case {
    const char* name;
    std::function<void()> before;      // run with the market's answers in place
    std::vector<ScriptedMarket::Script> bidAnswers;  // the n-th post gets the n-th (the last from then on)
    std::vector<std::string> nonces;   // of the posts, in order
    size_t nonceFetches;
    std::string error;  // "" for success
  } cases[] = {
      {"kept from a bid", [] { nextNonce().keep("k1", serviceURL()); },
       {ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}})}, {"k1"}, 0, ""},
      {"kept from a message", [] { ASSERT_TRUE(SendTxMessageAcceptResult("t1", *nodeKey())); },
       {ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}})}, {"m1"}, 0, ""},
      {"none kept", [] {}, {ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}})}, {"fetched"}, 1, ""},
      {"too old", [] { nextNonce().keep("k1", serviceURL(), NextNonce::Clock::now() - nextNonceMaxAge); },
       {ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}})}, {"fetched"}, 1, ""},
      {"of another market", [] { nextNonce().keep("k1", "http://127.0.0.1:9/"); },
       {ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}})}, {"fetched"}, 1, ""},
      {"too long to be one", [] { ASSERT_TRUE(SendTxMessageAcceptResult("t2", *nodeKey())); },
       {ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}})}, {"fetched"}, 1, ""},
      {"refused nonce", [] { nextNonce().keep("k1", serviceURL()); },
       {ScriptedMarket::reply(403, badNonce), ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}})},
       {"k1", "fetched"}, 1, ""},
      {"refused twice", [] { nextNonce().keep("k1", serviceURL()); }, {ScriptedMarket::reply(403, badNonce)},
       {"k1", "fetched"}, 1, "Got status: \"403 Forbidden\"\nResponse: " + badNonce},
      {"refused signature", [] { nextNonce().keep("k1", serviceURL()); },
       {ScriptedMarket::reply(403, "Could not validate signature: no\n")}, {"k1"}, 0,
       "Got status: \"403 Forbidden\"\nResponse: Could not validate signature: no\n"},
  };
  market_.on("/tx/t1", ScriptedMarket::reply(303, "", {{"Location", "/tx/t1"}, {"X-Next-Nonce", "m1"}}));
  market_.on("/tx/t2", ScriptedMarket::reply(303, "", {{"Location", "/tx/t2"}, {"X-Next-Nonce", std::string(81, 'x')}}));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    nextNonce().clear();
    auto answers = std::make_shared<std::atomic<size_t>>(0);
    market_.on("/bid", [&c, answers](net::ResponseWriter& w, const ScriptedMarket::Seen& s) {
      size_t n = answers->fetch_add(1);
      c.bidAnswers[std::min(n, c.bidAnswers.size() - 1)](w, s);
    });
    c.before();
    market_.clear();
    auto placed = PlaceBid(rawBid(BidType::BUY, "a", "BTC 1"), *key_);
    if (c.error.empty()) {
      ASSERT_TRUE(placed) << placed.error();
      EXPECT_EQ(placed->id, "b1");
    } else {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().message(), c.error);
    }
    std::vector<std::string> nonces;
    for (const auto& post : market_.seen("/bid")) nonces.push_back(nonceOf(post));
    EXPECT_EQ(nonces, c.nonces);
    EXPECT_EQ(market_.seen("/nonce").size(), c.nonceFetches);
    // Used once: the next bid fetches its nonce again.
    if (c.error.empty()) {
      market_.clear();
      market_.on("/bid", ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}}));
      ASSERT_TRUE(PlaceBid(rawBid(BidType::BUY, "a", "BTC 1"), *key_));
      EXPECT_EQ(market_.seen("/nonce").size(), 1u);
    }
  }

  // The bid's answer: its tag and the next nonce, which the next bid uses.
  nextNonce().clear();
  market_.on("/bid", ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}, {"ETag", "\"p1\""}, {"X-Next-Nonce", "n2"}}));
  market_.clear();
  auto first = PlaceBid(rawBid(BidType::BUY, "a", "BTC 1"), *key_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->etag, "\"p1\"");
  auto second = PlaceBid(rawBid(BidType::BUY, "a", "BTC 1"), *key_);
  ASSERT_TRUE(second) << second.error();
  auto posts = market_.seen("/bid");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(nonceOf(posts[0]), "fetched");
  EXPECT_EQ(nonceOf(posts[1]), "n2");
  EXPECT_EQ(market_.seen("/nonce").size(), 1u);
}

// Bids placed at once from many tasks each use a nonce of their own: a kept
// nonce goes to one bid only.
TEST_F(MarketTest, AKeptNonceGoesToOneBidOnly) {
  std::atomic<int> fetched{0};
  market_.on("/nonce", [&](net::ResponseWriter& w, const ScriptedMarket::Seen& s) {
    ScriptedMarket::reply(200, "f" + std::to_string(fetched.fetch_add(1)))(w, s);
  });
  std::atomic<int> given{0};
  market_.on("/bid", [&](net::ResponseWriter& w, const ScriptedMarket::Seen& s) {
    ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b"}, {"X-Next-Nonce", "k" + std::to_string(given.fetch_add(1))}})(w, s);
  });
  constexpr int kTasks = 8, kBids = 10;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < kBids; ++i) EXPECT_TRUE(PlaceBid(rawBid(BidType::BUY, "a", "BTC 1"), *key_));
      });
    }
  }
  std::set<std::string> nonces;
  for (const auto& post : market_.seen("/bid")) nonces.insert(nonceOf(post));
  EXPECT_EQ(nonces.size(), size_t(kTasks * kBids)) << "no nonce used twice";
  EXPECT_LT(fetched.load(), kTasks * kBids) << "kept nonces were used";
}

Bid sampleBid() {
  Bid b;
  b.Type = BidType::SELL;
  b.State = BidState::MATCHED;
  b.Article = fenwox::ArticleId("work");
  b.Price = *money::ParseMoney("BTC 0.01");
  b.Participant = "1P";
  b.Transaction = "t-9";
  return b;
}

TEST_F(MarketTest, FetchBidPollsConditionally) {
  Bid bid = sampleBid();
  market_.on("/bid/b 1", [&](net::ResponseWriter& w, const ScriptedMarket::Seen& s) {
    if (s.header.get("If-None-Match") == "\"v2\"") {
      w.writeHeader(304);
      return;
    }
    w.header().set("ETag", "W/\"weak\"");
    w.header().set("X-ETag", "\"v2\"");
    (void)base::writeString(w, bid.MarshalJSON());
  });
  auto first = FetchBid("b%201", "");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->value);
  EXPECT_EQ(*first->value, bid);
  EXPECT_EQ(first->etag, "\"v2\"") << "a weak ETag gives way to X-ETag";
  auto seen = market_.seen("/bid/b 1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/bid/b%201") << "ids go into paths as received";
  EXPECT_FALSE(seen[0].header.has("If-None-Match")) << "an empty etag sends none";
  EXPECT_EQ(seen[0].header.get("Accept"), "application/json");

  auto again = FetchBid("b%201", first->etag);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->value) << "304: the caller keeps its bid";
  EXPECT_EQ(again->etag, "\"v2\"");
  EXPECT_EQ(market_.seen("/bid/b 1").back().header.get("If-None-Match"), "\"v2\"");
}

TEST_F(MarketTest, FetchBidBadReplies) {
  struct Case {
    ScriptedMarket::Script reply;
    std::string etag;
    std::string error;  // prefix
  } cases[] = {
      {ScriptedMarket::reply(500, "down"), "", "Error fetching bid: 500 Internal Server Error"},
      {ScriptedMarket::reply(200, "{\"Type\": 1,"), "", ""},
      {ScriptedMarket::reply(200, "[1,2]"), "", ""},
      {ScriptedMarket::reply(302, "", {{"Location", "/bid/other"}}), "\"e1\"",
       "getJsonFromServer (etag=\"e1\") failed: Redirect encountered"},
      {ScriptedMarket::reply(200, "\"" + std::string(maxRecordReply, 'x') + "\""), "", "Error reading reply: "},
  };
  for (const auto& c : cases) {
    market_.on("/bid/b", c.reply);
    auto r = FetchBid("b", c.etag);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error();
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST_F(MarketTest, FetchTxPollsConditionally) {
  Transaction tx;
  tx.Revision = 4;
  tx.BuyerBid = "b1";
  tx.Phase = TxPhase::TRANSMITTING;
  tx.WorkerURL = "http://seller/x";
  market_.on("/tx/t1", [&](net::ResponseWriter& w, const ScriptedMarket::Seen& s) {
    if (s.header.has("If-None-Match")) {
      w.writeHeader(304);
      return;
    }
    w.header().set("ETag", "\"r4\"");
    (void)base::writeString(w, tx.MarshalJSON());
  });
  auto first = FetchTx("t1", "");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->value);
  EXPECT_EQ(*first->value, tx);
  EXPECT_EQ(first->etag, "\"r4\"");
  auto kept = FetchTx("t1", "\"r4\"");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept->value);
  EXPECT_EQ(kept->etag, "\"r4\"");

  struct Case {
    ScriptedMarket::Script reply;
    std::string error;
  } cases[] = {
      {ScriptedMarket::reply(404, "no"), "Error fetching transaction: 404 Not Found"},
      {ScriptedMarket::reply(200, "{\"Phase\":\"working\"}"), "Error decoding transaction JSON: Invalid phase"},
      {ScriptedMarket::reply(200, "not json"), "Error decoding transaction JSON: "},
      {ScriptedMarket::reply(307, "", {{"Location", "/tx/t2"}}), "Redirect encountered"},
  };
  for (const auto& c : cases) {
    market_.on("/tx/t1", c.reply);
    auto r = FetchTx("t1", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error();
  }
}

// A held poll asks with "Prefer" only when it names a version; `held`
// says whether the market applied the wait; a 304 keeps the tag given.
TEST_F(MarketTest, HeldPollsAskForAWaitAndTellWhetherTheMarketHeldThem) {
  struct Case {
    const char* name;
    bool holds;  // the market applies the preference
  };
  for (const Case c : {Case{"a market that holds polls", true}, Case{"a market that ignores them", false}}) {
    SCOPED_TRACE(c.name);
    market_.clear();
    Transaction tx;
    tx.Phase = TxPhase::ESTABLISHING;
    testing::HoldingRecord record(market_, "/tx/t1", tx.MarshalJSON(), c.holds);
    auto first = FetchTx("t1", "", {.wait = 20s, .context = {}});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->value);
    EXPECT_EQ(first->etag, "\"v1\"");
    EXPECT_FALSE(first->held);

    auto ended = base::spawn("end waits", [&] {
      if (c.holds) {
        EXPECT_TRUE(record.awaitHeld());
      }
      record.endWaits();
    });
    auto kept = FetchTx("t1", first->etag, {.wait = 20s, .context = {}});
    ended.join();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(kept->value);
    EXPECT_EQ(kept->etag, "\"v1\"");
    EXPECT_EQ(kept->held, c.holds);

    tx.Phase = TxPhase::TRANSMITTING;
    record.change(tx.MarshalJSON());
    auto next = FetchTx("t1", "\"v1\"", {.wait = 20s, .context = {}});
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(next->value);
    EXPECT_EQ(next->value->Phase, TxPhase::TRANSMITTING);
    EXPECT_EQ(next->etag, "\"v2\"");
    EXPECT_FALSE(next->held) << "the version changed before the poll: answered at once";

    auto seen = market_.seen("/tx/t1");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].header.has("Prefer")) << "nothing to wait for without a version";
    EXPECT_EQ(seen[1].header.get("Prefer"), "wait=20");
    EXPECT_EQ(seen[1].header.get("If-None-Match"), "\"v1\"");
    EXPECT_EQ(seen[1].header.get("Accept"), "application/json");
    auto plain = FetchTx("t1", "\"v2\"");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(market_.seen("/tx/t1").back().header.has("Prefer")) << "an ordinary poll asks for no wait";
  }
}

// Cancelling a held poll's context cuts the poll the market holds.
TEST_F(MarketTest, CancellingAHeldPollCutsItAtOnce) {
  testing::HoldingRecord record(market_, "/bid/b1", sampleBid().MarshalJSON(), true);
  base::Context ctx;
  auto canceller = base::spawn("cancel", [&] {
    EXPECT_TRUE(record.awaitHeld());
    ctx.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = FetchBid("b1", "\"v1\"", {.wait = 25s, .context = ctx});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled)) << r.error();
}

TEST(AppliedWait, ReadsTheWaitOfPreferenceApplied) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {{"wait=25"}, 25s},
      {{"wait=7"}, 7s},
      {{"respond-async, wait=30"}, 30s},
      {{"respond-async", "WAIT=3"}, 3s},
      {{" wait=12 "}, 12s},
      {{}, std::nullopt},
      {{"wait=0"}, std::nullopt},  // no wait: polling at once would never pause
      {{"wait="}, std::nullopt},
      {{"wait=-5"}, std::nullopt},
      {{"wait=5s"}, std::nullopt},
      {{"wait=99999999999"}, std::nullopt},
      {{"return=minimal"}, std::nullopt},
  };
  for (const auto& c : cases) {
    net::Response resp;
    std::string shown;
    for (const auto& f : c.fields) {
      resp.header.add("Preference-Applied", f);
      shown += "[" + f + "]";
    }
    EXPECT_EQ(appliedWait(resp), c.want) << shown;
  }
}

TEST_F(MarketTest, MessageSendersSignTheirDocuments) {
  market_.on("/tx/t7", ScriptedMarket::reply(303, "<a href=\"/tx/t7\">See Other</a>.\n", {{"Location", "/tx/t7"}}));
  std::set<std::string> connections;
  Thash h1, h2;
  h1.bytes.fill(0x11);
  h2.bytes.fill(0xa2);
  std::string hex1 = h1.String(), hex2 = h2.String();
  auto encSig = key_->SignMessage(hex1);
  ASSERT_TRUE(encSig);
  struct Case {
    std::function<base::Result<void>()> send;
    std::string document;
  } cases[] = {
      {[&] { return SendTxMessageAcceptResult("t7", *key_); }, "acceptresult=on&txid=t7"},
      {[&] { return SendTxMessageRejectWork("t7", *key_); }, "rejectwork=on&txid=t7"},
      {[&] { return SendTxMessageEstablishBuyer("t7", *key_, h1, h2); },
       "txid=t7&workhash=" + hex1 + "&worksecrethash=" + hex2},
      {[&] { return SendTxMessageEstablishSeller("t7", *key_, "http://192.0.2.1:9000/r/abc def"); },
       "txid=t7&workerurl=http%3A%2F%2F192.0.2.1%3A9000%2Fr%2Fabcdef"},
      {[&] { return SendTxMessagePublishBuyerSecret("t7", *key_, h2); }, "buyersecret=" + hex2 + "&txid=t7"},
      {[&] { return SendTxMessageTransmitFinished("t7", *key_, hex1, *encSig, hex2); },
       "encresulthash=" + hex1 + "&encresulthashsig=" + base::queryEscape(*encSig) + "&encresultkey=" + hex2 +
           "&txid=t7"},
      {[&] { return SendTxMessageRejectResult("t7", *key_); }, "rejectresult=on&txid=t7"},
  };
  for (const auto& c : cases) {
    market_.clear();
    auto r = c.send();
    ASSERT_TRUE(r) << r.error();
    auto posts = market_.seen("/tx/t7");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].header.get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(posts[0].header.get("Accept"), "application/json");
    auto [doc, rest] = splitSigned(posts[0].body);
    EXPECT_EQ(doc, c.document);
    EXPECT_EQ(posts[0].body, doc + "&signature=" + base::queryEscape(rest.Get("signature")) +
                                 "&address=" + key_->GetAddress());
    EXPECT_EQ(rest.Get("address"), key_->GetAddress());
    EXPECT_TRUE(bitcoin::VerifySignatureBase64(doc, key_->GetAddress(), rest.Get("signature"))) << doc;
    connections.insert(posts[0].remoteAddr);
  }
  EXPECT_EQ(connections.size(), 1u) << "one kept-alive connection for all messages";
  EXPECT_GT(cases[5].document.size(), 252u) << "transmit-finished takes the three-byte length";
}

TEST_F(MarketTest, SendTxMessageChangesTheCallersMapAndReportsRefusals) {
  TxArguments args{{"acceptresult", "on"}};
  market_.on("/tx/t1", ScriptedMarket::reply(302, "", {{"Location", "/tx/t1"}}));
  ASSERT_TRUE(SendTxMessage("t1", *key_, args));
  EXPECT_EQ(args.at("txid"), "t1");

  market_.on("/tx/t1", ScriptedMarket::reply(200, "  <p>phase mismatch</p>\n"));
  auto refused = SendTxMessageAcceptResult("t1", *key_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unexpected reply from server: 200 OK (<p>phase mismatch</p>)");
  market_.on("/tx/t1", ScriptedMarket::reply(301, "", {{"Location", "/tx/t1"}}));
  EXPECT_TRUE(SendTxMessageAcceptResult("t1", *key_).error().message().starts_with(
      "unexpected reply from server: 301 Moved Permanently"));
}

TEST_F(MarketTest, DepositAddressRequestForm) {
  fenwox::DepositAddressRequest req;
  req.Nonce = "n 1+";
  req.Participant = key_->GetAddress();
  ASSERT_TRUE(req.SignWith(*key_, base::cryptoRand()));
  std::string path = "/account/" + key_->GetAddress();
  market_.on(path, ScriptedMarket::reply(303, "", {{"Location", path}}));
  ASSERT_TRUE(SendDepositAddressRequest(req));
  auto posts = market_.seen(path);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "nonce=n+1%2B&participant=" + key_->GetAddress() + "&signature=" +
                               base::queryEscape(req.Signature) + "&signer=" + key_->GetAddress() +
                               "&action=requestdepositaddress");
  auto form = base::ParseQuery(posts[0].body);
  ASSERT_TRUE(form);
  fenwox::DepositAddressRequest back;
  back.FromValues(*form);
  EXPECT_EQ(back, req);
  EXPECT_TRUE(back.VerifyWith(key_->GetAddress())) << back.document();

  market_.on(path, ScriptedMarket::reply(403, "not you"));
  auto refused = SendDepositAddressRequest(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unexpected reply from server: 403 Forbidden (not you)");
}

TEST(MarketTimeoutTest, AServiceThatNeverAnswersTimesOut) {
  ::fenwox::testing::LoopbackListener silent;  // accepts connections, never answers
  setServiceURL(silent.url());
  auto key = nodeKey();
  auto start = std::chrono::steady_clock::now();
  base::Error errors[4];
  {
    std::jthread a([&] { errors[0] = errorOf(GetNonce()); });
    std::jthread b([&] { errors[1] = errorOf(FetchBid("b", "")); });
    std::jthread c([&] { errors[2] = errorOf(PlaceBid(rawBid(BidType::BUY, "a", "BTC 1"), *key)); });
    std::jthread d([&] { errors[3] = errorOf(SendTxMessageAcceptResult("t", *key)); });
  }
  auto took = std::chrono::steady_clock::now() - start;
  for (const auto& e : errors) {
    ASSERT_TRUE(e) << "a silent service must fail the request";
    EXPECT_NE(e.message().find("timeout"), std::string::npos) << e;
  }
  EXPECT_GE(took, 9s) << "the response-header time-out is 10 s";
  EXPECT_LT(took, 30s);
}

TEST(MarketTimeoutTest, AServiceThatIsDownFailsAtOnce) {
  uint16_t port;
  {
    ::fenwox::testing::LoopbackListener s;  // a port that was free a moment ago
    port = s.port();
  }
  setServiceURL("http://127.0.0.1:" + std::to_string(port) + "/");
  auto start = std::chrono::steady_clock::now();
  auto ip = DetermineIpAddress();
  ASSERT_FALSE(ip);
  EXPECT_FALSE(ip.error().message().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace fenwox::common::protocol
