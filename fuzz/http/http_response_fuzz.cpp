// Raw bytes as the answer to a client request: the response parser and the
// body reader must return a response or an error, never crash or hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "net/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenwox;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::string_view input(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64 * 1024));
  while (!input.empty()) {
    ssize_t n = ::send(sv[1], input.data(), input.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    input.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(sv[1], SHUT_WR);
  net::TransportOptions o;
  int mine = sv[0];
  o.dial = [mine](const std::string&, uint16_t, const base::Context&) -> base::Result<std::shared_ptr<net::Conn>> {
    return std::make_shared<net::Conn>(mine);
  };
  net::Client client(net::Transport::make(o), std::chrono::seconds(5));
  auto req = net::makeRequest(size % 2 ? "GET" : "HEAD", "http://fuzz.invalid/x");
  if (!req) std::abort();
  auto res = client.Do(std::move(*req));
  if (res.hasResponse()) (void)base::readAll(*res->body, 1 << 20);
  ::close(sv[1]);
  return 0;
}
