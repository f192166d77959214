#include "oxel/remotesync/builder.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault.h"
#include "base/pipe.h"
#include "base/task.h"
#include "oxel/ram/ram_storage.h"
#include "oxel/ram/testing/util.h"
#include "oxel/remotesync/batched_stream.h"
#include "oxel/remotesync/chunk_data.h"
#include "oxel/remotesync/errors.h"
#include "oxel/remotesync/shuffle/shuffler.h"
#include "oxel/remotesync/testing/util.h"
#include "oxel/remotesync/varint.h"

namespace fenwox::oxel::remotesync {
namespace {

using namespace std::chrono_literals;
using ram::testing::listChunks;
using testing::CountingFlushWriter;
using testing::keyChunks;

std::string varint(int64_t v) { return testing::varintBytes(v); }

std::string concat(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

Permutation randomPermutation(size_t n, std::mt19937& rng) {
  Permutation p(n);
  std::iota(p.begin(), p.end(), 0);
  std::shuffle(p.begin(), p.end(), rng);
  return p;
}

// The wish-list bits a receiver holding `local` must write: 1 exactly at the
// first position of each key it lacks (never for the empty chunk).
std::vector<bool> expectedBits(const SyncInfo& s, const std::unordered_set<SKey, SKeyHash>& local) {
  std::vector<bool> bits;
  std::unordered_set<SKey, SKeyHash> seen;
  auto sh = shuffle::NewStreamShuffler<ChunkInfo>(s.Perm, EmptyChunkInfo, [&](std::optional<ChunkInfo> c) {
    bool first = c->Key != EmptyChunkKey && seen.insert(c->Key).second;
    bits.push_back(first && !local.contains(c->Key));
    return base::ok();
  });
  for (const auto& c : s.Chunks) (void)sh.Put(c);
  (void)sh.End();
  return bits;
}

std::vector<bool> unpack(const std::string& bytes, size_t n) {
  std::vector<bool> bits;
  for (size_t i = 0; i < n && i / 8 < bytes.size(); ++i) bits.push_back((bytes[i / 8] >> (7 - i % 8)) & 1);
  return bits;
}

// Copies what it is given into `copy` and on into the pipe.
class TeeWriter final : public base::Writer {
 public:
  explicit TeeWriter(base::Writer& w) : w_(w) {}
  base::Result<void> write(std::span<const char> data) override {
    copy.append(data.data(), data.size());
    return w_.write(data);
  }
  std::string copy;

 private:
  base::Writer& w_;
};

struct Outcome {
  base::Result<FilePtr> file = base::fail(base::Error::make("not run"));
  base::Result<void> wish;
  base::Result<void> send;
  std::string wishBytes;
};

// A whole transfer over two real pipes: the wish list in one task, the sender
// (WriteChunkData from `sender`) in another, the rebuild in this one. The
// sender reads the wish list through a buffer of `wishBuffer` bytes.
// With `batch` > 0 the sender batches its chunk data as a buyer's node does
// (batched_stream.h), flushing before it reads the wish list.
Outcome transfer(Builder& b, FileStorage& sender, const SyncInfo& s, size_t wishBuffer = 1,
                 const TransferStatusCallback& cb = nullptr, size_t batch = 0) {
  Outcome o;
  auto [wishR, wishW] = base::makePipe();
  auto [dataR, dataW] = base::makePipe();
  TeeWriter tee(*wishW);
  base::Task wish = base::spawn("test wish list", [&] {
    NopFlushWriter w(tee);
    o.wish = b.WriteWishList(w);
    (void)(o.wish ? wishW->close() : wishW->closeWithError(o.wish.error()));
  });
  base::Task send = base::spawn("test sender", [&] {
    keyChunks chunks(sender, s.Chunks);
    BatchedWriter batched(*dataW, batch > 0 ? batch : 1);
    FlushBeforeRead wishes(*wishR, batched);
    base::BufferedReader in(batch > 0 ? static_cast<base::Reader&>(wishes) : *wishR, wishBuffer);
    NopFlushWriter out(batch > 0 ? static_cast<base::Writer&>(batched) : *dataW);
    o.send = WriteChunkData(chunks, 0, in, s.Perm, out, cb);
    if (o.send && batch > 0) o.send = batched.flush();
    (void)(o.send ? dataW->close() : dataW->closeWithError(o.send.error()));
    (void)(o.send ? wishR->close() : wishR->closeWithError(o.send.error()));
  });
  o.file = b.ReconstructFileFromRequestedChunks(*dataR);
  (void)(o.file ? dataR->close() : dataR->closeWithError(o.file.error()));
  wish.join();
  send.join();
  o.wishBytes = tee.copy;
  return o;
}

// The rebuilt file is the one a local store of its content gives: the same
// key and the same chunks, whatever pieces the sender cut.
void expectAsIngested(File& f, const std::string& content) {
  auto alone = ram::makeRamStorage(64 << 20);
  FilePtr want = ram::testing::storeContent(*alone, content);
  EXPECT_EQ(f.Key(), want->Key());
  EXPECT_EQ(listChunks(f), listChunks(*want));
  EXPECT_EQ(ram::testing::readAllOf(f), content);
}

class BuilderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing is left behind: no reference, no temporary (they hold
    // references), no task.
    for (auto* s : {sender_.get(), receiver_.get()}) {
      auto c = s->checkConsistency(true);
      EXPECT_TRUE(c) << c.error().message();
    }
    // The stores' own tasks (an arena's page release) end with them.
    sender_.reset();
    receiver_.reset();
    EXPECT_EQ(base::runningTaskCount(), tasksBefore_) << [] {
      std::string names;
      for (const auto& t : base::runningTasks()) names += " '" + t.name + "'";
      return "running:" + names;
    }();
  }

  // Stores the contents in the sender and those with `local` true also in
  // the receiver, as cache (unreferenced).
  std::unordered_set<SKey, SKeyHash> hold(const std::vector<std::string>& contents, const std::vector<bool>& local) {
    std::unordered_set<SKey, SKeyHash> keys;
    for (size_t i = 0; i < contents.size(); ++i) {
      ram::testing::storeUnlocked(*sender_, contents[i]);
      if (local[i]) {
        ram::testing::storeUnlocked(*receiver_, contents[i]);
        keys.insert(SumKey(contents[i]));
      }
    }
    return keys;
  }

  size_t tasksBefore_ = base::runningTaskCount();
  std::shared_ptr<ram::ramStorage> sender_ = ram::makeRamStorage(256 << 20);
  std::shared_ptr<ram::ramStorage> receiver_ = ram::makeRamStorage(256 << 20);
};

// Random chunk lists with repeated keys and the empty chunk, permutations of
// 1, 2 and 256, random local holdings: the file comes out byte for byte, and
// the wish list asks exactly for the first position of each missing key.
TEST_F(BuilderTest, RandomTransfersRebuildExactly) {
  std::mt19937 rng(1234);
  for (size_t n : {1, 2, 256}) {
    for (int round = 0; round < 12; ++round) {
      std::vector<std::string> pool = {""};
      size_t distinct = 1 + rng() % 40;
      for (size_t i = 0; i < distinct; ++i) pool.push_back(ram::testing::randomBytes(rng() % 3000, rng()));
      std::vector<bool> local(pool.size());
      for (size_t i = 0; i < pool.size(); ++i) local[i] = rng() % 2;
      size_t m = rng() % 120;
      std::vector<std::string> contents;
      for (size_t i = 0; i < m; ++i) contents.push_back(pool[rng() % pool.size()]);
      SyncInfo s = testing::syncInfoOf(contents, randomPermutation(n, rng));
      auto localKeys = hold(pool, local);

      Builder b(*receiver_, s, 1 + rng() % 32, "Sell #7");
      Outcome o = transfer(b, *sender_, s, 1 + rng() % 8);
      ASSERT_TRUE(o.file) << o.file.error().message();
      EXPECT_TRUE(o.wish);
      EXPECT_TRUE(o.send);
      expectAsIngested(**o.file, concat(contents));
      size_t positions = m + n - 1;
      EXPECT_EQ(o.wishBytes.size(), (positions + 7) / 8);
      EXPECT_EQ(unpack(o.wishBytes, positions), expectedBits(s, localKeys)) << "n " << n << " round " << round;
      (*o.file)->Dispose();
      b.Dispose();
      receiver_->FreeCache();
      sender_->FreeCache();
    }
  }
}

// A file cut by the same chunker on the sender, part of it local: the
// rebuilt file has the sender's key and chunk list, and the received chunks
// are the file's own chunks (taken by reference, not stored a second time).
TEST_F(BuilderTest, ChunksCutByTheChunkerAreTheFilesChunks) {
  const std::string content = ram::testing::randomBytes(300000, 3) + std::string(140000, '\0');
  FilePtr sent = ram::testing::storeContent(*sender_, content);
  SyncInfo s;
  s.SetChunksFromFile(*sent);
  ASSERT_GT(s.Chunks.size(), 10u);
  std::mt19937 rng(9);
  s.Perm = randomPermutation(256, rng);
  // Every third chunk is held locally already.
  auto senderChunks = listChunks(*sent);
  for (size_t i = 0; i < senderChunks.size(); i += 3) {
    FilePtr c = sender_->Get(senderChunks[i].key).value();
    ram::testing::storeUnlocked(*receiver_, ram::testing::readAllOf(*c));
  }
  Builder b(*receiver_, s, 32, "Sell #8");
  Outcome o = transfer(b, *sender_, s, 4);
  ASSERT_TRUE(o.file) << o.file.error().message();
  EXPECT_EQ((*o.file)->Key(), sent->Key());
  EXPECT_EQ(listChunks(**o.file), senderChunks);
  expectAsIngested(**o.file, content);
  // The receiver holds the chunks and the list, nothing else of the file.
  receiver_->FreeCache();
  std::unordered_set<SKey, SKeyHash> distinct;
  for (const auto& c : senderChunks) distinct.insert(c.key);
  EXPECT_EQ(receiver_->numEntries(), distinct.size() + 1);
  (*o.file)->Dispose();
  sent->Dispose();
  b.Dispose();
  receiver_->FreeCache();
  sender_->FreeCache();
}

// Every ratio of local to missing chunks, unbuffered pipes, a one-byte wish
// buffer and queues of one and 32: no deadlock, a complete file.
TEST_F(BuilderTest, BothDirectionsStreamAtOnceForEveryRatio) {
  std::vector<std::string> contents;
  for (int i = 0; i < 64; ++i) contents.push_back(ram::testing::randomBytes(100 + 997 * i % 9000, 100 + i));
  std::mt19937 rng(5);
  for (size_t n : {1, 2, 256}) {
    SyncInfo s = testing::syncInfoOf(contents, randomPermutation(n, rng));
    for (size_t local = 0; local <= contents.size(); local += 8) {
      for (size_t capacity : {1, 32}) {
        std::vector<bool> holding(contents.size());
        for (size_t i = 0; i < local; ++i) holding[(i * 37) % contents.size()] = true;
        hold(contents, holding);
        Builder b(*receiver_, s, capacity, "ratio");
        int64_t sent = -1;
        Outcome o = transfer(b, *sender_, s, 1, [&](int64_t, int64_t done) { sent = done; });
        ASSERT_TRUE(o.file) << o.file.error().message();
        EXPECT_EQ(ram::testing::readAllOf(**o.file), concat(contents));
        int64_t missing = 0;
        for (size_t i = 0; i < contents.size(); ++i) missing += holding[i] ? 0 : static_cast<int64_t>(contents[i].size());
        EXPECT_EQ(sent, missing);
        (*o.file)->Dispose();
        b.Dispose();
        receiver_->FreeCache();
      }
    }
  }
}

// A sender that batches its chunk data still lets both directions move: it
// flushes whenever it is about to wait for the wish list, which may wait for
// the very chunks it holds (small queues, batches larger than all the data).
TEST_F(BuilderTest, BatchingSenderFlushesBeforeItWaits) {
  std::vector<std::string> contents;
  for (int i = 0; i < 96; ++i) contents.push_back(ram::testing::randomBytes(200 + 731 * i % 7000, 300 + i));
  std::mt19937 rng(9);
  for (size_t n : {1, 256}) {
    SyncInfo s = testing::syncInfoOf(contents, randomPermutation(n, rng));
    for (size_t batch : {size_t{1} << 20, size_t{5000}}) {
      for (size_t wishBuffer : {1, 4096}) {
        hold(contents, std::vector<bool>(contents.size(), false));
        Builder b(*receiver_, s, 16, "batched");
        Outcome o = transfer(b, *sender_, s, wishBuffer, nullptr, batch);
        ASSERT_TRUE(o.file) << o.file.error().message();
        EXPECT_TRUE(o.send) << o.send.error().message();
        EXPECT_EQ(ram::testing::readAllOf(**o.file), concat(contents));
        (*o.file)->Dispose();
        b.Dispose();
        receiver_->FreeCache();
      }
    }
  }
}

// A tight receiving store: whatever arrives evicts the oldest cache. Chunks
// found locally, and keys that come again later, stay referenced until their
// last position has been processed, so the rebuild never loses one.
TEST_F(BuilderTest, LocalAndRepeatedChunksCannotBeEvictedMidway) {
  std::string k = ram::testing::randomBytes(20000, 77);
  std::vector<std::string> contents = {k};
  for (int i = 0; i < 40; ++i) contents.push_back(ram::testing::randomBytes(20000, 1000 + i));
  contents.push_back(k);
  contents.push_back(contents[1]);
  SyncInfo s = testing::syncInfoOf(contents, {0});
  receiver_ = ram::makeRamStorage(1000000);
  std::vector<bool> local(contents.size());
  local[0] = true;
  hold(contents, local);
  Builder b(*receiver_, s, 64, "tight");
  Outcome o = transfer(b, *sender_, s, 4096);
  ASSERT_TRUE(o.file) << o.file.error().message();
  EXPECT_EQ(ram::testing::readAllOf(**o.file), concat(contents));
  // Only the 40 distinct missing chunks were asked for.
  auto bits = unpack(o.wishBytes, contents.size());
  EXPECT_EQ(std::count(bits.begin(), bits.end(), true), 40);
  (*o.file)->Dispose();
}

// Hand-made chunk data against a wish list written beforehand.
class BuilderDataTest : public BuilderTest {
 protected:
  // Writes the wish list (queue large enough not to block), then rebuilds
  // from `data`.
  base::Result<FilePtr> rebuild(const SyncInfo& s, const std::string& data, std::string* wish = nullptr,
                                bool keepCache = false, const ChunkObserver& observer = nullptr) {
    if (!keepCache) receiver_->FreeCache();  // what a previous case stored
    Builder b(*receiver_, s, s.Chunks.size() + s.Perm.size(), "hand");
    CountingFlushWriter w;
    EXPECT_TRUE(b.WriteWishList(w));
    if (wish) *wish = w.text;
    base::StringReader r(data);
    auto f = b.ReconstructFileFromRequestedChunks(r, observer);
    b.Dispose();
    return f;
  }
};

TEST_F(BuilderDataTest, AllLocalNeedsNoData) {
  std::vector<std::string> contents = {"one", "two", "one", ""};
  hold(contents, {true, true, true, true});
  std::string wish;
  auto f = rebuild(testing::syncInfoOf(contents, {1, 0}), "", &wish, true);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(wish, std::string(1, '\0'));
  EXPECT_EQ(ram::testing::readAllOf(**f), "onetwoone");
}

// The observer hears of the two chunks received and of the repeat, which
// the rebuild takes from what it already has.
TEST_F(BuilderDataTest, RepeatedMissingKeyIsAskedOnce) {
  std::vector<std::string> contents = {"aaa", "bb", "aaa"};
  std::string wish;
  std::vector<std::pair<int64_t, bool>> seen;
  auto f = rebuild(testing::syncInfoOf(contents, {0}), varint(3) + "aaa" + varint(2) + "bb", &wish, false,
                   [&](int64_t size, bool held) { seen.emplace_back(size, held); });
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(wish, "\xc0");
  EXPECT_EQ(ram::testing::readAllOf(**f), "aaabbaaa");
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, bool>>{{3, false}, {2, false}, {3, true}}));
}

