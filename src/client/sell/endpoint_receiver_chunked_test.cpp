// The work receiver's chunked transfer, driven by a test buyer over real
// HTTP on 127.0.0.1: the chunk list answered by the streaming wish list and
// the chunk data on a second connection (JSON and legacy lists, with and
// without gzip), the tickets and the assistive download between two
// receivers, and disposal during each request.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

#include "client/engine/node_metrics.h"
#include "client/sell/endpoint_receiver.h"
#include "client/testing/testing_buyer.h"
#include "client/testing/testing_handlers.h"
#include "client/testing/testing_util.h"
#include "client/transfer/result_cipher.h"
#include "net/client.h"
#include "net/test_util.h"
#include "oxel/ram/storage.h"
#include "oxel/remotesync/builder.h"
#include "oxel/remotesync/sync_info_json.h"

namespace fenwox::client {
namespace {

using fenwox::testing::LogCapture;

const std::string kSecretHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Echoes the work and keeps what it saw.
using EchoHandler = testing::RecordingHandler;

std::string randomText(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Posts the parts and returns the answer's status and body.
std::pair<int, std::string> postParts(net::Client& client, const std::string& url,
                                      const std::vector<std::pair<std::string, std::string>>& parts) {
  base::StringWriter b;
  net::message::MultipartWriter mw(b);
  for (const auto& [n, v] : parts) (void)mw.WriteField(n, v);
  (void)mw.Close();
  auto res = client.post(url, mw.FormDataContentType(), net::RequestBody(b.text));
  if (!res) return {0, res.err().message()};
  auto all = base::readAll(*res->body);
  return {res->status, all ? *all : ""};
}

oxel::remotesync::Permutation shuffled(size_t n, uint64_t seed) {
  oxel::remotesync::Permutation p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<int64_t>(i);
  std::mt19937_64 rng(seed);
  std::shuffle(p.begin(), p.end(), rng);
  return p;
}

class ChunkedReceiverTest : public ::testing::Test {
 public:
  ChunkedReceiverTest() {
    server_ = net::testing::startServer(rm_.handler());
    rm_.SetUrlPrefix("http://" + server_->address() + "/");
  }
  ~ChunkedReceiverTest() override {
    receivers_.clear();
    server_->stop();
  }

  std::shared_ptr<WorkReceiver> open(std::shared_ptr<oxel::BoundedStorage> storage, std::shared_ptr<EchoHandler> h,
                                     std::string info = "Sell #3") {
    auto r = NewWorkReceiver(log_.logger(), std::move(info), rm_, std::move(storage), key_, h);
    receivers_.push_back(r);
    handlers_.push_back(h);  // the receiver holds its sell weakly
    return r;
  }
  oxel::FilePtr buyerWork(const std::string& content) { return testing::storeContent(*buyerStore_, content, "work"); }
  std::string encrypted(const std::string& plain) {
    base::StringReader r(plain);
    base::StringWriter w;
    EXPECT_TRUE(encrypt(w, r, key_));
    return w.text;
  }
  net::Client client_{net::Transport::make()};
  std::string get(const std::string& url, int* status = nullptr) {
    auto res = client_.get(url);
    if (!res) return "error: " + res.err().message();
    if (status) *status = res->status;
    auto all = base::readAll(*res->body);
    return all ? *all : "";
  }

  LogCapture log_;
  receiveman::ReceiveManager rm_{log_.lineLogger()};
  Tkey key_ = *Tkey::FromHex(std::string(64, '5'));
  std::shared_ptr<oxel::BoundedStorage> buyerStore_ = oxel::ram::NewRamStorage(256 << 20);
  std::unique_ptr<net::Server> server_;
  std::vector<std::shared_ptr<WorkReceiver>> receivers_;
  std::vector<std::shared_ptr<EchoHandler>> handlers_;
};

TEST_F(ChunkedReceiverTest, ChunkedWorkWithAndWithoutGzipAndLegacyList) {
  struct Case {
    bool json, gzip;
    oxel::remotesync::Permutation perm;
  };
  const Case cases[] = {
      {true, false, shuffled(256, 1)},
      {true, true, shuffled(256, 2)},
      {true, false, {0}},
      {false, false, {0}},
      {false, true, {0}},
  };
  uint64_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("json={} gzip={} n={}", c.json, c.gzip, c.perm.size()));
    auto storage = oxel::ram::NewRamStorage(256 << 20);
    auto handler = std::make_shared<EchoHandler>();
    auto receiver = open(storage, handler);
    std::string content = randomText(3 << 20, seed++);
    // A part of the work is known to the seller already: it is not sent.
    auto known = testing::storeContent(*storage, content.substr(0, 1 << 20));
    auto work = buyerWork(content);
    testing::TestBuyer buyer(kSecretHex);
    metrics::Counter& received = nodeMetrics().bytesReceived(TransmissionMode::chunked);
    uint64_t receivedBefore = received.value();
    auto out = buyer.sendChunked(receiver->URL(), *work, c.perm, c.gzip, c.json);
    ASSERT_EQ(out.wishList.status, 200) << out.wishList.error;
    EXPECT_EQ(out.wishList.header.get("Content-Type"), "application/x-wishlist");
    if (c.json) {
      std::string tickets = out.wishList.header.get("X-AssistiveDownloadTicket");
      EXPECT_NE(tickets.find(receiver->URL() + "/assist/00000000"), std::string::npos) << tickets;
      EXPECT_NE(tickets.find(receiver->URL() + "/assist/00000001"), std::string::npos) << tickets;
    } else {
      EXPECT_FALSE(out.wishList.header.has("X-AssistiveDownloadTicket"));
    }
    ASSERT_EQ(out.result.status, 200) << out.result.body << out.result.error << out.sendError;
    EXPECT_EQ(out.result.header.get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(out.result.body, encrypted(content));
    ASSERT_EQ(handler->works.size(), 1u);
    EXPECT_TRUE(handler->works[0] == content);
    EXPECT_EQ(handler->secrets[0].String(), kSecretHex);
    EXPECT_LT(out.bytesSent, static_cast<int64_t>(content.size()) - (1 << 19)) << "known chunks were sent";
    EXPECT_GT(out.bytesSent, 0);
    // The receiver counts the chunk bytes as the buyer sent them, whatever the compression.
    EXPECT_EQ(received.value() - receivedBefore, static_cast<uint64_t>(out.bytesSent));
    EXPECT_FALSE(receiver->IsDisposed().first);
  }
}

TEST_F(ChunkedReceiverTest, RequestErrorsOfTheChunkedPath) {
  auto storage = oxel::ram::NewRamStorage(64 << 20);
  auto handler = std::make_shared<EchoHandler>();
  auto work = buyerWork(randomText(300000, 3));
  oxel::remotesync::SyncInfo s;
  s.SetChunksFromFile(*work);
  std::string json = oxel::remotesync::MarshalSyncInfo(s) + "\n";
  testing::TestBuyer buyer(kSecretHex);

  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> parts;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"list without secret", {{"syncinfojson", json}},
       "incomplete work message (work file: false, chunk hashes: true. buyer secret: false)"},
      {"chunk data first", {{"chunkdata", ""}}, "error handling multipart message: didn't receive chunk hashes"},
      {"list and data at once", {{"syncinfojson", json}, {"buyersecret", kSecretHex}, {"chunkdata", ""}},
       "error handling multipart message: chunk list and chunk data must come in two requests"},
      {"bad json", {{"syncinfojson", "{\"Chunks\":[{\"Key\":\"zz\"}]}"}},
       "error handling multipart message: error decoding sync info: "},
      {"cut legacy entry", {{"a32chunks", std::string(20, 'k')}},
       "error handling multipart message: error reading chunk hashes from legacy stream: error reading chunk hash: "
       "unexpected EOF"},
      {"list after work", {{"work", "w"}, {"a32chunks", ""}},
       "error handling multipart message: work already received on 'a32chunks'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto receiver = open(storage, handler);
    base::StringWriter b;
    net::message::MultipartWriter mw(b);
    for (const auto& [n, v] : c.parts) (void)mw.WriteField(n, v);
    (void)mw.Close();
    auto res = client_.post(receiver->URL(), mw.FormDataContentType(), net::RequestBody(b.text));
    ASSERT_TRUE(res);
    auto body = base::readAll(*res->body);
    EXPECT_EQ(res->status, 500);
    EXPECT_TRUE(body && body->starts_with(c.failure)) << (body ? *body : "");
    // No work message yet: the request may be anyone's, and the receiver stays.
    EXPECT_FALSE(receiver->IsDisposed().first);
  }
  // A second chunk list after the first.
  auto receiver = open(storage, handler);
  auto first = buyer.sendChunked(receiver->URL(), *work, {0}, false);
  ASSERT_EQ(first.result.status, 200);
  EXPECT_EQ(postParts(client_, receiver->URL(), {{"syncinfojson", json}}).second,
            "error handling multipart message: work already received on 'syncinfojson'\n");
  // The buyer's own second list ends the trade.
  EXPECT_TRUE(receiver->IsDisposed().first);
}

TEST_F(ChunkedReceiverTest, LegacyListLimitIsReadNotBuffered) {
  // 262,144 bytes are read of the list: a list cut inside an entry there fails as a short entry.
  auto storage = oxel::ram::NewRamStorage(64 << 20);
  auto receiver = open(storage, std::make_shared<EchoHandler>());
  std::string entry(32, 'k');
  entry += '\x02';  // size 1
  std::string list;
  while (list.size() < 262144 + 1000) list += entry;
  EXPECT_EQ(postParts(client_, receiver->URL(), {{"a32chunks", list}}).second,
            "error handling multipart message: error reading chunk hashes from legacy stream: error reading chunk "
            "hash: unexpected EOF\n");
}

// A key of its own for every index.
std::string indexKey(size_t i) {
  oxel::SKey k = oxel::SumKey(std::to_string(i));
  return std::string(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size());
}


TEST_F(ChunkedReceiverTest, LegacyListEndingAtTheLimitBetweenEntries) {
  // 7,918 entries of 33 bytes and 25 of 34 fill the 262,144 bytes exactly;
  // the entry after them is not read.
  std::string list;
  size_t n = 0;
  for (; n < 7918; ++n) list += indexKey(n) + "\x02";           // size 1
  for (; n < 7943; ++n) list += indexKey(n) + std::string("\x80\x01", 2);  // size 64
  ASSERT_EQ(list.size(), 262144u);
  list += indexKey(n) + "\x02";
  auto r = open(oxel::ram::NewRamStorage(16 << 20), std::make_shared<EchoHandler>());
  auto [status, body] = postParts(client_, r->URL(), {{"a32chunks", list}, {"buyersecret", kSecretHex}});
  EXPECT_EQ(status, 200) << body;
  // One wanted bit per entry read: 7,943 bits.
  ASSERT_EQ(body.size(), 993u);
  EXPECT_EQ(body.substr(0, 992), std::string(992, '\xff'));
  EXPECT_EQ(body[992], '\xfe');
}

TEST_F(ChunkedReceiverTest, JsonListLimit) {
  // The document's closing brace is its last byte: at the limit it is read,
  // one byte further it is cut off.
  std::string head = "{\"Chunks\":[{\"Key\":\"" + oxel::SumKey("x").String() + "\",\"Size\":1}],\"Perm\":[0]";
  for (size_t size : {size_t{9895936}, size_t{9895937}}) {
    SCOPED_TRACE(size);
    std::string doc = head + std::string(size - head.size() - 1, ' ') + "}";
    auto r = open(oxel::ram::NewRamStorage(16 << 20), std::make_shared<EchoHandler>());
    auto [status, body] = postParts(client_, r->URL(), {{"syncinfojson", doc}, {"buyersecret", kSecretHex}});
    if (size == 9895936) {
      EXPECT_EQ(status, 200) << body.substr(0, 200);
      EXPECT_EQ(body, std::string(1, '\x80'));
    } else {
      EXPECT_EQ(status, 500);
      EXPECT_TRUE(body.starts_with("error handling multipart message: error decoding sync info: ")) << body;
    }
  }
}

TEST_F(ChunkedReceiverTest, AssistiveDownloadBetweenTwoReceivers) {
  auto storeA = oxel::ram::NewRamStorage(128 << 20);
  auto storeB = oxel::ram::NewRamStorage(128 << 20);
  auto a = open(storeA, std::make_shared<EchoHandler>(), "Sell #A");
  auto hb = std::make_shared<EchoHandler>();
  auto b = open(storeB, hb, "Sell #B");
  std::string content = randomText(2 << 20, 42);
  auto work = buyerWork(content);
  testing::TestBuyer buyer(kSecretHex);
  auto perm = shuffled(256, 9);
  auto outA = buyer.sendChunked(a->URL(), *work, perm, false);
  ASSERT_EQ(outA.result.status, 200) << outA.result.body << outA.result.error << outA.sendError;
  std::string ticket = a->URL() + "/assist/00000000";

  // The ticket's GET shows the list in transmission order, and does not spend it.
  int status = 0;
  std::string list = get(ticket, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(get(ticket, &status).size(), list.size());

  NodeMetrics& m = nodeMetrics();
  const uint64_t sentBefore = m.bytesSent(TransmissionMode::assistive).value();
  const uint64_t receivedBefore = m.bytesReceived(TransmissionMode::assistive).value();
  const uint64_t skippedBefore = m.chunksSkipped(TransmissionMode::assistive).value();
  auto r5 = buyer.sendAssistURL(b->URL(), ticket);
  EXPECT_EQ(r5.status, 200) << r5.body;
  EXPECT_EQ(r5.body, "");
  ASSERT_TRUE(testing::eventually([&] { return log_.contains("Assistive download returned: <nil>"); }))
      << log_.text();
  // A sent B every chunk (B held none), and both counted the same bytes.
  EXPECT_TRUE(testing::eventually([&] {
    return m.bytesSent(TransmissionMode::assistive).value() - sentBefore ==
           m.bytesReceived(TransmissionMode::assistive).value() - receivedBefore;
  }));
  EXPECT_EQ(m.bytesReceived(TransmissionMode::assistive).value() - receivedBefore, content.size());
  EXPECT_EQ(m.chunksSkipped(TransmissionMode::assistive).value(), skippedBefore);
  EXPECT_TRUE(log_.contains("Starting assistive download from: " + ticket));
  // Spent: further GETs and POSTs of the ticket answer 404; the other ticket still works.
  EXPECT_EQ(get(ticket, &status), "404 page not found\n");
  EXPECT_EQ(status, 404);
  EXPECT_TRUE(log_.contains("assistive download ticket was not found: 00000000"));
  get(a->URL() + "/assist/00000001", &status);
  EXPECT_EQ(status, 200);

  // B now needs nothing from the buyer.
  auto outB = buyer.sendChunked(b->URL(), *work, perm, true);
  ASSERT_EQ(outB.result.status, 200) << outB.result.body;
  EXPECT_EQ(outB.bytesSent, 0);
  EXPECT_EQ(outB.result.body, encrypted(content));
  EXPECT_TRUE(hb->works.size() == 1 && hb->works[0] == content);
}

TEST_F(ChunkedReceiverTest, AssistUrlChecks) {
  auto storage = oxel::ram::NewRamStorage(64 << 20);
  testing::TestBuyer buyer(kSecretHex);
  struct Case {
    std::string url;
    std::string failure;  // empty: accepted
  };
  std::string ok = "http://127.0.0.1:1/abcd0123/assist/00000000";
  const Case cases[] = {
      {ok + std::string(1023 - ok.size(), '0'), ""},
      {ok + std::string(1024 - ok.size(), '0'), "error handling multipart message: error reading assistive download ticket: <nil>"},
      {"http://127.0.0.1:1/abcd0123/nothing", "error handling multipart message: error verifying assistive download ticket: "
                                              "assist ticket didn't match name convention: http://127.0.0.1:1/abcd0123/nothing"},
      {"https://h/x/assist/00", "error handling multipart message: error verifying assistive download ticket: assist "
                                "ticket must be an http URL: https://h/x/assist/00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.size());
    auto r = open(storage, std::make_shared<EchoHandler>());
    auto a = buyer.sendAssistURL(r->URL(), c.url);
    if (c.failure.empty()) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_FALSE(r->IsDisposed().first);
    } else {
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.body, c.failure + "\n");
      EXPECT_FALSE(r->IsDisposed().first);  // no work message yet: anyone's request
    }
  }
  // An assistive download never reaches this node's own services, and none
  // of this host at all while the node advertises a public address. The
  // receiver takes the rule when it opens; its URL follows the prefix.
  std::atomic<int> reached{0};
  auto count = [&](net::ResponseWriter&, net::Request&) { ++reached; };
  auto internal = net::testing::startServer(count);
  auto neighbour = net::testing::startServer(count);
  rm_.SetInternalPort(internal->port());
  rm_.SetExternalPort(server_->port());
  const std::string local = rm_.GetUrlPrefix();
  struct Refused {
    std::string prefix, host;
    uint16_t port;
    std::string refusal;
  };
  const Refused refused[] = {
      {local, "localhost", internal->port(), "is this node's internal service"},
      {local, "127.0.0.1", server_->port(), "is this node's external service"},
      {"http://203.0.113.5:" + std::to_string(server_->port()) + "/", "127.0.0.1", neighbour->port(),
       "is a local address"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.prefix + " " + c.host);
    rm_.SetUrlPrefix(c.prefix);
    auto r = open(storage, std::make_shared<EchoHandler>());
    rm_.SetUrlPrefix(local);
    auto a = buyer.sendAssistURL(r->URL(), fmt::format("http://{}:{}/abcd0123/assist/00", c.host, c.port));
    EXPECT_EQ(a.status, 200) << a.body;
    std::string line = fmt::format("assistive download refused: {}:{} {}", c.host, c.port, c.refusal);
    ASSERT_TRUE(testing::eventually([&] { return log_.contains(line); })) << log_.text();
  }
  EXPECT_EQ(reached.load(), 0);
  EXPECT_FALSE(log_.contains("Got HTTP GET on /abcd0123/assist/00")) << "nothing came back to the own external port";
}

TEST_F(ChunkedReceiverTest, DisposalDuringEachChunkedRequest) {
  auto storage = oxel::ram::NewRamStorage(128 << 20);
  std::string content = randomText(12 << 20, 77);
  auto work = buyerWork(content);
  oxel::remotesync::SyncInfo s;
  s.SetChunksFromFile(*work);
  s.SetPermutation(shuffled(256, 5));
  // More positions than the wish list may run ahead of the rebuild.
  ASSERT_GT(s.Chunks.size() + s.Perm.size() - 1, oxel::remotesync::kShuffledQueueCapacity);

  // Request 3 alone: its wish list waits for a rebuild that never starts.
  auto r = open(storage, std::make_shared<EchoHandler>());
  base::StringWriter b;
  net::message::MultipartWriter mw(b);
  (void)mw.WriteField("syncinfojson", oxel::remotesync::MarshalSyncInfo(s) + "\n");
  (void)mw.WriteField("buyersecret", kSecretHex);
  (void)mw.Close();
  auto res3 = client_.post(r->URL(), mw.FormDataContentType(), net::RequestBody(b.text));
  ASSERT_TRUE(res3);
  EXPECT_EQ(res3->status, 200);
  std::string ticket = r->URL() + "/assist/00000001";
  // A peer fetching from the ticket waits for chunks that never come.
  auto waitingPeer = std::async(std::launch::async, [&] {
    auto req = net::makeRequest("POST", ticket, net::RequestBody(std::string(400, '\xff')));
    req->header.set("Connection", "close");
    net::Client c(net::Transport::make());
    auto res = c.Do(std::move(*req));
    if (!res) return std::string("error");
    auto all = base::readAll(*res->body);
    return all ? *all : "cut: " + all.error().message();
  });
  EXPECT_EQ(waitingPeer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  auto start = std::chrono::steady_clock::now();
  r->Dispose();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Both the wish list and the peer's fetch are cut with the trade.
  auto [rest, end] = net::testing::readUntilError(*res3->body);
  EXPECT_TRUE(end.is(base::ErrUnexpectedEOF)) << end;
  ASSERT_EQ(waitingPeer.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(waitingPeer.get().starts_with("cut: "));
  // After disposal, the tickets answer 404.
  int status = 0;
  get(ticket, &status);
  EXPECT_EQ(status, 404);

  // Request 4 waiting for chunk data that stalls: disposal ends it.
  auto r2 = open(storage, std::make_shared<EchoHandler>());
  auto res3b = client_.post(r2->URL(), mw.FormDataContentType(), net::RequestBody(b.text));
  ASSERT_TRUE(res3b);
  auto [pr, pw] = base::makePipe();
  std::shared_ptr<base::PipeReader> body = std::move(pr);
  std::shared_ptr<base::PipeWriter> sink = std::move(pw);
  auto r4 = std::async(std::launch::async, [&] {
    auto req = net::makeRequest("POST", r2->URL(), net::RequestBody(body));
    req->header.set("Content-Type", "multipart/form-data; boundary=XX");
    net::Client c(net::Transport::make());
    auto res = c.Do(std::move(*req));
    if (!res) return std::string("error: ") + res.err().message();
    auto all = base::readAll(*res->body);
    return all ? *all : "";
  });
  ASSERT_TRUE(base::writeString(*sink, "--XX\r\nContent-Disposition: form-data; name=\"chunkdata\"\r\n\r\n"));
  ASSERT_TRUE(testing::eventually([&] { return log_.contains("Handling part: chunkdata"); }));
  // Disposal does not wait for the stalled upload, and cuts it at once
  // rather than leave it to the read time-out of the external port.
  start = std::chrono::steady_clock::now();
  r2->Dispose();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(r4.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(r4.get().starts_with("error")) << "the upload was cut";
  (void)sink->close();
  EXPECT_EQ(get(r2->URL() + "/assist/00000000", &status), "404 page not found\n");
}

// A chunk list may name any key, for instance another trade's work or
// encrypted result (both public at the market): the receiver's ticket then
// serves nothing of those files, whatever size the entries claim. Only
// chunks that the buyer's chunk data brought are served.
TEST_F(ChunkedReceiverTest, TicketsServeOnlyChunksTheTransferBrought) {
  auto storage = oxel::ram::NewRamStorage(64 << 20);
  auto otherWork = testing::storeContent(*storage, randomText(20000, 1));
  auto otherResult = testing::storeContent(*storage, randomText(20000, 2));
  for (int64_t size : {int64_t{100}, int64_t{20000}}) {
    SCOPED_TRACE(size);
    auto r = open(storage, std::make_shared<EchoHandler>());
    oxel::remotesync::SyncInfo s;
    s.Chunks = {{otherWork->Key(), size}, {otherResult->Key(), size}};
    s.SetTrivialPermutation();
    auto [status3, wish] = postParts(client_, r->URL(),
                                     {{"syncinfojson", oxel::remotesync::MarshalSyncInfo(s) + "\n"}, {"buyersecret", kSecretHex}});
    ASSERT_EQ(status3, 200) << wish;
    auto [status4, result] = postParts(client_, r->URL(), {{"chunkdata", ""}});
    EXPECT_EQ(status4, 200) << result;
    // A peer with the ticket wants both chunks.
    auto req = net::makeRequest("POST", r->URL() + "/assist/00000000", net::RequestBody(std::string(1, '\xc0')));
    req->header.set("Connection", "close");
    auto res = client_.Do(std::move(*req));
    ASSERT_TRUE(res);
    auto [got, end] = net::testing::readUntilError(*res->body);
    EXPECT_EQ(got.size(), 0u) << "bytes of another trade's files were served";
    EXPECT_TRUE(log_.contains("Error in WriteChunkData: chunk " + otherWork->Key().String() + " is not served here"))
        << log_.text();
  }
  // What the buyer's chunk data brought is served as listed.
  auto r = open(storage, std::make_shared<EchoHandler>());
  auto work = buyerWork(randomText(300000, 5));
  testing::TestBuyer buyer(kSecretHex);
  auto out = buyer.sendChunked(r->URL(), *work, {0}, false);
  ASSERT_EQ(out.result.status, 200);
  oxel::remotesync::SyncInfo s;
  s.SetChunksFromFile(*work);
  auto req = net::makeRequest("POST", r->URL() + "/assist/00000000",
                              net::RequestBody(std::string((s.Chunks.size() + 7) / 8, '\xff')));
  req->header.set("Connection", "close");
  auto res = client_.Do(std::move(*req));
  ASSERT_TRUE(res);
  auto [got, end] = net::testing::readUntilError(*res->body);
  EXPECT_GT(got.size(), 300000u);
}

// A stranger's nonsense at the public URL is answered and leaves the
// receiver to the buyer, whose trade then goes through.
TEST_F(ChunkedReceiverTest, NonsenseFromAStrangerThenTheBuyersTrade) {
  auto storage = oxel::ram::NewRamStorage(64 << 20);
  auto handler = std::make_shared<EchoHandler>();
  auto r = open(storage, handler);
  auto [status, body] = postParts(client_, r->URL(), {{"syncinfojson", "nonsense"}, {"buyersecret", std::string(64, 'f')}});
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(body.starts_with("error handling multipart message: error decoding sync info: ")) << body;
  auto plain = client_.post(r->URL(), "text/plain", net::RequestBody(std::string("nonsense")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 500);
  EXPECT_FALSE(r->IsDisposed().first);
  std::string content = randomText(1 << 20, 8);
  auto work = buyerWork(content);
  testing::TestBuyer buyer(kSecretHex);
  auto out = buyer.sendChunked(r->URL(), *work, shuffled(256, 3), true);
  ASSERT_EQ(out.result.status, 200) << out.result.body << out.result.error << out.sendError;
  EXPECT_EQ(out.result.body, encrypted(content));
  ASSERT_EQ(handler->secrets.size(), 1u);
  EXPECT_EQ(handler->secrets[0].String(), kSecretHex);
  EXPECT_FALSE(r->IsDisposed().first);
}

// A stranger who sends a whole, well-formed chunked trade first, but with a
// secret of its own, is refused before the trade is given to it: the buyer
// that follows gets the trade.
TEST_F(ChunkedReceiverTest, AWellFormedTradeFromAStrangerIsNotTheBuyers) {
  auto storage = oxel::ram::NewRamStorage(64 << 20);
  auto handler = std::make_shared<EchoHandler>();
  handler->buyersSecret = *Thash::FromHex(kSecretHex);
  auto r = open(storage, handler);
  std::string content = randomText(1 << 20, 9);
  auto work = buyerWork(content);
  testing::TestBuyer stranger(std::string(64, 'e'));
  auto refused = stranger.sendChunked(r->URL(), *work, shuffled(256, 4), true);
  EXPECT_EQ(refused.wishList.status, 500);
  EXPECT_NE(refused.wishList.body.find("work message refused: not the buyer's secret"), std::string::npos)
      << refused.wishList.body;
  EXPECT_FALSE(r->IsDisposed().first);
  testing::TestBuyer buyer(kSecretHex);
  auto out = buyer.sendChunked(r->URL(), *work, shuffled(256, 3), true);
  ASSERT_EQ(out.result.status, 200) << out.result.body << out.result.error << out.sendError;
  EXPECT_EQ(out.result.body, encrypted(content));
  ASSERT_EQ(handler->secrets.size(), 1u);
  EXPECT_EQ(handler->secrets[0].String(), kSecretHex);
  EXPECT_FALSE(r->IsDisposed().first);
}

}  // namespace
}  // namespace fenwox::client
