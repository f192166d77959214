#include "client/transfer/piped_ingest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "client/transfer/result_cipher.h"
#include "oxel/errors.h"
#include "oxel/ram/storage.h"

namespace fenwox::client {
namespace {

std::string randomText(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

common::fenwox::Tkey testKey() {
  common::fenwox::Tkey k;
  k.bytes.fill(0x5a);
  return k;
}

// Gives its bytes in pieces of irregular length, then ends or fails; counts
// what it gave.
class PieceReader : public base::Reader {
 public:
  PieceReader(std::string data, base::Error failure = {}) : data_(std::move(data)), failure_(std::move(failure)) {}
  base::Result<size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) return base::fail(failure_ ? failure_ : base::ErrEOF);
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{1} + (pos_ * 7919) % 100000});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t given() const { return pos_; }

 private:
  std::string data_;
  base::Error failure_;
  size_t pos_ = 0;
};

std::string readAll(oxel::File& f) {
  auto r = f.Open();
  auto all = base::readAll(*r);
  EXPECT_TRUE(all);
  return all ? *all : std::string();
}

// Stored only, or stored and sent on: the same cipher text in the store
// and, piece by piece in order, in the sink.
TEST(PipedIngestTest, StoresTheCipherTextOfEverySize) {
  auto storage = oxel::ram::NewRamStorage(64 << 20);
  for (bool send : {false, true}) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{256 * 1024 - 1}, size_t{256 * 1024}, size_t{3 * 1024 * 1024 + 7}}) {
      SCOPED_TRACE(::testing::Message() << size << (send ? " bytes, sent" : " bytes"));
      const std::string plain = randomText(size, size);
      std::string expected = plain;
      ResultCipher(testKey()).apply(expected);
      PieceReader in(plain);
      auto tmp = storage->CreateFixedChunked("result");
      base::StringWriter sink;
      auto r = send ? encryptIntoStorageAndSend(*tmp, in, testKey(), sink) : encryptIntoStorage(*tmp, in, testKey());
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(tmp->Close());
      auto f = tmp->File();
      EXPECT_EQ(f->Key(), oxel::SumKey(expected));
      EXPECT_EQ(readAll(*f), expected);
      EXPECT_TRUE(sink.text == (send ? expected : std::string()));
    }
  }
}

// A sink that fails (the buyer went away) ends the copy with its error, and
// the result is read no further than a few pieces past the failure.
TEST(PipedIngestTest, AFailingSinkStopsTheCopy) {
  class FailingWriter final : public base::Writer {
   public:
    base::Result<void> write(std::span<const char> data) override {
      if (taken + data.size() > (1 << 20)) return base::fail(gone);
      taken += data.size();
      return base::ok();
    }
    const base::Error gone = base::Error::make("buyer went away");
    size_t taken = 0;
  };
  auto storage = oxel::ram::NewRamStorage(64 << 20);
  PieceReader in(randomText(32 << 20, 4));
  auto tmp = storage->CreateFixedChunked("result");
  FailingWriter sink;
  auto r = encryptIntoStorageAndSend(*tmp, in, testKey(), sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(sink.gone)) << r.error().message();
  EXPECT_LE(sink.taken, size_t{1} << 20);
  EXPECT_LT(in.given(), size_t{4} << 20) << "the reading stopped";
  tmp->Dispose();
  EXPECT_EQ(storage->GetUsageInfo().Locked, 0);
}

// The limit: a stream that ends before it is copied whole; one that reaches
// it is cut there without knowing whether more would have come.
TEST(PipedIngestTest, ReadsUpToTheLimit) {
  auto storage = oxel::ram::NewRamStorage(64 << 20);
  constexpr uint64_t kLimit = 1000000;
  struct Case {
    size_t size;
    bool ended;
    uint64_t copied;
  };
  const Case cases[] = {{kLimit - 1, true, kLimit - 1}, {kLimit, false, kLimit}, {3 * kLimit, false, kLimit}, {0, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = randomText(c.size, 9);
    PieceReader in(data);
    auto tmp = storage->Create("work");
    PipedIngestOutcome out = pipedIngest(*tmp, in, kLimit);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.ended, c.ended);
    EXPECT_EQ(out.copied, c.copied);
    EXPECT_EQ(in.given(), c.copied);
    ASSERT_TRUE(tmp->Close());
    EXPECT_EQ(tmp->File()->Key(), oxel::SumKey(std::string_view(data).substr(0, c.copied)));
  }
}

TEST(PipedIngestTest, AReadErrorIsReturnedUnchanged) {
  auto storage = oxel::ram::NewRamStorage(64 << 20);
  const base::Error broken = base::Error::make("worker went away");
  PieceReader in(randomText(1 << 20, 1), broken);
  auto tmp = storage->CreateFixedChunked("result");
  auto r = encryptIntoStorage(*tmp, in, testKey());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(broken)) << r.error().message();
  tmp->Dispose();
  EXPECT_EQ(storage->GetUsageInfo().Locked, 0);
}

// A full store fails the encryption, and the result is no longer read once
// the failure is known: a few pieces at most, not the whole stream.
TEST(PipedIngestTest, AFullStoreStopsTheReading) {
  auto storage = oxel::ram::NewRamStorage(2 << 20);
  const size_t total = 64 << 20;
  PieceReader in(std::string(total, 'x'));
  auto tmp = storage->CreateFixedChunked("result");
  auto r = encryptIntoStorage(*tmp, in, testKey());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(oxel::ErrNotEnoughSpace)) << r.error().message();
  EXPECT_LT(in.given(), size_t{8} << 20);
  tmp->Dispose();
  EXPECT_EQ(storage->GetUsageInfo().Locked, 0);
}

// A store whose write throws (out of memory, say) ends the ingest with an
// error instead of leaving the reading waiting for a piece that never comes
// back.
TEST(PipedIngestTest, AWriteThatThrowsEndsTheIngest) {
  class ThrowingTemporary final : public oxel::Temporary {
   public:
    explicit ThrowingTemporary(oxel::Temporary& t) : t_(t) {}
    base::Result<void> Close() override { return t_.Close(); }
    void Dispose() override { t_.Dispose(); }
    oxel::FilePtr File() override { return t_.File(); }
    base::Result<size_t> Write(std::span<const char> data) override {
      if (++writes_ == 2) throw std::bad_alloc();
      return t_.Write(data);
    }
    base::Result<size_t> AppendFile(oxel::File& f) override { return t_.AppendFile(f); }

   private:
    oxel::Temporary& t_;
    int writes_ = 0;
  };
  auto storage = oxel::ram::NewRamStorage(64 << 20);
  PieceReader in(std::string(16 << 20, 'x'));
  auto tmp = storage->CreateFixedChunked("result");
  ThrowingTemporary throwing(*tmp);
  auto r = encryptIntoStorage(throwing, in, testKey());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("storing failed: "), std::string::npos) << r.error().message();
  EXPECT_LT(in.given(), size_t{8} << 20) << "the reading stopped";
  tmp->Dispose();
  EXPECT_EQ(storage->GetUsageInfo().Locked, 0);
}

}  // namespace
}  // namespace fenwox::client
