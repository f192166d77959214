#include "net/gzip/gzip.h"

#include <algorithm>

#include "base/line_logger.h"
#include "net/reply.h"

namespace fenwox::net::gzip {

namespace {

constexpr size_t kInputSize = 32 * 1024;
constexpr size_t kOutputSize = 32 * 1024;

base::Error zlibError(const z_stream& zs, int code) {
  if (zs.msg != nullptr) return base::errorf("gzip: {}", zs.msg);
  return base::errorf("gzip: zlib error {}", code);
}

}  // namespace

// ---- decompression ----

gzipBody::gzipBody(std::shared_ptr<base::Reader> compressed) : compressed_(std::move(compressed)), in_(kInputSize) {}

gzipBody::~gzipBody() {
  if (zinit_) inflateEnd(&zs_);
}

base::Result<void> gzipBody::fillInput() {
  auto n = compressed_->read(std::span<char>(in_.data(), in_.size()));
  if (!n) {
    if (n.error().is(base::ErrEOF)) {
      inputEOF_ = true;
      return base::ok();
    }
    return base::fail(n.error());
  }
  zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
  zs_.avail_in = static_cast<uInt>(*n);
  return base::ok();
}

// Runs the decoder through the gzip header and no further: Z_BLOCK stops it
// before the first deflate block, so only the header is checked up front and
// any later damage is left for the reads of the handler.
base::Result<void> gzipBody::readHeader() {
  if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return base::fail(base::errorf("gzip: decoder initialisation failed"));
  zinit_ = true;
  if (inflateGetHeader(&zs_, &head_) != Z_OK) return base::fail(base::errorf("gzip: decoder initialisation failed"));
  char none;
  while (head_.done == 0) {
    if (zs_.avail_in == 0) {
      if (auto r = fillInput(); !r) return base::fail(r.error());
      if (inputEOF_) return base::fail(zs_.total_in == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
    }
    zs_.next_out = reinterpret_cast<Bytef*>(&none);  // the header gives no output
    zs_.avail_out = 0;
    int rc = inflate(&zs_, Z_BLOCK);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return base::fail(zlibError(zs_, rc));
  }
  return base::ok();
}

base::Result<std::shared_ptr<gzipBody>> newGZIPBody(std::shared_ptr<base::Reader> body) {
  std::shared_ptr<gzipBody> g(new gzipBody(std::move(body)));
  if (auto r = g->readHeader(); !r) return base::fail(r.error());
  return g;
}

base::Result<size_t> gzipBody::read(std::span<char> buf) {
  if (closed_) return base::fail(base::errorf("gzip: read on closed body"));
  if (err_) return base::fail(err_);
  if (buf.empty()) return size_t{0};
  while (true) {
    if (memberDone_) {
      // Another gzip member may follow; the body ends only at the end of the input.
      if (zs_.avail_in == 0) {
        if (auto r = fillInput(); !r) {
          err_ = r.error();
          return base::fail(err_);
        }
        if (inputEOF_) {
          err_ = base::ErrEOF;
          return base::fail(err_);
        }
      }
      inflateReset(&zs_);
      memberDone_ = false;
    }
    if (zs_.avail_in == 0 && !inputEOF_) {
      if (auto r = fillInput(); !r) {
        err_ = r.error();
        return base::fail(err_);
      }
    }
    if (zs_.avail_in == 0 && inputEOF_) {
      err_ = base::ErrUnexpectedEOF;
      return base::fail(err_);
    }
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = buf.size() - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      memberDone_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = zlibError(zs_, rc);
      if (produced > 0) return produced;
      return base::fail(err_);
    }
    if (produced > 0) return produced;
  }
}

base::Result<void> gzipBody::close() {
  base::Error decoderErr;
  if (!closed_) {
    closed_ = true;
    if (zinit_ && inflateEnd(&zs_) != Z_OK) decoderErr = base::errorf("gzip: decoder close failed");
    zinit_ = false;
  }
  base::Result<void> bodyResult = base::ok();
  if (auto* c = dynamic_cast<base::Closer*>(compressed_.get())) bodyResult = c->close();
  if (decoderErr) return base::fail(decoderErr);
  return bodyResult;
}

net::Handler WithCompression(net::Handler h) {
  return [h = std::move(h)](net::ResponseWriter& w, net::Request& req) {
    if (req.method == "POST" && req.header.get("Content-Encoding") == "gzip") {
      base::logLine("Handling GZIP-compressed POST.\n");
      auto body = newGZIPBody(req.body);
      if (!body) {
        net::writeError(w, body.error().message(), 500);
        return;
      }
      net::Request decoded = req;
      decoded.body = std::move(*body);
      h(w, decoded);
      return;
    }
    h(w, req);
  };
}

// ---- compression ----

flushingCompressor::flushingCompressor(base::Writer& w, bool flushEveryWrite, int level)
    : w_(w), flushEveryWrite_(flushEveryWrite), level_(level), out_(kOutputSize) {
  // Raw deflate with our own gzip header and trailer, so the header goes out
  // with the first write as a write of its own.
  if (deflateInit2(&zs_, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    zinit_ = true;
  } else {
    err_ = base::errorf("gzip: encoder initialisation failed");
  }
  crc_ = crc32(0, nullptr, 0);
}

flushingCompressor::~flushingCompressor() {
  if (zinit_) deflateEnd(&zs_);
}

base::Result<void> flushingCompressor::writeHeader() {
  if (headerWritten_) return base::ok();
  headerWritten_ = true;
  // Magic, deflate, no flags, no time, no extra flags, unknown OS.
  static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  return w_.write(std::span<const char>(kHeader, sizeof kHeader));
}

// Deflates the pending input with `flush`, sending each full output buffer on.
base::Result<void> flushingCompressor::deflateAll(int flush) {
  while (true) {
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return base::fail(zlibError(zs_, rc));
    size_t have = out_.size() - zs_.avail_out;
    if (have > 0) {
      if (auto r = w_.write(std::span<const char>(out_.data(), have)); !r) return base::fail(r.error());
      sent_ += have;
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return base::ok();
      continue;
    }
    // Done when deflate left output space: all input taken and the flush complete.
    if (zs_.avail_out != 0 && zs_.avail_in == 0) return base::ok();
  }
}

base::Result<void> flushingCompressor::write(std::span<const char> data) {
  if (err_) return base::fail(err_);
  if (closed_) return base::fail(base::errorf("gzip: write after close"));
  if (auto r = writeHeader(); !r) {
    err_ = r.error();
    return base::fail(err_);
  }
  crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size());
  size_ += static_cast<uint32_t>(data.size());
  const uint64_t sentBefore = sent_;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    size_t n = std::min<size_t>(left, UINT32_MAX);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    zs_.avail_in = static_cast<uInt>(n);
    if (auto r = deflateAll(Z_NO_FLUSH); !r) {
      err_ = r.error();
      return base::fail(err_);
    }
    p += n;
    left -= n;
  }
  if (flushEveryWrite_) {
    // A failed flush is kept and reported by the next write.
    if (auto r = deflateAll(Z_SYNC_FLUSH); !r) {
      err_ = r.error();
    } else {
      adaptLevel(data.size(), sent_ - sentBefore);
    }
  }
  return base::ok();
}

