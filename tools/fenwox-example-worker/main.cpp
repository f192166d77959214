// fenwox-example-worker: a worker program for the node's sells.
//
// It registers with a node for one article (POST <node>/registerworker with
// id, article and push URL), accepts pushed work on its own port (POST of the
// raw work to the push URL), answers the gzip compression of the work as the
// result, streamed while the work is still being read, and then registers
// again, which tells the node that it is idle and can take the next piece.
// The first registration is retried until the node answers, so the worker
// may start before the node. An empty article and a node URL that is not an
// http(s) URL are refused at start; -h, -version and the exit statuses are
// those of the other companion programs (shared/tool_cli.h).
#include <zlib.h>

#include <boost/url/parse.hpp>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "base/form_values.h"
#include "base/format.h"
#include "base/line_logger.h"
#include "base/signal.h"
#include "base/task.h"
#include "net/client.h"
#include "net/reply.h"
#include "net/server.h"
#include "shared/tool_cli.h"

namespace {

using fenwox::base::Error;
using fenwox::base::Result;

// The pause between two attempts to reach the node.
constexpr auto kRetryDelay = std::chrono::seconds(1);

// Registers the worker with its node whenever asked to: once at start and
// after every answered piece of work. Requests coalesce; one task sends them.
class Registrar {
 public:
  Registrar(std::string nodeURL, std::string id, std::string article, std::string pushURL)
      : nodeURL_(std::move(nodeURL)),
        id_(std::move(id)),
        article_(std::move(article)),
        pushURL_(std::move(pushURL)),
        client_(fenwox::net::Transport::make(), std::chrono::seconds(30)) {
    task_ = fenwox::base::spawn("worker registration", [this] { run(); });
  }
  ~Registrar() {
    stop_.cancel();
    cv_.notify_all();
    task_.join();
  }

  void request() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    cv_.notify_all();
  }

 private:
  Result<void> registerOnce() {
    fenwox::base::Values form;
    form.Set("id", id_);
    form.Set("article", article_);
    form.Set("pushurl", pushURL_);
    auto body = std::make_shared<fenwox::base::OwnedStringReader>(form.Encode());
    auto res = client_.post(nodeURL_ + "registerworker", "application/x-www-form-urlencoded", body);
    if (!res) return fenwox::base::fail(res.err());
    auto answer = fenwox::base::readAtMost(*res->body, 4096);
    if (res->status != 200) {
      return fenwox::base::fail(fenwox::base::errorf("node answered {}: {}", res->statusText, answer ? *answer : ""));
    }
    return fenwox::base::ok();
  }

  void run() {
    bool registered = false;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        if (!stop_.wait(lock, cv_, [&] { return pending_; })) return;
        pending_ = false;
      }
      auto r = registerOnce();
      if (r) {
        fenwox::base::logf("{} {} as {} for article {} (push URL {})", registered ? "Reported idle to" : "Registered with",
                           nodeURL_, id_, article_, pushURL_);
        registered = true;
        continue;
      }
      fenwox::base::logf("Cannot register with {}: {}; retrying", nodeURL_, r.error());
      request();
      if (!stop_.sleepFor(kRetryDelay)) return;
    }
  }

  const std::string nodeURL_, id_, article_, pushURL_;
  fenwox::net::Client client_;
  fenwox::base::Context stop_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = true;
  fenwox::base::Task task_;
};

