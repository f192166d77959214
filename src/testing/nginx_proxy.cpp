/*
 * Writes an nginx configuration into the scratch folder, runs nginx on it as a child process and
 * polls until its port answers. The constructor drives this: each attempt picks a port, renders
 * the configuration for it and starts a process. An empty string means success throughout, and any
 * other text is the reason for the failure. The port is stored only once nginx answers on it.
 */
#include "testing/nginx_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "testing/process.h"

namespace fenwox::testing {

std::string NginxProxy::unavailable() {
  if (::access(kBinary, X_OK) != 0) return fmt::format("no {} (install nginx-light)", kBinary);
  return "";
}

NginxProxy::NginxProxy(NginxOptions options) : options_(std::move(options)) {
  if (options_.upstreams.empty()) throw std::runtime_error("nginx needs at least one upstream");
  std::string why;
  // A port taken by another program between choosing and binding it costs another attempt.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Each attempt takes a new port and overwrites the configuration file, so the error below
    // shows the last attempt's configuration.
    why = startOn(freePort());
    if (why.empty()) return;
  }
  throw std::runtime_error("nginx did not start:\n" + why + "\nwith the configuration:\n" + config());
}

std::string NginxProxy::baseURL() const { return fmt::format("http://127.0.0.1:{}/", port_); }

// Reads the file back instead of rendering it again, because `port_` is still 0 when every start
// has failed.
std::string NginxProxy::config() const {
  std::ifstream in(dir_ / "nginx.conf");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string NginxProxy::configText(uint16_t port) const {
  std::string servers;
  for (uint16_t p : options_.upstreams) {
    servers += fmt::format("    server 127.0.0.1:{} max_fails=1 fail_timeout={}s;\n", p, options_.failTimeout.count());
  }
  // Doubled braces come out as nginx's own single ones, and single braces name the arguments
  // below. The file limit leaves room above the connections: 16384 of them give 2 * 16384 + 64 =
  // 32832.
  return fmt::format(
      R"(daemon off;
master_process off;
pid {d}/nginx.pid;
error_log stderr warn;
worker_rlimit_nofile {files};
events {{
  worker_connections {conns};
}}
http {{
  access_log off;
  client_body_temp_path {d}/client_body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  # Above the market's own form limit, so that the market gives its answer.
  client_max_body_size 1m;
  keepalive_requests 100000;
  keepalive_timeout 75s;
  upstream markets {{
{servers}    keepalive {keepalive};
    keepalive_requests 100000;
    keepalive_timeout 60s;
  }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location / {{
      proxy_pass http://markets;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_set_header X-Real-IP $remote_addr;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_connect_timeout 2s;
      proxy_send_timeout {read}s;
      proxy_read_timeout {read}s;
      # Held polls and pages pass as they come.
      proxy_buffering off;
      # Without non_idempotent: a POST once sent is never sent again.
      proxy_next_upstream error timeout;
      proxy_next_upstream_tries 0;
      proxy_next_upstream_timeout {read}s;
    }}
  }}
}}
)",
      fmt::arg("d", dir_.path()), fmt::arg("files", 2 * options_.workerConnections + 64),
      fmt::arg("conns", options_.workerConnections), fmt::arg("servers", servers),
      fmt::arg("keepalive", options_.keepalive), fmt::arg("port", port),
      fmt::arg("read", options_.readTimeout.count()));
}

std::string NginxProxy::startOn(uint16_t port) {
  {
    // The enclosing scope closes the stream, so the whole text is in the file before nginx reads
    // it.
    std::ofstream out(dir_ / "nginx.conf", std::ios::trunc);
    out << configText(port);
    if (!out) throw std::runtime_error("cannot write " + dir_ / "nginx.conf");
  }
  // -e: where the start logs, before the configuration names its own log.
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kBinary, "-p", dir_.path() + "/", "-c", dir_ / "nginx.conf", "-e", "stderr"});
  if (!process_->started()) return "cannot start " + std::string(kBinary);
  // nginx announces nothing once it listens: its port is tried until it answers.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end;) {
    // Asked without blocking, and before the probe, so that once nginx has ended, another program
    // answering on a taken port is not mistaken for it.
    if (process_->wait(std::chrono::seconds(0))) break;  // it ended: a taken port, a bad configuration
    if (acceptsConnections(port)) {
      port_ = port;
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string out = process_->output();
  process_.reset();
  // A silent failure still needs some text, since the constructor reads an empty result as
  // success.
  return out.empty() ? "nginx neither listened nor ended in 30 s" : out;
}

}  // namespace fenwox::testing