// A peer that has sent every chunk may stop reading before the wish list's
// last, padded byte: the rebuild still ends with the file, and the owner then
// cuts the wish list's stream.
TEST_F(BuilderDataTest, RebuildDoesNotWaitForTheWishListsLastByte) {
  SyncInfo s = testing::syncInfoOf({"aaa", "bb", "c"}, {0});
  receiver_->FreeCache();
  Builder b(*receiver_, s, 32, "unread");
  auto [wishR, wishW] = base::makePipe();  // nobody reads it
  base::Task wish = base::spawn("test wish list", [&, w = wishW.get()] {
    NopFlushWriter fw(*w);
    auto r = b.WriteWishList(fw);
    EXPECT_FALSE(r);  // cut below
  });
  const std::string sent = varint(3) + "aaa" + varint(2) + "bb" + varint(1) + "c";
  base::StringReader data(sent);
  base::Signal rebuilt;
  base::Result<FilePtr> f = base::fail(base::Error::make("not rebuilt"));
  base::Task rebuild = base::spawn("test rebuild", [&] {
    f = b.ReconstructFileFromRequestedChunks(data);
    rebuilt.fire();
  });
  const bool ended = rebuilt.waitFor(5s);
  EXPECT_TRUE(ended) << "the rebuild waited for the wish list";
  (void)wishR->closeWithError(base::Error::make("peer gone"));
  rebuild.join();
  wish.join();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(ram::testing::readAllOf(**f), "aaabbc");
  (*f)->Dispose();
  b.Dispose();
}

