// NginxProxy: Debian's nginx (/usr/sbin/nginx) as a reverse proxy of a test
// program's own over several upstream HTTP servers on 127.0.0.1 (market
// processes sharing one database), listening on a free port of 127.0.0.1.
//
// Its generated configuration, pid file and temporary folders live in a
// scratch folder, its error log goes to its standard error (the Process's
// output); it runs in the foreground as one process (`daemon off`,
// `master_process off`: no worker is left behind, since the one child is
// started by testing::spawnChild and killed when the object goes). Towards
// the upstreams it speaks HTTP/1.1 over kept-alive connections, passes
// answers through as they come (held polls), and waits `readTimeout` for
// an answer, which must exceed the upstreams' held-poll cap. A request that
// fails at one upstream is passed to the next only where that cannot do it
// twice: an idempotent request on a connection error or time-out, a POST
// only when it could not be sent at all; a POST once sent is never sent to
// another upstream (nginx's rule without `non_idempotent`), its client gets
// 502. The client's address goes upstream in "X-Real-IP" and
// "X-Forwarded-For"; the client's Host is kept. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fenwox::testing {

struct NginxOptions {
  // The upstream servers' ports on 127.0.0.1, taken in turn (round robin).
  std::vector<uint16_t> upstreams;
  // How long an answer may take to begin (and each later read or write).
  std::chrono::seconds readTimeout{60};
  // Idle kept-alive connections to the upstreams, at most.
  int keepalive = 64;
  // Connections open at once (a proxied request holds two).
  int workerConnections = 16384;
  // How long an upstream that failed a request is left out.
  std::chrono::seconds failTimeout{5};
};

class NginxProxy {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // Why no proxy can be started here, or "" when it can.
  static std::string unavailable();

  // Starts nginx and waits until it accepts connections; throws
  // std::runtime_error with its output when it does not start.
  explicit NginxProxy(NginxOptions options);
  NginxProxy(const NginxProxy&) = delete;
  NginxProxy& operator=(const NginxProxy&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/".
  std::string baseURL() const;
  // The configuration it runs with (for failure messages).
  std::string config() const;
  Process& process() { return *process_; }

 private:
  // The configuration for listening on `port`.
  std::string configText(uint16_t port) const;
  // Empty when nginx runs on `port` and accepts connections, else its output.
  std::string startOn(uint16_t port);

  NginxOptions options_;
  TempDir dir_{"nginx"};
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace fenwox::testing
