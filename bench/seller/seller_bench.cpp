// The seller endpoint's throughput, each figure beside a baseline measured
// in the same run, in turns (bench/http/paired_samples.h):
//
// - plain work of 16 MiB - 1 byte posted to a work receiver over 127.0.0.1,
//   stored, echoed by the work handler, encrypted into storage and returned,
//   against the store's ingest plus AES-256-OFB alone on the same bytes
//   (target: ratio >= 0.7).
//
// The bytes are fresh random data for every sample, so no chunk is found in
// the store already; one store serves the whole run, as on a node.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <random>
#include <string>

#include "base/line_logger.h"
#include "client/endpoint_receiver.h"
#include "client/result_cipher.h"
#include "http/paired_samples.h"
#include "net/client.h"
#include "net/message/multipart_writer.h"
#include "net/server.h"
#include "oxel/ram/storage.h"

namespace {

using namespace fenwox;
using Clock = std::chrono::steady_clock;

constexpr size_t kWorkBytes = 16 * 1024 * 1024 - 1;
constexpr int kPairs = 7;

std::shared_ptr<oxel::BoundedStorage> store() {
  static auto s = oxel::ram::NewRamStorage(int64_t{1536} << 20);
  return s;
}

std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (size_t i = n - n % 8; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

class EchoHandler : public client::WorkHandler {
 public:
  base::Result<void> HandleReceipt(const base::Logger&, const std::string&, const std::string&) override {
    return base::ok();
  }
  base::Result<std::unique_ptr<base::ReadCloser>> HandleWork(const base::Logger&, oxel::File& work,
                                                             const client::Thash&) override {
    return std::unique_ptr<base::ReadCloser>(work.Open());
  }
};

std::shared_ptr<const base::LineLogger> quiet() {
  static auto l = std::make_shared<base::LineLogger>(::open("/dev/null", O_WRONLY));
  return l;
}

const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// One plain round: the POST of the work and the reading of the whole answer.
double plainRound(client::receiveman::ReceiveManager& rm, const std::string& work, benchmark::State& state) {
  auto handler = std::make_shared<EchoHandler>();
  client::Tkey key;
  key.bytes.fill(7);
  auto receiver = client::NewWorkReceiver(base::Logger(quiet()), "Sell #1", rm, store(), key, handler);
  base::StringWriter body;
  net::message::MultipartWriter mw(body);
  (void)mw.WriteField("buyersecret", kSecret);
  auto w = mw.CreateFormField("work");
  (void)(*w)->write(std::span<const char>(work.data(), work.size()));
  (void)mw.Close();
  net::Client client(net::Transport::make());
  auto start = Clock::now();
  auto res = client.post(receiver->URL(), mw.FormDataContentType(), net::RequestBody(std::move(body.text)));
  if (!res || res->status != 200) {
    state.SkipWithError("plain POST failed");
    return 0;
  }
  base::DiscardWriter sink;
  if (!base::copy(sink, *res->body) || sink.count != work.size()) state.SkipWithError("short answer");
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  receiver->Dispose();
  store()->FreeCache();
  return static_cast<double>(work.size()) / secs;
}

// The baseline: the same bytes into the store, and AES-256-OFB over them.
double ingestPlusCipher(const std::string& work) {
  std::string copy = work;
  client::Tkey key;
  key.bytes.fill(7);
  auto start = Clock::now();
  auto t = store()->Create("baseline");
  (void)t->Write(std::span<const char>(work.data(), work.size()));
  (void)t->Close();
  client::ResultCipher cipher(key);
  cipher.apply(copy);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  benchmark::DoNotOptimize(copy.data());
  t->Dispose();
  store()->FreeCache();
  return static_cast<double>(work.size()) / secs;
}

void BM_PlainWorkVsIngestPlusCipher(benchmark::State& state) {
  client::receiveman::ReceiveManager rm(quiet());
  net::Server server(rm.handler());
  if (!server.listen("127.0.0.1", 0)) {
    state.SkipWithError("listen failed");
    return;
  }
  server.start();
  rm.SetUrlPrefix("http://" + server.address() + "/");
  bench::PairedRatios pairs;
  uint64_t seed = 1;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      std::string work = randomBytes(kWorkBytes, seed++);
      double ours = plainRound(rm, work, state);
      std::string other = randomBytes(kWorkBytes, seed++);
      double base = ingestPlusCipher(other);
      pairs.add(ours, base);
    }
  }
  pairs.report(state, "plain_MiB/s", "ingest+aes_MiB/s", 1024.0 * 1024.0);
  server.stop();
}
BENCHMARK(BM_PlainWorkVsIngestPlusCipher)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
