// Benchmarks of the local web service's data paths, each beside a baseline
// measured in the same run:
//   - rendering the home page from the real template, against copying the
//     same number of bytes;
//   - escaping HTML text, against memcpy of the same bytes;
//   - downloading a stored file through /file/, against the same bytes sent
//     by a bare handler of the same HTTP server;
//   - a whole local buy of 16 MiB of work with a local worker, against a
//     bare handler that drains the same upload.
// The two transfers are sampled in turns with their baselines (see
// bench/support/paired_samples.h): the counters give the median ratio and its
// spread.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/form_values.h"
#include "base/html.h"
#include "client/cmd/fenwox-client/web/ui.h"
#include "support/internal_node.h"
#include "support/paired_samples.h"

namespace web = fenwox::client::cmd::fenwox_client::web;

namespace {

class CountingWriter : public fenwox::base::Writer {
 public:
  fenwox::base::Result<void> write(std::span<const char> d) override {
    bytes += d.size();
    benchmark::DoNotOptimize(d.data());
    return fenwox::base::ok();
  }
  size_t bytes = 0;
};

void BM_RenderHomePage(benchmark::State& state) {
  web::Ui ui(FENWOX_RESOURCES);
  if (!ui.initTemplates()) state.SkipWithError("template");
  web::clientContext ctx{"1PjWeLGEV1qKNgCuJbBAV1hMFCKsW5emza", "http://127.0.0.1:8090/", "home"};
  size_t bytes = 0;
  for (auto _ : state) {
    CountingWriter w;
    (void)ui.render(w, ctx);
    bytes += w.bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RenderHomePage);

void BM_CopyHomePageBytes(benchmark::State& state) {
  web::Ui ui(FENWOX_RESOURCES);
  (void)ui.initTemplates();
  fenwox::base::StringWriter page;
  (void)ui.render(page, {"1PjWeLGEV1qKNgCuJbBAV1hMFCKsW5emza", "http://127.0.0.1:8090/", "home"});
  std::string copy(page.text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), page.text.data(), page.text.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.text.size()));
}
BENCHMARK(BM_CopyHomePageBytes);

std::string sampleText(size_t n) {
  std::string s;
  const char* words = "The quick brown fox & the lazy dog <b>jump</b> \"over\" it's fence. ";
  while (s.size() < n) s += words;
  s.resize(n);
  return s;
}

