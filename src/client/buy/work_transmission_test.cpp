// The buyer's conversation with a seller, against the project's own HTTP
// server playing the seller's work receiver (test_seller.h) on 127.0.0.1.
#include "client/buy/work_transmission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>

#include "base/format.h"
#include "client/assist/ticket_store.h"
#include "client/engine/activity_manager.h"
#include "client/engine/activity_progress.h"
#include "client/receiveman/receive_manager.h"
#include "client/sell/endpoint_receiver.h"
#include "client/testing/test_seller.h"
#include "client/testing/testing_handlers.h"
#include "client/testing/testing_util.h"
#include "common/bitcoin/keypair.h"
#include "net/test_util.h"
#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/ram/storage.h"

namespace fenwox::client {
namespace {

using common::fenwox::Transaction;
using common::fenwox::TxPhase;
using common::fenwox::TxState;
using testing::TestSeller;
using namespace std::chrono_literals;

std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// A 128-byte block whose first byte, following the block, makes the chunker
// cut: a work of k copies has exactly k chunks of the smallest length a
// content-defined chunk can have.
std::string smallestChunk() {
  std::mt19937_64 g(7);
  for (;;) {
    std::string b(128, '\0');
    for (auto& c : b) c = static_cast<char>(g());
    oxel::chunking::adler32::Adler32Chunker ch;
    std::string probe = b + b[0];
    if (ch.Scan(std::span<const char>(probe.data(), probe.size())) == b.size()) return b;
  }
}

// Whether a token of `pool` can be taken now; gives it back.
bool tokenFree(ActivityManager& m, const std::string& pool) {
  base::Context ctx;
  base::Signal done;
  auto canceller = base::spawn("cancel", [&] {
    if (!done.waitFor(100ms)) ctx.cancel();
  });
  bool got = static_cast<bool>(m.checkoutToken(ctx, pool, 1));
  done.fire();
  canceller.join();
  if (got) m.returnToken(pool);
  return got;
}

std::string dump(assist::TicketStore& t) {
  base::StringWriter w;
  EXPECT_TRUE(t.Dump(w));
  return w.text;
}

class WorkTransmissionTest : public ::testing::Test {
 protected:
  // Every conversation runs with the peer guard on: the node's own ports are
  // two services of this host that count what reaches them.
  WorkTransmissionTest() {
    manager.SetTokenLimits(1, 1);
    for (auto& own : {&ownInternal, &ownExternal}) {
      *own = net::testing::startServer([this](net::ResponseWriter&, net::Request&) { ++ownServiceRequests; });
    }
    manager.SetOwnPorts({.internal = ownInternal->port(), .external = ownExternal->port()});
  }

  // A seller that checks receipts against this buyer's address.
  std::unique_ptr<TestSeller> newSeller() {
    auto s = std::make_unique<TestSeller>();
    s->buyerAddress = identity->GetAddress();
    return s;
  }

  // A buy in TRANSMITTING to a seller: its trade (with the transmission
  // token held), what it hands the conversation, and what the last one made.
  struct Buy {
    std::unique_ptr<Trade> trade;
    oxel::FilePtr work;
    common::fenwox::Thash secret;
    std::string workerURL, account;
    TransmissionOutcome outcome;
    // The chunked transfer's counts, as the buy keeps them.
    std::unique_ptr<ActivityProgress> chunks = std::make_unique<ActivityProgress>();
    // The trade's report with the chunk counts and the progress text, as the buy's.
    ActivityState state() const {
      ActivityState s = trade->report();
      chunks->fill(s);
      return s;
    }
    Trade* operator->() const { return trade.get(); }
  };

  // A buy in TRANSMITTING to `seller` with `work`, its secret, and the
  // transmission token held.
  Buy buy(const std::string& work, const TestSeller& seller) { return buy(work, seller.url(), "1Seller"); }
  Buy buy(const std::string& work, const std::string& workerURL, const std::string& account) {
    Trade::Init i;
    i.manager = &manager;
    i.key = ++lastKey;
    i.bidType = BidType::BUY;
    i.article = ArticleId("art");
    i.identity = identity;
    i.now = base::Time::now();
    Buy b;
    b.trade = std::make_unique<Trade>(std::move(i));
    b.work = testing::storeContent(manager.GetStorage(), work);
    b.secret.bytes.fill(0x11);
    b.workerURL = workerURL;
    b.account = account;
    Transaction tx;
    tx.Phase = TxPhase::TRANSMITTING;
    tx.Seller = account;
    tx.WorkerURL = workerURL;
    TradeTestAccess::setTransaction(*b.trade, "t1", tx);
    EXPECT_TRUE(b->awaitTransmissionToken(base::Context()));
    return b;
  }

