// Throughput of the JSON writer's string escaping and of the record codecs,
// each next to a baseline measured in the same run (memcpy of the same bytes,
// Boost.JSON serialising the same text).
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/fenwox/records.h"
#include "common/json/writer.h"
#include "common/money/money.h"

namespace fw = fenwox::common::fenwox;
namespace json = fenwox::common::json;

namespace {

// Repeats a 67-byte piece until n is reached. For the 65,536 bytes used below that takes 979
// copies (65,593 bytes), and the last copy is then cut to its first 10 bytes.
std::string sampleText(size_t n) {
  // Mostly plain text with an occasional character that needs an escape.
  std::string s;
  s.reserve(n);
  const char* piece = "work unit 42 for article render-fast; price mBTC 1.5 & fee <small>\n";
  while (s.size() < n) s += piece;
  // The loop can overshoot by up to 66 bytes. The exact length matters because callers report
  // state.range(0) as the bytes handled per pass.
  s.resize(n);
  return s;
}

void BM_BaselineMemcpy(benchmark::State& state) {
  std::string src = sampleText(static_cast<size_t>(state.range(0)));
  // Sized up front since memcpy needs existing bytes to write to; the timed loop then allocates
  // nothing.
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BaselineBoostSerializeString(benchmark::State& state) {
  // The text is copied into Boost's own value before timing starts, so the loop covers serialising
  // and building a new output string in each pass.
  boost::json::value v = boost::json::string(sampleText(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_WriterString(benchmark::State& state) {
  std::string src = sampleText(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    // Empties the string but keeps its buffer, so later passes can reuse it, unlike the Boost
    // baseline, which gets a new string each time.
    out.clear();
    json::appendString(out, src);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, not the longer escaped output, so this rate compares directly with both
  // baselines.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

fw::Transaction sampleTransaction() {
  fw::Transaction t;
  std::string doc = std::string("{\"Revision\":17,\"BuyerBid\":\"bid-b\",\"SellerBid\":\"bid-s\",\"Buyer\":\"1Buyer\",") +
                    "\"Seller\":\"1Seller\",\"Article\":\"render\",\"Price\":\"mBTC 1.5\",\"Fee\":\"uBTC 2\","
                    "\"Matched\":\"2026-12-20T05:00:00.123456789Z\",\"State\":0,\"Phase\":\"WORKING\","
                    "\"Timeout\":\"2026-12-20T06:00:00+02:00\",\"WorkerURL\":\"http://10.0.0.1:8082/w/1\","
                    "\"WorkHash\":\"" + std::string(64, '1') + "\",\"WorkSecretHash\":\"" + std::string(64, '2') +
                    "\",\"BuyerSecret\":null,\"EncryptedResultReceipt\":null,\"ResultDecryptionKey\":null}";
  // A sample that fails to parse ends the whole run, rather than letting the codecs be timed on a
  // half-filled record.
  if (!t.UnmarshalJSON(doc)) std::abort();
  return t;
}

void BM_TransactionEncode(benchmark::State& state) {
  fw::Transaction t = sampleTransaction();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = t.MarshalJSON();
    // Sums the real output lengths, so the rate is in bytes of JSON produced.
    bytes += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_TransactionDecode(benchmark::State& state) {
  // Decodes the encoder's own output, not the handwritten text above, so both directions handle
  // the same document.
  std::string doc = sampleTransaction().MarshalJSON();
  for (auto _ : state) {
    // A new record per pass keeps earlier results out of the decode; its construction and
    // destruction are timed too.
    fw::Transaction t;
    auto r = t.UnmarshalJSON(doc);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// A bid whose signed document holds escapes (line feeds, quotes), so the
// decoder also walks the text for the raw bytes of the price and fee.
void BM_BidDecodeWithEscapes(benchmark::State& state) {
  fw::Bid b;
  b.Type = fw::BidType::SELL;
  b.Article = fw::ArticleId("render");
  b.Price = fenwox::common::money::Money{150000, fenwox::common::money::Currency::BTC};
  b.Fee = fenwox::common::money::Money{200, fenwox::common::money::Currency::BTC};
  b.Participant = "1BidderAddressXXXXXXXXXXXXXXXXXXX";
  // Holds 8 quotes and 4 line feeds, so 12 characters must be escaped in the JSON.
  b.Document = "Type: \"SELL\"\nArticle: \"render\"\nPrice: \"mBTC 1.5\"\nParticipant: \"1BidderAddress\"\n";
  b.Signature = std::string(88, 'S');
  std::string doc = b.MarshalJSON();
  for (auto _ : state) {
    fw::Bid t;
    auto r = t.UnmarshalJSON(doc);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_MoneyParse(benchmark::State& state) {
  for (auto _ : state) {
    // One mBTC is 100,000 of bitcoin's smallest units, so five decimals is the finest amount it
    // can express.
    auto m = fenwox::common::money::ParseMoney("mBTC 999.99999");
    benchmark::DoNotOptimize(m);
  }
}

void BM_MoneyString(benchmark::State& state) {
  fenwox::common::money::Money m{99999999, fenwox::common::money::Currency::BTC};
  for (auto _ : state) {
    std::string s = m.String();
    benchmark::DoNotOptimize(s.data());
  }
}

}  // namespace

// The three string benchmarks must share one size, 64 << 10 = 65,536 bytes, for their rates to be
// comparable.
BENCHMARK(BM_BaselineMemcpy)->Arg(64 << 10);
BENCHMARK(BM_BaselineBoostSerializeString)->Arg(64 << 10);
BENCHMARK(BM_WriterString)->Arg(64 << 10);
// No Arg from here on: these inputs are fixed, and the functions never read state.range.
BENCHMARK(BM_TransactionEncode);
BENCHMARK(BM_TransactionDecode);
BENCHMARK(BM_BidDecodeWithEscapes);
BENCHMARK(BM_MoneyParse);
BENCHMARK(BM_MoneyString);

BENCHMARK_MAIN();
