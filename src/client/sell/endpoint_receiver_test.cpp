// The work receiver driven by a test buyer over real HTTP on 127.0.0.1: the
// protocol table, its limits at and one past each edge, the error texts and
// disposal.
#include "client/sell/endpoint_receiver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <random>

#include "client/testing/testing_util.h"
#include "client/transfer/result_cipher.h"
#include "net/client.h"
#include "net/gzip/gzip.h"
#include "net/message/multipart_writer.h"
#include "net/test_util.h"
#include "oxel/ram/storage.h"

namespace fenwox::client {
namespace {

using fenwox::testing::LogCapture;

class StringReadCloser : public base::ReadCloser {
 public:
  explicit StringReadCloser(std::string s, bool failClose = false) : r_(std::move(s)), failClose_(failClose) {}
  base::Result<size_t> read(std::span<char> buf) override { return r_.read(buf); }
  base::Result<void> close() override {
    closed = true;
    if (failClose_) return base::fail(base::Error::make("close broke"));
    return base::ok();
  }
  bool closed = false;

 private:
  base::OwnedStringReader r_;
  bool failClose_;
};

// Gives `data` up to `failAt`, then fails with `err`.
class FailingReadCloser : public base::ReadCloser {
 public:
  FailingReadCloser(std::string data, size_t failAt, base::Error err)
      : data_(std::move(data)), failAt_(failAt), err_(std::move(err)) {}
  base::Result<size_t> read(std::span<char> buf) override {
    if (pos_ >= failAt_) return base::fail(err_);
    size_t n = std::min({buf.size(), failAt_ - pos_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<void> close() override { return base::ok(); }

 private:
  std::string data_;
  size_t failAt_;
  base::Error err_;
  size_t pos_ = 0;
};

// The sell as the receiver sees it: answers "result(" + work + ")", can be
// held inside HandleWork, and records what it was given.
class TestHandler : public WorkHandler {
 public:
  base::Result<void> HandleReceipt(const base::Logger&, const std::string& hash, const std::string& sig) override {
    std::unique_lock lock(mutex_);
    receipts.emplace_back(hash, sig);
    receiptEntered = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdReceipt; });
    if (receiptError) return base::fail(receiptError);
    return base::ok();
  }
  base::Result<std::unique_ptr<base::ReadCloser>> HandleWork(const base::Logger& log, oxel::File& work,
                                                             const Thash& secret) override {
    std::unique_lock lock(mutex_);
    works.push_back(testing::readContent(work));
    secrets.push_back(secret);
    logContext = log.context();
    entered = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold; });
    if (workError) return base::fail(workError);
    if (resultFailsAfter) {
      return std::unique_ptr<base::ReadCloser>(
          std::make_unique<FailingReadCloser>(std::string(4 << 20, 'r'), *resultFailsAfter, resultError));
    }
    return std::unique_ptr<base::ReadCloser>(std::make_unique<StringReadCloser>("result(" + works.back() + ")"));
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold = false;
    changed_.notify_all();
  }
  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return entered; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold = false;
  bool entered = false;
  bool holdReceipt = false;
  bool receiptEntered = false;
  base::Error workError;
  // When set, the result is 4 MiB that fail with resultError after this many bytes.
  std::optional<size_t> resultFailsAfter;
  const base::Error resultError = base::Error::make("worker went away");
  base::Error receiptError;
  std::vector<std::string> works;
  std::vector<Thash> secrets;
  std::vector<std::pair<std::string, std::string>> receipts;
  std::string logContext;
};

struct Part {
  std::string name;
  std::string data;
};

struct Body {
  std::string contentType;
  std::string bytes;
};

Body multipart(const std::vector<Part>& parts) {
  base::StringWriter out;
  net::message::MultipartWriter mw(out);
  for (const auto& p : parts) {
    auto w = mw.CreateFormField(p.name);
    EXPECT_TRUE(w);
    EXPECT_TRUE(base::writeString(**w, p.data));
  }
  EXPECT_TRUE(mw.Close());
  return {mw.FormDataContentType(), out.text};
}

Body form(const std::string& encoded) { return {"application/x-www-form-urlencoded", encoded}; }

std::string gzip(const std::string& data) {
  base::StringWriter out;
  auto c = net::gzip::NewCompressor(out);
  EXPECT_TRUE(c->write(std::span<const char>(data.data(), data.size())));
  EXPECT_TRUE(c->close());
  return out.text;
}

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  net::Header header;
};

