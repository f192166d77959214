#include "client/buy/work_transmission.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "base/fault.h"
#include "base/format.h"
#include "base/pipe.h"
#include "base/scope_guard.h"
#include "client/engine/activity_manager.h"
#include "client/engine/node_metrics.h"
#include "client/engine/watchdog.h"
#include "client/transfer/peer_guard.h"
#include "client/transfer/piped_ingest.h"
#include "client/transfer/receiver_url.h"
#include "common/protocol/request.h"
#include "metrics/counting_stream.h"
#include "net/gzip/gzip.h"
#include "net/message/multipart_writer.h"
#include "oxel/remotesync/batched_stream.h"
#include "oxel/remotesync/chunk_data.h"
#include "oxel/remotesync/chunks.h"
#include "oxel/remotesync/flush_writer.h"
#include "oxel/remotesync/sync_info_json.h"

namespace fenwox::client {

using common::fenwox::TxPhase;
using common::fenwox::TxState;
using oxel::remotesync::SyncInfo;

namespace {

// Reports what has passed into `out`, of `size` bytes in all: the plain
// transmission's progress, which the chunk data writer reports itself.
class ProgressWriter : public base::Writer {
 public:
  ProgressWriter(base::Writer& out, int64_t size, const TransmissionProgress& progress)
      : out_(out), size_(size), progress_(progress) {}

  base::Result<void> write(std::span<const char> data) override {
    if (auto r = out_.write(data); !r) return r;
    written_ += static_cast<int64_t>(data.size());
    progress_(size_, written_);
    return base::ok();
  }

 private:
  base::Writer& out_;
  const int64_t size_;
  const TransmissionProgress& progress_;
  int64_t written_ = 0;
};

// The permutation of a chunked transfer to a seller that shuffles.
constexpr int64_t kPermutationSize = 256;

// The process's general-purpose generator for transfer permutations: they
// only spread the chunks, they protect nothing.
oxel::remotesync::Permutation randomPermutation() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  oxel::remotesync::Permutation p(kPermutationSize);
  std::iota(p.begin(), p.end(), 0);
  std::lock_guard g(mutex);
  std::shuffle(p.begin(), p.end(), generator);
  return p;
}


// The body of one streamed multipart request: a pipe of kBodyPipeCapacity,
// on it a compressor (gzip, flushing gzip or pass-through), on that the
// multipart writer. The writer task owns it; the pipe's reading end goes to
// the request alone, so that an exchange that ends (or never starts) closes
// it and the writer's next write fails instead of waiting.
struct MultipartPipe {
  enum class Compression { none, gzip, flushingGzip };

  std::unique_ptr<base::PipeWriter> pipe;
  std::unique_ptr<base::WriteCloser> compressor;
  std::unique_ptr<net::message::MultipartWriter> form;

  // The body and its reading end.
  static std::pair<std::shared_ptr<MultipartPipe>, std::shared_ptr<base::PipeReader>> make(Compression c) {
    auto [r, w] = base::makePipe(kBodyPipeCapacity);
    auto b = std::make_shared<MultipartPipe>();
    b->pipe = std::move(w);
    switch (c) {
      case Compression::none: b->compressor = net::gzip::NewNopCompressor(*b->pipe); break;
      // The chunk list of a large work is megabytes of hex on the way to
      // the first wish: the fastest level shrinks it nearly as much.
      case Compression::gzip: b->compressor = net::gzip::NewCompressor(*b->pipe, Z_BEST_SPEED); break;
      case Compression::flushingGzip: b->compressor = net::gzip::NewFlushingCompressor(*b->pipe); break;
    }
    b->form = std::make_unique<net::message::MultipartWriter>(*b->compressor);
    return {b, std::shared_ptr<base::PipeReader>(std::move(r))};
  }

