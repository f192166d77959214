/*
 * Tests the gzip compressors, the decompressing body and the handler wrapper, from single objects
 * up to whole requests through a loopback server. Input comes from seeded generators, so a failure
 * repeats on the same build. Compressor output is decoded by plain zlib and once by Python instead
 * of by the project's own decoder, so a mistake shared by both sides would still show. Small sinks
 * and readers count calls, fail on demand or hand out a few bytes at a time. The last tests run a
 * server and a client together, and the final one adds a writer task that feeds the request
 * through a pipe.
 */
#include "net/gzip/gzip.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/pipe.h"
#include "base/task.h"
#include "net/client.h"
#include "net/message/multipart_reader.h"
#include "net/message/multipart_writer.h"
#include "net/message/response_recorder.h"
#include "net/reply.h"
#include "net/server.h"
#include "net/test_util.h"

namespace fenwox::net::gzip {
namespace {

using net::message::ResponseRecorder;

std::string someData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  // Compressible but not trivial: words from a small alphabet.
  while (s.size() < n) s.push_back(static_cast<char>('a' + rng() % 6 + (rng() % 9 == 0 ? 20 : 0)));
  return s;
}

// Makes a whole stream from one write and a close. The checks are EXPECT because a function that
// returns a value cannot use ASSERT.
std::string gzipOf(std::string_view data, bool flushing = false) {
  base::StringWriter out;
  auto c = flushing ? NewFlushingCompressor(out) : NewCompressor(out);
  EXPECT_TRUE(c->write(std::span<const char>(data.data(), data.size())).has_value());
  EXPECT_TRUE(c->close().has_value());
  return out.text;
}

// Decompresses with zlib directly: the whole stream must be complete and its trailer right.
std::string gunzipComplete(std::string_view gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper and verify the checksum
  // and length in the trailer itself.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Z_OK means there is more to do, so the loop goes on with an empty output buffer. A truncated
    // stream ends in Z_BUF_ERROR and a damaged one in Z_DATA_ERROR; both leave the loop and fail
    // the check for Z_STREAM_END. Bytes after the first member are not looked at.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg ? zs.msg : "");
  inflateEnd(&zs);
  return out;
}

// Decompresses what is there of a stream that may be cut off.
std::string gunzipPrefix(std::string_view gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Input used up with room left in the buffer means zlib holds nothing more back. If the buffer
    // was filled exactly, one more round is needed; it either yields further bytes or ends with
    // Z_BUF_ERROR. The result code is not checked, since a cut stream is expected here.
    if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  inflateEnd(&zs);
  return out;
}

TEST(FlushingCompressor, EveryWriteIsDecodableAtOnce) {
  base::StringWriter sink;
  auto c = NewFlushingCompressor(sink);
  std::string written;
  // The sizes include 200000, which is larger than the decoder's 16384-byte buffer, and 0, where
  // an empty write must succeed and leave the stream decodable. The 7 bytes after it show that the
  // stream still goes on.
  for (size_t size : {size_t{1}, size_t{100}, size_t{8192}, size_t{200000}, size_t{0}, size_t{7}}) {
    std::string piece = someData(size, static_cast<unsigned>(size));
    ASSERT_TRUE(c->write(std::span<const char>(piece.data(), piece.size())).has_value());
    written += piece;
    // Cut off here, before Close: everything written so far comes out.
    EXPECT_EQ(gunzipPrefix(sink.text), written) << "after a write of " << size;
  }
  ASSERT_TRUE(c->close().has_value());
  EXPECT_EQ(gunzipComplete(sink.text), written);
  // A repeated close succeeds, while a write after close must fail, because the trailer is already
  // out.
  EXPECT_TRUE(c->close().has_value());
  EXPECT_FALSE(c->write(std::span<const char>("x", 1)).has_value());
}

TEST(Compressors, RoundTripsThroughZlibAndPython) {
  std::string data = someData(300000, 7);
  for (bool flushing : {false, true}) {
    std::string gz = gzipOf(data, flushing);
    // Holds for both kinds of compressor: at about 3.1 bits per byte the ideal size is near 39
    // percent of the input, which leaves room for the flush markers.
    EXPECT_LT(gz.size(), data.size() / 2);
    EXPECT_EQ(gunzipComplete(gz), data);
  }
  // At the fastest level: another deflate stream of the same bytes.
  {
    base::StringWriter out;
    auto c = NewCompressor(out, Z_BEST_SPEED);
    EXPECT_TRUE(c->write(std::span<const char>(data.data(), data.size())).has_value());
    EXPECT_TRUE(c->close().has_value());
    EXPECT_LT(out.text.size(), data.size() / 2);
    EXPECT_NE(out.text, gzipOf(data)) << "the level is zlib's fastest, not the default";
    EXPECT_EQ(gunzipComplete(out.text), data);
  }
  // An empty stream is complete too.
  EXPECT_EQ(gunzipComplete(gzipOf("", true)), "");
  // An independent decoder agrees (including the trailer's size and checksum).
  std::string path = fmt::format("{}/gz-{}-{}", ::testing::TempDir(), getpid(), std::random_device()());
  {
    // The inner block destroys the stream, which flushes and closes the file before Python opens
    // it.
    std::ofstream f(path, std::ios::binary);
    f << gzipOf(data, true);
  }
  std::string cmd = "python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())' " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string decoded;
  char buf[65536];
  while (size_t n = fread(buf, 1, sizeof buf, p)) decoded.append(buf, n);
  // Python exits with a nonzero status when its gzip module raises an error, for instance on a bad
  // trailer, so this checks more than the bytes that arrived.
  EXPECT_EQ(pclose(p), 0);
  std::remove(path.c_str());
  // Compared as a bool so that a mismatch prints a size instead of two strings of 300000 bytes.
  EXPECT_TRUE(decoded == data) << "Python decoded " << decoded.size() << " bytes";
}

// The flushing compressor stores what deflate cannot shrink and probes the
// default level again every 32 writes: after an incompressible write, even
// zeros go stored until the probe, which compresses them and stays there.
TEST(Compressors, FlushingCompressorStoresIncompressibleWritesAndProbesAgain) {
  base::StringWriter out;
  auto c = NewFlushingCompressor(out);
  std::mt19937 rng(3);
  std::string random(8192, '\0');
  for (auto& ch : random) ch = static_cast<char>(rng());
  const std::string zeros(8192, '\0');
  std::string all;
  // Returns how many bytes this write added to the sink. As every write ends in a flush, the
  // difference belongs to this piece alone, apart from the gzip header that the first write also
  // brings.
  auto write = [&](const std::string& piece) {
    size_t before = out.text.size();
    EXPECT_TRUE(c->write(std::span<const char>(piece.data(), piece.size())));
    all += piece;
    return out.text.size() - before;
  };
  EXPECT_GE(write(random), random.size());  // at the default level: nothing gained
  std::vector<size_t> sizes;
  // Writes 0 to 31 are the 32 stored ones, each at least 8192 bytes long. Write 32 is the probe at
  // the default level, and write 33 shows that a probe which compressed keeps that level.
  for (int i = 0; i < 34; ++i) sizes.push_back(write(zeros));
  for (int i = 0; i < 32; ++i) EXPECT_GE(sizes[static_cast<size_t>(i)], zeros.size()) << "write " << i << " is stored";
  EXPECT_LT(sizes[32], 200u) << "the probe compresses";
  EXPECT_LT(sizes[33], 200u) << "and the level stays";
  ASSERT_TRUE(c->close());
  EXPECT_TRUE(gunzipComplete(out.text) == all);
}

// Each probe that finds the data still incompressible doubles the stored
// writes until the next one; a probe that compresses starts the count again
// at 32.
TEST(Compressors, FlushingCompressorProbesLessOftenWhileNothingCompresses) {
  base::StringWriter out;
  auto c = NewFlushingCompressor(out);
  std::mt19937 rng(5);
  const std::string zeros(8192, '\0');
  std::string all;
  auto write = [&](bool random) {
    std::string piece = zeros;
    if (random) {
      for (auto& ch : piece) ch = static_cast<char>(rng());
    }
    size_t before = out.text.size();
    EXPECT_TRUE(c->write(std::span<const char>(piece.data(), piece.size())));
    all += piece;
    return out.text.size() - before;
  };
  // The stored writes of zeros until one compresses: the probe.
  auto storedUntilProbe = [&] {
    // Returns the number of stored writes before the probe, without the probe itself. The bound of
    // 2000 is above the compressor's longest interval of 1024, so -1 means that no probe came at
    // all. The limit of 200 bytes separates the cases clearly: a stored piece takes more than
    // 8192.
    for (int i = 0; i < 2000; ++i) {
      if (write(false) < 200) return i;
    }
    return -1;
  };
  // This write fails to shrink but is no probe, so the interval stays at 32. Only a failed probe
  // doubles it.
  write(true);  // stored from here on
  for (int i = 0; i < 32; ++i) write(true);
  write(true);  // the first probe: still incompressible
  // After the failed probe the interval is 64, so 64 writes of zeros are stored and the 65th
  // compresses. That success puts the interval back to 32.
  EXPECT_EQ(storedUntilProbe(), 64);
  write(true);  // stored again, counting from 32
  EXPECT_EQ(storedUntilProbe(), 32);
  // Starts a second run from the default level: 32 stored writes, a failed probe, 64 stored
  // writes, a second failed probe, and then an interval of 128.
  write(true);
  for (int i = 0; i < 32; ++i) write(true);
  write(true);  // fails: 64
  for (int i = 0; i < 64; ++i) write(true);
  write(true);  // fails: 128
  EXPECT_EQ(storedUntilProbe(), 128);
  ASSERT_TRUE(c->close());
  EXPECT_TRUE(gunzipComplete(out.text) == all);
}

// A sink that takes `accept` writes and fails every later one, counting attempts.
class FailingSink : public base::Writer {
 public:
  explicit FailingSink(int accept) : accept_(accept) {}
  base::Result<void> write(std::span<const char> data) override {
    // Counted before the comparison, so refused writes count too and a test can tell whether the
    // sink was touched. With accept_ at 1 the first write passes and the second fails; with 0 all
    // of them fail. A refused write adds nothing to `text`.
    ++attempts;
    if (attempts > accept_) return base::fail(failure);
    text.append(data.data(), data.size());
    return base::ok();
  }
  int attempts = 0;
  std::string text;
  base::Error failure = base::errorf("sink broke");

