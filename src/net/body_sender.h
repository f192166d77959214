// BodySender: the task of one client exchange that streams its request body
// after the header went out: raw when the length is known, else chunked.
//
// However the sending ends (the body's reader may even throw), the exchange
// learns of it from `state()`: done, when, and the error, if any; an error
// also cuts the connection, since the exchange cannot complete, and closes a
// closable body, so that its writer stops instead of waiting for a reader
// that is gone (a reader of the answer may be waiting for that writer). `stop` cuts
// the connection, closes a closable body that is still being read (that is
// what wakes a read waiting on it) and joins the task; the destructor stops.
// Owned by one exchange; `state` is safe from any task.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "net/conn.h"
#include "net/request_body.h"

namespace fenwox::net {

class BodySender {
 public:
  struct State {
    bool done = false;
    Clock::time_point doneAt;  // when done
    base::Error err;           // what ended sending early, if anything
  };

  // Starts the task named `name`; throws when it cannot be started.
  BodySender(std::shared_ptr<Conn> conn, RequestBody body, std::string name);
  ~BodySender() { stop(); }
  BodySender(const BodySender&) = delete;
  BodySender& operator=(const BodySender&) = delete;

  State state() const;
  // The error that ended sending, unless it was only the cut of the
  // connection (which the reading side reports better itself).
  base::Error failure() const;
  // True once every byte went out.
  bool succeeded() const;
  // Waits for a task that is done (or about to be).
  void join() { task_.join(); }
  // Ends the task early as described above. Idempotent.
  void stop();

 private:
  void run();

  std::shared_ptr<Conn> conn_;
  RequestBody body_;
  mutable std::mutex mutex_;
  State state_;  // guarded by mutex_
  base::Task task_;
};

}  // namespace fenwox::net
