/*
 * Runs the internal service on a real listener, sends it HTTP requests and then looks at what they
 * left in the activity manager, the worker manager, the log and the store. The first tests check
 * the two access rules, loopback and same-site, as plain functions; the route tests then check
 * where the table applies them. Grants, buys and stored files follow, and the last tests check
 * that the end of the service reaches the error queue. Many tests walk a table of cases and name
 * the failing one in the message. A request's clean-up may run after its answer, so the tests of
 * failed and abandoned buys stop the service, which joins its tasks, before they look for
 * leftovers.
 */
#include "client/cmd/fenwox-client/web/internal_service.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "base/form_values.h"
#include "client/cmd/fenwox-client/web/protector.h"
#include "client/cmd/fenwox-client/web/stored_file_headers.h"
#include "client/cmd/fenwox-client/web/testing/service_fixture.h"
#include "client/cmd/fenwox-client/web/testing/test_support.h"
#include "client/cmd/fenwox-client/web/ui.h"
#include "client/engine/mandate.h"
#include "common/bitcoin/keypair.h"
#include "net/reply.h"
#include "oxel/key.h"
#include "oxel/ram/storage.h"

namespace fenwox::client::cmd::fenwox_client::web {
namespace {

using testing::InternalServiceTest;
using testing::kLoopback;
using testing::nonLoopbackAddress;
using testing::RawResponse;
using testing::request;
using testing::testIdentity;

TEST(ProtectorTest, Allowed) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1:5000", true}, {"127.9.8.7:1", true},     {"[::1]:80", true},        {"[::ffff:127.0.0.1]:9", true},
      {"10.0.0.1:5000", false}, {"192.168.1.2:80", false}, {"[2001:db8::1]:80", false}, {"127.0.0.1", false},
      {"::1:80", false},        {"localhost:80", false},   {"", false},               {"[::1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(c.addr), c.want) << c.addr;
}

// Whether a request names another origin than its own host (http://<Host>).
TEST(ProtectorTest, CrossSite) {
  struct Case {
    std::string header;  // "Name: value", or "" for none
    bool want;
  } cases[] = {
      {"", false},  // programs and workers send none of these
      {"Sec-Fetch-Site: same-origin", false},
      {"Sec-Fetch-Site: none", false},
      {"Sec-Fetch-Site: cross-site", true},
      {"Sec-Fetch-Site: same-site", true},
      {"Origin: http://127.0.0.1:8081", false},
      {"Origin: http://evil.example", true},
      {"Origin: null", true},
      {"Origin: https://127.0.0.1:8081", true},
      {"Referer: http://127.0.0.1:8081/", false},
      {"Referer: http://127.0.0.1:8081/ui/account", false},
      {"Referer: http://127.0.0.1:8081", false},
      {"Referer: http://127.0.0.1:8081?a=b", false},
      {"Referer: http://127.0.0.1:8081#top", false},
      {"Referer: http://evil.example/page.html", true},
      {"Referer: http://127.0.0.1:8082/", true},                     // another port is another origin
      {"Referer: http://127.0.0.1/", true},
      {"Referer: http://127.0.0.1:8081.evil.example/", true},
      {"Referer: http://127.0.0.1:80811/", true},
      {"Referer: http://user@127.0.0.1:8081/", true},
      {"Referer: https://127.0.0.1:8081/", true},
      {"Referer: http://evil.example/?http://127.0.0.1:8081/", true},
      {"Referer: 127.0.0.1:8081", true},
      {"Referer: about:blank", true},
  };
  for (const Case& c : cases) {
    net::Request r;
    r.method = "GET";
    r.host = "127.0.0.1:8081";
    if (!c.header.empty()) {
      // The first ": " ends the header's name; the colons inside a URL have no space after them.
      size_t colon = c.header.find(": ");
      r.header.set(c.header.substr(0, colon), c.header.substr(colon + 2));
    }
    EXPECT_EQ(crossSite(r), c.want) << c.header;
  }
  // Names of hosts compare case-insensitively, as in Origin.
  net::Request own;
  own.host = "localhost:8081";
  own.header.set("Referer", "http://LocalHost:8081/ui/");
  EXPECT_FALSE(crossSite(own));
}

TEST_F(InternalServiceTest, RoutesFromLoopback) {
  // A well-formed key with nothing stored under it, so its 404 comes from the lookup, while "zz"
  // already fails as a key.
  std::string absentKey = oxel::SumKey("not stored").String();
  // `contains` takes precedence over `body` when it is set. The /js/ target with escaped dots does
  // not leave the static directory: it is redirected to /info.json, which no file route claims, so
  // "/" answers it with the home page, as it does /no/such/route.
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string body;         // expected body, or
    std::string contains;     // a text the body contains
    std::string contentType;  // expected Content-Type prefix, if any
  } cases[] = {
      {"GET", "/activities", 200, "[]\n", "", "application/json"},
      {"GET", "/workers", 200, "[]\n", "", "application/json"},
      {"GET", "/mandates", 200, "[]\n", "", "application/json"},
      {"GET", "/id", 200, "Fenwox Client", "", ""},
      {"GET", "/version", 200, "0.7.0", "", ""},
      {"POST", "/myip", 405, "", "", ""},
      {"GET", "/stackdump?name=nosuch", 200, "No such profile", "", ""},
      {"GET", "/stackdump", 200, "", "http connection", "text/plain"},
      {"GET", "/stackdump?name=tasks", 200, "", "tasks: ", "text/plain"},
      {"GET", "/oxeldebug", 200, "", "Bytes used", "text/html"},
      {"GET", "/file/zz", 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
      {"GET", "/file/" + absentKey, 404, "404 page not found\n", "", ""},
      {"POST", "/file/" + absentKey, 405, "Method not allowed\n", "", ""},
      {"GET", "/revokemandate?key=abc", 500, "parsing \"abc\": invalid syntax\n", "", ""},
      {"GET", "/revokemandate?key=99", 200, "", "", ""},
      {"GET", "/buy/x", 405, "Method not allowed\n", "", ""},
      {"GET", "/?action=grant", 400, "Unrecognized form request: grant\n", "", ""},
      {"GET", "/registerworker", 200, "", "value=\"worker-1\"", "text/html"},
      {"GET", "/js/fenwox.js", 200, "", "use strict", ""},
      {"GET", "/css/fenwox.css", 200, "", "--accent", "text/css"},
      {"GET", "/img/fenwox.svg", 200, "", "<svg", ""},
      {"GET", "/js/nosuch.js", 404, "", "", ""},
      {"GET", "/js/%2e%2e/%2e%2e/info.json", 301, "", "/info.json", ""},
      {"GET", "/info.json", 200, "", "<table id=\"activities\">", "text/html"},
      {"GET", "/", 200, "", "<table id=\"activities\">", "text/html"},
      {"GET", "/no/such/route", 200, "", "<table id=\"activities\">", "text/html"},
      {"GET", "/tickets", 200, "", "Tickets\ndigraph tickets {\n", ""},
      {"GET", "/ui/account", 200, "", "id=\"own-address\"", "text/html"},
      {"GET", "/ui/", 200, "", "There is no page named <code></code>", "text/html"},
  };
  for (const Case& c : cases) {
    RawResponse r = request(kLoopback, port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (!c.contains.empty()) {
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.target << ": " << r.body;
    } else if ((c.status != 404 && c.status != 400) || !c.body.empty()) {
      // An empty expected body means an empty answer, except with 404 and 400, where the table may
      // leave the text open, as for /js/nosuch.js.
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    if (!c.contentType.empty()) {
      // A prefix is enough, so the table need not spell out the charset.
      EXPECT_TRUE(r.header["content-type"].starts_with(c.contentType)) << c.target;
    }
  }
  RawResponse ip = get("/myip");
  EXPECT_EQ(ip.status, 200);
  // The caller's port differs from connection to connection, so only the part up to the colon is
  // fixed.
  EXPECT_TRUE(ip.body.starts_with("127.0.0.1:")) << ip.body;
  EXPECT_EQ(get("/file/zz").header["x-content-type-options"], "nosniff");
  // Both failures look the same to the caller, a plain 404; which of the two it was stands only in
  // the log.
  EXPECT_TRUE(log_.waitFor("Error parsing key from URL /file/zz: "));
  EXPECT_TRUE(log_.waitFor("Error retrieving key " + absentKey + ": "));
  // /registerworker was requested above, but without a pushurl it only shows its form.
  EXPECT_TRUE(wm_->ListWorkers().empty());
}

// From another host only the open routes answer.
TEST_F(InternalServiceTest, RoutesFromAnotherAddress) {
  std::string other = nonLoopbackAddress();
  if (other.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  // The service must listen on all interfaces here, or the other address could not reach it at
  // all.
  restartOn("0.0.0.0");
  // The closed routes are those behind the protector. It is the outermost wrapper, so it refuses
  // before the same-site check or the handler runs. /unknown is closed too, because unclaimed
  // paths fall to "/".
  struct Case {
    const char* method;
    const char* target;
    bool open;
  } cases[] = {
      {"GET", "/activities", false},   {"GET", "/workers", false},       {"GET", "/mandates", false},
      {"GET", "/revokemandate", false}, {"GET", "/", false},             {"GET", "/ui/account", false},
      {"POST", "/buy/x", false},        {"GET", "/oxeldebug", false},    {"GET", "/stackdump", false},
      {"GET", "/unknown", false},       {"GET", "/registerworker", true}, {"GET", "/unregisterworker?id=x", true},
      {"GET", "/id", true},             {"GET", "/version", true},       {"GET", "/myip", true},
      {"GET", "/js/fenwox.js", true},   {"GET", "/file/zz", true},       {"GET", "/tickets", false},
      {"GET", "/metrics", false},
  };
  for (const Case& c : cases) {
    RawResponse r = request(other, port(), c.method, c.target, "", "", other);
    if (c.open) {
      // Open means that the handler was reached, not that it was content: /file/zz answers 404 and
      // still passes here.
      EXPECT_NE(r.status, 403) << c.target;
      EXPECT_NE(r.status, 0) << c.target;
    } else {
      EXPECT_EQ(r.status, 403) << c.target;
      // The caller's port follows the colon and is not known in advance, so the start and the
      // closing newline are checked separately.
      EXPECT_TRUE(r.body.starts_with("Access only allowed from loopback interface, not from " + other + ":")) << r.body;
      EXPECT_TRUE(r.body.ends_with("\n"));
    }
  }
  EXPECT_TRUE(request(other, port(), "GET", "/myip", "", "", other).body.starts_with(other + ":"));
  // A worker on another host may register.
  base::Values f;
  f.Set("id", "remote");
  f.Set("pushurl", "http://" + other + ":1/");
  EXPECT_EQ(request(other, port(), "POST", "/registerworker", f.Encode(), "application/x-www-form-urlencoded", other).status, 200);
  EXPECT_EQ(wm_->ListWorkers().size(), 1u);
}

// Pages of other sites may not change anything through the user's browser.
TEST_F(InternalServiceTest, CrossSiteRequestsAreRefused) {
  // The service's origin includes the port it was given, so its own Origin and Referer can only be
  // put together at run time.
  std::string self = "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\n";
  std::string referer = "Referer: http://127.0.0.1:" + std::to_string(port()) + "/";
  const std::string form = "application/x-www-form-urlencoded";
  // A complete and valid grant, so a 403 can only come from the same-site check. The same text is
  // accepted further down, once it comes from the node's own page.
  const std::string grant = "action=permit&type=BUY&articleid=a&price=mBTC+1&tradesleft=1&validminutes=1";
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string headers;
    int status;
  } cases[] = {
      {"POST", "/", grant, "Origin: http://evil.example\r\n", 403},
      {"POST", "/", grant, "Origin: null\r\n", 403},
      {"POST", "/", grant, "Sec-Fetch-Site: cross-site\r\n", 403},
      {"POST", "/", grant, "Sec-Fetch-Site: same-site\r\n", 403},
      {"GET", "/?" + grant, "", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"POST", "/buy/a?price=mBTC+1", "work", "Origin: http://evil.example\r\n", 403},
      {"POST", "/revokemandate", "key=1", "Sec-Fetch-Site: cross-site\r\n", 403},
      // The node's own pages, and programs that send no such headers.
      {"GET", "/", "", "Sec-Fetch-Site: cross-site\r\n", 200},
      {"POST", "/revokemandate", "key=1", self + "Sec-Fetch-Site: same-origin\r\n", 200},
      {"POST", "/revokemandate", "key=1", "Sec-Fetch-Site: none\r\n", 200},
      {"GET", "/revokemandate?key=1", "", referer + "ui/\r\n", 200},
      {"POST", "/", "", referer + "\r\n", 200},
      {"POST", "/", grant, "Referer: http://127.0.0.2:" + std::to_string(port()) + "/\r\n", 403},
      {"POST", "/revokemandate", "key=1", "", 200},
  };
  for (const Case& c : cases) {
    RawResponse r = request(kLoopback, port(), c.method, c.target, c.body, form, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Cross-site request refused\n");
    }
  }
  // A status alone would not show that a refused request had no effect, so the managers are asked
  // as well: no mandate and no buy came of the table.
  EXPECT_TRUE(am_->GetMandates().empty());
  EXPECT_TRUE(am_->GetActivitiesSorted().empty());
  // The same grant from the node's own page goes through.
  EXPECT_EQ(request(kLoopback, port(), "POST", "/", grant, form, "", self + "Sec-Fetch-Site: same-origin\r\n").status, 303);
  EXPECT_EQ(am_->GetMandates().size(), 1u);
  // Here the Referer alone vouches for the page; no Origin or Sec-Fetch-Site is sent.
  EXPECT_EQ(request(kLoopback, port(), "POST", "/ui/account", grant, form, "", referer + "ui/account\r\n").status, 303);
  EXPECT_EQ(am_->GetMandates().size(), 2u);
}

TEST_F(InternalServiceTest, RegisterWorker) {
  // The form, without registering, for GET and for POST without pushurl.
  RawResponse form = get("/registerworker?article=%3Cb%3E");
  EXPECT_NE(form.body.find("<title>Register Worker</title>"), std::string::npos);
  EXPECT_NE(form.body.find("value=\"worker-1\""), std::string::npos);
  // The article comes from the query and must be escaped on its way into the attribute, or it
  // could close it and add markup.
  EXPECT_NE(form.body.find("value=\"&lt;b&gt;\""), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("value=\"http://localhost:1234/\""), std::string::npos);
  EXPECT_NE(form.body.find("method=\"POST\""), std::string::npos);
  EXPECT_NE(form.body.find("Worker's ID"), std::string::npos);
  EXPECT_NE(form.body.find("URL the worker accepts work on"), std::string::npos);
  // An ID without a pushurl is no registration: the form comes back with 200.
  EXPECT_EQ(post("/registerworker", "id=w1", "application/x-www-form-urlencoded").status, 200);
  EXPECT_TRUE(wm_->ListWorkers().empty());

  // Two registrations under one ID: both answer 200, but the list keeps one worker, and its
  // article is still "a" from the first.
  EXPECT_EQ(post("/registerworker", "id=w1&article=a&pushurl=http://127.0.0.1:1/", "application/x-www-form-urlencoded").status, 200);
  EXPECT_EQ(post("/registerworker", "id=w1&article=b&pushurl=http://127.0.0.1:2/", "application/x-www-form-urlencoded").status, 200);
  auto workers = wm_->ListWorkers();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0].Info.Article.String(), "a");
  EXPECT_EQ(workers[0].Info.Method, "http-push");
  RawResponse list = get("/workers");
  EXPECT_NE(list.body.find("\"Id\":\"w1\""), std::string::npos) << list.body;
  EXPECT_TRUE(list.body.ends_with("]\n"));

  // Strings in JSON answers carry <, > and & escaped.
  EXPECT_EQ(post("/registerworker", "id=%3Cb%3E%26&article=x&pushurl=http://127.0.0.1:1/", "application/x-www-form-urlencoded").status,
            200);
  list = get("/workers");
  EXPECT_NE(list.body.find("\"Id\":\"\\u003cb\\u003e\\u0026\""), std::string::npos) << list.body;
  // The query is decoded before the lookup, so %3Cb%3E%26 finds the worker registered as <b>&.
  EXPECT_EQ(get("/unregisterworker?id=%3Cb%3E%26").status, 200);

  EXPECT_EQ(get("/unregisterworker?id=w1").status, 200);
  // Removing a worker that is not registered is no error, so a worker may repeat the request.
  EXPECT_EQ(get("/unregisterworker?id=unknown").status, 200);
  EXPECT_TRUE(wm_->ListWorkers().empty());
}

TEST_F(InternalServiceTest, GrantAndRevokeMandate) {
  // The fields that are right in the cases using it; each such case adds the others, with a fault
  // in one of them.
  const std::string base = "action=permit&articleid=art&price=mBTC+1.5";
  // 2147483648 is one more than a signed 32-bit integer holds. A "+" in a form stands for a space,
  // hence the quoted blank in the message. The bound on the minutes holds even when usevaliduntil
  // is not ticked: 200000000 minutes are about 380 years and are refused all the same.
  struct Case {
    std::string form;
    int status;
    std::string message;
  } cases[] = {
      {base + "&type=buy&tradesleft=1&validminutes=1", 500, "Illegal trade type: buy\n"},
      {base + "&type=SELL&tradesleft=0&validminutes=10", 500, "Number of trades left must be positive, but is: 0\n"},
      {base + "&type=SELL&tradesleft=x&validminutes=10", 500, "Illegal value for trades left: parsing \"x\": invalid syntax\n"},
      {base + "&type=SELL&tradesleft=2147483648&validminutes=10", 500,
       "Illegal value for trades left: parsing \"2147483648\": value out of range\n"},
      {base + "&type=SELL&tradesleft=1&validminutes=-3", 500, "Number of minutes left must be positive, but is: -3\n"},
      {base + "&type=SELL&tradesleft=1&validminutes=+", 500, "Illegal value for minutes left: parsing \" \": invalid syntax\n"},
      // A value not given reads as the empty text, refused by the check it fails.
      {base + "&type=SELL&tradesleft=1", 500, "Illegal value for minutes left: parsing \"\": invalid syntax\n"},
      {base + "&type=SELL&validminutes=1", 500, "Illegal value for trades left: parsing \"\": invalid syntax\n"},
      {base + "&tradesleft=1&validminutes=1", 500, "Illegal trade type: \n"},
      {"action=permit&type=BUY&articleid=a&tradesleft=1&validminutes=1", 500,
       "Input doesn't match pattern for monetary amounts: \n"},
      // A deadline past the clock's range (about the year 2262) would wrap into the past.
      {base + "&type=BUY&usevaliduntil=on&tradesleft=1&validminutes=2147483647", 500,
       "Number of minutes left is too large: 2147483647\n"},
      {base + "&type=BUY&tradesleft=1&validminutes=200000000", 500, "Number of minutes left is too large: 200000000\n"},
      {"action=permit&type=BUY&articleid=a&price=nonsense&tradesleft=1&validminutes=1", 500,
       "Input doesn't match pattern for monetary amounts: nonsense\n"},
      {"action=grant", 400, "Unrecognized form request: grant\n"},
  };
  for (const Case& c : cases) {
    RawResponse r = post("/", c.form, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, c.status) << c.form;
    EXPECT_EQ(r.body, c.message) << c.form;
  }
  // Every form in the table is refused, so none may have left a mandate behind.
  EXPECT_TRUE(am_->GetMandates().empty());

  // Trade-count limit on: 5 trades.
  RawResponse ok = post("/", base + "&type=SELL&usetradesleft=on&tradesleft=5&validminutes=10",
                        "application/x-www-form-urlencoded");
  EXPECT_EQ(ok.status, 303);
  // A grant answers with a redirect to the page it was posted to, so that reloading the page does
  // not post the form again.
  EXPECT_EQ(ok.header["location"], "/");
  // Neither limit: one trade; posted to /ui/account it redirects there.
  RawResponse one = post("/ui/account", base + "&type=BUY&tradesleft=7&validminutes=10", "application/x-www-form-urlencoded");
  EXPECT_EQ(one.status, 303);
  EXPECT_EQ(one.header["location"], "/ui/account");
  // Time limit on.
  base::Time before = base::Time::now();
  EXPECT_EQ(post("/", base + "&type=BUY&usevaliduntil=on&tradesleft=3&validminutes=10", "application/x-www-form-urlencoded").status, 303);

  // The checks below go by position and rely on the mandates coming back in the order in which
  // they were granted.
  auto mandates = am_->GetMandates();
  ASSERT_EQ(mandates.size(), 3u);
  std::vector<client::MandateInfo> infos;
  // Kept beside the infos under the same index, because the revocation below needs a mandate's
  // key.
  std::vector<client::ActivityKey> keys;
  for (const auto& [k, m] : mandates) {
    keys.push_back(k);
    infos.push_back(m->GetInfo());
  }
  EXPECT_EQ(infos[0].Type, client::BidType::SELL);
  EXPECT_TRUE(infos[0].UseTradesLeft);
  EXPECT_EQ(infos[0].TradesLeft, 5);
  EXPECT_FALSE(infos[0].UseUntil);
  EXPECT_EQ(infos[0].Price.String(), "mBTC 1.5");
  EXPECT_EQ(infos[0].Article.String(), "art");
  EXPECT_EQ(infos[1].Type, client::BidType::BUY);
  EXPECT_TRUE(infos[1].UseTradesLeft);
  // The form said 7, but neither limit was ticked: the number is then not used and the mandate is
  // good for one trade.
  EXPECT_EQ(infos[1].TradesLeft, 1);
  EXPECT_FALSE(infos[1].UseUntil);
  EXPECT_TRUE(infos[2].UseUntil);
  // With only the time limit ticked the trade count does not bind, although the form carried a 3.
  EXPECT_FALSE(infos[2].UseTradesLeft);
  // Counted in seconds, whatever the name says: 10 minutes are 600, and `before` was taken ahead
  // of the request, so the difference cannot be less. The 10 s on top allow for a slow request.
  auto minutes = std::chrono::duration_cast<std::chrono::seconds>(infos[2].Until.instant - before.instant).count();
  EXPECT_GE(minutes, 600);
  EXPECT_LE(minutes, 610);

  RawResponse list = get("/mandates");
  EXPECT_NE(list.body.find("\"Key\":" + std::to_string(keys[0])), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"Price\":\"mBTC 1.5\""), std::string::npos) << list.body;
  // Revokes the second of the three, so two remain.
  EXPECT_EQ(post("/revokemandate", "key=" + std::to_string(keys[1]), "application/x-www-form-urlencoded").status, 200);
  EXPECT_EQ(am_->GetMandates().size(), 2u);
  // A second revocation finds nothing to revoke, which is no error.
  RawResponse again = post("/revokemandate", "key=" + std::to_string(keys[1]), "application/x-www-form-urlencoded");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(am_->GetMandates().size(), 2u);
}

// A mandate at a price no trade can have, or for an article no buy route
// can name, is refused with 400 naming the field; nothing is registered.
TEST_F(InternalServiceTest, MandatesNoTradeCanHaveAreRefused) {
  const std::string article = "Article must be a path segment of letters, digits and -._~: ";
  // BTC 21000000 is 2100000000000000 satoshi, so the satoshi case is exactly one over the limit
  // while the limit itself is granted. The cap is for bitcoin amounts: nearly 100 million EUR
  // pass. "BTC -0" is zero and not negative. "." and ".." consist of permitted characters but are
  // refused whole, as they have a meaning of their own in a path; "..a" has none and passes.
  struct Case {
    std::string articleid;
    std::string price;
    int status;
    std::string message;
  } cases[] = {
      {"gzip", "mBTC -5", 400, "Price must not be negative: mBTC -5\n"},
      {"gzip", "BTC -0.5", 400, "Price must not be negative: BTC -0.5\n"},
      {"gzip", "satoshi -1", 400, "Price must not be negative: satoshi -1\n"},
      {"gzip", "EUR -1", 400, "Price must not be negative: EUR -1\n"},
      {"gzip", "BTC 100000000", 400, "Price must not exceed BTC 21000000: BTC 100000000\n"},
      {"gzip", "satoshi 2100000000000001", 400, "Price must not exceed BTC 21000000: satoshi 2100000000000001\n"},
      {"", "mBTC 1", 400, "Article must not be empty\n"},
      {"a b/c?<x>", "mBTC 1", 400, article + "a b/c?<x>\n"},
      {"a/b", "mBTC 1", 400, article + "a/b\n"},
      {"k\xc3\xa4se", "mBTC 1", 400, article + "k\xc3\xa4se\n"},
      {"..", "mBTC 1", 400, article + "..\n"},
      {".", "mBTC 1", 400, article + ".\n"},
      // Refusals of the form that were there before keep their status.
      {"gzip", "BTC 1000000000", 500, "Too many digits in integral part of BTC 1000000000\n"},
      {"gzip", " ", 500, "Input doesn't match pattern for monetary amounts:  \n"},
      {"gzip", "", 500, "Input doesn't match pattern for monetary amounts: \n"},
      // The limits themselves, and what honest forms send.
      {"gzip", "BTC 21000000", 303, ""},
      {"gzip", "BTC -0", 303, ""},
      {"gzip", "satoshi 0", 303, ""},
      {"Az09-._~", "uBTC 1.5", 303, ""},
      {"..a", "EUR 99999999.999999999", 303, ""},
  };
  // Rises by one with each accepted case, so the count after a refusal shows that nothing was
  // registered.
  size_t granted = 0;
  for (const Case& c : cases) {
    // Encoding the form escapes spaces, slashes and bytes outside ASCII, so the handler gets the
    // table's values exactly as written.
    base::Values f;
    f.Set("action", "permit");
    f.Set("type", "SELL");
    f.Set("articleid", c.articleid);
    f.Set("price", c.price);
    f.Set("tradesleft", "1");
    f.Set("validminutes", "1");
    RawResponse r = post("/", f.Encode(), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, c.status) << c.articleid << " " << c.price << ": " << r.body;
    if (c.status == 303) {
      ++granted;
    } else {
      EXPECT_EQ(r.body, c.message);
    }
    // Checked after each case and not once at the end, so that the message names the case that
    // registered something it should not.
    EXPECT_EQ(am_->GetMandates().size(), granted) << c.articleid << " " << c.price;
  }
}

// A browser's form post that is refused gets the page again, in the UI's
// own style: the status a program would get, the reason as a banner and the
// values typed, so that the user can mend them.
TEST_F(InternalServiceTest, RefusedFormShowsThePageAgain) {
  // The request asks for text/html, as a browser does. The same kind of refusal without this
  // header gave the bare message in the tests above.
  const std::string browser = "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n";
  // The banner and the kept values are given as they appear in the markup: "a+b%3C" is typed as "a
  // b<" and shown as "a b&lt;", and quotes turn into numeric references. The statuses, 400 and
  // 500, are those of the plain-text refusals.
  struct Case {
    std::string target;
    std::string form;
    int status;
    std::string banner;               // the reason as the page shows it
    std::vector<std::string> kept;    // markup of the values kept
  } cases[] = {
      {"/", "action=permit&type=BUY&articleid=a+b%3C&price=mBTC+1&usevaliduntil=on&tradesleft=2&validminutes=5", 400,
       "Article must be a path segment of letters, digits and -._~: a b&lt;",
       {"value=\"a b&lt;\"", "<option value=\"BUY\" selected>", "value=\"2\"", "value=\"5\"",
        "name=\"usevaliduntil\" type=\"checkbox\" checked"}},
      {"/", "action=permit&type=SELL&articleid=gzip&price=mBTC+1&validminutes=5", 500,
       "Illegal value for trades left: parsing &#34;&#34;: invalid syntax", {"value=\"gzip\"", "value=\"mBTC 1\""}},
      {"/", "action=permit&type=SELL&articleid=gzip&price=nonsense&tradesleft=1&validminutes=5", 500,
       "Input doesn&#39;t match pattern for monetary amounts: nonsense", {"value=\"nonsense\""}},
      {"/ui/account", "action=permit&type=SELL&articleid=gzip&price=mBTC+-1&tradesleft=1&validminutes=5", 400,
       "Price must not be negative: mBTC -1", {"<title>Fenwox – Account</title>"}},
  };
  for (const Case& c : cases) {
    RawResponse r = request(kLoopback, port(), "POST", c.target, c.form, "application/x-www-form-urlencoded", "", browser);
    EXPECT_EQ(r.status, c.status) << c.form;
    EXPECT_EQ(r.header["content-type"], "text/html; charset=utf-8") << c.form;
    // Matching from the role attribute to the closing tag shows that the reason fills the whole
    // banner and that nothing follows it.
    EXPECT_NE(r.body.find("role=\"alert\">The mandate was not granted: " + c.banner + "</p>"), std::string::npos)
        << c.form << "\n" << r.body;
    for (const std::string& k : c.kept) EXPECT_NE(r.body.find(k), std::string::npos) << k;
  }
  EXPECT_TRUE(am_->GetMandates().empty());
  // A fresh page shows no banner and the form's defaults.
  RawResponse home = request(kLoopback, port(), "GET", "/", "", "", "", browser);
  // The refusals must not linger: neither the banner nor the typed values may show up in a later
  // request's page.
  EXPECT_EQ(home.body.find("role=\"alert\""), std::string::npos);
  EXPECT_NE(home.body.find("<option value=\"SELL\" selected>"), std::string::npos);
  EXPECT_NE(home.body.find("name=\"usetradesleft\" type=\"checkbox\" checked"), std::string::npos);
  EXPECT_NE(home.body.find("name=\"validminutes\" type=\"number\" min=\"1\" value=\"60\""), std::string::npos);
}

TEST_F(InternalServiceTest, BuyFromLocalWorker) {
  // This worker answers with "reversed:" and the work's bytes from last to first.
  addWorker("rev-1", "rev");
  RawResponse r = post("/buy/rev", "hello work", "application/octet-stream");
  ASSERT_EQ(r.status, 303) << r.body;
  std::string want = "reversed:krow olleh";
  // A file's address is the key of its content, so the test can work out where the result must be
  // before it fetches it.
  EXPECT_EQ(r.header["location"], "/file/" + oxel::SumKey(want).String());
  RawResponse file = get(r.header["location"]);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, want);
  // The buyer named a type for the work only; that of the result is sniffed from its bytes.
  EXPECT_TRUE(file.header["content-type"].starts_with("text/plain")) << file.header["content-type"];
  EXPECT_TRUE(log_.waitFor("Buy #"));