void flushingCompressor::adaptLevel(size_t in, uint64_t out) {
  // Everything written so far is flushed, so the level may change here
  // without touching what was compressed.
  bool wantStored = stored_;
  int interval = probeInterval_;
  if (!stored_) {
    // Less than 1/64 saved: deflate gains nothing worth its time.
    wantStored = in >= 1024 && out * 64 >= static_cast<uint64_t>(in) * 63;
    // A probe that failed waits twice as long for the next one: on a long
    // incompressible stream the probes cost next to nothing.
    if (wantStored) interval = probed_ ? std::min(2 * probeInterval_, kMaxProbeInterval) : kProbeInterval;
    probed_ = false;
  } else if (++storedWrites_ >= probeInterval_) {
    wantStored = false;
  }
  if (wantStored == stored_) return;
  zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
  zs_.avail_out = static_cast<uInt>(out_.size());
  int rc = deflateParams(&zs_, wantStored ? Z_NO_COMPRESSION : level_, Z_DEFAULT_STRATEGY);
  // Nothing is pending after the flush, but whatever deflate emitted goes on.
  if (size_t have = out_.size() - zs_.avail_out; have > 0) {
    if (auto r = w_.write(std::span<const char>(out_.data(), have)); !r) err_ = r.error();
    sent_ += have;
  }
  if (rc != Z_OK) return;
  stored_ = wantStored;
  storedWrites_ = 0;
  probeInterval_ = interval;
  probed_ = !wantStored;
}

base::Result<void> flushingCompressor::close() {
  if (closed_) return base::ok();
  closed_ = true;
  if (!zinit_) return base::fail(base::errorf("gzip: encoder initialisation failed"));
  if (auto r = writeHeader(); !r) return base::fail(r.error());
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  if (auto r = deflateAll(Z_FINISH); !r) return base::fail(r.error());
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
  for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(size_ >> (8 * i));
  return w_.write(std::span<const char>(reinterpret_cast<const char*>(trailer), sizeof trailer));
}

std::unique_ptr<base::WriteCloser> NewFlushingCompressor(base::Writer& w) {
  return std::make_unique<flushingCompressor>(w, true);
}

std::unique_ptr<base::WriteCloser> NewCompressor(base::Writer& w, int level) {
  return std::make_unique<flushingCompressor>(w, false, level);
}

std::unique_ptr<base::WriteCloser> NewNopCompressor(base::Writer& w) { return std::make_unique<nopCompressor>(w); }

}  // namespace fenwox::net::gzip
