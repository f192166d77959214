// Who may reach the internal service and change its state: the Host check
// against DNS rebinding, the cross-site refusal of every state-changing
// route, the push URLs a worker may register, and the bound on workers.
#include <gtest/gtest.h>

#include <string>

#include "base/form_values.h"
#include "client/cmd/fenwox-client/web/host_check.h"
#include "client/cmd/fenwox-client/web/push_url.h"
#include "client/cmd/fenwox-client/web/testing/service_fixture.h"
#include "client/engine/mandate.h"
#include "client/sell/worker_manager.h"

namespace fenwox::client::cmd::fenwox_client::web {
namespace {

using testing::kLoopback;
using testing::nonLoopbackAddress;
using testing::RawResponse;
using testing::request;
using AccessTest = testing::InternalServiceTest;

const std::string kForm = "application/x-www-form-urlencoded";

std::string registration(const std::string& id, const std::string& pushurl) {
  base::Values f;
  f.Set("id", id);
  f.Set("article", "art");
  f.Set("pushurl", pushurl);
  return f.Encode();
}

TEST(HostCheckTest, Table) {
  struct Case {
    const char* host;
    const char* iface;
    bool want;
  } cases[] = {
      {"127.0.0.1:8081", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"10.1.2.3:80", "127.0.0.1", true},  // any IP literal: no page can rebind it
      {"[::1]:8081", "127.0.0.1", true},
      {"[2001:db8::1]", "127.0.0.1", true},
      {"::1", "127.0.0.1", true},
      {"", "127.0.0.1", true},  // an HTTP/1.0 program
      {"localhost:8081", "127.0.0.1", true},
      {"LocalHost", "127.0.0.1", true},
      {"localhost.:8081", "127.0.0.1", true},
      {"node.lan:8081", "node.lan", true},  // the name given as -intiface
      {"NODE.LAN.", "node.lan", true},
      {"evil.example:8081", "127.0.0.1", false},
      {"evil.example", "0.0.0.0", false},
      {"node.lan:8081", "0.0.0.0", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"a.localhost", "127.0.0.1", false},
      {"127.0.0.1.evil.example:80", "127.0.0.1", false},
      {"[evil.example]:80", "127.0.0.1", false},
      {"[::1", "127.0.0.1", false},
      {".", "127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostAllowed(c.host, c.iface), c.want) << c.host << " on " << c.iface;
}

TEST(PushURLTest, Table) {
  const std::string own = "leads to this node itself";
  std::string local = nonLoopbackAddress();
  struct Case {
    std::string url;
    const char* iface;
    std::string error;  // "" for accepted, else a part of the message
  } cases[] = {
      {"http://127.0.0.1:1/push", "127.0.0.1", ""},
      {"http://127.0.0.1:8082/", "127.0.0.1", ""},  // another port
      {"http://127.0.0.1/", "127.0.0.1", ""},       // port 80
      {"http://192.0.2.7:8081/", "127.0.0.1", ""},
      {"http://worker.example:8081/", "127.0.0.1", ""},
      {"http://127.0.0.1:8081/", "127.0.0.1", own},
      {"http://127.0.0.1:8081/?action=permit&type=BUY", "127.0.0.1", own},
      {"http://localhost:8081/", "127.0.0.1", own},
      {"http://LOCALHOST.:8081/", "127.0.0.1", own},
      {"http://w.localhost:8081/", "127.0.0.1", own},
      {"http://[::1]:8081/", "127.0.0.1", own},
      {"http://[::ffff:127.0.0.1]:8081/", "127.0.0.1", own},
      {"http://127.1:8081/", "127.0.0.1", own},        // as the resolver reads it
      {"http://2130706433:8081/", "127.0.0.1", own},
      {"http://%31%32%37.0.0.1:8081/", "127.0.0.1", own},
      {"http://0.0.0.0:8081/", "127.0.0.1", own},      // reaches this machine
      {"http://127.0.0.2:8081/", "localhost", own},
      {"http://127.0.0.2:8081/", "0.0.0.0", own},
      {"http://192.0.2.7:8081/", "0.0.0.0", ""},
      {"http://192.0.2.10:8081/", "192.0.2.10", own},
      {"http://127.0.0.1:8081/", "192.0.2.10", ""},   // nothing of the node listens there
      {"http://NODE.lan:8081/", "node.lan", own},
      {"ftp://127.0.0.1:1/", "127.0.0.1", "Invalid push URL \"ftp://127.0.0.1:1/\": only http URLs are accepted"},
      {"https://worker.example/", "127.0.0.1", "Invalid push URL \"https://worker.example/\": only http URLs are accepted"},
      {"nonsense", "127.0.0.1", "Invalid push URL: parse \"nonsense\": "},
      {"http:///push", "127.0.0.1", "Invalid push URL: parse \"http:///push\": missing host in URL"},
      {"http://127.0.0.1:99999/", "127.0.0.1", "Invalid push URL: parse \"http://127.0.0.1:99999/\": invalid port"},
  };
  for (const Case& c : cases) {
    auto r = checkPushURL(c.url, c.iface, 8081);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.url << " on " << c.iface << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.url << " on " << c.iface;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  if (!local.empty()) {
    // On every interface, each address of this machine leads to the node.
    EXPECT_FALSE(checkPushURL("http://" + local + ":8081/", "0.0.0.0", 8081));
    EXPECT_TRUE(checkPushURL("http://" + local + ":8081/", "127.0.0.1", 8081));
  }
  EXPECT_EQ(checkPushURL("http://[::1]:8081/", "127.0.0.1", 8081).error().message(),
            "Push URL \"http://[::1]:8081/\" leads to this node itself");
}

// A page on a name that its owner rebinds to 127.0.0.1 reaches no route.
TEST_F(AccessTest, ForeignHostNamesAreRefused) {
  std::string p = std::to_string(port());
  std::string rebind = "rebind.example:" + p;
  const std::string grant = "action=permit&type=BUY&articleid=a&price=mBTC+1&tradesleft=1&validminutes=1";
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string headers;
  } cases[] = {
      {"GET", "/", "", ""},
      {"GET", "/activities", "", ""},
      {"GET", "/workers", "", ""},
      {"GET", "/id", "", ""},
      {"GET", "/js/fenwox.js", "", ""},
      {"GET", "/file/zz", "", ""},
      {"GET", "/stackdump", "", ""},
      // Same-origin for the browser: the Origin names the rebound name too.
      {"POST", "/", grant, "Origin: http://" + rebind + "\r\nSec-Fetch-Site: same-origin\r\n"},
      {"POST", "/registerworker", registration("w1", "http://127.0.0.1:1/"), "Origin: http://" + rebind + "\r\n"},
      {"POST", "/buy/a?price=mBTC+1", "work", ""},
  };
  for (const Case& c : cases) {
    RawResponse r = request(kLoopback, port(), c.method, c.target, c.body, kForm, "", c.headers, rebind);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "Host name not allowed: rebind.example\n") << c.target;
    EXPECT_EQ(r.header["content-type"], "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(am_->GetMandates().empty());
  EXPECT_TRUE(wm_->ListWorkers().empty());
  EXPECT_TRUE(am_->GetActivitiesSorted().empty());

  for (const std::string& host : {"localhost:" + p, std::string("LOCALHOST"), "127.0.0.1:" + p, "[::1]:" + p}) {
    RawResponse r = request(kLoopback, port(), "GET", "/id", "", "", "", "", host);
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.body, "Fenwox Client");
  }
  // The node's own page, opened as localhost, grants.
  RawResponse ok = request(kLoopback, port(), "POST", "/", grant, kForm, "",
                           "Origin: http://localhost:" + p + "\r\nSec-Fetch-Site: same-origin\r\n", "localhost:" + p);
  EXPECT_EQ(ok.status, 303) << ok.body;
  EXPECT_EQ(am_->GetMandates().size(), 1u);
}

// A page of another site changes nothing, whatever the method; worker
// programs, which send neither Origin nor Sec-Fetch-Site, keep working.
TEST_F(AccessTest, StateChangingRoutesRefuseCrossSiteRequests) {
  ASSERT_EQ(post("/registerworker", registration("w1", "http://127.0.0.1:1/"), kForm).status, 200);
  const std::string self = "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\nSec-Fetch-Site: same-origin\r\n";
  ASSERT_EQ(request(kLoopback, port(), "POST", "/",
                    "action=permit&type=BUY&articleid=a&price=mBTC+1&tradesleft=1&validminutes=1", kForm, "", self)
                .status,
            303);
  ASSERT_EQ(am_->GetMandates().size(), 1u);
  std::string key = std::to_string(am_->GetMandates().begin()->first);

  // Some browsers send only a Referer, for an <img> of another site.
  const std::string foreign[] = {"Origin: http://evil.example\r\n", "Origin: null\r\n", "Sec-Fetch-Site: cross-site\r\n",
                                 "Sec-Fetch-Site: same-site\r\n", "Referer: http://evil.example/page.html\r\n"};
  const std::string grant = "action=permit&type=SELL&articleid=a&price=mBTC+1&tradesleft=1&validminutes=1";
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {"POST", "/", grant},
      {"GET", "/?" + grant, ""},
      {"GET", "/requestdepositaddress", ""},
      {"POST", "/requestdepositaddress", ""},
      {"POST", "/registerworker", registration("evil", "http://127.0.0.1:2/")},
      {"POST", "/registerworker", registration("w1", "http://127.0.0.1:2/")},  // would report it idle
      {"GET", "/registerworker?" + registration("evil", "http://127.0.0.1:2/"), ""},
      {"POST", "/unregisterworker", "id=w1"},
      {"GET", "/unregisterworker?id=w1", ""},
      {"POST", "/revokemandate", "key=" + key},
      {"GET", "/revokemandate?key=" + key, ""},
  };
  for (const std::string& headers : foreign) {
    for (const Case& c : cases) {
      RawResponse r = request(kLoopback, port(), c.method, c.target, c.body, kForm, "", headers);
      EXPECT_EQ(r.status, 403) << c.method << " " << c.target << " " << headers;
      EXPECT_EQ(r.body, "Cross-site request refused\n");
    }
  }
  auto workers = wm_->ListWorkers();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0].Info.Id, "w1");
  EXPECT_EQ(workers[0].Info.PushURL, "http://127.0.0.1:1/");
  ASSERT_EQ(am_->GetMandates().size(), 1u);
  EXPECT_EQ(am_->GetMandates().begin()->second->GetInfo().Type, client::BidType::BUY);
  EXPECT_FALSE(log_.text().find("Reported idle") != std::string::npos);