  // An empty raw body is a valid work file.
  RawResponse empty = post("/buy/rev", "", "application/octet-stream");
  ASSERT_EQ(empty.status, 303) << empty.body;
  // The result is just the worker's prefix, as there was nothing to reverse.
  EXPECT_EQ(get(empty.header["location"]).body, "reversed:");

  // Multipart: the "price" part is skipped, "data" is the work.
  std::string mp =
      "--XyZ\r\nContent-Disposition: form-data; name=\"price\"\r\n\r\nBTC 1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"data\"; filename=\"w.bin\"\r\n\r\nabc\r\n--XyZ--\r\n";
  RawResponse m = post("/buy/rev", mp, "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(m.status, 303) << m.body;
  // "abc" comes back as "cba": the work is the content of the "data" part alone, without the price
  // part or any boundary line.
  EXPECT_EQ(get(m.header["location"]).body, "reversed:cba");
  EXPECT_TRUE(log_.waitFor("Skipping form part"));

  // Every buy is disposed: nothing stays locked in the store.
  for (const auto& a : am_->GetActivitiesSorted()) {
    // The list may hold activities of other types, and this check concerns buys only.
    if (a->GetState().Type == "BUY") {
      EXPECT_FALSE(a->GetState().Alive);
    }
  }
}

TEST_F(InternalServiceTest, BuyFailures) {
  // Properly closed, but without a "data" part: the search for the work runs to the end of the
  // parts, which is reported as EOF. The body without a closing boundary below ends too early and
  // gives "unexpected EOF".
  std::string mpNoData = "--B\r\nContent-Disposition: form-data; name=\"price\"\r\n\r\nBTC 1\r\n--B--\r\n";
  // The price for these buys comes from the query. "XYZ 1" has the shape of an amount and fails
  // only at the currency, hence its different message. An empty logLine means that the log is not
  // checked.
  struct Case {
    std::string target;
    std::string body;
    std::string type;
    int status;
    std::string message;
    std::string logLine;
  } cases[] = {
      {"/buy/a?price=nonsense", "w", "application/octet-stream", 500,
       "Input doesn't match pattern for monetary amounts: nonsense\n", ""},
      {"/buy/a?price=XYZ+1", "w", "application/octet-stream", 500, "Unsupported Currency: XYZ\n", ""},
      {"/buy/a", mpNoData, "multipart/form-data; boundary=B", 500, "EOF\n", "Error iterating through multipart content: EOF"},
      {"/buy/a", "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nunterminated", "multipart/form-data; boundary=B",
       500, "unexpected EOF\n", "Error iterating through multipart content: unexpected EOF"},
  };
  for (const Case& c : cases) {
    RawResponse r = post(c.target, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.message) << c.target;
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log_.waitFor(c.logLine, std::chrono::seconds(1))) << c.logLine;
    }
  }
  // None of them created a buy.
  EXPECT_EQ(get("/activities").body, "[]\n");
  // Nothing of the refused bodies may stay locked in the store either.
  EXPECT_EQ(locked(), 0);
}

