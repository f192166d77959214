#include "common/protocol/service.h"

#include <mutex>

#include "common/protocol/transport.h"

namespace fenwox::common::protocol {

namespace {

struct Settings {
  std::mutex mutex;
  std::string url = "http://127.0.0.1:8090/";  // the default of the fenwoxurl option
  std::string agent{defaultUserAgent};
};

Settings& settings() {
  static Settings* s = new Settings();  // process-wide; never destroyed (tasks may outlive static destruction)
  return *s;
}

}  // namespace

std::string serviceURL() {
  auto& s = settings();
  std::lock_guard g(s.mutex);
  return s.url;
}

void setServiceURL(std::string url) {
  // A URL ending in "/api" is stored ending in "/api/", an empty one as "/".
  if (url.empty() || url.back() != '/') url.push_back('/');
  auto& s = settings();
  std::lock_guard g(s.mutex);
  s.url = std::move(url);
}

std::string userAgent() {
  auto& s = settings();
  std::lock_guard g(s.mutex);
  return s.agent;
}

void setUserAgent(std::string agent) {
  auto& s = settings();
  std::lock_guard g(s.mutex);
  s.agent = std::move(agent);
}

namespace {

constexpr std::chrono::seconds serviceHeaderTimeout{10};

// A client of direct connections to the service with the given
// response-header time-out; see serviceClient.
net::Client* newServiceClient(std::chrono::nanoseconds headerTimeout) {
  net::TransportOptions o;
  o.connectTimeout = dialTimeout;
  o.responseHeaderTimeout = headerTimeout;
  o.dial = [](const std::string& host, uint16_t port, const base::Context& ctx) {
    return net::dialTCP(host, port, dialTimeout, ctx);
  };
  return new net::Client(NewClient(net::Transport::make(std::move(o))));
}

}  // namespace

net::Client& serviceClient() {
  static net::Client* client = newServiceClient(serviceHeaderTimeout);  // process-wide; never destroyed
  return *client;
}

}  // namespace fenwox::common::protocol