  // The conversation, its progress recorded in the trade as the buy does,
  // then the token given back as the buy does on its way out (the
  // conversation itself gives it back only once the work is sent without
  // error, so a test's next buy would wait for it).
  base::Result<void> converse(Buy& b) { return converse(b, log.logger()); }
  base::Result<void> converse(Buy& b, const base::Logger& with) {
    Trade& t = *b.trade;
    WorkTransmission conversation(
        t, manager.GetStorage(), *tickets,
        [&t](int64_t toTransfer, int64_t transferred) { t.recordProgress(toTransfer, transferred); },
        [&b](int64_t total, int64_t held) { b.chunks->recordChunks(total, held); });
    b.outcome = conversation.interactWithSeller(
        with,
        {.work = b.work->Duplicate(), .buyerSecret = b.secret, .workerURL = b.workerURL, .sellerAccount = b.account});
    t.returnTransmissionToken();
    return b.outcome.ended;
  }

  static std::string encResult(const Buy& b) {
    return b.outcome.encryptedResult ? testing::readContent(*b.outcome.encryptedResult) : "<none>";
  }

  static std::vector<int> requestNumbers(const TestSeller& seller) {
    std::vector<int> out;
    for (const auto& s : seller.seen()) out.push_back(s.request);
    return out;
  }

  static std::string sellerId(const TestSeller& seller) { return "1Seller_" + seller.hostPort(); }

  // The chunk contents of a stored work, in order.
  std::vector<std::string> chunksOf(const std::string& work) {
    oxel::FilePtr f = testing::storeContent(manager.GetStorage(), work);
    std::vector<std::string> out;
    auto it = f->Chunks();
    while (it->Next()) {
      oxel::FilePtr c = it->File();
      out.push_back(testing::readContent(*c));
    }
    return out;
  }