// Work larger than the store: 500 "Not enough space", and the buy is gone.
TEST_F(InternalServiceTest, WorkLargerThanTheStore) {
  // The store gets 256 KiB and the work below is 2 MiB, eight times as much.
  restartOn(kLoopback, 256 << 10);
  std::string work(2 << 20, '\0');
  // The string starts as all zeros; this makes its bytes vary with their position.
  for (size_t i = 0; i < work.size(); ++i) work[i] = static_cast<char>((i * 2654435761u) >> 13);
  RawResponse r = post("/buy/big", work, "application/octet-stream");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Not enough space\n");
  EXPECT_TRUE(log_.waitFor("Error writing work data to storage: Not enough space"));
  // The buy was disposed: it is no longer registered (only in the history),
  // and nothing of the work stays locked. Stopping the service joins the
  // request's task, so its clean-up has run.
  service_->stop();
  auto acts = am_->GetActivitiesSorted();
  // The ended buy is still in this list, which includes the history, while the lookup by key finds
  // only registered activities and gives null.
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(am_->GetActivityByKey(acts[0]->GetKey()), nullptr);
  EXPECT_EQ(locked(), 0);
}

TEST_F(InternalServiceTest, ConcurrentBuys) {
  // Three workers offer the same article to twelve buyers, so the buys have to share them.
  for (int i = 0; i < 3; ++i) addWorker("rev-" + std::to_string(i), "rev");
  constexpr int kBuyers = 12;
  // Sized before the threads start: each writes only its own element, so no lock is needed, and
  // the answers are read after the join.
  std::vector<RawResponse> answers(kBuyers);
  std::vector<std::thread> buyers;
  for (int i = 0; i < kBuyers; ++i) {
    buyers.emplace_back([&, i] { answers[i] = post("/buy/rev", "work " + std::to_string(i), "application/octet-stream"); });
  }
  for (auto& t : buyers) t.join();
  int pushes = 0;
  for (int i = 0; i < kBuyers; ++i) {
    ASSERT_EQ(answers[i].status, 303) << i << ": " << answers[i].body;
    std::string work = "work " + std::to_string(i);
    std::string want = "reversed:" + std::string(work.rbegin(), work.rend());
    // The works differ, so a result handed to the wrong buyer would show: "work 3" must come back
    // as "reversed:3 krow".
    EXPECT_EQ(get(answers[i].header["location"]).body, want);
  }
  for (const auto& w : workers_) pushes += w->pushes();
  // Counted over all workers: twelve buys make twelve pushes, so no work was pushed twice.
  EXPECT_EQ(pushes, kBuyers);
}