 private:
  int accept_;
};

TEST(FlushingCompressor, ErrorsAreSticky) {
  // The header is the first write; the first write's flush is the second.
  {
    FailingSink sink(1);
    auto c = NewFlushingCompressor(sink);
    EXPECT_TRUE(c->write(std::span<const char>("first", 5)).has_value()) << "a flush failure waits for the next write";
    // Taken after the failed flush. An unchanged count later proves that the stored error was
    // returned before anything reached the sink.
    int attempts = sink.attempts;
    auto second = c->write(std::span<const char>("second", 6));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), sink.failure);
    EXPECT_EQ(sink.attempts, attempts) << "the second write wrote nothing";
    auto third = c->write(std::span<const char>("third", 5));
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), sink.failure);
  }
  {
    FailingSink sink(0);
    auto c = NewFlushingCompressor(sink);
    auto first = c->write(std::span<const char>("x", 1));
    ASSERT_FALSE(first.has_value()) << "a sink that fails at once fails the first write";
    EXPECT_EQ(first.error(), sink.failure);
  }
  {
    // A failure while compressing a large write (before the flush) is returned by that write.
    FailingSink sink(2);
    // The two accepted writes are used up by the header and by the flush of "a". The big piece
    // still takes some 400 KB when compressed, so output has to reach the sink, and fail there,
    // before its own flush is due.
    auto c = NewFlushingCompressor(sink);
    std::string big = someData(1 << 20, 3);
    EXPECT_TRUE(c->write(std::span<const char>("a", 1)).has_value());
    auto r = c->write(std::span<const char>(big.data(), big.size()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), sink.failure);
  }
}