  std::atomic<int> ownServiceRequests{0};
  std::unique_ptr<net::Server> ownInternal, ownExternal;
  testing::LogCapture log;
  ActivityManager manager{oxel::ram::NewRamStorage(256 << 20), log.logger()};
  Identity identity = testing::keyPairOf('\x09');
  std::unique_ptr<assist::TicketStore> tickets = assist::NewTicketStore();
  ActivityKey lastKey = 41;
};

TEST_F(WorkTransmissionTest, PlainTransmissionOfAWorkStoredWhole) {
  const std::string work = "a small work, stored whole";
  auto seller = newSeller();
  auto t = buy(work, *seller);
  // The token goes back once the work data is written: before the buyer's
  // secret follows it, and so before the answer.
  std::atomic<bool> tokenBack{false};
  std::pair<int64_t, int64_t> progressAtSecret;
  seller->onPart["buyersecret"] = [&] {
    tokenBack = tokenFree(manager, kTransmissionPool);
    ActivityState now = t->report();
    progressAtSecret = {now.BytesToTransfer, now.BytesTransferred};
  };
  ASSERT_TRUE(!t.work->IsChunked());
  auto r = converse(t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(tokenBack.load());
  // Progress: the whole work, counted while it was written.
  const int64_t size = static_cast<int64_t>(work.size());
  EXPECT_EQ(progressAtSecret, std::pair(size, size)) << "counted before the secret follows";
  EXPECT_EQ(t->report().BytesToTransfer, size) << "the activity's report shows it";
  EXPECT_EQ(t->report().BytesTransferred, size);
  EXPECT_EQ(requestNumbers(*seller), (std::vector<int>{2, 6})) << "no capability probe for a work stored whole";
  auto seen = seller->seen();
  EXPECT_EQ(seen[0].parts, (std::vector<std::string>{"work/workfile.bin", "buyersecret/"}));
  EXPECT_TRUE(seen[0].contentType.starts_with("multipart/form-data; boundary=")) << seen[0].contentType;
  EXPECT_EQ(seen[0].contentEncoding, "");
  EXPECT_TRUE(seen[0].userAgent.starts_with("FenwoxClient/")) << seen[0].userAgent;
  EXPECT_EQ(seen[1].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[1].contentEncoding, "");
  EXPECT_FALSE(seen[1].userAgent.starts_with("FenwoxClient/")) << "the receipt is a plain form post";
  EXPECT_EQ(seller->work(), work);
  EXPECT_EQ(seller->buyerSecret(), std::string(64, '1'));

  // The encrypted result is stored as received, and the receipt signs its key.
  EXPECT_EQ(encResult(t), seller->encrypted(work));
  auto receipt = seller->receipt();
  std::string hash = t.outcome.encryptedResult->Key().String();
  EXPECT_EQ(receipt["encresulthash"], hash);
  EXPECT_TRUE(seller->receiptVerified()) << "signed by the buyer's address";
  EXPECT_EQ(receipt["encresulthashsig"], t.outcome.receipt);
  for (const char* line : {"Sending work data to seller [", "Sending buyer's secret to seller.",
                           "Work transmitted successfully.", "Received result from seller (error: <nil>)"}) {
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
  }
}

// A seller that names this node's own ports as its worker URL (to make the
// buyer act on its own UI) gets nothing: no probe, no work, no chunk list,
// no receipt, whatever name or address the URL uses. A seller on this host
// on another port is another node and is reached (every other test).
TEST_F(WorkTransmissionTest, WorkerUrlOfTheNodesOwnPortsIsRefused) {
  struct Case {
    std::string workerURL;
    std::string refusal;
  };
  const std::string in = std::to_string(ownInternal->port()), ex = std::to_string(ownExternal->port());
  const std::string refused = "work transmission refused: ";
  const Case cases[] = {
      {"http://127.0.0.1:" + in + "/1a2b3c4d", refused + "127.0.0.1:" + in + " is this node's internal service"},
      {"http://localhost:" + in + "/1a2b3c4d/", refused + "localhost:" + in + " is this node's internal service"},
      {"http://127.0.0.1:" + ex + "/1a2b3c4d", refused + "127.0.0.1:" + ex + " is this node's external service"},
  };
  // Chunked and whole works: the probe, then the plain request after it.
  for (const std::string& work : {randomBytes(200 << 10, 9), std::string("a work stored whole")}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.workerURL);
      auto t = buy(work, c.workerURL, "1Seller");
      auto r = converse(t);
      EXPECT_FALSE(r) << "a conversation with the node's own service";
      if (!r) {
        EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << r.error().message();
      }
      EXPECT_EQ(encResult(t), "<none>");
    }
  }
  EXPECT_TRUE(log.contains("Failed to probe seller for capabilities: ")) << log.text();
  EXPECT_EQ(ownServiceRequests.load(), 0) << "nothing reached the node's own services";
}

// A worker URL leads to a receiver: anything else a seller names (a route
// of some local service with its query) is refused before a byte is sent.
TEST_F(WorkTransmissionTest, WorkerUrlMustHaveTheShapeOfAReceiversUrl) {
  const std::string in = std::to_string(ownInternal->port());
  const std::string convention = "Transaction names no usable worker URL: worker URL didn't match name convention: ";
  const std::string hostAndPort = "Transaction names no usable worker URL: worker URL must name only a host and a port: ";
  struct Case {
    std::string workerURL, refusal;
  } cases[] = {
      {"http://127.0.0.1:" + in + "/?action=permit&type=SELL", convention},
      {"http://127.0.0.1:" + in + "/buy/gzip", convention},
      {"http://127.0.0.1:" + in + "/1a2b3c4d?action=permit", convention},
      {"http://127.0.0.1:" + in + "/1a2b3c4d#x", convention},
      {"http://127.0.0.1:" + in + "/1A2B3C4D", convention},
      {"http://127.0.0.1:" + in + "/1a2b3c4d/assist/00", convention},
      {"http://127.0.0.1:" + in + "/1a2b3c4", convention},
      {"http://user@127.0.0.1:" + in + "/1a2b3c4d", hostAndPort},
      {"http://127.0.0.1:0/1a2b3c4d", hostAndPort},
      {"https://127.0.0.1:" + in + "/1a2b3c4d",
       "Transaction names no usable worker URL: worker URL must be an http URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workerURL);
    auto t = buy(std::string("a work stored whole"), c.workerURL, "1Seller");
    auto r = converse(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.refusal + c.workerURL);
  }
  EXPECT_EQ(ownServiceRequests.load(), 0) << "nothing reached the node's own services";
  auto seller = newSeller();
  for (const std::string& shaped : {seller->url(), seller->url() + "/"}) {
    SCOPED_TRACE(shaped);
    auto t = buy(std::string("a work stored whole"), shaped, "1Seller");
    EXPECT_TRUE(converse(t)) << "a receiver's URL, with or without its closing slash";
  }
}

TEST_F(WorkTransmissionTest, ChunkedTransmission) {
  struct Case {
    const char* name;
    std::string capabilities;
    bool compressed, legacy;
  };
  const Case cases[] = {
      {"gzip", TestSeller::kFullCapabilities, true, false},
      {"no gzip", R"({"Adler32Chunking": true, "GZIPCompression": false, "SyncInfo": true})", false, false},
      {"legacy", R"({"Adler32Chunking": true, "GZIPCompression": true, "SyncInfo": false})", true, true},
  };
  const std::string work = randomBytes(400 << 10, 3);
  const std::vector<std::string> chunks = chunksOf(work);
  ASSERT_GT(chunks.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture caseLog;
    auto seller = newSeller();
    seller->capabilities = c.capabilities;
    // The seller holds the first and the fifth chunk already.
    seller->hold(chunks[0]);
    seller->hold(chunks[4]);
    int64_t held = static_cast<int64_t>(chunks[0].size() + chunks[4].size());
    seller->ticketHeader = R"(["http://127.0.0.1:1/sell/e1/assist/00000000"])";
    auto t = buy(work, *seller);
    std::atomic<bool> tokenBack{false}, registered{false};
    seller->beforeAnswer[4] = [&](net::Request&) {
      tokenBack = testing::eventually([&] { return tokenFree(manager, kTransmissionPool); }, 5s);
      // A ticket from a registered node waits in the store; one from an
      // unknown node is dropped.
      tickets->NewTicket("http://probe/assist/ab", sellerId(*seller));
      registered = dump(*tickets).find("http://probe/assist/ab") != std::string::npos;
    };
    auto r = converse(t, caseLog.logger());
    ASSERT_TRUE(r) << r.error().message() << "\n" << caseLog.text();

    EXPECT_EQ(requestNumbers(*seller), (std::vector<int>{1, 3, 4, 6}));
    auto seen = seller->seen();
    if (c.legacy) {
      EXPECT_EQ(seen[1].parts, (std::vector<std::string>{"a32chunks/a32chunks.bin", "buyersecret/"}));
    } else {
      EXPECT_EQ(seen[1].parts, (std::vector<std::string>{"syncinfojson/syncinfo.json", "buyersecret/"}));
    }
    EXPECT_EQ(seen[2].parts, (std::vector<std::string>{"chunkdata/chunkdata.bin"}));
    for (int i : {1, 2}) {
      EXPECT_EQ(seen[i].contentEncoding, c.compressed ? "gzip" : "") << "request " << seen[i].request;
      EXPECT_TRUE(seen[i].userAgent.starts_with("FenwoxClient/"));
    }
    EXPECT_EQ(seen[0].contentEncoding, "");
    EXPECT_EQ(seen[3].contentEncoding, "") << "the receipt is never compressed";

    // The seller rebuilt the work byte for byte from what it held and what it got.
    EXPECT_EQ(seller->work(), work);
    EXPECT_EQ(seller->buyerSecret(), std::string(64, '1'));
    auto list = seller->syncInfo();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->Chunks.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(list->Chunks[i].Key, oxel::SumKey(chunks[i]));
    auto sent = seller->sentChunks();
    EXPECT_EQ(sent.size(), chunks.size() - 2) << "the held chunks do not travel";
    std::vector<oxel::SKey> natural;
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i != 0 && i != 4) natural.push_back(oxel::SumKey(chunks[i]));
    }
    if (c.legacy) {
      EXPECT_EQ(list->Perm, (oxel::remotesync::Permutation{0}));
      EXPECT_EQ(sent, natural) << "a legacy seller gets the chunks in their natural order";
    } else {
      EXPECT_EQ(list->Perm.size(), 256u);
      EXPECT_TRUE(oxel::remotesync::shuffle::CheckPermutation(list->Perm));
      EXPECT_NE(sent, natural) << "shuffled";
    }
    EXPECT_EQ(seller->encrypted(work), encResult(t));
    EXPECT_TRUE(seller->receiptVerified());

    // Progress: what really travelled.
    EXPECT_EQ(t->report().BytesToTransfer, static_cast<int64_t>(work.size()) - held)
        << "the activity's report shows it";
    EXPECT_EQ(t->report().BytesTransferred, t->report().BytesToTransfer);

    EXPECT_TRUE(tokenBack.load()) << "the token is back once the chunk data is written, before the answer";
    EXPECT_EQ(registered.load(), !c.legacy) << "only a seller that shuffles is registered for tickets";
    EXPECT_EQ(dump(*tickets).find("probe"), std::string::npos) << "the seller left the ticket store";
    std::string text = caseLog.text();
    EXPECT_NE(text.find(fmt::format("Chunked/compressed/legacy work transmission supported by seller: true/{}/{}",
                                    c.compressed, c.legacy)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("Transmitting chunk data (compressed: {}, permutation size: {})", c.compressed,
                                    c.legacy ? 1 : 256)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.legacy ? "Sending work chunk hashes to seller [" : "Sending work sync info to seller ["),
              std::string::npos);
    // Tickets a seller announces go to the ticket store, from a legacy seller too.
    EXPECT_NE(text.find("Received assistive download ticket #0: http://127.0.0.1:1/sell/e1/assist/00000000"),
              std::string::npos)
        << text;
    // ("Work sync info transmitted successfully." is not among them: the
    // seller may finish its wish list before the last bytes of a compressed
    // request, the gzip trailer, have reached it, and the exchange then ends
    // before the writer could say so.)
    for (const char* line : {"Missing chunk data transmitted successfully.", "[request missing chunks]",
                             "[send work chunk data]"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
  }
}

TEST_F(WorkTransmissionTest, TicketsPassBetweenSellersOfTheSameWork) {
  const std::string work = randomBytes(300 << 10, 5);
  std::vector<oxel::SKey> keys;
  for (const auto& c : chunksOf(work)) keys.push_back(oxel::SumKey(c));
  // Another seller of the same work, already registered, has offered a ticket.
  std::vector<std::string> grantedToPeer;
  std::mutex m;
  tickets->InitNode("peer", assist::HandprintFromKeys(keys), [&](const std::string& ticket) {
    std::lock_guard g(m);
    grantedToPeer.push_back(ticket);
  });
  tickets->NewTicket("http://peer/assist/00000000", "peer");

  auto seller = newSeller();
  seller->ticketHeader = R"(["http://seller/assist/00000000", "http://seller/assist/00000001"])";
  auto t = buy(work, *seller);
  // The peer's ticket is posted to this seller while the transfer runs.
  seller->beforeAnswer[4] = [&](net::Request&) {
    EXPECT_TRUE(testing::eventually([&] { return !seller->assistURLs().empty(); }, 5s));
  };
  auto r = converse(t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seller->assistURLs(), (std::vector<std::string>{"http://peer/assist/00000000"}));
  for (const auto& s : seller->seen()) {
    if (s.request == 5) {
      EXPECT_EQ(s.parts, (std::vector<std::string>{"assisturl/"}));
      EXPECT_EQ(s.contentEncoding, "") << "ticket posts are never compressed";
    }
  }
  {
    std::lock_guard g(m);
    EXPECT_EQ(grantedToPeer, (std::vector<std::string>{"http://seller/assist/00000000"}))
        << "one of this seller's tickets went to the peer; the second one waits";
  }
  EXPECT_TRUE(log.contains("[assist] Sending ticket: http://peer/assist/00000000")) << log.text();
  EXPECT_TRUE(log.contains("Sent assistive download ticket: http://peer/assist/00000000")) << log.text();
  tickets->ExitNode("peer");
}

TEST_F(WorkTransmissionTest, PlainTransmissionWhenTheSellerCannotTakeChunks) {
  struct Case {
    const char* name;
    int status;
    std::string capabilities;
    std::string logLine;
  };
  const Case cases[] = {
      {"OPTIONS 404", 404, "", "Chunked/compressed/legacy work transmission supported by seller: false/false/true"},
      {"no chunking", 200, R"({"Adler32Chunking": false, "GZIPCompression": true, "SyncInfo": true})",
       "Chunked/compressed/legacy work transmission supported by seller: false/true/false"},
      {"undecodable answer", 200, "{\"Adler32Chunking\": tr",
       "Failed to probe seller for capabilities: Error decoding seller capabilities: "},
  };
  const std::string work = randomBytes(200 << 10, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture caseLog;
    auto seller = newSeller();
    seller->optionsStatus = c.status;
    seller->capabilities = c.capabilities;
    auto t = buy(work, *seller);
    ASSERT_TRUE(t.work->IsChunked());
    auto r = converse(t, caseLog.logger());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(requestNumbers(*seller), (std::vector<int>{1, 2, 6}));
    EXPECT_EQ(seller->seen()[1].contentEncoding, "") << "plain transmission is never compressed";
    EXPECT_EQ(seller->work(), work);
    EXPECT_TRUE(caseLog.contains(c.logLine)) << caseLog.text();
    EXPECT_EQ(t->report().BytesToTransfer, static_cast<int64_t>(work.size())) << "the whole work travels";
    EXPECT_EQ(t->report().BytesTransferred, static_cast<int64_t>(work.size()));
  }
}

TEST_F(WorkTransmissionTest, SellerFailures) {
  const std::string quoted = "\"" + std::string(1024, 'x') + "\"";
  const std::string bad = "Seller returned bad status '500 Internal Server Error' [response: " + quoted + "]";
  struct Case {
    const char* name;
    bool chunked;
    int request;
    std::string error;
  };
  const Case cases[] = {
      {"work", false, 2, bad},
      {"chunk list", true, 3, "Transmitting work (chunked) failed: Error sending work sync data to seller: " + bad},
      {"chunk data", true, 4, "Error sending work chunk data to seller: " + bad},
      {"receipt", false, 6,
       "Error signing receipt for encrypted result: Error sending receipt for encrypted result: 500 Internal Server "
       "Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seller = newSeller();
    seller->failRequest = c.request;
    seller->failBody = std::string(2000, 'x');
    seller->holdWishList = false;
    auto t = buy(c.chunked ? randomBytes(200 << 10, 11) : "small work", *seller);
    auto r = converse(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(encResult(t) == "<none>", c.request != 6);
    t->returnTransmissionToken();  // as the buy does on its way out
  }
}

// A result that ends before its declared length is no result: nothing is
// kept and no receipt is signed, in either transmission; cut at 0 bytes,
// inside the first piece the store takes and after several.
TEST_F(WorkTransmissionTest, ResultCutShortFailsTheConversation) {
  struct Case {
    bool chunked;
    size_t cut;
  };
  const Case cases[] = {{false, 0}, {false, 1000}, {true, 100 << 10}, {true, (1 << 20) + 5}};
  const std::string work = randomBytes(2 << 20, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chunked " << c.chunked << ", cut at " << c.cut);
    auto seller = newSeller();
    seller->holdWishList = false;
    seller->cutResultAt = c.cut;
    if (!c.chunked) seller->capabilities = R"({"Adler32Chunking": false})";
    auto t = buy(work, *seller);
    auto r = converse(t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrUnexpectedEOF)) << r.error().message();
    EXPECT_EQ(requestNumbers(*seller), (c.chunked ? std::vector<int>{1, 3, 4} : std::vector<int>{1, 2}));
    EXPECT_EQ(encResult(t), "<none>");
    EXPECT_TRUE(t.outcome.receipt.empty());
  }
}

TEST_F(WorkTransmissionTest, MalformedTicketHeaderIsLoggedAndIgnored) {
  auto seller = newSeller();
  seller->ticketHeader = R"(["http://seller/assist/00000000", 7])";
  const std::string work = randomBytes(200 << 10, 13);
  auto t = buy(work, *seller);
  auto r = converse(t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seller->work(), work);
  EXPECT_TRUE(log.contains("Error decoding assistive download tickets info: ")) << log.text();
  EXPECT_TRUE(log.contains(R"(  content was: ["http://seller/assist/00000000", 7])")) << log.text();
  EXPECT_TRUE(log.contains("Received assistive download ticket #0: http://seller/assist/00000000"))
      << "what was decoded is used";

  auto second = newSeller();
  second->ticketHeader = "no json";
  auto t2 = buy(work, *second);
  ASSERT_TRUE(converse(t2));
  EXPECT_TRUE(log.contains("  content was: no json"));
}

TEST_F(WorkTransmissionTest, ChunkLimit) {
  const std::string block = smallestChunk();
  std::string work;
  work.reserve(block.size() * (kMaxTransmittedChunks + 1));
  for (int64_t i = 0; i < kMaxTransmittedChunks; ++i) work += block;
  {
    auto seller = newSeller();
    seller->holdWishList = false;
    auto t = buy(work, *seller);
    ASSERT_EQ(t.work->NumChunks(), kMaxTransmittedChunks);
    auto r = converse(t);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(requestNumbers(*seller), (std::vector<int>{1, 3, 4, 6}));
    EXPECT_EQ(seller->syncInfo()->Chunks.size(), static_cast<size_t>(kMaxTransmittedChunks));
    EXPECT_EQ(seller->sentChunks().size(), 1u) << "one distinct chunk";
    EXPECT_EQ(seller->work(), work);
  }
  work += block;
  auto seller = newSeller();
  auto t = buy(work, *seller);
  auto r = converse(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Work file too big: 98305 chunks (only 98304 allowed).");
  EXPECT_EQ(requestNumbers(*seller), (std::vector<int>{1})) << "nothing but the probe was sent";
}

TEST_F(WorkTransmissionTest, WatchdogCutsTheConversation) {
  auto seller = newSeller();
  auto t = buy("work for a transaction that ends", *seller);
  // The seller's hook sees the connection go; the buyer's side may learn of
  // the cut first, so the test waits for the hook to end.
  std::atomic<bool> cut{false}, hookDone{false};
  std::chrono::steady_clock::time_point changed;
  seller->beforeAnswer[2] = [&](net::Request& r) {
    changed = std::chrono::steady_clock::now();
    TradeTestAccess::changeTransaction(*t.trade, [](Transaction& tx) { tx.Phase = TxPhase::WORK_DISPUTED; });
    cut = r.context.done().waitFor(2s);
    hookDone = true;
  };
  auto r = converse(t);
  auto elapsed = std::chrono::steady_clock::now() - changed;
  ASSERT_FALSE(r);
  ASSERT_TRUE(testing::eventually([&] { return hookDone.load(); }));
  EXPECT_TRUE(cut.load()) << "the seller saw its buyer go";
  EXPECT_LT(elapsed, 1s);
  EXPECT_TRUE(log.contains("Watchdog: closing 1 channels")) << log.text();
  EXPECT_EQ(encResult(t), "<none>");

  // An ended transaction cuts it the same way.
  auto seller2 = newSeller();
  auto t2 = buy("another work", *seller2);
  std::atomic<bool> cut2{false}, hookDone2{false};
  seller2->beforeAnswer[2] = [&](net::Request& r) {
    TradeTestAccess::changeTransaction(*t2.trade, [](Transaction& tx) { tx.State = TxState::RETIRED; });
    cut2 = r.context.done().waitFor(2s);
    hookDone2 = true;
  };
  EXPECT_FALSE(converse(t2));
  ASSERT_TRUE(testing::eventually([&] { return hookDone2.load(); }));
  EXPECT_TRUE(cut2.load());
}

// The seller sends transmit-finished when it has verified the receipt and
// before it answers it, so the buyer may see UNVERIFIED while the receipt's
// answer is still on its way: that is the receipt's own effect and must not
// cut it. UNVERIFIED before the receipt, or a dispute during it, still cuts.
TEST_F(WorkTransmissionTest, WatchdogSparesTheReceiptOnceItMovedTheTransaction) {
  struct Case {
    const char* name;
    int request;  // 2: the work; 6: the receipt
    TxPhase phase;
    bool cut;
  };
  const Case cases[] = {
      {"UNVERIFIED while the receipt is answered", 6, TxPhase::UNVERIFIED, false},
      {"UNVERIFIED before the receipt", 2, TxPhase::UNVERIFIED, true},
      {"a dispute while the receipt is answered", 6, TxPhase::WORK_DISPUTED, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seller = newSeller();
    auto t = buy("work whose receipt moves the transaction", *seller);
    std::atomic<bool> cut{false}, hookDone{false};
    seller->beforeAnswer[c.request] = [&](net::Request& r) {
      TradeTestAccess::changeTransaction(*t.trade, [&](Transaction& tx) { tx.Phase = c.phase; });
      // Long enough for a few of the watchdog's checks.
      cut = r.context.done().waitFor(1s);
      hookDone = true;
    };
    auto r = converse(t);
    ASSERT_TRUE(testing::eventually([&] { return hookDone.load(); }));
    EXPECT_EQ(cut.load(), c.cut);
    EXPECT_EQ(static_cast<bool>(r), !c.cut) << (r ? "" : r.error().message());
    if (!c.cut) {
      EXPECT_TRUE(seller->receiptVerified());
      EXPECT_FALSE(log.contains("Watchdog: closing")) << log.text();
    }
  }
}

// The real receiver's sell: echoes the work, held inside HandleWork until released.
using testing::RecordingHandler;

// The buyer against the node's real work receiver behind a receive manager.
class RealReceiverTest : public WorkTransmissionTest {
 protected:
  RealReceiverTest() {
    manager.SetTokenLimits(1, 4);
    server = net::testing::startServer(rm.handler());
    rm.SetUrlPrefix("http://" + server->address() + "/");
  }
  ~RealReceiverTest() override {
    receivers.clear();
    server->stop();
  }
  std::shared_ptr<WorkReceiver> open(const std::shared_ptr<RecordingHandler>& h, std::shared_ptr<oxel::FileStorage> store) {
    auto r = NewWorkReceiver(log.logger(), "Sell #" + std::to_string(receivers.size() + 1), rm, std::move(store),
                             resultKey, h);
    receivers.push_back(r);
    return r;
  }
  std::string decrypt(const std::string& enc) {
    base::StringReader in(enc);
    base::StringWriter out;
    EXPECT_TRUE(encrypt(out, in, resultKey));
    return out.text;
  }

  receiveman::ReceiveManager rm{log.lineLogger()};
  common::fenwox::Tkey resultKey = *common::fenwox::Tkey::FromHex(std::string(64, '7'));
  std::unique_ptr<net::Server> server;
  std::vector<std::shared_ptr<WorkReceiver>> receivers;
};

TEST_F(RealReceiverTest, PlainAndChunkedWorkReachTheSellersWorker) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "plain");
    auto handler = std::make_shared<RecordingHandler>(RecordingHandler::kHeld);
    handler->release.fire();
    auto sellerStore = oxel::ram::NewRamStorage(64 << 20);
    const std::string work = chunked ? randomBytes(1 << 20, 17) : "a work stored whole";
    // The seller holds the first quarter of a chunked work already.
    if (chunked) testing::storeContent(*sellerStore, work.substr(0, 256 << 10))->Dispose();
    auto receiver = open(handler, sellerStore);
    auto t = buy(work, receiver->URL(), "1Seller");
    auto r = converse(t);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.text();
    {
      std::lock_guard g(handler->mutex);
      ASSERT_EQ(handler->works, (std::vector<std::string>{work}));
      EXPECT_EQ(handler->secrets[0].String(), std::string(64, '1'));
      ASSERT_EQ(handler->receipts.size(), 1u);
      const auto& [hash, sig] = handler->receipts[0];
      EXPECT_EQ(hash, t.outcome.encryptedResult->Key().String());
      EXPECT_TRUE(common::bitcoin::VerifySignatureBase64(hash, identity->GetAddress(), sig));
    }
    EXPECT_EQ(decrypt(encResult(t)), work) << "the echo, byte for byte";
    // What the seller's row shows: its last report of what arrived.
    ActivityState buyer = t.state();
    ReceiveProgress last;
    {
      std::lock_guard g(handler->mutex);
      ASSERT_FALSE(handler->received.empty()) << "the receiver reported nothing";
      last = handler->received.back();
      for (size_t i = 1; i < handler->received.size(); ++i) {
        EXPECT_GE(handler->received[i].bytesReceived, handler->received[i - 1].bytesReceived) << "report " << i;
      }
    }
    if (chunked) {
      int64_t toTransfer = buyer.BytesToTransfer;
      EXPECT_LT(toTransfer, static_cast<int64_t>(work.size())) << "the chunks the seller holds did not travel";
      EXPECT_GT(toTransfer, static_cast<int64_t>(work.size()) / 2);
      // Both sides count the same chunks: the buyer's held ones are the
      // seller's, and the rest is what the seller received.
      EXPECT_EQ(buyer.ChunksTotal, static_cast<int64_t>(chunksOf(work).size()));
      EXPECT_GT(buyer.ChunksHeld, 0);
      EXPECT_LT(buyer.ChunksHeld, buyer.ChunksTotal);
      EXPECT_EQ(last, (ReceiveProgress{.bytesReceived = toTransfer,
                                       .bytesExpected = static_cast<int64_t>(work.size()),
                                       .chunksTotal = buyer.ChunksTotal,
                                       .chunksReceived = buyer.ChunksTotal - buyer.ChunksHeld,
                                       .chunksHeld = buyer.ChunksHeld}));
      EXPECT_EQ(buyer.Progress, fmt::format("{} sent, {} of {} chunks held by the seller", sizeText(toTransfer),
                                            groupedCount(buyer.ChunksHeld), groupedCount(buyer.ChunksTotal)));
    } else {
      EXPECT_EQ(buyer.ChunksTotal, 0);
      EXPECT_EQ(last, (ReceiveProgress{.bytesReceived = static_cast<int64_t>(work.size())}));
    }
    EXPECT_FALSE(receiver->IsDisposed().first) << receiver->IsDisposed().second.message();
  }
}

// Two sellers of the same work: while the first still works, the second is
// granted the first one's ticket and copies chunks from it.
TEST_F(RealReceiverTest, SecondSellerIsGrantedTheFirstOnesTicket) {
  const std::string work = randomBytes(2 << 20, 19);
  auto first = std::make_shared<RecordingHandler>(RecordingHandler::kHeld);
  auto second = std::make_shared<RecordingHandler>(RecordingHandler::kHeld);
  second->release.fire();
  auto a = open(first, oxel::ram::NewRamStorage(64 << 20));
  auto b = open(second, oxel::ram::NewRamStorage(64 << 20));
  auto ta = buy(work, a->URL(), "1SellerA");
  auto tb = buy(work, b->URL(), "1SellerB");
  base::Result<void> ra = base::ok();
  base::Task firstBuy = base::spawn("first buy", [&] { ra = converse(ta); });
  // The first seller holds the whole work in its worker now; its tickets wait in the store.
  ASSERT_TRUE(testing::eventually([&] { return dump(*tickets).find("/assist/0000000") != std::string::npos; }));
  auto rb = converse(tb);
  first->release.fire();
  firstBuy.join();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(decrypt(encResult(ta)), work);
  EXPECT_EQ(decrypt(encResult(tb)), work);
  EXPECT_TRUE(log.contains("Sent assistive download ticket: " + a->URL() + "/assist/0000000")) << log.text();
  EXPECT_TRUE(log.contains("Starting assistive download from: " + a->URL() + "/assist/0000000")) << log.text();
}

TEST(SellerCapabilitiesTest, Parse) {
  auto full = ParseSellerCapabilities(TestSeller::kFullCapabilities);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->Adler32Chunking && full->GZIPCompression && full->SyncInfo);
  auto some = ParseSellerCapabilities(R"({"GZIPCompression": true, "Other": 5})");
  ASSERT_TRUE(some);
  EXPECT_FALSE(some->Adler32Chunking);
  EXPECT_TRUE(some->GZIPCompression);
  EXPECT_FALSE(some->SyncInfo);
  EXPECT_FALSE(ParseSellerCapabilities("[]"));
  EXPECT_FALSE(ParseSellerCapabilities(R"({"SyncInfo": "yes"})"));
}

}  // namespace
}  // namespace fenwox::client

namespace fenwox::client {
namespace {

// A work of a few kilobytes that the chunker cuts in two or more chunks,
// ending in a carriage return.
std::string smallWorkEndingInCR() {
  for (unsigned seed = 1;; ++seed) {
    std::mt19937 gen(seed);
    std::string w(2000, '\0');
    for (char& c : w) c = static_cast<char>(gen() % 5 == 0 ? gen() : 'a' + gen() % 4);
    w.back() = '\r';
    oxel::chunking::adler32::Adler32Chunker ch;
    if (ch.Scan(std::span<const char>(w.data(), w.size())) < w.size()) return w;
  }
}

// The seller's multipart reader holds back a CR at the end of what has
// arrived, since it may begin the closing delimiter: the last chunk of such
// a work is complete only once the buyer closes the chunk data, which it
// does after it has read the wishes of all positions, most of them the
// permutation's placeholders. The wish list's lead over the rebuild must
// cover them: with a lead of 32 positions this transfer stalled until the
// market ended the transaction.
TEST_F(RealReceiverTest, LastChunkEndingInCarriageReturn) {
  const std::string work = smallWorkEndingInCR();
  // Where the permutation puts the last chunk decides whether a short queue
  // stalls; a few transfers draw a few permutations.
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    auto handler = std::make_shared<RecordingHandler>(RecordingHandler::kHeld);
    handler->release.fire();
    auto receiver = open(handler, oxel::ram::NewRamStorage(64 << 20));
    auto t = buy(work, receiver->URL(), "1Seller");
    ASSERT_TRUE(t.work->NumChunks() >= 2);
    // A stalled transfer ends through the watchdog instead of hanging the test.
    base::Signal done;
    auto stall = base::spawn("stall guard", [&] {
      if (!done.waitFor(3s)) {
        TradeTestAccess::changeTransaction(*t.trade, [](Transaction& tx) { tx.Phase = TxPhase::WORK_DISPUTED; });
      }
    });
    auto r = converse(t);
    done.fire();
    stall.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(decrypt(encResult(t)), work);
  }
}

}  // namespace
}  // namespace fenwox::client