  // Programs keep working, GET included.
  EXPECT_EQ(get("/unregisterworker?id=w1").status, 200);
  EXPECT_TRUE(wm_->ListWorkers().empty());
  EXPECT_EQ(get("/revokemandate?key=" + key).status, 200);
  EXPECT_TRUE(am_->GetMandates().empty());
}

// The home page acts only on a form posted URL-encoded in the body, as the
// UI's own mandate form sends it. A URL with an action in its query is what
// another party can make the node or the browser request without any
// Origin: a seller's worker URL that the buyer's node posts its work to, a
// link. Such a request grants nothing, whatever its method and body.
TEST_F(AccessTest, MandatesAreGrantedOnlyFromAFormBody) {
  const std::string grant =
      "action=permit&type=SELL&articleid=X&price=satoshi%200&usetradesleft=on&tradesleft=1000&validminutes=100000";
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  // What a buyer's node posts to a seller's worker URL.
  const std::string work =
      "--XyZ\r\nContent-Disposition: form-data; name=\"workhash\"\r\n\r\nabc\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"data\"; filename=\"work\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nthe work\r\n--XyZ--\r\n";
  const std::string actionInMultipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\npermit\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nSELL\r\n--XyZ--\r\n";
  const std::string notInQuery = "Form actions are only accepted in a URL-encoded POST body\n";
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string type;
    int status;
    std::string message;  // the whole body, or "" to skip
  } cases[] = {
      {"GET", "/?" + grant, "", "", 405, "Method not allowed\n"},
      {"GET", "/ui/account?" + grant, "", "", 405, "Method not allowed\n"},
      {"GET", "/no/such/route?" + grant, "", "", 405, "Method not allowed\n"},
      {"PUT", "/?" + grant, grant, kForm, 405, "Method not allowed\n"},
      {"POST", "/?" + grant, work, multipart, 400, notInQuery},
      {"POST", "/?" + grant, "", kForm, 400, notInQuery},
      {"POST", "/?" + grant, "note=1", "text/plain", 400, notInQuery},
      {"POST", "/?action=permit", grant, kForm, 400, notInQuery},
      // The query never fills in the mandate's fields either.
      {"POST", "/?price=mBTC+1", "action=permit&type=SELL&articleid=X&tradesleft=1&validminutes=1", kForm, 500,
       "Input doesn't match pattern for monetary amounts: \n"},
      // A multipart body is work, not a form of the UI: its fields are not read.
      {"POST", "/", actionInMultipart, multipart, 200, ""},
      // An unknown action is refused as before, wherever it came from.
      {"GET", "/?action=grant", "", "", 400, "Unrecognized form request: grant\n"},
  };
  for (const Case& c : cases) {
    RawResponse r = request(kLoopback, port(), c.method, c.target, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, c.message) << c.method << " " << c.target;
      EXPECT_EQ(r.header["content-type"], "text/plain; charset=utf-8");
    }
  }
  EXPECT_TRUE(am_->GetMandates().empty());

  // The UI's own form.
  RawResponse ok = post("/", grant, kForm);
  EXPECT_EQ(ok.status, 303) << ok.body;
  EXPECT_EQ(ok.header["location"], "/");
  EXPECT_EQ(am_->GetMandates().size(), 1u);
}

