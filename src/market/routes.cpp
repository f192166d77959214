#include "market/routes.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/stream.h"
#include "market/pages.h"
#include "market/prefer_wait.h"
#include "metrics/exposition.h"
#include "net/message/request_form.h"
#include "net/reply.h"

namespace fenwox::market {

namespace cf = common::fenwox;

namespace {

void writeBody(net::ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
  w.header().set("Content-Type", contentType);
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)base::writeString(w, body);
}

void html(net::ResponseWriter& w, std::string_view body) {
  w.header().set("Cache-Control", "no-cache");
  writeBody(w, 200, "text/html; charset=utf-8", body);
}

// Maps a refusal to its status and reason; anything else is our fault.
void writeFailure(const base::Logger& log, net::ResponseWriter& w, const base::Error& e) {
  int status = 500;
  if (e.is(ErrBadRequest)) status = 400;
  else if (e.is(ErrUnauthorized)) status = 403;
  else if (e.is(ErrNoFunds)) status = 402;
  else if (e.is(ErrNoSuchRecord)) status = 404;
  else if (e.is(ErrRejected)) status = 409;
  else if (e.is(net::message::ErrFormTooLarge)) status = 413;
  if (status == 500) {
    log.Printf("Internal error: {}", e.message());
    net::writeError(w, "Internal error", 500);
    return;
  }
  net::writeError(w, e.message(), status);
}

// The body's form only (never the query: signed fields come from the body).
base::Result<base::Values> readForm(const RouteEnv& env, net::Request& r) {
  auto v = net::message::ReadURLEncoded(*r.body, env.maxFormBytes);
  if (!v && !v.error().is(net::message::ErrFormTooLarge)) {
    return base::fail(base::Error::wrapping(fmt::format("Malformed form: {}", v.error().message()), ErrBadRequest));
  }
  return v;
}

// POST of a signed form: applies the body's form with `apply` and answers
// 303 to `location`, or the refusal.
template <typename Apply>
void applySignedForm(const RouteEnv& env, net::ResponseWriter& w, net::Request& r, const std::string& location,
                     const Apply& apply) {
  auto form = readForm(env, r);
  if (!form) return writeFailure(env.logger, w, form.error());
  if (auto s = apply(*form); !s) return writeFailure(env.logger, w, s.error());
  net::redirect(w, r, location, 303);
}

// A nonce for the participant's next signed request, handed out with the
// answer to this one so that it needs no GET "nonce"; none when the book of
// nonces fails (the participant asks for one as before). Taken before the
// request is booked: the booking's completion must not wait on the book.
std::optional<std::string> nextNonce(const RouteEnv& env) {
  auto n = env.market->Nonce();
  if (!n) {
    env.logger.Printf("No next nonce: {}", n.error().message());
    return std::nullopt;
  }
  return std::move(*n);
}

void setNextNonce(net::ResponseWriter& w, const std::optional<std::string>& nonce) {
  if (nonce) w.header().set("X-Next-Nonce", *nonce);
}

// The answer to an accepted bid: where it can be fetched, the tag of an
// unmatched bid (its first poll can then be held at once) and the next nonce.
void answerPlaced(net::ResponseWriter& w, const net::Request& r, const PlacedBid& bid,
                  const std::optional<std::string>& nonce) {
  w.header().set("X-Bid-Key", bid.id);
  if (!bid.etag.empty()) w.header().set("ETag", bid.etag);
  setNextNonce(w, nonce);
  net::redirect(w, r, "/bid/" + bid.id, 303);
}

bool wantsJSON(const net::Request& r) { return r.header.get("Accept").find("application/json") != std::string::npos; }

// True when "If-None-Match" names `etag` (or is "*").
bool notModified(const net::Request& r, std::string_view etag) {
  for (const auto& value : r.header.values("If-None-Match")) {
    size_t pos = 0;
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

// A conditional poll whose tag `etag` is current: held when it prefers a
// wait and the market holds polls. True when the answer was handed over
// (held, or answered at once when no more polls can be held).
bool holdPoll(const RouteEnv& env, net::ResponseWriter& w, const net::Request& r, MarketStore::EntityKind kind,
              const std::string& id, const std::string& etag) {
  using std::chrono::seconds;
  if (env.polls == nullptr || env.maxWait <= seconds(0)) return false;
  auto wait = preferredWait(r.header);
  if (!wait || *wait <= seconds(0)) return false;
  auto answer = w.defer();
  if (!answer) return false;  // the connection cannot wait in line: answered at once
  if (env.polls->hold(HeldPolls::Poll{kind, id, etag, std::min(*wait, env.maxWait)}, answer)) return true;
  answer->header().set("ETag", etag);
  answer->writeHeader(304);
  answer->complete();
  return true;
}

using ETagLookup = base::Result<std::optional<std::string>> (MarketStore::*)(std::string_view);
using JSONLookup = base::Result<std::optional<StoredJSON>> (MarketStore::*)(std::string_view);

// GET of a bid or transaction: for "Accept: application/json" answers the
// record's JSON with its entity tag, or 304 when "If-None-Match" names it
// (looking up only the tag) unless the poll is held (holdPoll), and returns
// none; otherwise returns the stored record, decoded, for an HTML page. An
// unknown id is answered with 404.
template <typename Record>
std::optional<Record> serveRecord(const RouteEnv& env, net::ResponseWriter& w, const net::Request& r,
                                  MarketStore::EntityKind kind, const std::string& id, std::string_view notFoundText,
                                  ETagLookup etagOf, JSONLookup jsonOf) {
  MarketStore& store = env.market->store();
  w.header().set("Vary", "Accept");
  bool json = wantsJSON(r);
  if (json && r.header.has("If-None-Match")) {
    auto etag = (store.*etagOf)(id);
    if (!etag) return writeFailure(env.logger, w, etag.error()), std::nullopt;
    if (!*etag) return net::writeError(w, notFoundText, 404), std::nullopt;
    if (notModified(r, **etag)) {
      if (holdPoll(env, w, r, kind, id, **etag)) return std::nullopt;
      w.header().set("ETag", **etag);
      w.writeHeader(304);
      return std::nullopt;
    }
  }
  auto rec = (store.*jsonOf)(id);
  if (!rec) return writeFailure(env.logger, w, rec.error()), std::nullopt;
  if (!*rec) return net::writeError(w, notFoundText, 404), std::nullopt;
  if (json) {
    w.header().set("ETag", (*rec)->etag);
    writeBody(w, 200, "application/json", (*rec)->json);
    return std::nullopt;
  }
  Record decoded;
  if (auto d = decoded.UnmarshalJSON((*rec)->json); !d) return writeFailure(env.logger, w, d.error()), std::nullopt;
  return decoded;
}

// The remainder of the path after `prefix` ("/bid/" -> the id).
std::string rest(const net::Request& r, std::string_view prefix) { return r.path.substr(prefix.size()); }

}  // namespace

void handleHome(const RouteEnv& env, net::ResponseWriter& w, net::Request& r) {
  if (r.path != "/") return net::notFound(w);
  html(w, HomePage(env.market->TrustedAddress()));
}

void handleNonce(const RouteEnv& env, net::ResponseWriter& w, net::Request& r) {
  if (!allowMethod(w, r, {"GET"})) return;
  auto n = env.market->Nonce();
  if (!n) return writeFailure(env.logger, w, n.error());
  w.header().set("Cache-Control", "no-store");
  writeBody(w, 200, "text/plain; charset=utf-8", *n);
}

void handleMyIp(net::ResponseWriter& w, net::Request& r) {
  if (!allowMethod(w, r, {"GET"})) return;
  std::string_view addr = r.remoteAddr;
  if (auto colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(0, colon);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
  w.header().set("Cache-Control", "no-store");
  writeBody(w, 200, "text/plain; charset=utf-8", addr);
}

void handleMotd(const RouteEnv& env, net::ResponseWriter& w, net::Request& r) {
  if (!allowMethod(w, r, {"GET"})) return;
  writeBody(w, 200, "text/plain; charset=utf-8", env.motd + "\n");
}

namespace {

// Answers a signed post of a form once the market committed it.
// `submit(form, done)` hands the outcome to `done` from the committing thread
// (a refusal found before the books comes back from `submit` itself), and
// `accepted(writer, origin, outcome)` writes the answer of an accepted one.
// The connection goes on to its next request meanwhile and the committing
// thread answers, so no handler thread waits on a commit; only an answer
// that cannot be deferred is waited for here.
template <typename T, typename Submit, typename Accepted>
void answerWhenCommitted(const RouteEnv& env, net::ResponseWriter& w, net::Request& r, const Submit& submit,
                         Accepted accepted) {
  auto form = readForm(env, r);
  if (!form) return writeFailure(env.logger, w, form.error());
  net::Request origin;  // what the answer needs of the request, which may end before the commit
  origin.method = r.method;
  origin.path = r.path;
  auto answer = w.defer();
  if (!answer) {
    std::promise<base::Result<T>> committed;
    auto outcome = committed.get_future();
    auto done = [&committed](base::Result<T> v) { committed.set_value(std::move(v)); };
    if (auto s = submit(*form, done); !s) return writeFailure(env.logger, w, s.error());
    auto v = outcome.get();
    if (!v) return writeFailure(env.logger, w, v.error());
    return accepted(w, origin, v);
  }
  // Refers to nothing of the request or the routes: it may run after both are gone.
  auto answerWith = [answer, origin = std::move(origin), accepted = std::move(accepted),
                     log = env.logger](base::Result<T> v) {
    if (!v) {
      writeFailure(log, *answer, v.error());
    } else {
      accepted(*answer, origin, v);
    }
    answer->complete();
  };
  if (auto submitted = submit(*form, answerWith); !submitted) answerWith(base::fail(submitted.error()));
}

}  // namespace

void handlePlaceBid(const RouteEnv& env, net::ResponseWriter& w, net::Request& r) {
  if (!allowMethod(w, r, {"POST"})) return;
  answerWhenCommitted<PlacedBid>(
      env, w, r, [&](const base::Values& form, auto done) { return env.market->SubmitBid(form, std::move(done)); },
      [next = nextNonce(env)](net::ResponseWriter& out, const net::Request& origin,
                              const base::Result<PlacedBid>& placed) { answerPlaced(out, origin, *placed, next); });
}

void handleBid(const RouteEnv& env, net::ResponseWriter& w, net::Request& r) {
  if (!allowMethod(w, r, {"GET"})) return;
  std::string id = rest(r, "/bid/");
  if (id.empty()) {
    auto bids = env.market->store().RecentBids(50);
    if (!bids) return writeFailure(env.logger, w, bids.error());
    return html(w, BidIndexPage(*bids));
  }
  auto bid = serveRecord<cf::Bid>(env, w, r, MarketStore::EntityKind::Bid, id, "No such bid", &MarketStore::BidETag,
                                  &MarketStore::BidJSON);
  if (!bid) return;
  html(w, BidPage(id, *bid));
}

namespace {

// POST of a signed transaction message: 303 to the transaction once the
// message is committed.
void postTxMessage(const RouteEnv& env, net::ResponseWriter& w, net::Request& r, const std::string& id) {
  answerWhenCommitted<void>(
      env, w, r,
      [&](const base::Values& form, auto done) { return env.market->SubmitTxMessage(id, form, std::move(done)); },
      [next = nextNonce(env), location = "/tx/" + id](net::ResponseWriter& out, const net::Request& origin,
                                                     const base::Result<void>&) {
        setNextNonce(out, next);
        net::redirect(out, origin, location, 303);
      });
}

}  // namespace

void handleTransaction(const RouteEnv& env, net::ResponseWriter& w, net::Request& r) {
  if (!allowMethod(w, r, {"GET", "POST"})) return;
  std::string id = rest(r, "/tx/");
  Market& m = *env.market;
  if (r.method == "POST") return postTxMessage(env, w, r, id);
  if (id.empty()) {
    auto txs = m.store().RecentTransactions(50);
    if (!txs) return writeFailure(env.logger, w, txs.error());
    return html(w, TransactionIndexPage(*txs));
  }
  auto tx = serveRecord<cf::Transaction>(env, w, r, MarketStore::EntityKind::Transaction, id, "No such transaction",
                                         &MarketStore::TransactionETag, &MarketStore::TransactionJSON);
  if (!tx) return;
  auto messages = m.store().Messages(id);
  if (!messages) return writeFailure(env.logger, w, messages.error());
  html(w, TransactionPage(id, *tx, *messages));
}

void handleAccount(const RouteEnv& env, net::ResponseWriter& w, net::Request& r) {
  if (!allowMethod(w, r, {"GET", "POST"})) return;
  std::string address = rest(r, "/account/");
  if (address.empty() && r.method != "POST") return html(w, AccountIndexPage());
  if (!isAddress(address)) return net::writeError(w, "No such account", 404);
  Market& m = *env.market;
  if (r.method == "POST") {
    return applySignedForm(env, w, r, "/account/" + address,
                           [&](const base::Values& form) { return m.RequestDepositAddress(address, form); });
  }
  auto account = m.Account(address);
  if (!account) return writeFailure(env.logger, w, account.error());
  w.header().set("Vary", "Accept");
  if (wantsJSON(r)) {
    w.header().set("Cache-Control", "no-cache");
    return writeBody(w, 200, "application/json", account->MarshalJSON());
  }
  html(w, AccountPage(*account));
}

void handleDeposit(const RouteEnv& env, net::ResponseWriter& w, net::Request& r) {
  if (!allowMethod(w, r, {"GET"})) return;
  std::string address = rest(r, "/deposit/");
  Market& m = *env.market;
  if (address.empty()) return html(w, DepositIndexPage(m.TrustedAddress()));
  if (!isAddress(address)) return net::writeError(w, "No such account", 404);
  auto account = m.Account(address);
  if (!account) return writeFailure(env.logger, w, account.error());
  auto deposits = m.store().Deposits(address, 100);
  if (!deposits) return writeFailure(env.logger, w, deposits.error());
  html(w, DepositPage(*account, m.TrustedAddress(), *deposits));
}

void handleMetrics(const RouteEnv& env, net::ResponseWriter& w, net::Request& r) {
  if (!allowMethod(w, r, {"GET"})) return;
  MarketMetrics& m = env.market->metrics();
  // Counted here, before the scrape takes the registry's lock: the count
  // waits on the store, whose completions may count under that lock.
  auto open = env.market->OpenTransactions();
  if (!open) return writeFailure(env.logger, w, open.error());
  m.openTransactions().set(*open);
  w.header().set("Cache-Control", "no-store");
  writeBody(w, 200, metrics::kExpositionContentType, m.registry().text());
}

}  // namespace fenwox::market