void BM_HtmlEscape(benchmark::State& state) {
  std::string text = sampleText(64 << 10);
  for (auto _ : state) benchmark::DoNotOptimize(fenwox::base::htmlEscape(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HtmlEscape);

void BM_MemcpyBaseline(benchmark::State& state) {
  std::string text = sampleText(64 << 10);
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemcpyBaseline);

// What came back from one exchange: the answer's bytes and its status.
struct Answered {
  size_t bytes = 0;
  int status = 0;
};

// One HTTP/1.1 exchange on a fresh connection; the answer is read and dropped.
Answered exchange(uint16_t port, const std::string& head, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  size_t sent = 0;
  while (sent < body.size()) {
    ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  static thread_local std::vector<char> buf(1 << 20);
  Answered out;
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    // "HTTP/1.1 200": the status follows the first space.
    if (out.bytes == 0 && n >= 12) out.status = std::atoi(std::string(buf.data() + 9, 3).c_str());
    out.bytes += static_cast<size_t>(n);
  }
  ::close(fd);
  return out;
}


constexpr size_t kFileSize = 16 << 20;
// Transfers per sample, and samples of each side, taken in turns.
constexpr int kPerSample = 8;
constexpr int kPairs = 7;

// Bytes per second of `n` runs of `transfer` (which returns the bytes it moved).
template <typename F>
double rate(int n, F&& transfer) {
  size_t bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) bytes += transfer();
  return static_cast<double>(bytes) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A stored file downloaded through /file/, against the same bytes sent by a
// bare handler of the same HTTP server, sampled in turns.
void BM_FileDownloadVsRawHttp(benchmark::State& state) {
  fenwox::bench::InternalNode node(int64_t{1} << 30);
  std::string data = sampleText(kFileSize);
  auto temp = node.storage->Create("bench");
  (void)temp->Write(std::span<const char>(data.data(), data.size()));
  (void)temp->Close();
  auto file = temp->File();
  fenwox::net::Server raw([&](fenwox::net::ResponseWriter& w, fenwox::net::Request&) {
    (void)w.write(std::span<const char>(data.data(), data.size()));
  });
  (void)raw.listen("127.0.0.1", 0);
  raw.start();
  std::string fileHead = "GET /file/" + file->Key().String() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string rawHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  fenwox::bench::PairedRatios pairs;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      bool ok = true;
      double ours = rate(kPerSample, [&] {
        auto a = exchange(node.port(), fileHead, "");
        ok = ok && a.status == 200;
        return a.bytes;
      });
      double base = rate(kPerSample, [&] { return exchange(raw.port(), rawHead, "").bytes; });
      if (!ok) {
        state.SkipWithError("file download failed");
        return;
      }
      pairs.add(ours, base);
    }
  }
  pairs.report(state, "file_GB_per_s", "raw_http_GB_per_s", 1e9);
  raw.stop();
  file->Dispose();
  temp->Dispose();
}
BENCHMARK(BM_FileDownloadVsRawHttp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole local buy: the work streams into a store temporary, is matched with
// the sell of a local worker, pushed to it (which drains it and answers a
// short result), and the caller gets its 303. The work crosses HTTP twice.
// Sampled in turns with a bare handler that drains the same upload.
void BM_LocalBuyVsRawHttpUpload(benchmark::State& state) {
  fenwox::bench::InternalNode node(int64_t{1} << 30);
  uint16_t nodePort = node.port();
  fenwox::base::Values form;
  auto registerWorker = [&] {
    std::string body = form.Encode();
    exchange(nodePort,
             "POST /registerworker HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
             "application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
             body);
  };
  fenwox::net::Server worker([&](fenwox::net::ResponseWriter& w, fenwox::net::Request& r) {
    fenwox::base::DiscardWriter sink;
    (void)fenwox::base::copy(sink, *r.body);
    w.header().set("Content-Length", "2");
    (void)fenwox::base::writeString(w, "ok");
    (void)w.flush();
    registerWorker();
  });
  (void)worker.listen("127.0.0.1", 0);
  worker.start();
  form.Set("id", "bench");
  form.Set("article", "bench");
  form.Set("pushurl", "http://127.0.0.1:" + std::to_string(worker.port()) + "/");
  registerWorker();
  fenwox::net::Server raw([](fenwox::net::ResponseWriter& w, fenwox::net::Request& r) {
    fenwox::base::DiscardWriter sink;
    (void)fenwox::base::copy(sink, *r.body);
    w.writeHeader(204);
  });
  (void)raw.listen("127.0.0.1", 0);
  raw.start();
  std::string work = sampleText(kFileSize);
  std::string buyHead = "POST /buy/bench HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(work.size()) + "\r\n\r\n";
  std::string rawHead = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(work.size()) + "\r\n\r\n";
  int n = 0;
  fenwox::bench::PairedRatios pairs;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      bool ok = true;
      double ours = rate(kPerSample, [&] {
        // New content every time, so that each upload really stores its chunks.
        std::memcpy(work.data(), &n, sizeof n);
        ++n;
        ok = ok && exchange(nodePort, buyHead, work).status == 303;
        return work.size();
      });
      double base = rate(kPerSample, [&] {
        exchange(raw.port(), rawHead, work);
        return work.size();
      });
      if (!ok) {
        state.SkipWithError("buy failed");
        return;
      }
      pairs.add(ours, base);
    }
  }
  pairs.report(state, "buy_GB_per_s", "raw_http_GB_per_s", 1e9);
  raw.stop();
  worker.stop();
}
BENCHMARK(BM_LocalBuyVsRawHttpUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