  // Ends the body after `written`: the closing boundary and the
  // compressor's trailer on success, then the pipe, with the first error if
  // there was one. Returns that first error.
  base::Result<void> finish(base::Result<void> written) {
    if (written) written = form->Close();
    if (written) written = compressor->close();
    if (!written) {
      (void)pipe->closeWithError(written.error());
      return written;
    }
    return pipe->close();
  }
};

template <typename T>
std::string nilOr(const base::Result<T>& r) {
  return r ? "<nil>" : r.error().message();
}

// The chunk list part and the buyer's secret: request 3's body.
base::Result<void> encodeSyncInfoAndInitiateWishlistTransmission(const base::Logger& log,
                                                                 net::message::MultipartWriter& w,
                                                                 const SyncInfo& syncInfo, bool legacy,
                                                                 const std::string& workerURL,
                                                                 const std::string& buyerSecretHex) {
  if (legacy) {
    auto part = w.CreateFormFile("a32chunks", "a32chunks.bin");
    if (!part) return base::fail(part.error());
    log.Printf("Sending work chunk hashes to seller [{}].", workerURL);
    if (auto r = syncInfo.WriteToLegacyStream(**part); !r) return r;
  } else {
    auto part = w.CreateFormFile("syncinfojson", "syncinfo.json");
    if (!part) return base::fail(part.error());
    log.Printf("Sending work sync info to seller [{}].", workerURL);
    if (auto r = oxel::remotesync::WriteSyncInfoDocument(**part, syncInfo); !r) return r;
  }
  log.Print("Sending buyer's secret to seller.");
  return w.WriteField("buyersecret", buyerSecretHex);
}

// Closes an answer's body; nothing to report from it.
void discard(net::Response& r) {
  if (r.body) (void)r.body->close();
}

}  // namespace

base::Result<SellerCapabilities> ParseSellerCapabilities(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return base::fail(base::errorf("Error decoding seller capabilities: {}", ec.message()));
  const boost::json::object* o = v.if_object();
  if (o == nullptr) return base::fail(base::errorf("Error decoding seller capabilities: not a JSON object"));
  SellerCapabilities c;
  for (auto [name, flag] : {std::pair{"Adler32Chunking", &c.Adler32Chunking},
                            std::pair{"GZIPCompression", &c.GZIPCompression}, std::pair{"SyncInfo", &c.SyncInfo}}) {
    const boost::json::value* f = o->if_contains(name);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_bool()) return base::fail(base::errorf("Error decoding seller capabilities: {} is not a boolean", name));
    *flag = f->get_bool();
  }
  return c;
}

WorkTransmission::WorkTransmission(Trade& trade, oxel::FileStorage& storage, assist::TicketStore& tickets,
                                   TransmissionProgress progress, TransmissionChunks chunks)
    : trade_(trade),
      storage_(storage),
      tickets_(tickets),
      progress_(std::move(progress)),
      chunks_(std::move(chunks)),
      transport_(common::protocol::NewScopedTransport(
          guardedDialer("work transmission", PeerPolicy{.own = trade.manager().GetOwnPorts()},
                        common::protocol::dialTimeout))),
      client_(common::protocol::NewClient(transport_)) {}