// A sink that can be closed and remembers it, so that a compressor closing what it does not own
// would show.
class RecordingCloser : public base::WriteCloser {
 public:
  base::Result<void> write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return base::ok();
  }
  base::Result<void> close() override {
    closed = true;
    return base::ok();
  }
  std::string text;
  bool closed = false;
};

TEST(Compressors, NeitherClosesTheSink) {
  RecordingCloser sink;
  auto nop = NewNopCompressor(sink);
  // The explicit length of 13 keeps the zero byte and what follows it; without it the string would
  // end after "raw ".
  std::string data = std::string("raw \0 bytes\r\n", 13);
  ASSERT_TRUE(nop->write(std::span<const char>(data.data(), data.size())).has_value());
  ASSERT_TRUE(nop->close().has_value());
  EXPECT_EQ(sink.text, data);
  EXPECT_FALSE(sink.closed);
  ASSERT_TRUE(sink.write(std::span<const char>("more", 4)).has_value());

  RecordingCloser gzSink;
  auto gz = NewFlushingCompressor(gzSink);
  ASSERT_TRUE(gz->write(std::span<const char>("abc", 3)).has_value());
  ASSERT_TRUE(gz->close().has_value());
  EXPECT_FALSE(gzSink.closed);
  EXPECT_EQ(gunzipComplete(gzSink.text), "abc");
}

