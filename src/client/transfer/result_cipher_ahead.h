// ResultCipherAhead: the result cipher's key stream (result_cipher.h),
// computed ahead of the data in a task of its own once a stream is large.
//
// AES-256-OFB cannot be spread over cores: each key stream block is the
// encryption of the one before, about 1 GB/s on one core, and the task that
// also reads a worker's answer and sends it on would otherwise stop for it
// at every piece. The key stream does not depend on the data, so a task of
// its own computes it a few pieces ahead and the calling task only XORs.
// The first kInlineBytes are applied in the calling task, as ResultCipher
// does, so that a small result starts no task and computes no key stream
// it does not use.
//
// Memory: kPieces pieces of kPieceBytes go round between the two tasks.
// Destruction stops the task and joins it, wherever it waits. `apply`
// belongs to one task; the key stream task touches only its own state and
// the two queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bounded_queue.h"
#include "base/task.h"
#include "client/transfer/result_cipher.h"
#include "common/fenwox/values.h"

namespace fenwox::client {

class ResultCipherAhead {
 public:
  static constexpr uint64_t kInlineBytes = 1 << 20;
  static constexpr size_t kPieceBytes = 256 * 1024;
  static constexpr size_t kPieces = 4;

  explicit ResultCipherAhead(const common::fenwox::Tkey& key);
  ~ResultCipherAhead();
  ResultCipherAhead(const ResultCipherAhead&) = delete;
  ResultCipherAhead& operator=(const ResultCipherAhead&) = delete;

  // XORs `data` with the next bytes of the key stream, the same bytes as
  // ResultCipher::apply gives. Throws the fault "result key stream ended"
  // if the key stream task failed.
  void apply(std::span<char> data);

  // Whether the key stream task has been started (for tests).
  bool ahead() const { return task_.joinable(); }

 private:
  void run();

  // Only the calling task uses it until the key stream task starts; from
  // then on only that task.
  ResultCipher cipher_;
  uint64_t inlineDone_ = 0;  // bytes applied in the calling task
  base::BoundedQueue<std::vector<char>> filled_{kPieces};  // key stream, in order
  base::BoundedQueue<std::vector<char>> spare_{kPieces};   // pieces to fill again
  std::vector<char> current_;  // the key stream piece being used; calling task
  size_t used_ = 0;            // of current_
  base::Task task_;
};

}  // namespace fenwox::client