TEST_F(BuilderDataTest, BadDataFailsWithoutFile) {
  SyncInfo s = testing::syncInfoOf({"aaa", "bb"}, {0});
  std::string good = varint(3) + "aaa" + varint(2) + "bb";
  struct Case {
    std::string data;
    std::string err;
  } cases[] = {
      {varint(3) + "aaa" + varint(2) + "b", "unexpected EOF"},
      {varint(3) + "aaa", "unexpected EOF"},
      {good + varint(1) + "x", "unsolicited chunk data"},
      {varint(3) + "aab" + varint(2) + "bb", "unexpected chunk"},
      {varint(2) + "aa" + varint(2) + "bb", "unexpected chunk"},
      {varint(131073), "Illegal chunk length: 131073"},
      // A bad chunk is the error even when the stream breaks after it,
      // before its check is done.
      {varint(3) + "aab" + varint(2) + "b", "unexpected chunk"},
      {varint(3) + "aab" + varint(2) + "bb" + varint(1) + "x", "unexpected chunk"},
      {varint(3) + "aab" + varint(131073), "unexpected chunk"},
  };
  for (const auto& c : cases) {
    auto f = rebuild(s, c.data);
    ASSERT_FALSE(f) << c.err;
    EXPECT_EQ(f.error().message(), c.err);
    if (c.err == "unexpected chunk") {
      EXPECT_TRUE(f.error().is(ErrUnexpectedChunk));
    }
  }
  auto f = rebuild(s, good);
  ASSERT_TRUE(f);
  EXPECT_EQ(ram::testing::readAllOf(**f), "aaabb");
}

