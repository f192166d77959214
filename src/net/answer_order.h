// AnswerOrder: keeps a connection's answers in request order while some of
// them are completed by other tasks (deferred answers, see
// ResponseWriter::defer).
//
// The connection's task reserves a place for each deferred answer; whichever
// task completes it hands over the answer's bytes, which go out at once, as
// far as the socket takes them without waiting, when every earlier answer is
// out (a completing task never blocks on a slow client). What the socket
// does not take, or what waits behind an earlier answer, is written by the
// connection's task: `flush` before it writes anything of its own, or
// `writeReady` when `wakeFd` tells it that bytes wait while it waits for the
// next request.
//
// Thread-safety: `reserve`, `flush`, `writeReady` and `wakeFd` belong to the
// connection's task; `complete` may be called from any task. The object is
// shared (it keeps the connection open) by the connection's task and by every
// deferred answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace fenwox::net {

class AnswerOrder {
 public:
  explicit AnswerOrder(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~AnswerOrder();
  AnswerOrder(const AnswerOrder&) = delete;
  AnswerOrder& operator=(const AnswerOrder&) = delete;

  // The place of the next answer in line.
  uint64_t reserve();
  // The answer in place `ticket` is whole: `bytes` go out as described
  // above. `closeAfter`: the connection ends after this answer (later
  // answers are dropped). Once per reserved place.
  void complete(uint64_t ticket, std::string bytes, bool closeAfter);

  // Waits until every answer before place `end` (every reserved one by
  // default) is complete and writes what is left of them, blocking with the
  // connection's write deadline. An error when writing failed or the
  // connection is to close after one of them: the connection cannot go on.
  base::Result<void> flush(uint64_t end = UINT64_MAX);
  // Writes what is complete and next in line without waiting for answers
  // still open; the same errors as `flush`.
  base::Result<void> writeReady();
  // True while a reserved answer is not yet written whole.
  bool outstanding();
  // Readable while bytes wait for the connection's task (see above); -1
  // until the first `reserve`.
  int wakeFd() const { return wakeFd_; }
  // Cancelled by the connection's task once no further request will be read
  // (the client went away, or the server stops): deferred answers still
  // open can no longer be asked for again.
  const base::Context& clientContext() const { return client_; }

 private:
  // Moves the complete answers next in line behind `unsent_`. REQUIRES(mutex_)
  void gatherLocked();
  // Writes what waits, as `flush` describes; `wait`: for open answers before `end` too.
  base::Result<void> writeOut(uint64_t end, bool wait);
  void signalLocked();

  std::shared_ptr<Conn> conn_;
  base::Context client_;
  int wakeFd_ = -1;  // eventfd, made by the first reserve
  std::mutex mutex_;
  std::condition_variable changed_;  // an answer was completed
  uint64_t reserved_ = 0;            // places handed out
  uint64_t gathered_ = 0;            // places whose bytes are in unsent_ or written
  std::map<uint64_t, std::pair<std::string, bool>> complete_;  // complete, waiting for earlier ones
  std::string unsent_;     // gathered bytes not yet written, in order
  bool writing_ = false;   // the connection's task is writing unsent_ bytes it took
  bool closing_ = false;   // an answer gathered ends the connection
  base::Error broken_;     // writing failed
};

}  // namespace fenwox::net