const std::string kSecretHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class EndpointReceiverTest : public ::testing::Test {
 public:
  EndpointReceiverTest() {
    server_ = net::testing::startServer(rm_.handler());
    rm_.SetUrlPrefix("http://" + server_->address() + "/");
    handler_ = std::make_shared<TestHandler>();
    receiver_ = NewWorkReceiver(log_.logger(), "Sell #7", rm_, storage_, key_, handler_);
  }
  ~EndpointReceiverTest() override {
    receiver_.reset();
    server_->stop();
  }

  Answer send(const std::string& method, const std::string& url, const Body& body, bool compressed = false) {
    std::string bytes = compressed ? gzip(body.bytes) : body.bytes;
    auto req = net::makeRequest(method, url, net::RequestBody(std::move(bytes)));
    EXPECT_TRUE(req);
    if (!req) return {};
    if (!body.contentType.empty()) req->header.set("Content-Type", body.contentType);
    if (compressed) req->header.set("Content-Encoding", "gzip");
    net::Client client(net::Transport::make());
    auto res = client.Do(std::move(*req));
    if (!res) {
      ADD_FAILURE() << res.err().message();
      return {};
    }
    auto all = base::readAll(*res->body);
    return {res->status, res->header.get("Content-Type"), all ? *all : "", res->header};
  }
  Answer post(const Body& body, bool compressed = false) { return send("POST", receiver_->URL(), body, compressed); }

  std::string encrypted(const std::string& plain) {
    base::StringReader r(plain);
    base::StringWriter w;
    EXPECT_TRUE(encrypt(w, r, key_));
    return w.text;
  }
  std::string disposedError() {
    auto [disposed, err] = receiver_->IsDisposed();
    return disposed ? (err ? err.message() : "<nil>") : "alive";
  }
  // A request that fails before any work message answers 500 with `text`
  // and leaves the receiver open: it may be anyone's.
  void expectRefusal(const Answer& a, const std::string& text) {
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.body, text + "\n");
    EXPECT_EQ(disposedError(), "alive");
    EXPECT_TRUE(log_.contains("Error in request: " + text)) << log_.text();
  }
  // The path of a receiver's URL, for raw requests.
  std::string pathOf(const std::string& url) { return url.substr(url.find('/', 7)); }
  // A failed request of the buyer answers 500 with `text` and disposes of the receiver with it.
  void expectFailure(const Answer& a, const std::string& text) {
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.body, text + "\n");
    std::string d = disposedError();
    EXPECT_TRUE(d.starts_with("error handling request from 127.0.0.1:")) << d;
    EXPECT_TRUE(d.ends_with(": " + text)) << d;
    EXPECT_TRUE(log_.contains("Error in request: " + text)) << log_.text();
  }

  LogCapture log_;
  receiveman::ReceiveManager rm_{log_.lineLogger()};
  std::shared_ptr<oxel::BoundedStorage> storage_ = oxel::ram::NewRamStorage(256 << 20);
  Tkey key_ = *Tkey::FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  std::unique_ptr<net::Server> server_;
  std::shared_ptr<TestHandler> handler_;
  std::shared_ptr<WorkReceiver> receiver_;
};

TEST_F(EndpointReceiverTest, OptionsAnswersTheCapabilitiesAndOtherMethods405) {
  EXPECT_EQ(kCapabilities.size(), 68u);
  Answer a = send("OPTIONS", receiver_->URL(), {});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.body, kCapabilities);
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    a = send(m, receiver_->URL(), {});
    EXPECT_EQ(a.status, 405) << m;
    EXPECT_EQ(a.body, "Method not allowed");
  }
  EXPECT_EQ(disposedError(), "alive");
  EXPECT_TRUE(receiver_->URL().starts_with(rm_.GetUrlPrefix()));
}