// Chunk data that arrives faster than it can be stored (from memory, many
// chunks): the reading half takes a share of the storing while the storer
// is behind; every chunk is checked on either way, the first bad one is the
// error, and a good stream gives the file as ingested.
TEST_F(BuilderDataTest, FastDataIsStoredAndCheckedOnEitherWay) {
  std::vector<std::string> contents;
  for (int i = 0; i < 400; ++i) contents.push_back(ram::testing::randomBytes(300 + i, 7000 + i));
  SyncInfo s = testing::syncInfoOf(contents, {0});
  auto dataOf = [&](size_t bad) {
    std::string data;
    for (size_t i = 0; i < contents.size(); ++i) {
      std::string c = contents[i];
      if (i == bad) c[c.size() / 2] ^= 1;
      data += varint(static_cast<int64_t>(c.size())) + c;
    }
    return data;
  };
  for (size_t bad : {size_t{5}, size_t{200}, size_t{399}}) {
    auto f = rebuild(s, dataOf(bad));
    ASSERT_FALSE(f) << bad;
    EXPECT_TRUE(f.error().is(ErrUnexpectedChunk)) << f.error().message();
  }
  auto f = rebuild(s, dataOf(contents.size()));
  ASSERT_TRUE(f) << f.error().message();
  expectAsIngested(**f, concat(contents));
  (*f)->Dispose();
}

