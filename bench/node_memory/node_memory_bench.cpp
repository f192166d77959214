// Resident memory of the real node under churn, beside the bound it must
// keep and beside a baseline measured in the same run.
//
// Each case starts build/<preset>/bin/fenwox-client in a private mount
// namespace with an empty home (as the process tests do, so the user's real
// identity is never touched) and the example worker, which sells the gzip of
// the work for the article "gzip". The churn:
//   1. 100 concurrent buys of 2 MiB of distinct work each;
//   2. 60 distinct buys of 16 MiB each, four at a time;
//   3. four uploads of 1.7 GB each, every one refused with "Not enough space"
//      once the store (1,610,612,736 bytes) is full of it.
// Reported per case: the node's peak (VmHWM) and resident memory (VmRSS) after
// each step, from /proc/<pid>/status. The case "heap" is the baseline: the
// same node with the store's bytes on the general heap (FENWOX_OXEL_BUFFERS=heap),
// the case "arena" the store's own arena; the bound is 1.2 × the capacity
// plus 64 MiB. Needs about 6 GB of memory and a few minutes; not part of CI.
//
//   build/release/benchmarks/node_memory_bench [--benchmark_filter=arena]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "node_process.h"

namespace {

using fenwox::tests::web::Process;

constexpr double kMiB = 1 << 20;
constexpr int64_t kCapacity = 1610612736;
constexpr int64_t kFixed = int64_t{64} << 20;
constexpr int kConcurrentBuys = 100;
constexpr size_t kConcurrentWork = size_t{2} << 20;
constexpr int kLargeBuys = 60;
constexpr int kLargeStreams = 4;
constexpr size_t kLargeWork = size_t{16} << 20;
constexpr int kUploads = 4;
constexpr size_t kUploadSize = 1700000000;

// Distinct pseudo-random bytes (xorshift), seeded per buy.
class Content {
 public:
  explicit Content(uint64_t seed) : x_(seed * 0x9e3779b97f4a7c15ull + 0x1234567) {}
  void fill(char* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      std::memcpy(p + i, &x_, std::min<size_t>(8, n - i));
    }
  }
  std::string bytes(size_t n) {
    std::string s(n, '\0');
    fill(s.data(), n);
    return s;
  }

 private:
  uint64_t x_;
};

// The node's status lines in MiB.
struct Memory {
  double hwm = 0, rss = 0;
};
Memory memoryOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) m.hwm = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmRSS:", 0) == 0) m.rss = std::stod(line.substr(6)) / 1024;
  }
  return m;
}

// The pid of our child process running `comm` (the node: the isolation
// prefix execs into it, so it is our direct child).
pid_t childNamed(const std::string& comm) {
  DIR* d = ::opendir("/proc");
  pid_t found = -1;
  while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) found = std::atoi(e->d_name);
  }
  if (d != nullptr) ::closedir(d);
  return found;
}