TEST_F(EndpointReceiverTest, PlainWorkThenReceipt) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "gzip" : "plain");
    handler_ = std::make_shared<TestHandler>();
    receiver_ = NewWorkReceiver(log_.logger(), "Sell #7", rm_, storage_, key_, handler_);
    std::string work = compressed ? std::string(300000, 'w') : "the work";
    Answer a = post(multipart({{"buyersecret", kSecretHex}, {"work", work}}), compressed);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.contentType, "application/octet-stream");
    // The result streams as it is encrypted; a short one still goes out
    // whole, with its length.
    if (a.body.size() < 16 * 1024) {
      EXPECT_EQ(a.header.get("Content-Length"), std::to_string(a.body.size()));
    } else {
      EXPECT_EQ(a.header.get("Transfer-Encoding"), "chunked");
    }
    std::string expected = encrypted("result(" + work + ")");
    EXPECT_EQ(a.body, expected);
    ASSERT_EQ(handler_->works, std::vector<std::string>{work});
    EXPECT_EQ(handler_->secrets[0].String(), kSecretHex);
    EXPECT_EQ(handler_->logContext, "handle work");
    // The encrypted result is stored under its own key.
    oxel::SKey resultKey = oxel::SumKey(expected);
    EXPECT_TRUE(storage_->Get(resultKey));
    EXPECT_TRUE(log_.contains("Encrypted result file: " + resultKey.String()));

    // OPTIONS still answers after the work arrived.
    EXPECT_EQ(send("OPTIONS", receiver_->URL(), {}).body, kCapabilities);
    // A form without signature changes nothing; with hash and signature it is the receipt.
    EXPECT_EQ(post(form("encresulthash=" + resultKey.String())).status, 200);
    EXPECT_TRUE(handler_->receipts.empty());
    a = post(form("encresulthash=" + resultKey.String() + "&encresulthashsig=SIG%2Bb64%3D"), compressed);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "");
    ASSERT_EQ(handler_->receipts.size(), 1u);
    EXPECT_EQ(handler_->receipts[0], std::make_pair(resultKey.String(), std::string("SIG+b64=")));
    EXPECT_EQ(disposedError(), "alive");
    receiver_->Dispose();
    EXPECT_EQ(disposedError(), "<nil>");
    EXPECT_EQ(send("OPTIONS", receiver_->URL(), {}).status, 404);
  }
}