// The wish-list half failing on its writer leaves the rebuild with an error,
// never a truncated file.
TEST_F(BuilderDataTest, WishListFailureIsNoFile) {
  class FailingWriter final : public FlushWriter {
   public:
    base::Result<void> write(std::span<const char>) override { return base::fail(base::Error::make("gone")); }
    base::Result<void> Flush() override { return base::ok(); }
  };
  std::vector<std::string> contents;
  for (int i = 0; i < 20; ++i) contents.push_back("chunk " + std::to_string(i));
  SyncInfo s = testing::syncInfoOf(contents, {0});
  Builder b(*receiver_, s, 64, "fail");
  FailingWriter w;
  auto wr = b.WriteWishList(w);
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().message(), "error from shuffler.Put: gone");
  std::string data;
  for (int i = 0; i < 8; ++i) data += varint(static_cast<int64_t>(contents[i].size())) + contents[i];
  base::StringReader r(data);
  auto f = b.ReconstructFileFromRequestedChunks(r);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "wish list ended after 8 of 20 positions");
  b.Dispose();
}

TEST_F(BuilderTest, MisuseFaults) {
  SyncInfo s = testing::syncInfoOf({"a"}, {0});
  Builder b(*receiver_, s, 4, "misuse");
  CountingFlushWriter w;
  ASSERT_TRUE(b.WriteWishList(w));
  EXPECT_THROW((void)b.WriteWishList(w), base::Fault);
  b.Dispose();
  EXPECT_THROW(b.Dispose(), base::Fault);

  Builder late(*receiver_, s, 4, "late");
  late.Dispose();
  auto r = late.WriteWishList(w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDisposed));
  base::StringReader empty("");
  auto f = late.ReconstructFileFromRequestedChunks(empty);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(ErrDisposed));
}