class Conn {
 public:
  explicit Conn(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{600, 0};  // a stuck node ends the benchmark, not hangs it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool send(const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  bool send(const std::string& s) { return send(s.data(), s.size()); }
  // Everything until the node closes (requests say "Connection: close").
  std::string readAll() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  bool ok_ = false;
};

std::string postHead(uint16_t port, size_t length) {
  return "POST /buy/gzip HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

int statusOf(const std::string& answer) { return answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0; }
std::string bodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// One buy; true when answered with 303 to the result.
bool buy(uint16_t port, const std::string& work) {
  Conn c(port);
  if (!c.ok() || !c.send(postHead(port, work.size())) || !c.send(work)) return false;
  std::string answer = c.readAll();
  return statusOf(answer) == 303 && answer.find("\r\nLocation: /file/") != std::string::npos;
}

// One upload larger than the store, streamed; true when refused with
// 500 "Not enough space". The node answers before the body ends and closes.
bool refusedUpload(uint16_t port, uint64_t seed) {
  Conn c(port);
  if (!c.ok() || !c.send(postHead(port, kUploadSize))) return false;
  std::thread sender([&] {
    Content content(seed);
    std::vector<char> piece(1 << 20);
    for (size_t sent = 0; sent < kUploadSize; sent += piece.size()) {
      const size_t n = std::min(piece.size(), kUploadSize - sent);
      content.fill(piece.data(), n);
      if (!c.send(piece.data(), n)) break;
    }
  });
  std::string answer = c.readAll();
  c.shutdown();
  sender.join();
  return statusOf(answer) == 500 && bodyOf(answer) == "Not enough space\n";
}

// "Bytes used: N" from the store's dump, read whole.
int64_t storeUsed(uint16_t port) {
  Conn c(port);
  const std::string request =
      "GET /oxeldebug HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (!c.ok() || !c.send(request)) return -1;
  std::string answer = c.readAll();
  size_t at = answer.find("Bytes used: ");
  return at == std::string::npos ? -1 : std::atoll(answer.c_str() + at + 12);
}

struct Figures {
  std::map<std::string, Memory> steps;
  Memory final;
  double storeUsedMiB = 0;
};
std::mutex figuresMutex;
std::map<std::string, Figures> figures;  // by case

void BM_NodeChurn(benchmark::State& state, const char* buffers) {
  if (std::string why = fenwox::tests::web::cannotRunNode(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    // A scratch directory for the node's home, removed on every way out.
    struct Scratch {
      std::string dir = std::filesystem::temp_directory_path().string() + "/fenwox-node-memory-" + std::to_string(::getpid());
      Scratch() { std::filesystem::create_directories(dir + "/home"); }
      ~Scratch() { std::filesystem::remove_all(dir); }
    } scratch;
    const uint16_t port = fenwox::tests::web::freePort();
    std::vector<std::string> argv = fenwox::tests::web::isolationPrefix();
    argv.insert(argv.end(), {FENWOX_NODE_BIN, "-intport", std::to_string(port)});
    auto node = std::make_unique<Process>(
        argv, std::vector<std::string>{"HOME=" + scratch.dir + "/home", std::string("FENWOX_OXEL_BUFFERS=") + buffers});
    auto worker = std::make_unique<Process>(std::vector<std::string>{
        FENWOX_WORKER_BIN, "-node", "http://127.0.0.1:" + std::to_string(port) + "/", "-port",
        std::to_string(fenwox::tests::web::freePort()), "-article", "gzip", "-id", "bench-worker"});
    // Once it listens, the isolation prefix has exec'd into the node.
    const bool up = node->started() && node->waitFor("Internal network port for UI and workers");
    const pid_t pid = up ? childNamed("fenwox-client") : -1;
    if (pid < 0 || !worker->waitFor("Registered with")) {
      state.SkipWithError(("node or worker did not start: " + node->output() + worker->output()).c_str());
      break;
    }
    Figures fig;
    std::atomic<int> failed{0};

    {  // 1. concurrent buys
      std::vector<std::thread> buyers;
      for (int i = 0; i < kConcurrentBuys; ++i) {
        buyers.emplace_back([&, i] {
          if (!buy(port, Content(static_cast<uint64_t>(i) + 1).bytes(kConcurrentWork))) ++failed;
        });
      }
      for (auto& t : buyers) t.join();
      fig.steps["1 concurrent buys"] = memoryOf(pid);
    }
    {  // 2. distinct 16 MiB buys, a few at a time
      std::vector<std::thread> streams;
      for (int s = 0; s < kLargeStreams; ++s) {
        streams.emplace_back([&, s] {
          for (int i = s; i < kLargeBuys; i += kLargeStreams) {
            if (!buy(port, Content(static_cast<uint64_t>(1000 + i)).bytes(kLargeWork))) ++failed;
          }
        });
      }
      for (auto& t : streams) t.join();
      fig.steps["2 16 MiB buys"] = memoryOf(pid);
    }
    for (int u = 0; u < kUploads; ++u) {  // 3. refused uploads
      if (!refusedUpload(port, static_cast<uint64_t>(5000 + u))) ++failed;
      fig.steps["3 upload " + std::to_string(u + 1) + " refused"] = memoryOf(pid);
    }
    fig.final = memoryOf(pid);
    fig.storeUsedMiB = static_cast<double>(storeUsed(port)) / kMiB;
    worker.reset();
    node.reset();
    if (failed > 0) {
      state.SkipWithError((std::to_string(failed.load()) + " buys or uploads did not end as expected").c_str());
      break;
    }
    state.counters["peak_MiB"] = fig.final.hwm;
    state.counters["final_MiB"] = fig.final.rss;
    state.counters["bound_MiB"] = (1.2 * kCapacity + kFixed) / kMiB;
    state.counters["peak_per_capacity"] = fig.final.hwm * kMiB / kCapacity;
    std::lock_guard g(figuresMutex);
    figures[buffers] = fig;
  }
}
BENCHMARK_CAPTURE(BM_NodeChurn, heap, "heap")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_NodeChurn, arena, "arena")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nNode resident memory under churn, MiB (store capacity %.0f MiB; bound 1.2 x capacity + %.0f = %.0f)\n",
              kCapacity / kMiB, kFixed / kMiB, (1.2 * kCapacity + kFixed) / kMiB);
  std::printf("%-24s", "step: VmHWM / VmRSS");
  for (const auto& [name, fig] : figures) std::printf(" %22s", name.c_str());
  std::printf("\n");
  if (!figures.empty()) {
    for (const auto& [step, first] : figures.begin()->second.steps) {
      std::printf("%-24s", step.c_str());
      for (const auto& [name, fig] : figures) {
        const Memory m = fig.steps.count(step) ? fig.steps.at(step) : Memory{};
        std::printf(" %10.0f / %9.0f", m.hwm, m.rss);
      }
      std::printf("\n");
    }
    std::printf("%-24s", "store used at the end");
    for (const auto& [name, fig] : figures) std::printf(" %22.0f", fig.storeUsedMiB);
    std::printf("\n%-24s", "peak within the bound");
    for (const auto& [name, fig] : figures) {
      std::printf(" %22s", fig.final.hwm * kMiB <= 1.2 * kCapacity + kFixed ? "yes" : "NO");
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