TEST_F(EndpointReceiverTest, EmptyResultIsAnEmptyEncryptedFile) {
  // A handler that answers nothing, and whose stream fails to close.
  class EmptyHandler : public TestHandler {
   public:
    base::Result<std::unique_ptr<base::ReadCloser>> HandleWork(const base::Logger&, oxel::File&, const Thash&) override {
      return std::unique_ptr<base::ReadCloser>(std::make_unique<StringReadCloser>("", true));
    }
  };
  auto h = std::make_shared<EmptyHandler>();
  receiver_ = NewWorkReceiver(log_.logger(), "Sell #8", rm_, storage_, key_, h);
  Answer a = post(multipart({{"work", "x"}, {"buyersecret", kSecretHex}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(log_.contains("Encrypted result file: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // A failing close of the result stream is only logged.
  EXPECT_TRUE(log_.contains("Ignoring error closing result data: close broke"));
  EXPECT_EQ(disposedError(), "alive");
}

TEST_F(EndpointReceiverTest, WorkPartLimit) {
  struct Case {
    size_t size;
    bool accepted;
  };
  for (const Case& c : {Case{16777215, true}, Case{16777216, false}}) {
    SCOPED_TRACE(c.size);
    handler_ = std::make_shared<TestHandler>();
    receiver_ = NewWorkReceiver(log_.logger(), "Sell #7", rm_, storage_, key_, handler_);
    std::string work(c.size, 'a');
    Answer a = post(multipart({{"buyersecret", kSecretHex}, {"work", work}}));
    if (c.accepted) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body.size(), c.size + 8);
    } else {
      expectRefusal(a, "error handling multipart message: work too long or error: <nil> (16777216 bytes read)");
      EXPECT_TRUE(handler_->works.empty());
    }
  }
}

TEST_F(EndpointReceiverTest, BuyerSecretPart) {
  struct Case {
    std::string secret;
    std::string failure;  // empty: accepted
  };
  const Case cases[] = {
      {kSecretHex, ""},
      {kSecretHex + "ignored beyond 64", ""},
      {kSecretHex.substr(0, 63),
       "error handling multipart message: error reading buyersecret: unexpected EOF (63 bytes read)"},
      {"", "error handling multipart message: error reading buyersecret: EOF (0 bytes read)"},
      {std::string(64, 'g'), "error handling multipart message: error decoding buyersecret: invalid byte: 0x67 (0 bytes written)"},
      {"00" + std::string(62, 'Z'), "error handling multipart message: error decoding buyersecret: invalid byte: 0x5a (1 bytes written)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    receiver_ = NewWorkReceiver(log_.logger(), "Sell #7", rm_, storage_, key_, handler_);
    Answer a = post(multipart({{"buyersecret", c.secret}}));
    if (c.failure.empty()) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(disposedError(), "alive");
      // A secret alone is not kept (a stranger's would block the buyer's);
      // with the work it is, and the buyer's second one ends the trade.
      ASSERT_EQ(post(multipart({{"work", "w"}, {"buyersecret", kSecretHex}})).status, 200);
      expectFailure(post(multipart({{"buyersecret", kSecretHex}})),
                    "error handling multipart message: buyer's secret already received");
    } else {
      expectRefusal(a, c.failure);
    }
  }
}

// Before the work message, a failed request may be anyone's (the URL is
// public at the market): it answers 500 and leaves the receiver as it was,
// and the buyer's trade then goes through.
TEST_F(EndpointReceiverTest, RequestErrorsBeforeTheWorkAnswer500AndKeepTheReceiver) {
  struct Case {
    std::string label;
    std::function<Answer(EndpointReceiverTest&)> run;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"unknown part", [](auto& t) { return t.post(multipart({{"foo", "x"}})); },
       "error handling multipart message: don't know what to do with part \"foo\""},
      {"nameless part", [](auto& t) { return t.post(multipart({{"", "x"}})); },
       "error handling multipart message: don't know what to do with part \"\""},
      {"not multipart", [](auto& t) { return t.post(Body{"text/plain", "hello"}); },
       "don't know how to handle message (Content-Type: text/plain)"},
      {"work without secret", [](auto& t) { return t.post(multipart({{"work", "w"}})); },
       "incomplete work message (work file: true, chunk hashes: false. buyer secret: false)"},
      {"work twice", [](auto& t) { return t.post(multipart({{"work", "w"}, {"work", "w"}})); },
       "error handling multipart message: work already received"},
      {"secret, then an unknown part", [](auto& t) { return t.post(multipart({{"buyersecret", kSecretHex}, {"x", ""}})); },
       "error handling multipart message: don't know what to do with part \"x\""},
      {"work and secret, then a bad part", [](auto& t) {
         return t.post(multipart({{"work", "w"}, {"buyersecret", kSecretHex}, {"chunkdata", ""}}));
       },
       "error handling multipart message: didn't receive chunk hashes"},
      {"receipt before result", [](auto& t) { return t.post(form("encresulthashsig=abc")); },
       "error handling url-encoded message: result not available yet"},
      {"hash before result", [](auto& t) { return t.post(form("encresulthash=00")); },
       "error handling url-encoded message: result not available yet"},
      {"cut multipart", [](auto& t) {
         Body b = multipart({{"work", "w"}});
         b.bytes.resize(b.bytes.size() - 10);
         return t.post(b);
       },
       "error handling multipart message: work too long or error: unexpected EOF (1 bytes read)"},
      {"cut before a part", [](auto& t) {
         Body b = multipart({{"buyersecret", kSecretHex}, {"work", "w"}});
         b.bytes.resize(b.bytes.find("\r\n--", 10) + 3);
         return t.post(b);
       },
       "error handling multipart message: error reading part: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    handler_ = std::make_shared<TestHandler>();
    receiver_ = NewWorkReceiver(log_.logger(), "Sell #7", rm_, storage_, key_, handler_);
    expectRefusal(c.run(*this), c.failure);
    // Nothing of the failed request stays: the buyer's work goes through.
    Answer a = post(multipart({{"work", "the work"}, {"buyersecret", kSecretHex}}));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, encrypted("result(the work)"));
    EXPECT_EQ(handler_->works, std::vector<std::string>{"the work"});
  }
}

// After the work message, only requests from the buyer's host go on with
// the trade; a stranger's fail as they would for anyone without the work
// and leave the trade alone, while the buyer's own failures still end it.
TEST_F(EndpointReceiverTest, AStrangersRequestsAfterTheWorkLeaveTheTradeAlone) {
  Answer a = post(multipart({{"work", "w"}, {"buyersecret", kSecretHex}}));
  ASSERT_EQ(a.status, 200);
  std::string hash = oxel::SumKey(a.body).String();
  auto stranger = [&](const Body& b) {
    net::testing::RawClient raw(server_->port(), 0, "127.0.0.2");
    EXPECT_TRUE(raw.send("POST " + pathOf(receiver_->URL()) + " HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                         b.contentType + "\r\nContent-Length: " + std::to_string(b.bytes.size()) + "\r\n\r\n" +
                         b.bytes));
    auto [head, body] = raw.readAnswer();
    return std::make_pair(head.substr(0, head.find("\r\n")), body);
  };
  using P = std::pair<std::string, std::string>;
  const std::string e500 = "HTTP/1.1 500 Internal Server Error";
  EXPECT_EQ(stranger(Body{"text/plain", "nonsense"}), P(e500, "don't know how to handle message (Content-Type: text/plain)\n"));
  EXPECT_EQ(stranger(multipart({{"chunkdata", "x"}})), P(e500, "error handling multipart message: didn't receive chunk hashes\n"));
  EXPECT_EQ(stranger(form("encresulthash=" + hash + "&encresulthashsig=forged")),
            P(e500, "error handling url-encoded message: result not available yet\n"));
  EXPECT_EQ(disposedError(), "alive");
  EXPECT_TRUE(handler_->receipts.empty());
  // The buyer's receipt still goes through; its own failure then ends the trade.
  ASSERT_EQ(post(form("encresulthash=" + hash + "&encresulthashsig=sig")).status, 200);
  EXPECT_EQ(handler_->receipts.size(), 1u);
  expectFailure(post(Body{"text/plain", "x"}), "don't know how to handle message (Content-Type: text/plain)");
}

TEST_F(EndpointReceiverTest, ReceiptErrors) {
  Answer a = post(multipart({{"work", "w"}, {"buyersecret", kSecretHex}}));
  ASSERT_EQ(a.status, 200);
  std::string hash = oxel::SumKey(a.body).String();
  // A wrong hash fails even without a signature.
  expectFailure(post(form("encresulthash=" + std::string(64, '0'))),
                "error handling url-encoded message: hash sum of encrypted result is wrong");

  receiver_ = NewWorkReceiver(log_.logger(), "Sell #7", rm_, storage_, key_, handler_);
  ASSERT_EQ(post(multipart({{"work", "w"}, {"buyersecret", kSecretHex}})).status, 200);
  ASSERT_EQ(post(form("encresulthash=" + hash + "&encresulthashsig=s1")).status, 200);
  expectFailure(post(form("encresulthashsig=s2")), "error handling url-encoded message: encresulthashsig already received");

  receiver_ = NewWorkReceiver(log_.logger(), "Sell #7", rm_, storage_, key_, handler_);
  handler_->receiptError = base::Error::make("signature does not verify");
  ASSERT_EQ(post(multipart({{"work", "w"}, {"buyersecret", kSecretHex}})).status, 200);
  expectFailure(post(form("encresulthashsig=s3")), "signature does not verify");
}

TEST_F(EndpointReceiverTest, CompressedBodiesThatAreNotGzip) {
  // Marked gzip but plain: the decoder's header error, before the receiver sees it.
  Body b = multipart({{"work", "w"}, {"buyersecret", kSecretHex}});
  auto req = net::makeRequest("POST", receiver_->URL(), net::RequestBody(b.bytes));
  req->header.set("Content-Type", b.contentType);
  req->header.set("Content-Encoding", "gzip");
  net::Client client(net::Transport::make());
  auto res = client.Do(std::move(*req));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(handler_->works.empty());
  // Corrupt data after a sound header reaches the receiver as a read error of the part.
  std::string z = gzip(b.bytes);
  for (size_t i = 20; i < z.size() - 8; ++i) z[i] = static_cast<char>(z[i] ^ 0x5a);
  req = net::makeRequest("POST", receiver_->URL(), net::RequestBody(z));
  req->header.set("Content-Type", b.contentType);
  req->header.set("Content-Encoding", "gzip");
  res = client.Do(std::move(*req));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(disposedError(), "alive");  // no work message yet: anyone's request
}

TEST_F(EndpointReceiverTest, HandleWorkErrorDisposes) {
  handler_->workError = base::Error::make("buyer's secret does not match work hash and work secret hash");
  expectFailure(post(multipart({{"work", "w"}, {"buyersecret", kSecretHex}})),
                "buyer's secret does not match work hash and work secret hash");
}

// A result that fails before its first byte is answered 500 with the
// error; one that fails once the result has begun is cut short, so that the
// buyer never takes what came for the whole result. Either way the receiver
// is disposed with the error and keeps no encrypted result.
TEST_F(EndpointReceiverTest, AResultThatFailsIsNeverAnswered200Complete) {
  for (size_t failAt : {size_t{0}, size_t{600} << 10}) {
    SCOPED_TRACE(failAt);
    handler_ = std::make_shared<TestHandler>();
    handler_->resultFailsAfter = failAt;
    receiver_ = NewWorkReceiver(log_.logger(), "Sell #7", rm_, storage_, key_, handler_);
    const std::string work = "the work";
    if (failAt == 0) {
      expectFailure(post(multipart({{"work", work}, {"buyersecret", kSecretHex}})), "worker went away");
      continue;
    }
    Body b = multipart({{"work", work}, {"buyersecret", kSecretHex}});
    auto req = net::makeRequest("POST", receiver_->URL(), net::RequestBody(b.bytes));
    ASSERT_TRUE(req);
    req->header.set("Content-Type", b.contentType);
    net::Client client(net::Transport::make());
    auto res = client.Do(std::move(*req));
    ASSERT_TRUE(res) << res.err().message();
    EXPECT_EQ(res->status, 200);
    auto [got, end] = net::testing::readUntilError(*res->body);
    EXPECT_TRUE(end.is(base::ErrUnexpectedEOF)) << end;
    EXPECT_LE(got.size(), failAt);
    EXPECT_TRUE(got == encrypted(std::string(got.size(), 'r'))) << "a prefix of the encrypted result";
    EXPECT_TRUE(testing::eventually([&] { return disposedError() != "alive"; }));
    EXPECT_TRUE(disposedError().ends_with(": worker went away")) << disposedError();
    EXPECT_FALSE(log_.contains("Encrypted result file: "));
    EXPECT_EQ(post(form("encresulthash=00&encresulthashsig=x")).status, 404);
  }
}

TEST_F(EndpointReceiverTest, DisposalDuringWorkEndsTheRequest) {
  handler_->hold = true;
  std::string url = receiver_->URL();
  auto answer = std::async(std::launch::async, [&] {
    Body b = multipart({{"work", "w"}, {"buyersecret", kSecretHex}});
    auto req = net::makeRequest("POST", url, net::RequestBody(b.bytes));
    req->header.set("Content-Type", b.contentType);
    net::Client client(net::Transport::make());
    auto res = client.Do(std::move(*req));
    Answer a;
    a.status = res ? res->status : 0;
    return a;
  });
  ASSERT_TRUE(handler_->waitEntered());
  // Meanwhile the receiver answers OPTIONS (the work runs without the lock).
  EXPECT_EQ(send("OPTIONS", url, {}).body, kCapabilities);
  receiver_->Dispose();  // does not wait for the running work
  EXPECT_EQ(disposedError(), "<nil>");
  // The trade is over: the request's connection is cut at once.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(answer.get().status, 0);
  handler_->release();
  EXPECT_EQ(disposedError(), "<nil>");  // the first reason stays
  EXPECT_EQ(send("OPTIONS", url, {}).status, 404);
}

TEST_F(EndpointReceiverTest, DisposalDuringTheReceipt) {
  Answer a = post(multipart({{"work", "w"}, {"buyersecret", kSecretHex}}));
  ASSERT_EQ(a.status, 200);
  std::string url = receiver_->URL();
  handler_->holdReceipt = true;
  auto receipt = std::async(std::launch::async, [&] { return post(form("encresulthashsig=sig")); });
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(handler_->mutex_);
    return handler_->receiptEntered;
  }));
  // The receipt is handled without the lock: OPTIONS answers, disposal does not wait.
  EXPECT_EQ(send("OPTIONS", url, {}).body, kCapabilities);
  auto start = std::chrono::steady_clock::now();
  receiver_->Dispose();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  handler_->release();
  {
    std::lock_guard lock(handler_->mutex_);
    handler_->holdReceipt = false;
    handler_->changed_.notify_all();
  }
  // The sell took the receipt: the answer says so, and the receiver stays disposed normally.
  Answer r = receipt.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(disposedError(), "<nil>");
  EXPECT_EQ(send("OPTIONS", url, {}).status, 404);
}

