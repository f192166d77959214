/*
 * Tests the external service over real sockets: its time-outs, its routing through the receive
 * manager, and the errors that serveExternal posts. The failing starts run serveExternal in a
 * thread of their own while the test takes the error from the queue.
 */
#include "client/cmd/fenwox-client/external_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/stream.h"
#include "net/client.h"
#include "net/test_util.h"

namespace fenwox::client::cmd::fenwox_client {
namespace {

TEST(ExternalServiceTest, TimeOutsAreFifteenMinutes) {
  net::ServerOptions o = externalServerOptions();
  EXPECT_EQ(o.readTimeout, std::chrono::seconds(900));
  EXPECT_EQ(o.writeTimeout, std::chrono::seconds(900));
  EXPECT_GT(o.headerTimeout.count(), 0);  // a peer that sends no header is cut sooner
}

TEST(ExternalServiceTest, EveryPathGoesToTheReceiveManager) {
  client::receiveman::ReceiveManager rm;
  auto e = rm.NewEndpoint("Sell #1");
  e->SetHandler([](net::ResponseWriter& w, net::Request& r) { (void)base::writeString(w, "endpoint " + r.path); });
  ExternalService service(rm);
  // Port 0 lets the system pick a free port, which service.port() then reports for the request
  // URLs.
  ASSERT_TRUE(service.listenEverywhere(0));
  service.start();
  net::Client client(net::Transport::make());
  std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  auto res = client.get(base + "/" + e->key() + "/assist/00000000");
  ASSERT_TRUE(res) << res.err().message();
  EXPECT_EQ(res->status, 200);
  // The endpoint's handler sees the whole path, its key included; nothing is stripped on the way.
  EXPECT_EQ(*base::readAll(*res->body), "endpoint /" + e->key() + "/assist/00000000");
  // "nothing" is not the key of an endpoint, so the answer is a 404.
  res = client.get(base + "/nothing/here");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(*base::readAll(*res->body), "404 page not found\n");
  service.stop();
}

TEST(ExternalServiceTest, APortInUseIsPostedAtOnce) {
  net::Server other([](net::ResponseWriter&, net::Request&) {});
  // Binding is enough to occupy the port; this server never has to serve.
  ASSERT_TRUE(other.listen("", 0));
  client::receiveman::ReceiveManager rm;
  base::BoundedQueue<base::Error> errors(0);
  std::thread t([&] { serveExternal(rm, errors, other.port()); });
  // Popped before the join, so the test also works if the push has to wait for a taker.
  auto err = errors.pop();
  t.join();
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("address already in use"), std::string::npos) << err->message();

  // 70000 is above 65535 and is refused before a service is built, so no socket is involved.
  std::thread bad([&] { serveExternal(rm, errors, 70000); });
  err = errors.pop();
  bad.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "listen tcp: address :70000: invalid port");
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client
