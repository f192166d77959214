// Raw bytes sent to the HTTP servers as one connection's input: the request
// parser, target parsing, body streaming, the router and the answer writer
// must answer or close, never crash or hang; the same bytes go to the event
// server (requests read whole, answers held whole, deferred answers in
// order with pipelined ones). Also feeds the bytes to the content sniffer
// and the path cleaner.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "net/event_server.h"
#include "net/reply.h"
#include "net/router.h"
#include "net/server.h"
#include "net/sniff.h"

namespace {

using namespace fenwox;

net::Server& server() {
  static net::Server* s = [] {
    auto router = std::make_shared<net::Router>();
    router->handle("/", [](net::ResponseWriter& w, net::Request& r) {
      auto all = base::readAll(*r.body, 1 << 20);
      if (!all) {
        net::writeError(w, all.error().message(), 400);
        return;
      }
      (void)base::writeString(w, *all);
    });
    router->handle("/stream/", [](net::ResponseWriter& w, net::Request& r) {
      char buf[100];
      for (;;) {
        auto n = r.body->read(buf);
        if (!n || !w.write(std::span<const char>(buf, *n)) || !w.flush()) break;
      }
    });
    net::ServerOptions o;
    o.readTimeout = std::chrono::seconds(2);
    o.writeTimeout = std::chrono::seconds(2);
    o.maxHeaderBytes = 4096;
    auto* srv = new net::Server(net::Router::handler(router), o);
    if (!srv->listen("127.0.0.1", 0)) std::abort();
    srv->start();
    // Stopped (its connections joined) before the program's globals, such
    // as the error values the connections still use, are destroyed at exit.
    std::atexit([] { server().stop(); });
    return srv;
  }();
  return *s;
}

net::EventServer& eventServer() {
  static net::EventServer* s = [] {
    auto router = std::make_shared<net::Router>();
    router->handle("/", [](net::ResponseWriter& w, net::Request& r) {
      auto all = base::readAll(*r.body);
      (void)base::writeString(w, all ? *all : std::string("unreadable"));
    });
    // Deferred, and completed by another thread.
    router->handle("/defer/", [](net::ResponseWriter& w, net::Request& r) {
      auto d = w.defer();
      if (!d) return net::notFound(w);
      std::thread([d, path = r.path] {
        (void)base::writeString(*d, path);
        d->complete();
      }).join();
    });
    net::EventServerOptions o;
    o.readTimeout = std::chrono::seconds(2);
    o.writeTimeout = std::chrono::seconds(2);
    o.maxHeaderBytes = 4096;
    o.maxBodyBytes = 64 * 1024;
    o.handlerThreads = 2;
    auto* srv = new net::EventServer(net::Router::handler(router), o);
    if (!srv->listen("127.0.0.1", 0)) std::abort();
    srv->start();
    std::atexit([] { eventServer().stop(); });
    return srv;
  }();
  return *s;
}

// Sends `input` on a new connection to `port`, shuts down the sending side
// and reads until the server closes.
void exchange(uint16_t port, std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  while (!input.empty()) {
    ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    input.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  // The server must answer and close within its time-outs.
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) std::abort();  // a hang
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)net::detectContentType(input);
  (void)net::cleanPath(input);
  exchange(server().port(), input);
  exchange(eventServer().port(), input);
  return 0;
}