// A push URL must be an http URL that parses, and must not lead back to the
// node: the node's push to its own "/" carries no Origin, so such a URL with
// an action in its query would grant a mandate.
TEST_F(AccessTest, RegisterWorkerChecksThePushURL) {
  std::string self = "http://127.0.0.1:" + std::to_string(port());
  std::string grant = self + "/?action=permit&type=BUY&articleid=art&price=BTC+1&tradesleft=1&validminutes=5";
  struct Case {
    std::string pushurl;
    std::string message;
  } cases[] = {
      {"ftp://127.0.0.1:1/", "Invalid push URL \"ftp://127.0.0.1:1/\": only http URLs are accepted\n"},
      {"nonsense", ""},
      {grant, "Push URL \"" + grant + "\" leads to this node itself\n"},
      {"http://localhost:" + std::to_string(port()) + "/", ""},
      {"http://[::1]:" + std::to_string(port()) + "/", ""},
  };
  for (const Case& c : cases) {
    RawResponse r = post("/registerworker", registration("w1", c.pushurl), kForm);
    EXPECT_EQ(r.status, 400) << c.pushurl;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, c.message);
    }
    EXPECT_EQ(r.header["content-type"], "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(wm_->ListWorkers().empty());
  // Nothing was pushed to the node itself: no buy of the article finds a seller, no mandate.
  EXPECT_TRUE(am_->GetMandates().empty());
  EXPECT_EQ(post("/registerworker", registration("w1", "http://127.0.0.1:1/"), kForm).status, 200);
  EXPECT_EQ(wm_->ListWorkers().size(), 1u);

  // On every interface, the node's own addresses count as well; other hosts may still register.
  std::string other = nonLoopbackAddress();
  if (other.empty()) return;
  restartOn("0.0.0.0");
  std::string p = std::to_string(port());
  EXPECT_EQ(request(other, port(), "POST", "/registerworker", registration("w1", "http://" + other + ":" + p + "/"),
                    kForm, other)
                .status,
            400);
  EXPECT_EQ(post("/registerworker", registration("w1", "http://127.0.0.1:" + p + "/"), kForm).status, 400);
  EXPECT_EQ(request(other, port(), "POST", "/registerworker", registration("w1", "http://" + other + ":1/"), kForm,
                    other)
                .status,
            200);
}

// Each worker costs a task (its offer loop): registrations beyond the bound get 503.
TEST_F(AccessTest, WorkersBeyondTheBoundAreRefused) {
  const size_t bound = client::WorkerManagerOptions::kDefaultMaxWorkers;
  for (size_t i = 0; i < bound; ++i) {
    ASSERT_EQ(post("/registerworker", registration("w" + std::to_string(i), "http://127.0.0.1:1/"), kForm).status, 200)
        << i;
  }
  RawResponse r = post("/registerworker", registration("one-too-many", "http://127.0.0.1:1/"), kForm);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Too many workers registered (at most 256)\n");
  EXPECT_EQ(post("/registerworker", registration("w0", "http://127.0.0.1:1/"), kForm).status, 200);  // reports idle
  EXPECT_EQ(wm_->ListWorkers().size(), bound);
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client::web
