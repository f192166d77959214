// Compressed request bodies: the seller's decompressing handler wrapper and
// the buyer's compressing writers (gzip, RFC 1952, on zlib).
//
// `WithCompression` wraps a handler: a POST whose first Content-Encoding value
// is exactly "gzip" gets a body that reads the decompressed data (`gzipBody`);
// if the gzip header cannot be read, the answer is 500 with the decoder's
// error text and the wrapped handler is not called. Only the header is read
// up front: damage after it (corrupt data, a wrong checksum or length, a cut)
// reaches the handler as an error of its reads, whatever the body's size.
// Anything else passes through unchanged.
//
// `NewFlushingCompressor` gives a gzip writer (default level) that does a sync
// flush after every write, so the receiver can decompress everything written
// so far; its first error is sticky, and a failed flush is reported by the
// next write. `NewNopCompressor` passes bytes through and its close does
// nothing. `NewCompressor` is a gzip writer without the flushes, at the
// default level or a given one. No
// compressor closes its sink. Each object belongs to one task.
#pragma once

#include <memory>
#include <vector>

#include <zlib.h>

#include "base/error.h"
#include "base/stream.h"
#include "net/handler.h"

namespace fenwox::net::gzip {

// Wraps `h` with decompression of gzip-encoded POST bodies.
net::Handler WithCompression(net::Handler h);

// The decompressed view of a request body.
class gzipBody : public base::ReadCloser {
 public:
  ~gzipBody() override;
  gzipBody(const gzipBody&) = delete;
  gzipBody& operator=(const gzipBody&) = delete;

  // Reads decompressed bytes; base::ErrEOF after the last gzip member,
  // base::ErrUnexpectedEOF if the body ends inside one, the decoder's error on corrupt data.
  base::Result<size_t> read(std::span<char> buf) override;
  // Closes the decoder, then the received body (if it is closable); the decoder's error comes first.
  base::Result<void> close() override;

 private:
  friend base::Result<std::shared_ptr<gzipBody>> newGZIPBody(std::shared_ptr<base::Reader> body);
  explicit gzipBody(std::shared_ptr<base::Reader> compressed);
  base::Result<void> readHeader();
  base::Result<void> fillInput();

  std::shared_ptr<base::Reader> compressed_;
  z_stream zs_{};
  gz_header head_{};
  bool zinit_ = false;
  bool closed_ = false;
  bool memberDone_ = false;
  bool inputEOF_ = false;
  base::Error err_;
  std::vector<char> in_;
};

// Starts a gzip decoder on `body` and reads the gzip header at once, and
// nothing after it.
base::Result<std::shared_ptr<gzipBody>> newGZIPBody(std::shared_ptr<base::Reader> body);

// A gzip writer over a sink it does not own; `Close` finishes the stream.
//
// When it flushes after every write (the chunk data stream), a write that
// deflate could not shrink switches the encoder to stored blocks (level 0)
// for the following writes, and after kProbeInterval writes one tries the
// default level again; each probe that finds the data still incompressible
// doubles the writes until the next one (up to kMaxProbeInterval), and the
// interval starts again at kProbeInterval once a probe compressed:
// incompressible chunks (random or already compressed data) then cost a
// copy and a CRC instead of a futile deflate pass, while compressible ones
// are still compressed. The stream is valid gzip either way.
class flushingCompressor : public base::WriteCloser {
 public:
  flushingCompressor(base::Writer& w, bool flushEveryWrite, int level = Z_DEFAULT_COMPRESSION);
  ~flushingCompressor() override;
  flushingCompressor(const flushingCompressor&) = delete;
  flushingCompressor& operator=(const flushingCompressor&) = delete;

  // Fails at once with the stored error; otherwise compresses `data`, then
  // (when flushing) sync-flushes and stores the flush's result.
  base::Result<void> write(std::span<const char> data) override;
  // Writes the final block and the trailer; the stored error is not reported.
  base::Result<void> close() override;

 private:
  // Writes at stored level between two tries of the default level.
  static constexpr int kProbeInterval = 32;
  static constexpr int kMaxProbeInterval = 1024;

  base::Result<void> writeHeader();
  base::Result<void> deflateAll(int flush);
  // Chooses the level for the next write from how the last one compressed.
  void adaptLevel(size_t in, uint64_t out);
  base::Writer& w_;
  bool flushEveryWrite_;
  int level_;  // zlib's, when not stored
  z_stream zs_{};
  bool zinit_ = false;
  bool headerWritten_ = false;
  bool closed_ = false;
  uLong crc_ = 0;
  uint32_t size_ = 0;  // input size modulo 2^32
  uint64_t sent_ = 0;  // compressed bytes written to the sink
  bool stored_ = false;  // at level 0 (see the class comment)
  int storedWrites_ = 0;  // writes since switching to level 0
  int probeInterval_ = kProbeInterval;  // stored writes before the next probe
  bool probed_ = false;  // the last write at the default level was a probe
  base::Error err_;
  std::vector<char> out_;
};

// Passes writes to the sink unchanged; `Close` does nothing.
class nopCompressor : public base::WriteCloser {
 public:
  explicit nopCompressor(base::Writer& w) : w_(w) {}
  base::Result<void> write(std::span<const char> data) override { return w_.write(data); }
  base::Result<void> close() override { return base::ok(); }

 private:
  base::Writer& w_;
};

std::unique_ptr<base::WriteCloser> NewFlushingCompressor(base::Writer& w);
// `level` is zlib's (Z_BEST_SPEED for a large body on the critical path).
std::unique_ptr<base::WriteCloser> NewCompressor(base::Writer& w, int level = Z_DEFAULT_COMPRESSION);
std::unique_ptr<base::WriteCloser> NewNopCompressor(base::Writer& w);

}  // namespace fenwox::net::gzip
