// Large streamed transfers: a 1 GiB upload and a 1 GiB download through the
// server and the client, with the process's resident memory watched.
#include <cstring>

#include <gtest/gtest.h>

#include "net/client.h"
#include "net/test_util.h"

namespace fenwox::net {
namespace {

using testing::startServer;
using testing::urlOf;

// The byte at position p is pattern()[p % period]; the prime period keeps
// any misplaced or repeated block visible.
constexpr size_t period = 65537;
const std::string& pattern() {
  static const std::string p = [] {
    std::string s(period + 256 * 1024, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < period; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s[i] = static_cast<char>(x);
    }
    for (size_t i = period; i < s.size(); ++i) s[i] = s[i - period];  // lets one memcpy cross the wrap
    return s;
  }();
  return p;
}

class PatternReader : public base::Reader {
 public:
  explicit PatternReader(uint64_t total) : left_(total) {}
  base::Result<size_t> read(std::span<char> buf) override {
    if (left_ == 0) return base::fail(base::ErrEOF);
    size_t n = static_cast<size_t>(std::min<uint64_t>({buf.size(), left_, 256 * 1024}));
    std::memcpy(buf.data(), pattern().data() + pos_ % period, n);
    pos_ += n;
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
  uint64_t pos_ = 0;
};

// Checks that what it is given is the pattern, from position 0 on.
struct PatternCheck {
  uint64_t pos = 0;
  bool good = true;
  void take(std::span<const char> d) {
    while (!d.empty()) {
      size_t n = std::min<size_t>(d.size(), 256 * 1024);
      if (std::memcmp(d.data(), pattern().data() + pos % period, n) != 0) good = false;
      pos += n;
      d = d.subspan(n);
    }
  }
};

constexpr uint64_t GiB = 1ull << 30;

TEST(Transfer, OneGiBUploadAndDownloadInBoundedMemory) {
  pattern();
  PatternCheck uploaded;
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/up") {
      std::vector<char> buf(256 * 1024);
      for (;;) {
        auto n = r.body->read(buf);
        if (!n) break;
        uploaded.take(std::span<const char>(buf.data(), *n));
      }
      (void)base::writeString(w, std::to_string(uploaded.pos));
    } else {
      w.header().set("Content-Length", std::to_string(GiB));  // sized download, chunked upload
      PatternReader gen(GiB);
      std::vector<char> buf(256 * 1024);
      for (;;) {
        auto n = gen.read(buf);
        if (!n || !w.write(std::span<const char>(buf.data(), *n))) break;
      }
    }
  });
  Client client(Transport::make());
  size_t rssBefore = testing::residentBytes();

  auto up = client.post(urlOf(*srv, "/up"), "application/octet-stream", std::make_shared<PatternReader>(GiB));
  ASSERT_TRUE(up) << up.err();
  EXPECT_EQ(*base::readAll(*up->body), std::to_string(GiB));
  EXPECT_TRUE(uploaded.good);

  auto down = client.get(urlOf(*srv, "/down"));
  ASSERT_TRUE(down) << down.err();
  EXPECT_EQ(down->contentLength, static_cast<int64_t>(GiB));
  PatternCheck downloaded;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = down->body->read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().is(base::ErrEOF)) << n.error();
      break;
    }
    downloaded.take(std::span<const char>(buf.data(), *n));
  }
  EXPECT_EQ(downloaded.pos, GiB);
  EXPECT_TRUE(downloaded.good);

  size_t rssAfter = testing::residentBytes();
  EXPECT_LT(rssAfter, rssBefore + (64u << 20)) << "resident memory grew from " << rssBefore << " to " << rssAfter;
}

}  // namespace
}  // namespace fenwox::net
