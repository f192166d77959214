/*
 * Runs a FileHandler behind a test server, with RAM storage, and sends it hand-made wish lists.
 * The fixture's serve builds handler and server, request does one exchange, and the tests compare
 * status, exact body bytes and log lines. A failure met while chunks are being sent shows in the
 * log and in a short body, as the status is 200 by then. Where something must change during a
 * wait, the POST runs in a second task and the test's own task stores the chunk or disposes the
 * handler.
 */
#include "oxel/remotesync/httpsync/file_handler.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "net/client.h"
#include "net/test_util.h"
#include "oxel/ram/storage.h"
#include "oxel/remotesync/httpsync/testing/printer.h"
#include "oxel/remotesync/sync_info_json.h"
#include "oxel/remotesync/testing/util.h"

namespace fenwox::oxel::remotesync::httpsync {
namespace {

using remotesync::testing::storeAll;
using remotesync::testing::syncInfoOf;

using testing::LinesPrinter;

struct Answer {
  int status = 0;
  std::string body;
};

class FileHandlerTest : public ::testing::Test {
 protected:
  // A second call replaces the handler, then the server. The callback reads handler_ anew for each
  // request, so none may be running at that moment.
  void serve(SyncInfo s) {
    handler_ = std::make_unique<FileHandler>(std::move(s), storage_, log_);
    server_ = net::testing::startServer([this](net::ResponseWriter& w, net::Request& r) { handler_->ServeHTTP(w, r); });
  }
  ~FileHandlerTest() override {
    if (server_) server_->stop();
  }
  // Status 0 means no response came. A body that breaks off returns its error text, so a
  // comparison with the expected bytes fails visibly.
  Answer request(const std::string& method, std::string body, bool close = true) {
    auto req = net::makeRequest(method, net::testing::urlOf(*server_, "/x/assist/00"), net::RequestBody(std::move(body)));
    if (!req) return {};
    if (close) req->header.set("Connection", "close");
    net::Client client(net::Transport::make());
    auto res = client.Do(std::move(*req));
    if (!res) return {};
    auto all = base::readAll(*res->body);
    return {res->status, all ? *all : "read error: " + all.error().message()};
  }

  std::shared_ptr<BoundedStorage> storage_ = ram::NewRamStorage(64 << 20);
  // Members go in reverse order: server, handler, then this printer, which must outlive the
  // handler.
  LinesPrinter log_;
  std::unique_ptr<FileHandler> handler_;
  std::unique_ptr<net::Server> server_;
};

// The lengths are 5, 12 and 6; in an answer each chunk follows a byte of twice its length: 0x0a,
// 0x18, 0x0c.
const std::vector<std::string> kContents = {"first", "second chunk", "third!"};

TEST_F(FileHandlerTest, GetAnswersTheChunkListAndOtherMethodsAreRefused) {
  SyncInfo s = syncInfoOf(kContents);
  serve(s);
  Answer a = request("GET", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, MarshalSyncInfo(s) + "\n");
  EXPECT_EQ(request("GET", "").body, a.body);
  a = request("PUT", "x");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "Method Not Allowed\n");
  a = request("POST", std::string(1, '\0'), false);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Connection: close required\n");
}

TEST_F(FileHandlerTest, PostSendsTheWantedChunks) {
  auto held = storeAll(*storage_, kContents);
  serve(syncInfoOf(kContents));
  // Three positions, trivial permutation: 0x40 wants the second chunk only.
  Answer a = request("POST", std::string(1, '\x40'));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string(1, '\x18') + "second chunk");
  // No bit set: nothing is wanted, which is still a 200, with an empty body.
  a = request("POST", std::string(1, '\0'));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_NE(log_.text().find("KBytes transferred: 0 ("), std::string::npos) << log_.text();
  EXPECT_NE(log_.text().find("Calling WriteChunkData"), std::string::npos);
  // A wish list with an extra byte: the answer ends after the chunks and the error is logged.
  a = request("POST", std::string("\x80\x00", 2));
  EXPECT_EQ(a.body, std::string(1, '\x0a') + "first");
  EXPECT_NE(log_.text().find("Error in WriteChunkData: wishlist too long"), std::string::npos) << log_.text();
}