WorkTransmission::~WorkTransmission() {
  ctx_.cancel();
  (void)transport_->Close();
  std::vector<base::Task> tasks;
  {
    std::lock_guard g(tasksMutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
  // A ticket post granted while the others ended has a connection of its
  // own; it is cut now that nothing of the conversation runs any more.
  (void)transport_->Close();
}

void WorkTransmission::startTask(std::string name, std::function<void()> fn) {
  base::Task t = base::spawn(std::move(name), std::move(fn));
  std::lock_guard g(tasksMutex_);
  tasks_.push_back(std::move(t));
}

std::string WorkTransmission::mustGetSellerId() const {
  auto req = net::makeRequest("GET", workerURL_);
  if (!req) base::fault("seller identifier without a worker URL: {}", workerURL_);
  return sellerAccount_ + "_" + req->hostHeader;
}

TransmissionOutcome WorkTransmission::interactWithSeller(const base::Logger& log, TransmissionInput input) {
  workerURL_ = std::move(input.workerURL);
  sellerAccount_ = std::move(input.sellerAccount);
  TransmissionOutcome outcome;
  outcome.ended = converse(log, input.work.get(), input.buyerSecret, outcome);
  return outcome;
}

base::Result<void> WorkTransmission::converse(const base::Logger& log, oxel::File* work, const common::fenwox::Thash& secret,
                                              TransmissionOutcome& outcome) {
  Watchdog watchdog(trade_, log, [this](const std::optional<common::fenwox::Transaction>& tx) {
    if (!tx || tx->State != TxState::ACTIVE) return false;
    TxPhase p = tx->Phase;
    // The seller moves the transaction to UNVERIFIED when it has verified
    // the receipt, before it answers it: from the signed receipt on, that
    // phase is the receipt's own effect, and cutting its answer would fail
    // a buy whose result is paid for and stored.
    if (p == TxPhase::UNVERIFIED) return receiptSigned_.load();
    return p == TxPhase::SELLER_ESTABLISHED || p == TxPhase::TRANSMITTING || p == TxPhase::WORKING;
  });
  watchdog.add(transport_);

  // The worker URL comes from the seller through the market: a buy talks
  // only to a URL of the shape a receiver has, so no query or path of the
  // seller's choosing reaches another service of this host or a neighbour's.
  if (auto u = verifyWorkerURL(workerURL_); !u) {
    base::Error refused = base::wrap("Transaction names no usable worker URL: {}", u.error());
    log.Print(refused.message());  // the buy reports it only once the transaction ends
    return base::fail(refused);
  }
  if (!work) return base::fail(base::errorf("No work or no buyer's secret to transmit"));
  bool chunked = false, compressed = false, syncInfo = false;
  if (work->IsChunked()) {
    auto caps = testSellerForCapabilities(log);
    if (!caps) {
      log.Printf("Failed to probe seller for capabilities: {}", caps.error().message());
    } else {
      chunked = caps->Adler32Chunking;
      compressed = caps->GZIPCompression;
      syncInfo = caps->SyncInfo;
      log.Printf("Chunked/compressed/legacy work transmission supported by seller: {}/{}/{}", chunked, compressed,
                 !syncInfo);
    }
  }
  auto result = chunked ? transmitWorkChunked(log, *work, secret, compressed, !syncInfo)
                        : transmitWorkLinear(log, *work, secret);
  log.Printf("Received result from seller (error: {})", nilOr(result));
  if (!result) return base::fail(result.error());
  std::unique_ptr<base::ReadCloser> reader = std::move(*result);
  base::ScopeGuard closeReader([&] { (void)reader->close(); });

  // Encrypted bytes are random and shared with no other file: cut by
  // length, not by content (the key is the same). The seller's answer is
  // read while the store hashes what came before.
  oxel::TemporaryPtr temp = storage_.CreateFixedChunked(fmt::format("Buy #{}: encrypted result", trade_.key()));
  base::ScopeGuard disposeTemp([&] { temp->Dispose(); });
  if (auto c = storeAll(*temp, *reader); !c) return base::fail(c.error());
  if (auto c = reader->close(); !c) return c;
  if (auto c = temp->Close(); !c) return c;
  outcome.encryptedResult = temp->File();

  std::string hash = outcome.encryptedResult->Key().String();
  auto signature = trade_.identity()->SignMessage(hash);
  if (!signature) return base::fail(base::wrap("Error signing receipt for encrypted result: {}", signature.error()));
  outcome.receipt = *signature;
  receiptSigned_ = true;
  if (auto r = postReceipt(hash, *signature); !r) {
    return base::fail(base::wrap("Error signing receipt for encrypted result: {}", r.error()));
  }
  return base::ok();
}

base::Result<SellerCapabilities> WorkTransmission::testSellerForCapabilities(const base::Logger&) {
  auto req = common::protocol::NewRequest("OPTIONS", workerURL_);
  if (!req) return base::fail(req.error());
  req->context = ctx_;
  net::ClientResult res = client_.Do(std::move(*req));
  if (!res) {
    if (res.hasResponse()) discard(*res);
    return base::fail(res.err());
  }
  base::ScopeGuard close([&] { discard(*res); });
  if (res->status != 200) return SellerCapabilities{};
  auto text = base::readAll(*res->body, kMaxCapabilityAnswer);
  if (!text) return base::fail(text.error());
  return ParseSellerCapabilities(*text);
}

base::Result<net::Response> WorkTransmission::postToSeller(net::RequestBody body, const std::string& contentType,
                                                           bool compressed) {
  auto req = common::protocol::NewRequest("POST", workerURL_, std::move(body));
  if (!req) return base::fail(base::wrap("Error creating transmit request: {}", req.error()));
  req->header.set("Content-Type", contentType);
  if (compressed) req->header.set("Content-Encoding", "gzip");
  req->context = ctx_;
  net::ClientResult res = client_.Do(std::move(*req));
  if (!res) {
    if (res.hasResponse()) discard(*res);
    return base::fail(res.err());
  }
  if (res->status != 200) {
    auto head = base::readAtMost(*res->body, kMaxQuotedAnswer);
    discard(*res);
    return base::fail(base::errorf("Seller returned bad status '{}' [response: {}]", res->statusText,
                                   base::quote(head ? *head : std::string())));
  }
  return std::move(res.response());
}

base::Result<std::unique_ptr<base::ReadCloser>> WorkTransmission::transmitWorkLinear(const base::Logger& log,
                                                                                    oxel::File& work,
                                                                                    const common::fenwox::Thash& secret) {
  auto [body, reader] = MultipartPipe::make(MultipartPipe::Compression::none);
  std::string contentType = body->form->FormDataContentType();
  std::shared_ptr<oxel::File> sent = work.Duplicate();
  startTask("send work", [this, log, body = body, work = sent, secret = secret.String()] {
    auto written = [&]() -> base::Result<void> {
      auto part = body->form->CreateFormFile("work", "workfile.bin");
      if (!part) return base::fail(part.error());
      log.Printf("Sending work data to seller [{}].", workerURL_);
      const int64_t size = work->Size();
      progress_(size, 0);
      oxel::ReaderPtr data = work->Open();
      ProgressWriter progress(**part, size, progress_);
      metrics::CountingWriter counted(progress, nodeMetrics().bytesSent(TransmissionMode::plain));
      auto copied = base::copy(counted, *data);
      (void)data->close();
      if (!copied) return base::fail(copied.error());
      // The work is on its way: another buy may transmit now.
      trade_.returnTransmissionToken();
      log.Print("Sending buyer's secret to seller.");
      return body->form->WriteField("buyersecret", secret);
    }();
    if (body->finish(std::move(written))) log.Print("Work transmitted successfully.");
  });
  auto answer = postToSeller(net::RequestBody(std::move(reader)), contentType, false);
  if (!answer) return base::fail(answer.error());
  return std::move(answer->body);
}

base::Result<std::unique_ptr<base::ReadCloser>> WorkTransmission::transmitWorkChunked(const base::Logger& log,
                                                                                     oxel::File& work,
                                                                                     const common::fenwox::Thash& secret,
                                                                                     bool compressed, bool legacy) {
  if (int64_t n = work.NumChunks(); n > kMaxTransmittedChunks) {
    return base::fail(base::errorf("Work file too big: {} chunks (only {} allowed).", n, kMaxTransmittedChunks));
  }
  auto info = std::make_shared<SyncInfo>();
  info->SetChunksFromFile(work);

  std::optional<base::ScopeGuard<std::function<void()>>> exitNode;
  const std::string sellerId = mustGetSellerId();
  if (legacy) {
    info->SetTrivialPermutation();
  } else {
    info->SetPermutation(randomPermutation());
    base::Logger assistLog = log.New("assist");
    tickets_.InitNode(sellerId, assist::HandprintFromSyncInfo(*info), [this, assistLog](const std::string& ticket) {
      assistLog.Printf("Sending ticket: {}", ticket);
      startTask("post ticket", [this, assistLog, ticket] { postAssistiveDownloadTicketToSeller(assistLog, ticket); });
    });
    exitNode.emplace([this, sellerId] { tickets_.ExitNode(sellerId); });
  }
  SyncInfoPtr syncInfo = std::move(info);

  auto wishList = requestMissingChunks(log.New("request missing chunks"), syncInfo, secret, legacy, compressed);
  if (!wishList) return base::fail(base::wrap("Transmitting work (chunked) failed: {}", wishList.error()));
  // The chunk data writer reads the wish list and closes it when done.
  return sendMissingChunksAndReturnResult(log.New("send work chunk data"), work, std::move(*wishList), compressed,
                                          syncInfo);
}

base::Result<std::unique_ptr<base::ReadCloser>> WorkTransmission::requestMissingChunks(
    const base::Logger& log, const SyncInfoPtr& syncInfo, const common::fenwox::Thash& secret, bool legacy,
    bool compressed) {
  auto [body, reader] = MultipartPipe::make(compressed ? MultipartPipe::Compression::gzip
                                                       : MultipartPipe::Compression::none);
  std::string contentType = body->form->FormDataContentType();
  startTask("send sync info", [this, log, body = body, syncInfo, legacy, secret = secret.String()] {
    auto written =
        encodeSyncInfoAndInitiateWishlistTransmission(log, *body->form, *syncInfo, legacy, workerURL_, secret);
    if (body->finish(std::move(written))) log.Print("Work sync info transmitted successfully.");
  });
  auto answer = postToSeller(net::RequestBody(std::move(reader)), contentType, compressed);
  if (!answer) return base::fail(base::wrap("Error sending work sync data to seller: {}", answer.error()));
  receiveAssistiveDownloadTickets(log, *answer);
  return std::move(answer->body);
}

base::Result<std::unique_ptr<base::ReadCloser>> WorkTransmission::sendMissingChunksAndReturnResult(
    const base::Logger& log, oxel::File& work, std::unique_ptr<base::ReadCloser> wishList, bool compressed,
    const SyncInfoPtr& syncInfo) {
  auto [body, reader] = MultipartPipe::make(compressed ? MultipartPipe::Compression::flushingGzip
                                                       : MultipartPipe::Compression::none);
  std::string contentType = body->form->FormDataContentType();
  std::shared_ptr<oxel::File> sent = work.Duplicate();
  std::shared_ptr<base::ReadCloser> wishes = std::move(wishList);
  const std::string sellerId = mustGetSellerId();
  startTask("send chunk data", [this, log, body = body, work = sent, wishes, compressed, syncInfo, sellerId] {
    log.Printf("Transmitting chunk data (compressed: {}, permutation size: {})", compressed, syncInfo->Perm.size());
    auto written = [&]() -> base::Result<void> {
      auto part = body->form->CreateFormFile("chunkdata", "chunkdata.bin");
      if (!part) return base::fail(part.error());
      // The chunks gather in batches; the seller sees them whenever this
      // task is about to wait for more of the wish list, since the seller's
      // rebuild may be waiting for them before its wish list goes on.
      oxel::remotesync::BatchedWriter batched(**part, kChunkDataBatch);
      oxel::remotesync::NopFlushWriter out(batched);
      oxel::remotesync::FlushBeforeRead wishSource(*wishes, batched);
      base::BufferedReader wishReader(wishSource, 4096);
      oxel::remotesync::ChunksPtr chunks = oxel::remotesync::NewChunksOfFile(*work);
      // The counters and the report of the chunks the seller held, in this task.
      const int64_t total = static_cast<int64_t>(syncInfo->Chunks.size());
      int64_t held = 0;
      if (chunks_) chunks_(total, 0);
      oxel::remotesync::ChunkObserver observer = [count = nodeMetrics().senderObserver(TransmissionMode::chunked),
                                                  report = chunks_, total, &held](int64_t size, bool isHeld) {
        if (count) count(size, isHeld);
        if (isHeld && report) report(total, ++held);
      };
      auto sent = oxel::remotesync::WriteChunkData(*chunks, work->Size(), wishReader, syncInfo->Perm, out, progress_,
                                                   observer);
      chunks->Dispose();
      if (!sent) return sent;
      return batched.flush();
    }();
    // The wish list has been read to its end (or is of no use any more).
    (void)wishes->close();
    auto finished = body->finish(std::move(written));
    if (!finished) {
      log.Printf("Chunk data transmission resulted in error: {}", finished.error().message());
      return;
    }
    log.Print("Missing chunk data transmitted successfully.");
    trade_.returnTransmissionToken();
    tickets_.SetNodeInterested(sellerId, false);
  });
  auto answer = postToSeller(net::RequestBody(std::move(reader)), contentType, compressed);
  if (!answer) return base::fail(base::wrap("Error sending work chunk data to seller: {}", answer.error()));
  return std::move(answer->body);
}

void WorkTransmission::receiveAssistiveDownloadTickets(const base::Logger& log, const net::Response& answer) {
  std::string header = answer.header.get("X-AssistiveDownloadTicket");
  if (header.empty()) {
    log.Print("No assistive download tickets received");
    return;
  }
  std::vector<std::string> tickets;
  base::Error err;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(header, ec);
  if (ec) {
    err = base::errorf("{}", ec.message());
  } else if (const boost::json::array* a = v.if_array()) {
    for (const auto& e : *a) {
      if (!e.is_string()) {
        err = base::errorf("ticket #{} is not a text", tickets.size());
        break;
      }
      tickets.emplace_back(e.get_string());
    }
  } else {
    err = base::errorf("not a JSON list");
  }
  if (err) {
    log.Printf("Error decoding assistive download tickets info: {}", err.message());
    log.Printf("  content was: {}", header);
  }
  const std::string sellerId = mustGetSellerId();
  for (size_t i = 0; i < tickets.size(); ++i) {
    log.Printf("Received assistive download ticket #{}: {}", i, tickets[i]);
    tickets_.NewTicket(tickets[i], sellerId);
  }
}

void WorkTransmission::postAssistiveDownloadTicketToSeller(const base::Logger& log, const std::string& ticket) {
  base::StringWriter text;
  net::message::MultipartWriter form(text);
  if (auto r = form.WriteField("assisturl", ticket); !r) {
    log.Printf("Error writing assisturl form field: {}", r.error().message());
    return;
  }
  if (auto r = form.Close(); !r) {
    log.Printf("Error closing multipart writer: {}", r.error().message());
    return;
  }
  auto answer = postToSeller(net::RequestBody(std::move(text.text)), form.FormDataContentType(), false);
  if (!answer) {
    log.Printf("Error sending assisturl to seller: {}", answer.error().message());
    return;
  }
  discard(*answer);
  log.Printf("Sent assistive download ticket: {}", ticket);
}

base::Result<void> WorkTransmission::postReceipt(const std::string& hash, const std::string& signature) {
  std::string form = common::protocol::encodeForm({{"encresulthash", hash}, {"encresulthashsig", signature}});
  // A plain form post: the receipt carries no User-Agent.
  auto req = net::makeRequest("POST", workerURL_, net::RequestBody(std::move(form)));
  if (!req) return base::fail(req.error());
  req->header.set("Content-Type", "application/x-www-form-urlencoded");
  req->context = ctx_;
  net::ClientResult res = client_.Do(std::move(*req));
  if (!res) {
    if (res.hasResponse()) discard(*res);
    return base::fail(res.err());
  }
  discard(*res);
  if (res->status != 200) return base::fail(base::errorf("Error sending receipt for encrypted result: {}", res->statusText));
  return base::ok();
}

}  // namespace fenwox::client