// Reads in small steps so the decoder works across many input reads.
class SteppedReader : public base::ReadCloser {
 public:
  SteppedReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) return base::fail(base::ErrEOF);
    // The smallest of the caller's buffer, the step and the remaining bytes. An empty buffer
    // before the end gives 0 bytes and no error; the end is reported only by a later call, never
    // together with data.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<void> close() override {
    ++closes;
    return base::ok();
  }
  int closes = 0;

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(GzipBody, DecodesMembersAndReportsDamage) {
  std::string a = someData(100000, 1), b = someData(5000, 2);
  // Step 1 splits the header, the trailers and the border between the two members over many reads.
  // Step 1 << 16 is more than the whole compressed input, so there only the size of the decoder's
  // own buffer limits a read.
  for (size_t step : {size_t{1}, size_t{13}, size_t{1} << 16}) {
    // Two members in a row, one with flushes and one without, must read as a single body. The
    // decoder therefore has to go on to a new header after the first trailer.
    auto src = std::make_shared<SteppedReader>(gzipOf(a, true) + gzipOf(b), step);
    auto body = newGZIPBody(src);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    auto all = base::readAll(**body);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_EQ(*all, a + b) << "step " << step;
    EXPECT_TRUE((*body)->close().has_value());
    // Closing the body passes on to its source, exactly once.
    EXPECT_EQ(src->closes, 1);
  }
  std::string gz = gzipOf(a);
  struct Case {
    const char* what;
    std::string body;
    bool atStart;  // newGZIPBody itself fails
    // The error the failure must match. When null, a read error must begin with "gzip: ", while a
    // failure at the start is only required to happen.
    const base::Error* sentinel;
  };
  std::string corrupt = gz;
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string badTrailer = gz;
  // The trailer is the last 8 bytes: four of CRC, then four of length. The sixth byte from the end
  // is thus the third CRC byte, and the length stays right.
  badTrailer[badTrailer.size() - 6] ^= 1;
  std::vector<Case> cases = {
      {"empty", "", true, &base::ErrEOF},
      {"plain text", "this is not gzip data", true, nullptr},
      {"cut in the header", gz.substr(0, 5), true, &base::ErrUnexpectedEOF},
      {"cut in the data", gz.substr(0, gz.size() / 2), false, &base::ErrUnexpectedEOF},
      {"cut before the trailer", gz.substr(0, gz.size() - 3), false, &base::ErrUnexpectedEOF},
      {"corrupt data", corrupt, false, nullptr},
      {"wrong checksum", badTrailer, false, nullptr},
      {"garbage after a member", gz + "garbage!", false, nullptr},
  };
  // A completely empty input gives ErrEOF, but a header cut after 5 of its 10 bytes gives
  // ErrUnexpectedEOF. Garbage after a complete member passes the start and fails later, when it is
  // read as the next header.
  for (const auto& c : cases) {
    auto body = newGZIPBody(std::make_shared<base::OwnedStringReader>(c.body));
    if (c.atStart) {
      ASSERT_FALSE(body.has_value()) << c.what;
      if (c.sentinel) {
        EXPECT_TRUE(body.error().is(*c.sentinel)) << c.what << ": " << body.error().message();
      }
      continue;
    }
    ASSERT_TRUE(body.has_value()) << c.what << ": " << body.error().message();
    auto all = base::readAll(**body);
    ASSERT_FALSE(all.has_value()) << c.what;
    EXPECT_FALSE(all.error().is(base::ErrEOF)) << c.what;
    if (c.sentinel) {
      EXPECT_TRUE(all.error().is(*c.sentinel)) << c.what << ": " << all.error().message();
    } else {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(all.error().message().rfind("gzip: ", 0), 0u) << c.what << ": " << all.error().message();
    }
  }
}