// Stalled uploads end with the trade: disposal cuts every request in
// flight, the one reading its body under the receiver's lock and those
// waiting for that lock, rather than leave them to the port's read time-out.
TEST_F(EndpointReceiverTest, DisposalCutsStalledUploadsAtOnce) {
  Body b = multipart({{"buyersecret", kSecretHex}, {"work", std::string(100000, 'x')}});
  std::vector<std::unique_ptr<net::testing::RawClient>> uploads;
  for (int i = 0; i < 8; ++i) {
    uploads.push_back(std::make_unique<net::testing::RawClient>(server_->port()));
    ASSERT_TRUE(uploads.back()->send("POST " + pathOf(receiver_->URL()) + " HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                                     b.contentType + "\r\nContent-Length: " + std::to_string(b.bytes.size()) +
                                     "\r\n\r\n" + b.bytes.substr(0, 5000)));
  }
  ASSERT_TRUE(testing::eventually([&] { return log_.contains("Handling part: work"); }));
  // Every upload has reached the receiver (the rest wait for its lock).
  const std::string got = "Got HTTP POST on " + pathOf(receiver_->URL());
  ASSERT_TRUE(testing::eventually([&] {
    std::string text = log_.text();
    size_t n = 0;
    for (size_t at = text.find(got); at != std::string::npos; at = text.find(got, at + 1)) ++n;
    return n == 8;
  }));
  auto start = std::chrono::steady_clock::now();
  receiver_->Dispose();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  for (auto& u : uploads) EXPECT_TRUE(u->closedByPeer(std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(handler_->works.empty());
}

TEST_F(EndpointReceiverTest, AGoneSellFailsTheWork) {
  handler_.reset();
  expectFailure(post(multipart({{"work", "w"}, {"buyersecret", kSecretHex}})), "the sell has ended");
}

TEST_F(EndpointReceiverTest, RequestsToOneReceiverLeaveAnotherAlone) {
  auto other = std::make_shared<TestHandler>();
  auto second = NewWorkReceiver(log_.logger(), "Sell #9", rm_, storage_, key_, other);
  ASSERT_EQ(post(multipart({{"work", "w"}, {"buyersecret", kSecretHex}})).status, 200);
  expectFailure(post(multipart({{"foo", "x"}})), "error handling multipart message: don't know what to do with part \"foo\"");
  EXPECT_FALSE(second->IsDisposed().first);
  Answer a = send("POST", second->URL(), multipart({{"work", "w2"}, {"buyersecret", kSecretHex}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(other->works, std::vector<std::string>{"w2"});
}

}  // namespace
}  // namespace fenwox::client