// Raised to cut the connection when the work cannot be read to its end after
// part of the result was sent: a cut answer is never taken for a result.
struct WorkCut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Streams the gzip compression of the request body into the answer.
void compressWork(fenwox::net::ResponseWriter& w, fenwox::net::Request& r) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fenwox::net::writeError(w, "cannot start the compressor", 500);
    return;
  }
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  std::vector<char> in(64 * 1024), out(64 * 1024);
  bool started = false;
  auto emit = [&](int flush) -> Result<void> {
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      size_t n = out.size() - z.avail_out;
      if (n > 0) {
        if (!started) {
          w.header().set("Content-Type", "application/gzip");
          started = true;
        }
        if (auto e = w.write(std::span<const char>(out.data(), n)); !e) return e;
      }
    } while (z.avail_out == 0);
    return fenwox::base::ok();
  };
  uint64_t total = 0;
  while (true) {
    auto n = r.body->read(in);
    if (!n) {
      if (n.error().is(fenwox::base::ErrEOF)) break;
      if (!started) {
        fenwox::net::writeError(w, "Error reading work: " + n.error().message(), 500);
        return;
      }
      throw WorkCut("Error reading work: " + n.error().message());
    }
    total += *n;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(*n);
    if (auto e = emit(Z_NO_FLUSH); !e) throw WorkCut("Error sending result: " + e.error().message());
  }
  if (auto e = emit(Z_FINISH); !e) throw WorkCut("Error sending result: " + e.error().message());
  if (!started) w.header().set("Content-Type", "application/gzip");
  fenwox::base::logf("Compressed {} bytes of work from {} into {} bytes", total, r.remoteAddr, z.total_out);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kProgram = "fenwox-example-worker";
  fenwox::base::FlagSet flags(std::string(kProgram), fenwox::base::ErrorHandling::ContinueOnError);
  std::string node, id, article, iface, pushURL;
  int64_t port = 0;
  bool version = false;
  flags.stringVar(&node, "node", "http://127.0.0.1:8081/", "URL of the node's internal service");
  flags.stringVar(&id, "id", "example-worker", "Worker's ID at the node");
  flags.stringVar(&article, "article", "gzip", "Article the worker sells");
  flags.stringVar(&iface, "iface", "127.0.0.1", "Network interface on which to accept work");
  flags.intVar(&port, "port", 8093, "Network port on which to accept work (0 picks a free one)");
  flags.stringVar(&pushURL, "pushurl", "", "URL the node pushes work to (default: http://<iface>:<port>/)");
  flags.boolVar(&version, "version", false, "Print the program's name and version, then exit");
  std::vector<std::string> args(argv + 1, argv + argc);
  // The flag set has printed the problem and the usage on standard error.
  if (auto parsed = flags.parse(args); !parsed) {
    return parsed.error().is(fenwox::base::ErrHelp) ? fenwox::tools::kExitOK : fenwox::tools::kExitUsage;
  }
  if (version) return fenwox::tools::printVersion(kProgram);
  if (!flags.args().empty()) {
    return fenwox::tools::usageError(kProgram, fmt::format("unexpected argument {}", flags.args()[0]),
                                     flags.usageText());
  }
  if (article.empty()) return fenwox::tools::usageError(kProgram, "-article must not be empty", "");
  auto nodeURL = boost::urls::parse_absolute_uri(node);
  if (!nodeURL || (nodeURL->scheme() != "http" && nodeURL->scheme() != "https") || nodeURL->encoded_host().empty()) {
    return fenwox::tools::usageError(
        kProgram, fmt::format("invalid -node {}: want an http:// or https:// URL with a host", fenwox::base::quote(node)),
        "");
  }
  if (!node.ends_with('/')) node.push_back('/');
  if (port < 0 || port > 65535) return fenwox::tools::usageError(kProgram, fmt::format("invalid -port {}", port), "");

  Registrar* registrar = nullptr;
  fenwox::net::Server server([&](fenwox::net::ResponseWriter& w, fenwox::net::Request& r) {
    if (r.method != "POST") {
      fenwox::net::writeError(w, "Method not allowed", 405);
      return;
    }
    compressWork(w, r);
    if (auto f = w.flush(); !f) return;  // the node went away; it will not wait for this worker
    registrar->request();
  });
  if (auto l = server.listen(iface, static_cast<uint16_t>(port)); !l) {
    fenwox::base::logf("Cannot listen on {}:{}: {}", iface, port, l.error());
    return 1;
  }
  if (pushURL.empty()) {
    std::string host = iface.find(':') != std::string::npos ? "[" + iface + "]" : iface;
    if (iface.empty() || iface == "0.0.0.0") host = "127.0.0.1";
    pushURL = "http://" + host + ":" + std::to_string(server.port()) + "/";
  }
  fenwox::base::logf("Accepting work for article {} at {}", article, pushURL);
  Registrar reg(node, id, article, pushURL);
  registrar = &reg;
  auto result = server.serve();
  fenwox::base::logf("Stopped accepting work: {}", result ? Error() : result.error());
  return 1;
}
