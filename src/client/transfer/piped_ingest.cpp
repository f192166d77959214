#include "client/transfer/piped_ingest.h"

#include <limits>
#include <vector>

#include "base/bounded_queue.h"
#include "base/scope_guard.h"
#include "base/task.h"
#include "client/transfer/result_cipher_ahead.h"

namespace fenwox::client {

namespace {

constexpr size_t kPieceBytes = 256 * 1024;
// One piece in each task and two in flight keep both tasks busy.
constexpr size_t kPieces = 4;

struct piece {
  std::vector<char> bytes;
  size_t used = 0;
};

}  // namespace

PipedIngestOutcome pipedIngest(oxel::Temporary& tmp, base::Reader& r, uint64_t limit, const PieceStep& step) {
  PipedIngestOutcome out;
  base::BoundedQueue<piece> filled(kPieces);
  base::BoundedQueue<piece> spare(kPieces);
  for (size_t i = 0; i < kPieces; ++i) (void)spare.push(piece{std::vector<char>(kPieceBytes), 0});
  base::Error writeErr;
  // Ends when `filled` is closed and drained; a failed write closes both
  // queues, so that the reading stops at its next piece.
  // A write that throws ends the task as a failed one does, so that the
  // reading never waits for a spare piece that cannot come back.
  base::Task ingest = base::spawn("piped ingest", [&] {
    auto fail = [&](base::Error e) {
      writeErr = std::move(e);
      filled.close();
      spare.close();
    };
    try {
      for (;;) {
        auto p = filled.pop();
        if (!p) return;
        if (auto w = tmp.Write(std::span<const char>(p->bytes.data(), p->used)); !w) return fail(w.error());
        (void)spare.push(std::move(*p));
      }
    } catch (const std::exception& e) {
      fail(base::errorf("storing failed: {}", e.what()));
    }
  });
  base::ScopeGuard join([&] {
    filled.close();
    ingest.join();
  });
  bool stopped = false;  // by the ingest task's failure
  while (!out.ended && !out.err && out.copied < limit) {
    auto p = spare.pop();
    if (!p) {
      stopped = true;
      break;
    }
    // Fill the piece, up to the limit, from as many reads as it takes.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(p->bytes.size(), limit - out.copied));
    p->used = 0;
    while (p->used < room) {
      auto n = r.read(std::span<char>(p->bytes.data() + p->used, room - p->used));
      if (!n) {
        if (n.error().is(base::ErrEOF)) {
          out.ended = true;
        } else {
          out.err = n.error();
        }
        break;
      }
      p->used += *n;
    }
    out.copied += p->used;
    if (p->used == 0) continue;
    if (step) {
      if (auto done = step(std::span<char>(p->bytes.data(), p->used)); !done) {
        out.err = done.error();
        out.copied -= p->used;
        out.ended = false;
        break;
      }
    }
    if (!filled.push(std::move(*p))) stopped = true;
    if (stopped) break;
  }
  join.dismiss();
  filled.close();
  ingest.join();
  if (!out.err && writeErr) out.err = writeErr;
  if (stopped) out.ended = false;
  return out;
}

namespace {

base::Result<void> ingestAll(oxel::Temporary& tmp, base::Reader& r, const PieceStep& step) {
  PipedIngestOutcome c = pipedIngest(tmp, r, std::numeric_limits<uint64_t>::max(), step);
  if (c.err) return base::fail(c.err);
  return base::ok();
}

}  // namespace

base::Result<void> storeAll(oxel::Temporary& tmp, base::Reader& r) { return ingestAll(tmp, r, {}); }

base::Result<void> encryptIntoStorage(oxel::Temporary& tmp, base::Reader& result, const common::fenwox::Tkey& key) {
  ResultCipherAhead cipher(key);
  return ingestAll(tmp, result, [&](std::span<char> piece) -> base::Result<void> {
    cipher.apply(piece);
    return base::ok();
  });
}

base::Result<void> encryptIntoStorageAndSend(oxel::Temporary& tmp, base::Reader& result,
                                             const common::fenwox::Tkey& key, base::Writer& out) {
  // The key stream is computed ahead: this task only reads, XORs and sends.
  ResultCipherAhead cipher(key);
  return ingestAll(tmp, result, [&](std::span<char> piece) {
    cipher.apply(piece);
    return out.write(piece);
  });
}

}  // namespace fenwox::client
