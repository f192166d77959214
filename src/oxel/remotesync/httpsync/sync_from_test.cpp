/*
 * Runs SyncFrom against test servers and checks the rebuilt file, or the error it gives. The first
 * test uses real FileHandlers over one storage and fetches into others, so both ends of the
 * exchange are covered. The remaining tests replace the peer with small callbacks that answer GET
 * and POST wrongly or stall, each getting the transfer one step further before it fails: the
 * status, the chunk list, the chunk data, and a POST without an end.
 */
#include "oxel/remotesync/httpsync/sync_from.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <random>

#include "net/test_util.h"
#include "oxel/ram/storage.h"
#include "oxel/remotesync/errors.h"
#include "oxel/remotesync/httpsync/file_handler.h"
#include "oxel/remotesync/httpsync/testing/printer.h"

namespace fenwox::oxel::remotesync::httpsync {
namespace {

using testing::LinesPrinter;

// The temporary is closed before its file is taken and disposed after; the returned reference is
// the caller's. EXPECT is used since ASSERT cannot leave a function that returns a value.
FilePtr store(FileStorage& s, const std::string& content) {
  auto t = s.Create("f");
  EXPECT_TRUE(t->Write(std::span<const char>(content.data(), content.size())));
  EXPECT_TRUE(t->Close());
  auto f = t->File();
  t->Dispose();
  return f;
}

std::string contentOf(File& f) {
  auto r = f.Open();
  return *base::readAll(*r);
}

TEST(SyncFromTest, FetchesOnlyWhatIsMissing) {
  // A fixed seed gives the same content, and so the same chunks, on each run.
  std::mt19937_64 rng(4);
  std::string content(3 << 20, '\0');
  for (auto& c : content) c = static_cast<char>(rng());
  auto served = ram::NewRamStorage(64 << 20);
  auto local = ram::NewRamStorage(64 << 20);
  auto file = store(*served, content);
  auto part = store(*local, content.substr(0, 1 << 20));  // the fetching side has the first third
  SyncInfo s;
  s.SetChunksFromFile(*file);
  s.SetPermutation({2, 0, 3, 1});
  LinesPrinter log;
  // Served in file order: the fetched file is the served one.
  auto plain = std::make_unique<FileHandler>(s, served, log);
  // Served in transmission order, as a receiver does: every chunk arrives.
  auto shuffled = std::make_unique<FileHandler>(s.Shuffle(), served, log);
  // One server offers both lists; the path's prefix picks the handler.
  auto server = net::testing::startServer([&](net::ResponseWriter& w, net::Request& r) {
    (r.path.starts_with("/plain") ? plain : shuffled)->ServeHTTP(w, r);
  });
  net::Client client(net::Transport::make());
  auto got = SyncFrom(base::Context(), *local, client, net::testing::urlOf(*server, "/plain/assist/00"), "fetched");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->Key(), file->Key());
  EXPECT_TRUE(contentOf(**got) == content);
  // The skipped bytes are those the fetching side held.
  EXPECT_NE(log.text().find("skipped: "), std::string::npos);
  // This must come before the second fetch, which logs to the same printer.
  EXPECT_EQ(log.text().find("skipped: 0\n"), std::string::npos) << log.text();

  // An empty storage, so nothing found in it below can have been there before the fetch.
  auto other = ram::NewRamStorage(64 << 20);
  got = SyncFrom(base::Context(), *other, client, net::testing::urlOf(*server, "/shuffled/assist/00"), "fetched");
  ASSERT_TRUE(got) << got.error().message();
  // The chunks were joined in transmission order, so the content differs from the served file. The
  // size is the same sum, and each chunk must be found under its key.
  EXPECT_EQ((*got)->Size(), file->Size());
  for (const auto& c : s.Chunks) EXPECT_TRUE(other->Get(c.Key)) << c.Key.String();
  server->stop();
}

TEST(SyncFromTest, Failures) {
  auto local = ram::NewRamStorage(16 << 20);
  net::Client client(net::Transport::make());
  auto notFound = net::testing::startServer([](net::ResponseWriter& w, net::Request&) {
    w.writeHeader(404);
  });
  auto r = SyncFrom(base::Context(), *local, client, net::testing::urlOf(*notFound, "/a/assist/00"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET returned status 404 Not Found");

  auto badList = net::testing::startServer([](net::ResponseWriter& w, net::Request&) {
    (void)base::writeString(w, "{\"Chunks\":[{\"Key\":\"" + std::string(64, 'a') + "\",\"Size\":999999}],\"Perm\":[0]}\n");
  });
  // This list differs from the accepted one further down only in the key's letter and the size, so
  // it is the size of 999999 that validation refuses.
  r = SyncFrom(base::Context(), *local, client, net::testing::urlOf(*badList, "/a/assist/00"), "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid sync info"), std::string::npos) << r.error().message();

  // A peer that answers the POST with data nobody asked for.
  auto liar = net::testing::startServer([](net::ResponseWriter& w, net::Request& req) {
    if (req.method == "GET") {
      (void)base::writeString(w, "{\"Chunks\":[{\"Key\":\"" + std::string(64, 'b') + "\",\"Size\":3}],\"Perm\":[0]}\n");
      return;
    }
    (void)base::readAll(*req.body);
    (void)base::writeString(w, std::string("\x06" "abc", 4));
  });
  // The answer's 0x06 is twice 3, so "abc" has the size its entry asks for. What gives it away is
  // the key, which is not the requested one.
  r = SyncFrom(base::Context(), *local, client, net::testing::urlOf(*liar, "/a/assist/00"), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUnexpectedChunk)) << r.error().message();
}

TEST(SyncFromTest, CancellationEndsAStalledTransfer) {
  auto local = ram::NewRamStorage(16 << 20);
  net::Client client(net::Transport::make());
  std::string list = "{\"Chunks\":[{\"Key\":\"" + std::string(64, 'c') + "\",\"Size\":3}],\"Perm\":[0]}\n";
  base::Signal release;
  // The GET is answered normally, so the stall begins in the POST: its header is flushed and no
  // chunk data follows. The handler then waits until its request's context is done, or 10 s at
  // most.
  auto stall = net::testing::startServer([&](net::ResponseWriter& w, net::Request& req) {
    if (req.method == "GET") {
      (void)base::writeString(w, list);
      return;
    }
    w.writeHeader(200);
    (void)w.flush();
    req.context.done().waitFor(std::chrono::seconds(10));
  });
  // The task uses this very context by reference, so cancelling it here reaches the running
  // SyncFrom.
  base::Context ctx;
  auto done = std::async(std::launch::async, [&] {
    return SyncFrom(ctx, *local, client, net::testing::urlOf(*stall, "/a/assist/00"), "x");
  });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ctx.cancel();
  // The limit of 5 s is shorter than the server's 10 s, so a return in time comes from the
  // cancellation and not from the server giving up.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  stall->stop();
}

}  // namespace
}  // namespace fenwox::oxel::remotesync::httpsync
