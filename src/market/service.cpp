/*
 * Puts the market on HTTP: routes map paths to handlers that read a form or look up a record, call
 * the market or its store, and write HTML, JSON or a redirect. Errors from those calls pass
 * through one shared function that picks the status. Posted bids are answered later, from the
 * thread that completes the commit, where the connection allows it. Beside the server runs a
 * thread that sweeps the market at intervals; `start` brings both up and `stop` ends both.
 */
#include "market/service.h"

#include <memory>

#include "base/stream.h"
#include "market/pages.h"
#include "net/message/request_form.h"
#include "net/reply.h"
#include "net/router.h"

namespace fenwox::market {

namespace cf = common::fenwox;

namespace {

// The headers have to be set before `writeHeader` sends them. A failed body write is ignored,
// since the status is already out and no other answer can follow.
void writeBody(net::ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
  w.header().set("Content-Type", contentType);
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)base::writeString(w, body);
}

// "no-cache" lets a cache keep the page but makes it ask again before each reuse, as records
// change between requests.
void html(net::ResponseWriter& w, std::string_view body) {
  w.header().set("Cache-Control", "no-cache");
  writeBody(w, 200, "text/html; charset=utf-8", body);
}

// The answer to an accepted bid: where it can be fetched.
void answerPlaced(net::ResponseWriter& w, const net::Request& r, const std::string& id) {
  w.header().set("X-Bid-Key", id);
  // 303 makes the client follow with a GET, so reloading the bid's page does not post the bid
  // again.
  net::redirect(w, r, "/bid/" + id, 303);
}

// A plain substring test: the type counts wherever it stands in the header, and quality values are
// not weighed.
bool wantsJSON(const net::Request& r) { return r.header.get("Accept").find("application/json") != std::string::npos; }

// True when "If-None-Match" names `etag` (or is "*").
bool notModified(const net::Request& r, std::string_view etag) {
  for (const auto& value : r.header.values("If-None-Match")) {
    size_t pos = 0;
    // Walks the comma-separated list. For `"a", "b"` the comma is at 3, so the first item is
    // `"a"`; the search resumes at 4, finds no further comma and trims the rest to `"b"`. `<=`
    // admits the empty item after a trailing comma, where `substr` at the very end is still valid.
    while (pos <= value.size()) {
      size_t comma = value.find(',', pos);
      std::string_view item = std::string_view(value).substr(pos, comma == std::string::npos ? std::string::npos
                                                                                             : comma - pos);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (item == etag || item == "*") return true;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  return false;
}

// On false the 405 answer has been written, so the caller must return at once. HEAD passes
// wherever GET is allowed, although "Allow" names just the listed methods: {"GET", "POST"} gives
// "GET, POST".
bool allowMethod(net::ResponseWriter& w, const net::Request& r, std::initializer_list<std::string_view> methods) {
  for (auto m : methods) {
    if (r.method == m || (m == "GET" && r.method == "HEAD")) return true;
  }
  std::string allow;
  for (auto m : methods) allow += (allow.empty() ? "" : ", ") + std::string(m);
  w.header().set("Allow", allow);
  net::writeError(w, "Method not allowed", 405);
  return false;
}

using ETagLookup = base::Result<std::optional<std::string>> (MarketStore::*)(std::string_view);
using JSONLookup = base::Result<std::optional<StoredJSON>> (MarketStore::*)(std::string_view);

// GET of a bid or transaction: for "Accept: application/json" answers the
// record's JSON with its entity tag, or 304 when "If-None-Match" names it
// (looking up only the tag), and returns none; otherwise returns the stored
// record for an HTML page. An unknown id is answered with 404.
template <typename Fail>
std::optional<StoredJSON> serveRecord(net::ResponseWriter& w, const net::Request& r, const std::string& id,
                                      std::string_view notFoundText, ETagLookup etagOf, JSONLookup jsonOf, MarketStore& store, const Fail& fail) {
  // One URL yields HTML or JSON depending on "Accept", so caches must keep the two apart. Set
  // first, so that the 304 and the error answers carry it too.
  w.header().set("Vary", "Accept");
  bool json = wantsJSON(r);
  if (json && r.header.has("If-None-Match")) {
    // When the tag does not match, the full record is read below in a second lookup. It may have
    // changed in between, so the answer takes the tag that comes with that JSON, not this one.
    auto etag = (store.*etagOf)(id);
    if (!etag) return fail(w, etag.error()), std::nullopt;
    // Two levels: the outer result reports a store error, the inner optional an unknown id.
    if (!*etag) return net::writeError(w, notFoundText, 404), std::nullopt;
    if (notModified(r, **etag)) {
      w.header().set("ETag", **etag);
      w.writeHeader(304);
      return std::nullopt;
    }
  }
  auto rec = (store.*jsonOf)(id);
  if (!rec) return fail(w, rec.error()), std::nullopt;
  if (!*rec) return net::writeError(w, notFoundText, 404), std::nullopt;
  // Returning a record means that no status or body has been written yet, so the caller must
  // answer; none means the answer is complete.
  if (!json) return std::move(**rec);
  w.header().set("ETag", (*rec)->etag);
  writeBody(w, 200, "application/json", (*rec)->json);
  return std::nullopt;
}

// The remainder of the path after `prefix` ("/bid/" -> the id).
std::string rest(const net::Request& r, std::string_view prefix) { return r.path.substr(prefix.size()); }

}  // namespace

// The timeouts bound how long a slow client can hold a connection, and headers may take 64 * 1024
// = 65536 bytes. The size of a form is limited separately, by `maxFormBytes`.
net::ServerOptions MarketServerOptions(base::Logger logger) {
  net::ServerOptions o;
  o.headerTimeout = std::chrono::seconds(10);
  o.readTimeout = std::chrono::seconds(30);
  o.writeTimeout = std::chrono::seconds(30);
  o.maxHeaderBytes = 64 * 1024;
  o.logger = std::move(logger);
  return o;
}

MarketService::MarketService(Market& market, ServiceOptions options)
    : market_(market), options_(std::move(options)) {}

// The sweep thread uses this object, so it has to be joined before the members are destroyed.
MarketService::~MarketService() { stop(); }

// The handlers refer to the market and to this service's options, so the returned handler must not
// outlive either.
net::Handler MarketService::handler() {
  auto router = std::make_shared<net::Router>();
  Market& m = market_;
  const ServiceOptions& o = options_;
  base::Logger log = options_.logger;

  // Maps a refusal to its status and reason; anything else is our fault.
  auto fail = [log](net::ResponseWriter& w, const base::Error& e) {
    int status = 500;
    if (e.is(ErrBadRequest)) status = 400;
    else if (e.is(ErrUnauthorized)) status = 403;
    else if (e.is(ErrNoFunds)) status = 402;
    else if (e.is(ErrNoSuchRecord)) status = 404;
    else if (e.is(ErrRejected)) status = 409;
    else if (e.is(net::message::ErrFormTooLarge)) status = 413;
    // The text of an unexpected error goes to the log, and the client gets a fixed phrase; the
    // other kinds show their reason.
    if (status == 500) {
      log.Printf("Internal error: {}", e.message());
      net::writeError(w, "Internal error", 500);
      return;
    }
    net::writeError(w, e.message(), status);
  };
  // The body's form only (never the query: signed fields come from the body).
  auto readForm = [&o](net::Request& r) -> base::Result<net::message::Values> {
    auto v = net::message::ReadURLEncoded(*r.body, o.maxFormBytes);
    // An oversized form keeps its own kind, which `fail` maps to 413. Other read errors are
    // wrapped as bad requests, since unwrapped they would be answered with 500.
    if (!v && !v.error().is(net::message::ErrFormTooLarge)) {
      return base::fail(base::Error::wrapping(fmt::format("Malformed form: {}", v.error().message()), ErrBadRequest));
    }
    return v;
  };

  router->handle("/", [&m](net::ResponseWriter& w, net::Request& r) {
    // Other paths that reach this handler get a 404 instead of the home page.
    if (r.path != "/") return net::notFound(w);
    html(w, HomePage(m.TrustedAddress()));
  });
  router->handle("/nonce", [&m, fail](net::ResponseWriter& w, net::Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    auto n = m.Nonce();
    if (!n) return fail(w, n.error());
    // A nonce works once, so a cached copy would hand a client one that is already used.
    w.header().set("Cache-Control", "no-store");
    writeBody(w, 200, "text/plain; charset=utf-8", *n);
  });
  router->handle("/myip", [](net::ResponseWriter& w, net::Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    std::string_view addr = r.remoteAddr;
    // Cuts the port at the last colon, because an IPv6 host has colons of its own, and then
    // removes the brackets: "[a:b]:80" becomes "[a:b]" and then "a:b".
    if (auto colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(0, colon);
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
    w.header().set("Cache-Control", "no-store");
    writeBody(w, 200, "text/plain; charset=utf-8", addr);
  });
  router->handle("/motd", [&o](net::ResponseWriter& w, net::Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    writeBody(w, 200, "text/plain; charset=utf-8", o.motd + "\n");
  });
  router->handle("/bid", [&m, fail, readForm](net::ResponseWriter& w, net::Request& r) {
    if (!allowMethod(w, r, {"POST"})) return;
    auto form = readForm(r);
    if (!form) return fail(w, form.error());
    // The connection goes on to its next request while the bid is
    // committed; the committing thread answers.
    auto answer = w.defer();
    // Without a deferred answer the handler waits for the commit and replies itself.
    if (!answer) {
      auto id = m.PlaceBid(*form);
      if (!id) return fail(w, id.error());
      return answerPlaced(w, r, *id);
    }
    net::Request origin;  // what the answer needs of the request, which ends with this handler
    origin.method = r.method;
    origin.path = r.path;
    // Captures by value because it may run on another thread after this handler has returned. It
    // is handed to `SubmitBid` and also called directly below, but the two cases exclude each
    // other, so the bid is answered once.
    auto answerWith = [answer, origin = std::move(origin), fail](base::Result<std::string> id) {
      if (!id) {
        fail(*answer, id.error());
      } else {
        answerPlaced(*answer, origin, *id);
      }
      // Comes last, after the refusal or redirect has been written.
      answer->complete();
    };
    // A refusal found before booking comes back at once, and `placed` is never called then.
    if (auto submitted = m.SubmitBid(*form, answerWith); !submitted) answerWith(base::fail(submitted.error()));
  });
  router->handle("/bid/", [&m, fail](net::ResponseWriter& w, net::Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    std::string id = rest(r, "/bid/");
    if (id.empty()) {
      auto bids = m.store().RecentBids(50);
      if (!bids) return fail(w, bids.error());
      return html(w, BidIndexPage(*bids));
    }
    auto rec = serveRecord(w, r, id, "No such bid", &MarketStore::BidETag, &MarketStore::BidJSON, m.store(), fail);
    if (!rec) return;
    // The page is built from the same stored JSON that API clients receive, decoded here.
    cf::Bid bid;
    if (auto d = bid.UnmarshalJSON(rec->json); !d) return fail(w, d.error());
    html(w, BidPage(id, bid));
  });
  router->handle("/tx/", [&m, fail, readForm](net::ResponseWriter& w, net::Request& r) {
    if (!allowMethod(w, r, {"GET", "POST"})) return;
    std::string id = rest(r, "/tx/");
    // Handled before the test for an empty id, so a POST to "/tx/" goes to the market and not to
    // the index.
    if (r.method == "POST") {
      auto form = readForm(r);
      if (!form) return fail(w, form.error());
      if (auto s = m.SendTxMessage(id, *form); !s) return fail(w, s.error());
      return net::redirect(w, r, "/tx/" + id, 303);
    }
    if (id.empty()) {
      auto txs = m.store().RecentTransactions(50);
      if (!txs) return fail(w, txs.error());
      return html(w, TransactionIndexPage(*txs));
    }
    auto rec = serveRecord(w, r, id, "No such transaction", &MarketStore::TransactionETag, &MarketStore::TransactionJSON, m.store(), fail);
    if (!rec) return;
    cf::Transaction tx;
    if (auto d = tx.UnmarshalJSON(rec->json); !d) return fail(w, d.error());
    // Just the HTML page shows messages; a JSON request has been answered above without reading
    // them.
    auto messages = m.store().Messages(id);
    if (!messages) return fail(w, messages.error());
    html(w, TransactionPage(id, tx, *messages));
  });
  router->handle("/account/", [&m, fail, readForm](net::ResponseWriter& w, net::Request& r) {
    if (!allowMethod(w, r, {"GET", "POST"})) return;
    std::string address = rest(r, "/account/");
    if (address.empty() && r.method != "POST") return html(w, AccountIndexPage());
    // Checked before the form is read or the store asked, so a malformed address costs neither.
    if (!isAddress(address)) return net::writeError(w, "No such account", 404);
    if (r.method == "POST") {
      auto form = readForm(r);
      if (!form) return fail(w, form.error());
      if (auto s = m.RequestDepositAddress(address, *form); !s) return fail(w, s.error());
      return net::redirect(w, r, "/account/" + address, 303);
    }
    // A valid address without records yields an empty account, not a 404.
    auto account = m.Account(address);
    if (!account) return fail(w, account.error());
    w.header().set("Vary", "Accept");
    if (wantsJSON(r)) {
      w.header().set("Cache-Control", "no-cache");
      return writeBody(w, 200, "application/json", account->MarshalJSON());
    }
    html(w, AccountPage(*account));
  });
  router->handle("/deposit/", [&m, fail](net::ResponseWriter& w, net::Request& r) {
    if (!allowMethod(w, r, {"GET"})) return;
    std::string address = rest(r, "/deposit/");
    if (address.empty()) return html(w, DepositIndexPage(m.TrustedAddress()));
    if (!isAddress(address)) return net::writeError(w, "No such account", 404);
    auto account = m.Account(address);
    if (!account) return fail(w, account.error());
    auto deposits = m.store().Deposits(address, 100);
    if (!deposits) return fail(w, deposits.error());
    html(w, DepositPage(*account, m.TrustedAddress(), *deposits));
  });
  return net::Router::handler(router);
}

base::Result<void> MarketService::start(const std::string& host, uint16_t port) {
  server_ = std::make_unique<net::Server>(handler(), options_.server);
  // Listening comes before any thread is started, so a port that cannot be opened is reported to
  // the caller and no sweep is left running.
  if (auto r = server_->listen(host, port); !r) return r;
  base::Logger log = options_.logger;
  server_->start([log](base::Error e) {
    // A closed server is the normal result of `stop`, so it is not logged.
    if (e && !e.is(net::ErrServerClosed)) log.Printf("Server ended: {}", e.message());
  });
  sweeper_ = base::spawn("market sweep", [this] { sweepLoop(); });
  return base::ok();
}

std::string MarketService::address() const { return server_ ? server_->address() : std::string(); }

// The signal has to come before the join, or the join would wait for a loop that never ends. A
// sweep in progress is finished first. The destructor calls this again after an explicit stop.
void MarketService::stop() {
  stopSweep_.fire();
  sweeper_.join();
  if (server_) server_->stop();
}

void MarketService::sweepLoop() {
  // Waits before working, so the first sweep comes one interval after the start; firing the signal
  // cuts the wait short and ends the loop.
  while (!stopSweep_.waitFor(options_.sweepInterval)) {
    // A failed sweep is logged and the loop goes on, so the next interval tries again.
    if (auto r = market_.Sweep(); !r) options_.logger.Printf("Sweep failed: {}", r.error().message());
  }
}

}  // namespace fenwox::market
