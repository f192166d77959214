// The server side of one HTTP exchange: Request, ResponseWriter, Handler.
//
// A handler receives the request with its header already parsed and its body
// as a stream read from the connection (never buffered whole), and answers
// through a ResponseWriter: set header fields, then `writeHeader(status)`
// (implied as 200 by the first `write`), then body pieces, flushed at any
// point, or give it up (`abort`). A handler may read the body while it writes the answer.
// `context` is cancelled when the client goes away; `cutConnection` lets
// another task end the exchange.
// Both objects belong to the connection's task and are used from it only
// (the context may be watched from anywhere); an answer handed to another
// task with `defer` is completed there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/stream.h"
#include "net/header.h"

namespace fenwox::net {

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request target as sent ("/buy/x?price=1")
  std::string path;        // the decoded path of the target ("/buy/x")
  std::string rawPath;     // the path as sent, still escaped
  std::string rawQuery;    // the query without "?", still escaped
  Header header;
  std::string host;        // the Host field
  std::string remoteAddr;  // the peer as "ip:port" ("[::1]:port" for IPv6)
  int64_t contentLength = -1;  // -1 when unknown (chunked)
  // The body; reads ErrEOF at its end. Middleware may replace it (for
  // example with a decompressing reader); the replacement must stay valid
  // until the handler returns.
  std::shared_ptr<base::Reader> body;
  base::Context context;
  // Cuts the request's connection at once, from any task, so that a handler
  // blocked on a stalled peer ends: the body's reads and the answer's writes
  // fail, and the connection closes when the handler returns. Set by the
  // server (empty otherwise); call it only while the handler runs, since the
  // connection may serve later requests afterwards.
  std::function<void()> cutConnection;
};

class DeferredAnswer;

class ResponseWriter : public base::Writer, public base::Flusher {
 public:
  // The answer's header fields; changes after the header was sent have no effect.
  virtual Header& header() = 0;
  // Sends the status line and header (once; later calls are ignored).
  virtual void writeHeader(int status) = 0;
  // True once the status line and header have been sent or queued.
  virtual bool headerWritten() const = 0;
  // Gives the answer up, for a body that fails half-way after its status
  // went out: nothing more is sent (later writes and flushes fail), and the
  // connection closes once the handler returns, without completing the
  // answer, so that the client sees the body cut short (a chunked body
  // lacks its last chunk, a declared length its rest) or no answer at all.
  virtual void abort() = 0;
  // Lets the answer outlive the handler, for an answer that waits on work
  // done by another task: the handler hands the returned object to that
  // task and returns, and the connection goes on to read and serve its next
  // requests meanwhile; the answer goes out when that task completes it,
  // before any later answer of the connection. Only when the request's body
  // has been read to its end, nothing of the answer has been sent and the
  // connection is kept alive; otherwise, and by default, null and the handler
  // answers as usual. After `defer` only the returned object is used; the
  // request (and its context) end when the handler returns.
  virtual std::shared_ptr<DeferredAnswer> defer() { return nullptr; }
};

// An answer that outlives its handler (see ResponseWriter::defer). Written
// like any answer, from one task at a time, but held back whole (up to
// 16 KiB: a write beyond fails, and so does `flush`) until `complete`, which
// sends it from the calling task without waiting on the client: what the
// connection does not take at once goes out from the connection's own task.
// Dropped without `complete`, it completes then (500 if nothing was set).
class DeferredAnswer : public ResponseWriter {
 public:
  // Sends the answer; once (later calls and writes do nothing or fail).
  virtual void complete() = 0;
  // Cancelled when the answer can no longer reach its client: the client went
  // away (or shut down its sending side) or the server stops. A holder that
  // waits on other work watches it to give up early and free what it holds.
  virtual base::Context context() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace fenwox::net