// An entry's size bounds what is served: a key of a larger (or smaller)
// stored file, listed as a chunk, sends nothing of it and ends the answer.
// A gate narrows what is served further.
TEST_F(FileHandlerTest, AChunkIsServedOnlyAsItsEntryAndTheGateHaveIt) {
  const std::string whole(20000, 'w');
  auto held = storeAll(*storage_, {whole, kContents[0]});
  SyncInfo s = syncInfoOf({whole, kContents[0]});
  for (auto& c : s.Chunks) {
    if (c.Size == 20000) c.Size = 100;
  }
  serve(s);
  // 0xc0 is 1100 0000 and wants both chunks. The first fails its size check and ends the answer,
  // so the second is missing too, although its entry is right.
  Answer a = request("POST", std::string(1, '\xc0'));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_NE(log_.text().find("has 20000 bytes, not 100"), std::string::npos) << log_.text();
  // The listed size: served; refused by the gate: not.
  serve(syncInfoOf({kContents[0], whole}));
  std::mutex m;
  std::vector<ChunkInfo> asked;
  // The gate refers to locals of this test, so no POST may run once they are gone. It runs in a
  // serving task, hence the lock.
  handler_->WithChunkGate([&](const ChunkInfo& ci) {
    std::lock_guard lock(m);
    asked.push_back(ci);
    return ci.Size == 20000 ? ChunkAdmission::refuse : ChunkAdmission::serve;
  });
  a = request("POST", std::string(1, '\xc0'));
  EXPECT_EQ(a.body, std::string(1, '\x0a') + "first");
  EXPECT_NE(log_.text().find("is not served here"), std::string::npos) << log_.text();
  std::lock_guard lock(m);
  // One question per chunk, as neither was told to wait; a waiting chunk is asked about again at
  // each look.
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(FileHandlerTest, AChunkNotYetStoredIsWaitedFor) {
  auto held = storeAll(*storage_, {kContents[0], kContents[2]});
  serve(syncInfoOf(kContents));
  // 0xe0 is 1110 0000: all three are wanted, but the second is not stored. The 300 ms below span
  // about three looks into storage.
  auto answer = std::async(std::launch::async, [&] { return request("POST", std::string(1, '\xe0')); });
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto late = storeAll(*storage_, {kContents[1]});
  Answer a = answer.get();
  EXPECT_EQ(a.status, 200);
  // The literals are split because a hex escape takes in all hex digits that follow, and the f of
  // "first" is one.
  EXPECT_EQ(a.body, "\x0a" "first" "\x18" "second chunk" "\x0c" "third!");
}

TEST_F(FileHandlerTest, DisposalEndsAWaitingPostAndRefusesLaterRequests) {
  serve(syncInfoOf(kContents));
  auto answer = std::async(std::launch::async, [&] { return request("POST", std::string(1, '\x80')); });
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  handler_->Dispose();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get().body, "");
  EXPECT_NE(log_.text().find("Error in WriteChunkData: disposed"), std::string::npos) << log_.text();
  EXPECT_EQ(request("GET", "").status, 404);
  EXPECT_EQ(request("POST", std::string(1, '\x80')).status, 404);
}

TEST_F(FileHandlerTest, AClientThatGoesAwayEndsTheWait) {
  serve(syncInfoOf(kContents));
  {
    // A raw connection can be dropped in mid-answer. Reading the 200 first makes sure the POST is
    // being served by then.
    net::testing::RawClient raw(server_->port());
    ASSERT_TRUE(raw.send("POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1\r\n\r\n\x80"));
    EXPECT_NE(raw.readUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  }
  // The handler notices the close and its wait ends without disposal.
  for (int i = 0; i < 500 && log_.text().find("Error in WriteChunkData") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The text is "disposed" though nobody called Dispose: a wait cut by the client's leaving ends
  // with the same error.
  EXPECT_NE(log_.text().find("Error in WriteChunkData: disposed"), std::string::npos) << log_.text();
}

}  // namespace
}  // namespace fenwox::oxel::remotesync::httpsync