struct Seen {
  bool called = false;
  std::string body;
  std::string encoding;
  base::Error readError;
};

// The handler keeps a reference, so `seen` must outlive it. It answers 200 even when reading
// fails; a damaged body shows in `readError`, not in the status.
net::Handler recordingHandler(Seen& seen) {
  return [&seen](net::ResponseWriter& w, net::Request& req) {
    seen.called = true;
    seen.encoding = req.header.get("Content-Encoding");
    auto all = base::readAll(*req.body);
    if (all) {
      seen.body = *all;
    } else {
      seen.readError = all.error();
    }
    w.writeHeader(200);
  };
}

TEST(WithCompression, DecodesOnlyGzipPosts) {
  std::string data = someData(20000, 9);
  std::string gz = gzipOf(data, true);
  std::string plain = "plain body, not compressed";
  // The expected texts come from the decoder itself, so the test ties the 500 answer to that error
  // without repeating its wording.
  auto plainError = newGZIPBody(std::make_shared<base::OwnedStringReader>(plain)).error();
  auto emptyError = newGZIPBody(std::make_shared<base::OwnedStringReader>("")).error();
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::string> encodings;
    std::string body;
    int status;
    bool called;
    std::string seenBody;  // what the handler reads
  };
  std::vector<Case> cases = {
      {"gzip POST", "POST", {"gzip"}, gz, 200, true, data},
      {"first value counts", "POST", {"gzip", "identity"}, gz, 200, true, data},
      {"gzip only as second value", "POST", {"identity", "gzip"}, gz, 200, true, gz},
      {"upper case", "POST", {"GZIP"}, gz, 200, true, gz},
      {"deflate", "POST", {"deflate"}, gz, 200, true, gz},
      {"with parameters", "POST", {"gzip; q=1"}, gz, 200, true, gz},
      {"GET", "GET", {"gzip"}, gz, 200, true, gz},
      {"PUT", "PUT", {"gzip"}, plain, 200, true, plain},
      {"no encoding", "POST", {}, plain, 200, true, plain},
      {"uncompressed body marked gzip", "POST", {"gzip"}, plain, 500, false, ""},
      {"empty body marked gzip", "POST", {"gzip"}, "", 500, false, ""},
  };
  // Where the wrapper does not act, the handler must get the body byte for byte, still compressed
  // if it was sent so. A PUT marked gzip with a plain body is therefore no error.
  for (const auto& c : cases) {
    Seen seen;
    auto h = WithCompression(recordingHandler(seen));
    net::Request req;
    req.method = c.method;
    for (const auto& e : c.encodings) req.header.add("Content-Encoding", e);
    req.body = std::make_shared<base::OwnedStringReader>(c.body);
    ResponseRecorder w;
    h(w, req);
    EXPECT_EQ(w.status(), c.status) << c.what;
    EXPECT_EQ(seen.called, c.called) << c.what;
    if (c.called) {
      EXPECT_EQ(seen.body, c.seenBody) << c.what;
      EXPECT_EQ(seen.encoding, c.encodings.empty() ? "" : c.encodings.front()) << c.what << ": headers stay";
    } else {
      const auto& err = c.body.empty() ? emptyError : plainError;
      EXPECT_EQ(w.body(), err.message() + "\n") << c.what;
      EXPECT_EQ(w.sentHeader().get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sentHeader().get("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_NE(plainError.message().find("header"), std::string::npos) << plainError.message();

  // Damage after the header reaches the handler as a read error.
  std::string damaged = gz.substr(0, gz.size() / 2);
  Seen seen;
  auto h = WithCompression(recordingHandler(seen));
  net::Request req;
  req.method = "POST";
  req.header.set("Content-Encoding", "gzip");
  req.body = std::make_shared<base::OwnedStringReader>(damaged);
  ResponseRecorder w;
  h(w, req);
  EXPECT_TRUE(seen.called);
  EXPECT_TRUE(seen.readError.is(base::ErrUnexpectedEOF)) << seen.readError.message();
}

std::string run(const std::string& cmd) { return net::testing::commandOutput(cmd); }

TEST(WithCompression, ThroughARealServer) {
  // system() returns nonzero when the shell does not find curl, and the test is then skipped
  // instead of failed.
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  net::Server server(WithCompression([](net::ResponseWriter& w, net::Request& req) {
    auto all = base::readAll(*req.body);
    if (!all) {
      net::writeError(w, all.error().message(), 500);
      return;
    }
    // The size and the first 8 bytes in hex are enough to tell decompressed data from the raw gzip
    // stream, and keep the answer short.
    std::string answer = fmt::format("{} {}", all->size(), base::hexEncode(all->substr(0, 8)));
    (void)base::writeString(w, answer);
  }));
  // Port 0 lets the system pick a free port; the URL below takes the real one from
  // server.address().
  ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
  server.start();
  std::string data = someData(1 << 20, 5);
  std::string dir = ::testing::TempDir();
  std::string gzPath = fmt::format("{}/body-{}.gz", dir, getpid()), plainPath = gzPath + ".plain";
  {
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before curl reads it.
    std::ofstream(gzPath, std::ios::binary) << gzipOf(data, true);
    std::ofstream(plainPath, std::ios::binary) << "not gzip";
  }
  std::string url = fmt::format("http://{}/work", server.address());
  // The -w option prints a space and the status after the body, hence the " 200" and " 500" at the
  // end of the expected texts.
  std::string curl = "curl -s -w ' %{http_code}' -H 'Content-Type: application/octet-stream' ";
  EXPECT_EQ(run(curl + "-H 'Content-Encoding: gzip' --data-binary @" + gzPath + " " + url),
            fmt::format("{} {} 200", data.size(), base::hexEncode(data.substr(0, 8))));
  auto expectedError = newGZIPBody(std::make_shared<base::OwnedStringReader>("not gzip")).error();
  EXPECT_EQ(run(curl + "-H 'Content-Encoding: gzip' --data-binary @" + plainPath + " " + url),
            expectedError.message() + "\n 500");
  EXPECT_EQ(run(curl + "-H 'Content-Encoding: GZIP' --data-binary @" + plainPath + " " + url),
            fmt::format("8 {} 200", base::hexEncode(std::string_view("not gzip"))));
  server.stop();
  std::remove(gzPath.c_str());
  std::remove(plainPath.c_str());
}


// Random bytes: deflate cannot shrink them, so the compressed body has about
// their size and the cases below land around the decoder's buffer sizes.
std::string randomData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Damage anywhere after a valid gzip header, in a body of any size, reaches
// the handler as an error of its reads; only the header is checked up front.
TEST(WithCompression, DamageAfterTheHeaderReachesTheHandlerForEveryBodySize) {
  // The handler sends the outcome of its read as text with status 200, so the client can see which
  // error the handler got.
  net::Server server(WithCompression([](net::ResponseWriter& w, net::Request& req) {
    auto all = base::readAll(*req.body);
    std::string report = all ? fmt::format("read {}", all->size())
                             : fmt::format("error {}{}", all.error().is(base::ErrUnexpectedEOF) ? "(unexpected EOF) " : "",
                                           all.error().message());
    (void)base::writeString(w, report);
  }));
  ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
  server.start();
  net::Client client(net::Transport::make());
  // Returns status 0 and an empty text if no response came, so the comparisons in the loop fail
  // and the remaining cases still run.
  auto post = [&](std::string body) -> std::pair<int, std::string> {
    auto req = net::makeRequest("POST", fmt::format("http://{}/w", server.address()),
                                std::make_shared<base::OwnedStringReader>(std::move(body)));
    EXPECT_TRUE(req.has_value());
    if (!req) return {0, ""};
    req->header.set("Content-Encoding", "gzip");
    auto res = client.Do(std::move(*req));
    EXPECT_TRUE(res) << res.err().message();
    if (!res) return {0, ""};
    auto answer = base::readAll(*res->body);
    return {res->status, answer ? *answer : answer.error().message()};
  };

  // A header with a file name in it, as gzip(1) writes: the header is longer.
  auto withName = [](std::string gz) {
    // Byte 3 holds the header flags, and 0x08 announces a file name. The name goes right after the
    // 10 fixed bytes and ends with a zero byte: 8 letters and the zero make 9, so the header grows
    // to 19. This works only on a header without other optional fields.
    gz[3] = static_cast<char>(gz[3] | 0x08);
    gz.insert(10, std::string("work.bin\0", 9));
    return gz;
  };
  struct Damage {
    const char* what;
    // Takes the stream by value, so each damage starts from an intact copy. `header` is the offset
    // of the first deflate byte, whose bits 1 and 2 are the block type; 0x06 sets both, giving the
    // reserved type 3. The cut in the data keeps just over half of the deflate part, for example
    // 51 of 100 bytes.
    std::function<std::string(std::string, size_t header)> apply;
    std::string error;  // how the handler's read ends
  } damages[] = {
      {"reserved block type", [](std::string gz, size_t h) { gz[h] = static_cast<char>(gz[h] | 0x06); return gz; },
       "error gzip: invalid block type"},
      {"wrong checksum", [](std::string gz, size_t) { gz[gz.size() - 8] ^= 1; return gz; },
       "error gzip: incorrect data check"},
      {"wrong length", [](std::string gz, size_t) { gz[gz.size() - 1] ^= 1; return gz; },
       "error gzip: incorrect length check"},
      {"cut after the header", [](std::string gz, size_t h) { return gz.substr(0, h); },
       "error (unexpected EOF) unexpected EOF"},
      {"cut in the data", [](std::string gz, size_t h) { return gz.substr(0, h + (gz.size() - 8 - h) / 2 + 1); },
       "error (unexpected EOF) unexpected EOF"},
      {"cut in the trailer", [](std::string gz, size_t) { return gz.substr(0, gz.size() - 3); },
       "error (unexpected EOF) unexpected EOF"},
  };
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{32 * 1024 - 40}, size_t{32 * 1024},
                      size_t{32 * 1024 + 40}, size_t{64 * 1024 + 17}, size_t{1} << 20}) {
    std::string data = randomData(size, static_cast<unsigned>(size));
    for (bool named : {false, true}) {
      std::string gz = gzipOf(data);
      if (named) gz = withName(gz);
      size_t header = named ? 19 : 10;
      SCOPED_TRACE(fmt::format("{} bytes{}", size, named ? ", named" : ""));
      // The undamaged stream goes first, so a wrong header offset or a bad named header shows here
      // and not as a puzzling damage result.
      EXPECT_EQ(post(gz), std::make_pair(200, fmt::format("read {}", size)));
      for (const auto& d : damages) {
        auto [status, answer] = post(d.apply(gz, header));
        EXPECT_EQ(status, 200) << d.what << ": " << answer;
        EXPECT_EQ(answer, d.error) << d.what;
      }
    }
  }
  server.stop();
}

// The buyer's chain end to end: a writer task feeds multipart parts through a
// flushing compressor into a pipe that is the body of a client POST; the
// server decompresses and reads the parts while they are still being written.
TEST(WithCompression, StreamsACompressedMultipartBodyFromAWriterTask) {
  std::string work = someData(2 << 20, 11);
  net::Server server(WithCompression([](net::ResponseWriter& w, net::Request& req) {
    auto r = net::message::NewRequestMultipartReader(req);
    if (!r) {
      net::writeError(w, r.error().message(), 500);
      return;
    }
    std::string answer;
    while (true) {
      // After the last part this fails with end of file, whose text "EOF" closes the answer. Any
      // other ending, such as a cut stream, would leave a different text there.
      auto p = (*r)->NextPart();
      if (!p) {
        answer += p.error().message();
        break;
      }
      auto data = base::readAll(**p);
      if (!data) {
        answer += data.error().message();
        break;
      }
      answer += fmt::format("{}={} {};", (*p)->FormName(), data->size(), base::hexEncode(data->substr(0, 4)));
    }
    (void)base::writeString(w, answer);
  }));
  ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
  server.start();

  auto [reader, writer] = base::makePipe();
  std::shared_ptr<base::Reader> body(std::move(reader));
  // Set by the writer task and read here only after join(), which orders the two accesses.
  base::Error writeErr;
  auto pipeWriter = std::shared_ptr<base::PipeWriter>(std::move(writer));
  // The compressor refers to the pipe writer and the multipart writer to the compressor without
  // owning them, so they are declared from the inside out and destroyed in the reverse order.
  auto compressor = NewFlushingCompressor(*pipeWriter);
  net::message::MultipartWriter mw(*compressor);
  std::string contentType = mw.FormDataContentType();
  auto task = base::spawn("body writer", [&] {
    // Records the error and passes it into the pipe, so that the client reading the body sees a
    // failure and not a normal end.
    auto fail = [&](base::Error e) {
      writeErr = e;
      (void)pipeWriter->closeWithError(e);
    };
    auto part = mw.CreateFormFile("work", "workfile.bin");
    if (!part) return fail(part.error());
    // 2 MiB in steps of 8192 makes 256 writes, each flushed by the compressor, so the server can
    // decode parts long before the stream ends.
    for (size_t off = 0; off < work.size(); off += 8192) {
      if (auto r = (*part)->write(std::span<const char>(work.data() + off, std::min<size_t>(8192, work.size() - off))); !r) {
        return fail(r.error());
      }
    }
    if (auto r = mw.WriteField("buyersecret", std::string(64, 'f')); !r) return fail(r.error());
    // The order matters: the closing boundary has to go through the compressor, the compressor
    // then writes its final block and trailer, and only after that does closing the pipe end the
    // request body.
    if (auto r = mw.Close(); !r) return fail(r.error());
    if (auto r = compressor->close(); !r) return fail(r.error());
    (void)pipeWriter->close();
  });
  auto req = net::makeRequest("POST", fmt::format("http://{}/w", server.address()), body);
  ASSERT_TRUE(req.has_value());
  req->header.set("Content-Type", contentType);
  req->header.set("Content-Encoding", "gzip");
  net::Client client(net::Transport::make());
  auto res = client.Do(std::move(*req));
  // Joined before the assertions on the response, because a failed ASSERT returns at once and the
  // task uses local variables by reference.
  task.join();
  ASSERT_TRUE(res) << res.err().message();
  EXPECT_EQ(res->status, 200);
  auto answer = base::readAll(*res->body);
  ASSERT_TRUE(answer.has_value());
  // The letter f is 0x66, so the first four bytes of the secret appear as 66666666.
  EXPECT_EQ(*answer, fmt::format("work={} {};buyersecret=64 66666666;EOF", work.size(), base::hexEncode(work.substr(0, 4))));
  EXPECT_FALSE(writeErr) << writeErr.message();
  server.stop();
}

}  // namespace
}  // namespace fenwox::net::gzip
