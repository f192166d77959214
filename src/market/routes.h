// The routes of the market service: one handler per path of MarketService
// (service.h lists the paths and their answers; service.cpp's route table
// names these). Each answers one request on the server's connection task. A
// refusal is answered with its status and its text as plain text, any other
// error with 500 "Internal error" (logged). The handlers hold no locks of
// their own (the Market and its store lock themselves) and only read the
// RouteEnv they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/logger.h"
#include "market/held_polls.h"
#include "market/market.h"
#include "net/handler.h"

namespace fenwox::market {

// What the routes work with: built once by the service, only read afterwards.
struct RouteEnv {
  Market* market = nullptr;  // outlives the routes
  size_t maxFormBytes = 0;   // a request body's form, at most
  std::string motd;
  base::Logger logger = base::Logger::Root();  // where internal errors go
  HeldPolls* polls = nullptr;     // outlives the routes; none: no poll is held
  std::chrono::seconds maxWait{0};  // a held poll's wait, at most; 0: none is held
};

// "/": the home page; any other path that no route takes is 404.
void handleHome(const RouteEnv& env, net::ResponseWriter& w, net::Request& r);
// GET "/nonce": a fresh nonce as plain text.
void handleNonce(const RouteEnv& env, net::ResponseWriter& w, net::Request& r);
// GET "/myip": the caller's IP address as plain text.
void handleMyIp(net::ResponseWriter& w, net::Request& r);
// GET "/motd": the message of the day and a line feed.
void handleMotd(const RouteEnv& env, net::ResponseWriter& w, net::Request& r);
// POST "/bid": books a signed bid; 303 to /bid/<id> with "X-Bid-Key: <id>",
// answered once the bid is committed (the connection goes on meanwhile).
// A bid left unmatched (PLACED) also gets "ETag" with its stored tag, and
// every 303 "X-Next-Nonce" with a fresh nonce for the next signed request.
void handlePlaceBid(const RouteEnv& env, net::ResponseWriter& w, net::Request& r);
// GET "/bid/": the recent bids; "/bid/<id>": the bid as JSON or a page. A
// JSON poll whose "If-None-Match" names the current tag and that prefers a
// wait ("Prefer: wait=N") is held until the record changes or the wait
// (at most maxWait) ends: 200 with the new version or 304, both with
// "Preference-Applied: wait=<the wait applied>". The same for "/tx/<id>".
void handleBid(const RouteEnv& env, net::ResponseWriter& w, net::Request& r);
// GET "/tx/": the recent transactions; "/tx/<id>": the transaction as JSON or
// a page with its messages; POST "/tx/<id>": a signed message, 303 to it
// with "X-Next-Nonce" as for a bid.
void handleTransaction(const RouteEnv& env, net::ResponseWriter& w, net::Request& r);
// GET "/account/": the index page; "/account/<address>": the account as JSON
// or a page; POST "/account/<address>": a deposit-address request, 303 to it.
void handleAccount(const RouteEnv& env, net::ResponseWriter& w, net::Request& r);
// GET "/deposit/": where to pay; "/deposit/<address>": the account's deposits.
void handleDeposit(const RouteEnv& env, net::ResponseWriter& w, net::Request& r);

// GET "/metrics": the market's registry in the Prometheus text format, with
// the open transactions counted at the time of the request.
void handleMetrics(const RouteEnv& env, net::ResponseWriter& w, net::Request& r);

}  // namespace fenwox::market