// Dispose while the rebuild waits for a position (the wish list not begun).
TEST_F(BuilderTest, DisposeEndsWaitingRebuild) {
  SyncInfo s = testing::syncInfoOf({"a", "b"}, {0});
  Builder b(*receiver_, s, 4, "wait");
  base::Result<FilePtr> f = base::fail(base::Error::make("not run"));
  base::Task t = base::spawn("test rebuild", [&] {
    base::StringReader empty("");
    f = b.ReconstructFileFromRequestedChunks(empty);
  });
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  b.Dispose();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(ErrDisposed));
}

// Dispose while the wish list waits to place a memo (the rebuild not begun):
// "error from shuffler.Put: disposed", the queue closed, its references gone.
TEST_F(BuilderTest, DisposeEndsBlockedWishList) {
  std::vector<std::string> contents;
  for (int i = 0; i < 50; ++i) contents.push_back("local " + std::to_string(i));
  hold(contents, std::vector<bool>(contents.size(), true));
  SyncInfo s = testing::syncInfoOf(contents, {0});
  Builder b(*receiver_, s, 16, "blocked");
  base::Result<void> r;
  CountingFlushWriter w;
  base::Task t = base::spawn("test wish list", [&] { r = b.WriteWishList(w); });
  std::this_thread::sleep_for(20ms);
  b.Dispose();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error from shuffler.Put: disposed");
  EXPECT_TRUE(r.error().is(ErrDisposed));
  EXPECT_EQ(w.text, std::string(2, '\0'));  // sixteen memos queued, their bytes written
}

// Dispose at a random point of a running transfer over pipes: all three
// tasks end promptly, both halves report "disposed", nothing is left.
TEST_F(BuilderTest, DisposeMidTransferEndsBothHalves) {
  std::vector<std::string> contents;
  for (int i = 0; i < 300; ++i) contents.push_back(ram::testing::randomBytes(3000, 50 + i));
  std::mt19937 rng(9);
  for (int round = 0; round < 12; ++round) {
    std::vector<bool> local(contents.size());
    for (size_t i = 0; i < local.size(); ++i) local[i] = rng() % 2;
    hold(contents, local);
    SyncInfo s = testing::syncInfoOf(contents, randomPermutation(round % 2 ? 256 : 1, rng));
    Builder b(*receiver_, s, 32, "dispose");
    int64_t stopAt = static_cast<int64_t>(rng() % 200000);
    base::Signal reached;
    base::Task disposer = base::spawn("test disposer", [&] {
      reached.wait();
      b.Dispose();
    });
    auto start = std::chrono::steady_clock::now();
    Outcome o = transfer(b, *sender_, s, 1, [&](int64_t, int64_t sent) {
      if (sent >= stopAt) reached.fire();
    });
    reached.fire();  // the transfer may have finished before the point
    disposer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (o.file) {
      // Finished before the disposal: then it is complete.
      EXPECT_EQ(ram::testing::readAllOf(**o.file), concat(contents));
      (*o.file)->Dispose();
    } else {
      EXPECT_TRUE(o.file.error().is(ErrDisposed)) << o.file.error().message();
      if (!o.wish) {
        EXPECT_TRUE(o.wish.error().is(ErrDisposed)) << o.wish.error().message();
      }
    }
    receiver_->FreeCache();
  }
}

}  // namespace
}  // namespace fenwox::oxel::remotesync
