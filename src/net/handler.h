// The server side of one HTTP exchange: Request, ResponseWriter, Handler.
//
// A handler receives the request with its header already parsed and its body
// as a stream read from the connection (never buffered whole), and answers
// through a ResponseWriter: set header fields, then `writeHeader(status)`
// (implied as 200 by the first `write`), then body pieces, flushed at any
// point, or give it up (`abort`). A handler may read the body while it writes the answer.
// `context` is cancelled when the client goes away.
// Both objects belong to the connection's task and are used from it only
// (the context may be watched from anywhere), except that another task may
// complete the answer with `sendEarly` while the handler waits for it.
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
};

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
  // Completes the answer now, from any task, while the handler's own task
  // waits for that task (and touches neither object meanwhile): the status
  // line, header and body written so far go out at once, as far as the
  // connection takes them without waiting; the rest follows when the
  // handler returns. Only when the request's body has been read to its end
  // and the answer is small enough to be held back whole; otherwise, and by
  // default, false and the answer goes out as usual. Nothing may be written
  // after it (writes fail).
  virtual bool sendEarly() { return false; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace fenwox::net