// A caller that hangs up while its buy waits cancels the buy.
TEST_F(InternalServiceTest, CallerDisconnectsMidBuy) {
  {
    // The socket lives only in this block, and leaving the block closes the connection: that is
    // the caller hanging up.
    testing::Socket s(kLoopback, port());
    ASSERT_TRUE(s.ok());
    std::string body = "work nobody buys";
    // The body is sent in full, so the service has the work and creates the buy. No worker is
    // registered for this article, so the buy is still waiting when the connection closes.
    ASSERT_TRUE(s.send("POST /buy/nobody HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(log_.waitFor("Buy #"));  // the buy has been created and waits for a seller
    // The buy's logger exists only once the buy is registered.
    EXPECT_NE(get("/activities").body.find("\"nobody\""), std::string::npos);
  }
  // Waiting for this line shows that the disconnect has reached the buy before its state is read
  // below.
  ASSERT_TRUE(log_.waitFor("Error receiving result from Fenwox network: "));
  auto acts = am_->GetActivitiesSorted();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_FALSE(acts[0]->GetState().Alive);
  // Stopping the service joins the request's task, so its clean-up has run.
  service_->stop();
  EXPECT_EQ(am_->GetActivityByKey(acts[0]->GetKey()), nullptr);
  EXPECT_EQ(locked(), 0);
}

TEST_F(InternalServiceTest, OversizedHeaderIsRefused) {
  testing::Socket s(kLoopback, port());
  ASSERT_TRUE(s.ok());
  // The result of the send is not checked, because the service may answer and close before it has
  // taken in the 2 MiB.
  s.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
  auto r = testing::parseResponse(s.readAll());
  ASSERT_TRUE(r.has_value());
  // 431 is HTTP's status for request header fields that are too large.
  EXPECT_EQ(r->status, 431);
}

// A stored file is another party's bytes (a result a seller sent) served on
// the UI's own origin: it keeps its sniffed type for programs, but a browser
// must neither run it as a page of the UI nor guess another type; what a
// browser might run is a download.
TEST_F(InternalServiceTest, StoredFilesCannotActAsPagesOfTheUi) {
  // `attachment` marks what must be offered as a download. The two binary samples are given with
  // their lengths, because a zero byte would otherwise end them.
  struct Case {
    std::string content;
    std::string type;
    bool attachment;
  } cases[] = {
      {"<html><script>fetch('/revokemandate?key=1')</script>", "text/html; charset=utf-8", true},
      {"<!-- --><svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>", "text/html; charset=utf-8", true},
      {"<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>",
       "text/xml; charset=utf-8", true},
      {"%PDF-1.4 a document", "application/pdf", true},
      {std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), "application/x-gzip", true},
      {std::string("\x00\x01binary", 8), "application/octet-stream", true},
      {"alert(document.cookie) // script as text", "text/plain; charset=utf-8", false},
      {"\x89PNG\x0D\x0A\x1A\x0A an image", "image/png", false},
      {"GIF89a an image", "image/gif", false},
  };
  // Holds on to the temporaries while their files are fetched; they are disposed of at the end.
  std::vector<oxel::TemporaryPtr> kept;
  for (const Case& c : cases) {
    oxel::TemporaryPtr t = storage_->Create("test file");
    ASSERT_TRUE(t->Write(std::span<const char>(c.content.data(), c.content.size())).has_value());
    ASSERT_TRUE(t->Close().has_value());
    // Computed from the content, as the store does it, and not asked of the store.
    std::string key = oxel::SumKey(c.content).String();
    kept.push_back(std::move(t));

    RawResponse r = get("/file/" + key);
    EXPECT_EQ(r.status, 200) << c.type;
    EXPECT_EQ(r.body, c.content);
    EXPECT_EQ(r.header["content-type"], c.type);
    EXPECT_EQ(r.header["x-content-type-options"], "nosniff") << c.type;
    // The sandbox policy is expected on inline types too; only the download header depends on the
    // type.
    EXPECT_EQ(r.header["content-security-policy"], "sandbox") << c.type;
    if (c.attachment) {
      EXPECT_EQ(r.header["content-disposition"], "attachment") << c.type;
    } else {
      EXPECT_FALSE(r.header.contains("content-disposition")) << c.type;
    }
  }
  for (auto& t : kept) t->Dispose();
}

// Types beyond those the sniffer gives, as a caller might pass them.
TEST(StoredFileHeadersTest, ShownInline) {
  // Case and parameters do not matter: "TEXT/PLAIN" is shown and "IMAGE/SVG+XML; a=b" is not. SVG
  // is the exception among the images, as it can carry script. An empty or unknown type counts as
  // not shown, so a type nobody thought of becomes a download.
  struct Case {
    const char* type;
    bool want;
  } cases[] = {
      {"text/plain; charset=utf-8", true}, {"TEXT/PLAIN", true},          {"image/png", true},
      {"image/webp", true},                {"audio/mpeg", true},          {"video/mp4", true},
      {"image/svg+xml", false},            {"IMAGE/SVG+XML; a=b", false}, {"text/html", false},
      {"application/xhtml+xml", false},    {"text/xml", false},           {"application/xml", false},
      {"text/javascript", false},          {"application/javascript", false},
      {"application/pdf", false},          {"application/x-gzip", false}, {"application/octet-stream", false},
      {"", false},                         {"nonsense", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shownInline(c.type), c.want) << c.type;
}

TEST_F(InternalServiceTest, HomePageCarriesContext) {
  RawResponse home = get("/");
  EXPECT_NE(home.body.find("data-page=\"home\""), std::string::npos);
  // The node's own address comes from the identity in the environment, so the page was filled in
  // for this node.
  EXPECT_NE(home.body.find(env_->identity->GetAddress()), std::string::npos);
  EXPECT_NE(home.body.find("<title>Fenwox – Home</title>"), std::string::npos) << home.body.substr(0, 400);
  RawResponse account = get("/ui/account");
  EXPECT_NE(account.body.find("<title>Fenwox – Account</title>"), std::string::npos);
  EXPECT_NE(account.body.find("href=\"http://market.example/\""), std::string::npos);
  // The page's name is taken from the path and shown in the answer, so it must come back escaped
  // and not as a script element.
  RawResponse other = get("/ui/%3Cscript%3E");
  EXPECT_NE(other.body.find("There is no page named <code>&lt;script&gt;</code>"), std::string::npos);
}

// A deadline far ahead that still fits (about 95 years).
TEST_F(InternalServiceTest, GrantWithDistantDeadline) {
  base::Time before = base::Time::now();
  RawResponse r = post("/", "action=permit&articleid=art&price=mBTC+1&type=BUY&usevaliduntil=on&tradesleft=1&validminutes=50000000",
                       "application/x-www-form-urlencoded");
  ASSERT_EQ(r.status, 303) << r.body;
  auto mandates = am_->GetMandates();
  ASSERT_EQ(mandates.size(), 1u);
  auto until = mandates.begin()->second->GetInfo().Until;
  // The deadline is counted from the moment of the grant, which is after `before`, so at least the
  // full number of minutes must lie between them. This also shows that it did not wrap into the
  // past.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::minutes>(until.instant - before.instant).count(), 50000000);
}

TEST(ServeInternalTest, PostServiceEndOnEveryWayOut) {
  // One case for each way out: an error result, a result without an error, exceptions that carry a
  // message, and a thrown int, which only the catch-all takes. The result without an error still
  // posts an error, as the queue's reader must not be told that all is well.
  struct Case {
    const char* name;
    std::function<base::Result<void>()> serve;
    std::string posted;
  } cases[] = {
      {"error", [] { return base::Result<void>(base::fail(base::Error::make("accept: boom"))); }, "accept: boom"},
      {"no error", [] { return base::Result<void>(); }, "Internal service ended"},
      {"exception", []() -> base::Result<void> { throw std::system_error(EAGAIN, std::generic_category()); },
       "Internal service failed: Resource temporarily unavailable"},
      {"fault", []() -> base::Result<void> { base::fault("close watcher: {}", "Too many open files"); },
       "Internal service failed: close watcher: Too many open files"},
      {"other exception", []() -> base::Result<void> { throw 7; }, "Internal service failed: unknown exception"},
  };
  for (const Case& c : cases) {
    // Has one slot, since the same thread first posts and then pops.
    base::BoundedQueue<base::Error> errors(1);
    postServiceEnd(errors, c.serve);
    auto e = errors.pop();
    ASSERT_TRUE(e.has_value()) << c.name;
    // An error object may stand for "no error" and then converts to false; having popped something
    // is therefore not enough.
    ASSERT_TRUE(static_cast<bool>(*e)) << c.name << ": posted \"no error\"";
    EXPECT_EQ(e->message(), c.posted) << c.name;
  }
}

// When no thread can be started (a process at its thread limit), the server
// cannot start serving (by an error or an exception): serveInternal still
// posts, and the node, whose main task waits on the queue, exits instead of
// running on without its listener. Run in a child process under an unused user id
// (root ignores the limit) that may have one thread besides its main one:
// the service's own.
TEST(ServeInternalTest, ExceptionOfTheServerIsPosted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child under an unused user id";
  // The user ID and the limits are changed in a child, because the test process could not take
  // them back.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);  // a child whose service serves after all ends anyway
    // The result becomes the child's exit status: 0 when the expected error was posted, 4 for "no
    // error", 5 for another text, and 77 when the limit cannot be set up here, which the parent
    // turns into a skip.
    int code = [] {
      auto storage = oxel::ram::NewRamStorage(1 << 20);
      client::ActivityManager am(storage);
      client::WorkerManager wm(am, nullptr, {});
      base::BoundedQueue<base::Error> errors(0);
      InternalServiceOptions o;
      // Any free port will do, so that binding does not fail and the error must come from starting
      // to serve.
      o.port = 0;
      o.identity = testIdentity();
      o.resourceDir = FENWOX_RESOURCES;
      // The thread limit counts whatever runs under the same user ID, so the child needs one to
      // itself; its process ID keeps children that run at the same time apart.
      uid_t uid = 2000000000u + static_cast<uid_t>(::getpid() % 1000000);  // no other process runs as it
      // The soft limit of 1 is used up by the main thread. The hard limit stays at 2, because
      // without root's rights the child could not raise it again for the second step.
      rlimit none{1, 2};
      // The groups are given up before the user ID, as that last change takes away the right to
      // alter them.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
          ::setrlimit(RLIMIT_NPROC, &none) != 0) {
        return 77;
      }
      try {
        // Tries the limit out: starting a thread must fail here, which std::thread reports as a
        // system_error. If it starts, the test would prove nothing.
        std::thread([] {}).join();
        return 77;  // the limit does not hold here
      } catch (const std::system_error&) {
      }
      // Room for the main thread and one more, which the service's task takes.
      rlimit one{2, 2};
      if (::setrlimit(RLIMIT_NPROC, &one) != 0) return 77;
      // The service's task, as start-up runs it; it is the last thread that
      // can start, so its server cannot start its own.
      std::thread([&] { serveInternal(wm, errors, o); }).detach();
      // Blocks until the service posts. If it posted nothing, the alarm would end the child by a
      // signal, which the parent reports as such.
      auto e = errors.pop();
      if (!e || !*e) return 4;
      std::fprintf(stderr, "posted: %s\n", e->message().c_str());
      // EAGAIN is what a failed thread start reports, so its text shows that the limit ended the
      // service and not something else.
      return e->message().find(std::strerror(EAGAIN)) != std::string::npos ? 0 : 5;
    }();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked before the exit status is read, because a child ended by a signal has none.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << " (nothing was posted)";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no thread limit can be set here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: \"no error\" posted, 5: another text";
}

TEST(ServeInternalTest, PortInUsePostsErrorAtOnce) {
  net::Server holder([](net::ResponseWriter& w, net::Request&) { w.writeHeader(204); });
  // Listening is enough to occupy the port, so the holder does not serve.
  ASSERT_TRUE(holder.listen(kLoopback, 0).has_value());
  auto storage = oxel::ram::NewRamStorage(1 << 20);
  client::ActivityManager am(storage);
  client::WorkerManager wm(am, nullptr, {});
  base::BoundedQueue<base::Error> errors(0);
  InternalServiceOptions o;
  o.port = holder.port();
  o.identity = testIdentity();
  o.resourceDir = FENWOX_RESOURCES;
  // Runs in a task of its own, so that posting here and popping below can meet.
  base::Task t = base::spawn("serveInternal", [&] { serveInternal(wm, errors, o); });
  // Returns as soon as the bind has failed; a service that kept silent would leave the test
  // waiting here.
  auto err = errors.pop();
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(static_cast<bool>(*err));
  EXPECT_NE(err->message().find("in use"), std::string::npos) << err->message();
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client::web
