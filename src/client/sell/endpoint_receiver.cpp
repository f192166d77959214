#include "client/sell/endpoint_receiver.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <functional>

#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/fault.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/scope_guard.h"
#include "base/task.h"
#include "client/engine/node_metrics.h"
#include "client/sell/assist_ticket.h"
#include "client/transfer/piped_ingest.h"
#include "metrics/counting_stream.h"
#include "net/gzip/gzip.h"
#include "net/message/multipart_reader.h"
#include "net/message/request_form.h"
#include "net/reply.h"
#include "oxel/remotesync/builder.h"
#include "oxel/remotesync/flush_writer.h"
#include "oxel/remotesync/httpsync/file_handler.h"
#include "oxel/remotesync/httpsync/sync_from.h"
#include "oxel/remotesync/sync_info_json.h"
#include "oxel/remotesync/validate.h"

namespace fenwox::client {

namespace {

using base::Error;
using base::Result;

// What a POST asks for once its body has been read.
struct todoList {
  bool mustWriteWishList = false;
  bool mustHandleWork = false;
  bool mustHandleReceipt = false;
  bool any() const { return mustWriteWishList || mustHandleWork || mustHandleReceipt; }
};

Error errorText(std::string text) { return Error::make(std::move(text)); }

// A request that arrives, or goes on, after disposal.
const Error ErrReceiverDisposed = Error::sentinel("receiver disposed");

// Prints the file handler's lines through the receiver's logger; safe for
// several tasks at once, as the logger is.
class loggerPrinter final : public oxel::Printer {
 public:
  explicit loggerPrinter(base::Logger log) : log_(std::move(log)) {}
  void vprintf(std::string_view format, fmt::format_args args) override { log_.Print(fmt::vformat(format, args)); }

 private:
  base::Logger log_;
};

const std::string kTickets[] = {"00000000", "00000001"};

// The host part of a client's address ("10.0.0.1:5000" -> "10.0.0.1",
// "[::1]:5000" -> "[::1]"): the buyer's node reaches the receiver on more
// than one connection, each from a port of its own.
std::string hostOf(const std::string& remoteAddr) {
  auto colon = remoteAddr.rfind(':');
  return colon == std::string::npos ? remoteAddr : remoteAddr.substr(0, colon);
}

// What one POST brings. It becomes the receiver's only when the request
// holds a complete work message, so that a request that fails, or a
// stranger's, leaves nothing behind that the buyer's requests would run
// into ("work already received", "buyer's secret already received").
struct pendingWork {
  Thash secret;  // zero: none in this request
  oxel::FilePtr workFile;
  std::shared_ptr<oxel::remotesync::Builder> builder;
  std::optional<oxel::remotesync::SyncInfo> shuffled;  // a JSON list's, for the tickets
  // A chunk list's count and the work's size, for the sell's progress.
  int64_t chunks = 0;
  int64_t bytes = 0;
  pendingWork() = default;
  pendingWork(const pendingWork&) = delete;
  pendingWork& operator=(const pendingWork&) = delete;
  ~pendingWork() {
    if (workFile) workFile->Dispose();
  }
};

// Which chunks of the transfer the tickets may serve: those the rebuild
// received in the buyer's chunk data, each checked against its entry.
// Chunks found in storage are never served: a chunk list may name any
// key, and the store holds other trades' work and results. Thread-safe.
class transferChunks {
 public:
  // The rebuild's key observer.
  void observe(const oxel::remotesync::ChunkInfo& ci, bool held) {
    std::lock_guard lock(m_);
    (held ? held_ : received_).insert(ci.Key);
  }
  // The tickets' gate: a chunk still to come is waited for.
  oxel::remotesync::httpsync::ChunkAdmission admit(const oxel::remotesync::ChunkInfo& ci) {
    using oxel::remotesync::httpsync::ChunkAdmission;
    std::lock_guard lock(m_);
    if (received_.contains(ci.Key)) return ChunkAdmission::serve;
    if (held_.contains(ci.Key)) return ChunkAdmission::refuse;
    return ChunkAdmission::wait;
  }

 private:
  std::mutex m_;
  std::unordered_set<oxel::SKey, oxel::SKeyHash> received_;  // GUARDED_BY(m_)
  std::unordered_set<oxel::SKey, oxel::SKeyHash> held_;      // GUARDED_BY(m_)
};

// A reader that tells `report` the bytes read so far after every read.
class reportingReader final : public base::Reader {
 public:
  reportingReader(base::Reader& inner, std::function<void(int64_t)> report)
      : inner_(inner), report_(std::move(report)) {}
  Result<size_t> read(std::span<char> buf) override {
    auto n = inner_.read(buf);
    if (n && *n > 0) report_(total_ += static_cast<int64_t>(*n));
    return n;
  }

 private:
  base::Reader& inner_;
  const std::function<void(int64_t)> report_;
  int64_t total_ = 0;
};

// The size of the work a chunk list describes.
int64_t workSize(const oxel::remotesync::SyncInfo& s) {
  int64_t n = 0;
  for (const auto& c : s.Chunks) n += c.Size;
  return n;
}

// The answer as the encrypted result's sink, keeping its write error apart
// from the result's and the store's.
struct answerWriter final : base::Writer {
  explicit answerWriter(net::ResponseWriter& w) : w(w) {}
  Result<void> write(std::span<const char> data) override {
    auto r = w.write(data);
    if (!r) failure = r.error();
    return r;
  }
  net::ResponseWriter& w;
  Error failure;
};

class endpointReceiver final : public WorkReceiver, public std::enable_shared_from_this<endpointReceiver> {
 public:
  endpointReceiver(const base::Logger& log, std::string info, receiveman::ReceiveManager& rm,
                   std::shared_ptr<oxel::FileStorage> storage, const Tkey& key, std::weak_ptr<WorkHandler> handler)
      : assistPeers_(assistPeerPolicy(rm)),
        endpoint_(rm.NewEndpoint(info)),
        storage_(std::move(storage)),
        log_(log),
        handler_(std::move(handler)),
        encResultKey_(key),
        info_(std::move(info)) {}

  ~endpointReceiver() override {
    doDispose(Error());
    std::vector<base::Task> tasks;
    {
      std::lock_guard lock(tasksMutex_);
      tasks = std::move(tasks_);
    }
    for (auto& t : tasks) t.join();
  }

  // Sets the endpoint's handler; the endpoint holds the receiver weakly.
  void start() {
    std::weak_ptr<endpointReceiver> self = shared_from_this();
    endpoint_->SetHandler(net::gzip::WithCompression([self](net::ResponseWriter& w, net::Request& r) {
      if (auto me = self.lock()) {
        me->serveHTTP(w, r);
      } else {
        net::notFound(w);
      }
    }));
  }

  void Dispose() override { doDispose(Error()); }

  std::pair<bool, Error> IsDisposed() const override {
    std::lock_guard lock(disposedMutex_);
    return {disposed_, disposedError_};
  }

  std::string URL() const override { return endpoint_->URL(); }

 private:
  // One request's place among those in flight; 0 when it came after disposal.
  uint64_t enterFlight(net::Request& r);
  void leaveFlight(uint64_t flight);
  void serveHTTP(net::ResponseWriter& w, net::Request& r);
  // `fromBuyer` tells whether the request was the buyer's (set on failure).
  Result<void> handleRequest(net::ResponseWriter& w, net::Request& r, uint64_t flight, bool& fromBuyer);
  Result<void> handlePost(net::ResponseWriter& w, net::Request& r, uint64_t flight, const std::string& host,
                          std::unique_lock<std::mutex>& lock);
  Result<todoList> handleMultipartMessage(net::message::MultipartReader& mr, std::unique_lock<std::mutex>& lock,
                                          pendingWork& p, const std::string& host);
  Result<todoList> handleUrlEncodedMessage(const base::Values& form, const std::string& host);
  Result<void> partWork(net::message::Part& part, pendingWork& p);
  Result<void> partAssistURL(net::message::Part& part);
  Result<void> partBuyerSecret(net::message::Part& part, pendingWork& p);
  Result<void> partLegacyChunks(net::message::Part& part, pendingWork& p);
  Result<void> partSyncInfoJSON(net::message::Part& part, std::unique_lock<std::mutex>& lock, pendingWork& p);
  Result<void> partChunkData(net::message::Part& part, std::unique_lock<std::mutex>& lock, pendingWork& p,
                             const std::string& host);
  // Makes a complete work message the receiver's; the first one also makes
  // its client the buyer.
  // Before the first work message makes its client the buyer: the secret
  // it carries must be the buyer's (WorkHandler::CheckBuyerSecret). Unlocks
  // `lock` while the sell answers.
  Result<void> checkBuyerSecret(const Thash& secret, std::unique_lock<std::mutex>& lock);
  Result<void> commit(pendingWork& p, const std::string& host);
  // Tells the sell what has arrived of the work (a sell that is gone hears nothing).
  void reportReceived(const ReceiveProgress& progress) const {
    if (auto h = handler_.lock()) h->ReportReceived(progress);
  }
  bool isBuyer(const std::string& host) const { return buyerHost_ && *buyerHost_ == host; }
  bool workPresent(const pendingWork& p) const { return builder_ || workFile_ || p.builder || p.workFile; }
  Result<void> writeWishList(net::ResponseWriter& w, std::unique_lock<std::mutex>& lock);
  void sendCreatedAssistiveDownloadURLs(net::ResponseWriter& w);
  void addTask(base::Task t);
  // Runs the work and streams its encrypted result into the answer and the
  // store; keeps the stored file as encResultFile_ before the answer ends.
  Result<void> handleWorkAndSendEncryptedResult(net::ResponseWriter& w, std::unique_lock<std::mutex>& lock);
  Result<void> handleReceipt(std::unique_lock<std::mutex>& lock);
  void startAssistiveDownload(const std::string& url);
  void close(base::Closer& c, std::string_view label);
  // Takes the files, builder and handler out of the record (`mutex_` held).
  void releaseFields();
  // Leaves a critical section; releases the fields if disposal came meanwhile.
  void unlockAndSettle(std::unique_lock<std::mutex>& lock);
  // Disposes with `err` and cuts the requests in flight but `spare` (the
  // failed request that disposes, whose answer is still to go out).
  void doDispose(Error err, uint64_t spare = 0);
  bool secretReceived() const { return buyerSecret_ != Thash{}; }

  const PeerPolicy assistPeers_;  // what the assistive downloads may contact
  mutable std::mutex mutex_;
  // Registered from creation until disposal; the object stays for URL().
  const std::unique_ptr<receiveman::Endpoint> endpoint_;
  const std::shared_ptr<oxel::FileStorage> storage_;
  const base::Logger log_;
  const std::weak_ptr<WorkHandler> handler_;
  const Tkey encResultKey_;
  const std::string info_;
  base::Context ctx_;  // bound to the background tasks; cancelled on disposal

  Thash buyerSecret_;                        // GUARDED_BY(mutex_); zero until received
  oxel::FilePtr workFile_;                   // GUARDED_BY(mutex_)
  oxel::FilePtr encResultFile_;              // GUARDED_BY(mutex_)
  std::string encResultHashSig_;             // GUARDED_BY(mutex_)
  std::map<std::string, bool> unspentTickets_;  // GUARDED_BY(mutex_); true = unspent
  std::shared_ptr<oxel::remotesync::Builder> builder_;                // GUARDED_BY(mutex_)
  std::shared_ptr<oxel::remotesync::httpsync::FileHandler> assistiveHandler_;  // GUARDED_BY(mutex_)
  size_t downloadsStarted_ = 0;              // GUARDED_BY(mutex_)
  // The host of the request that brought the work message: the buyer. Only
  // its requests go on with the trade, and only their failures end it; a
  // stranger's request (the URL is public at the market) gets its error
  // answer and leaves the receiver as it was.
  std::optional<std::string> buyerHost_;     // GUARDED_BY(mutex_)
  bool rebuildStarted_ = false;              // GUARDED_BY(mutex_); the builder takes one chunk data
  int64_t builderChunks_ = 0;                // GUARDED_BY(mutex_); the chunk list's count
  int64_t builderBytes_ = 0;                 // GUARDED_BY(mutex_); the work's size by its chunk list
  const std::shared_ptr<transferChunks> served_ = std::make_shared<transferChunks>();
  loggerPrinter printer_{log_};

  // The requests in flight, each with the cut of its connection: disposal
  // cuts them all, so that none outlives the trade (a stalled peer would
  // hold its connection until the port's read time-out).
  std::mutex flightMutex_;  // a leaf: taken alone or innermost
  std::map<uint64_t, std::function<void()>> inFlight_;  // GUARDED_BY(flightMutex_)
  uint64_t lastFlight_ = 0;                              // GUARDED_BY(flightMutex_)

  // Assistive downloads and builder disposals; joined by the destructor.
  std::mutex tasksMutex_;  // a leaf: taken alone or innermost
  std::vector<base::Task> tasks_;  // GUARDED_BY(tasksMutex_)

  // Disposal never waits for a request that holds `mutex_` (one may be
  // reading a slow peer's body): it releases the fields itself when it can
  // take the lock at once, and otherwise the holder does on its way out
  // (`unlockAndSettle`). The flag mirrors `disposed_` for readers that hold
  // `mutex_`, which must not take `disposedMutex_`.
  std::atomic<bool> disposedFlag_{false};
  mutable std::mutex disposedMutex_;
  bool disposed_ = false;  // GUARDED_BY(disposedMutex_)
  Error disposedError_;    // GUARDED_BY(disposedMutex_)
};

uint64_t endpointReceiver::enterFlight(net::Request& r) {
  std::lock_guard lock(flightMutex_);
  // Disposal sets the flag before it cuts: a request either is cut or sees it.
  if (disposedFlag_) return 0;
  inFlight_.emplace(++lastFlight_, r.cutConnection);
  return lastFlight_;
}

void endpointReceiver::leaveFlight(uint64_t flight) {
  std::lock_guard lock(flightMutex_);
  inFlight_.erase(flight);
}

void endpointReceiver::serveHTTP(net::ResponseWriter& w, net::Request& r) {
  uint64_t flight = enterFlight(r);
  if (flight == 0) {
    // As the receive manager answers once the endpoint is gone.
    w.header().set("Connection", "close");
    net::notFound(w);
    return;
  }
  base::ScopeGuard leave([&] { leaveFlight(flight); });
  if (auto ticket = findAssistTicket(r.path)) {
    // The handler is taken with the ticket, so a request that races with
    // disposal finds neither and is answered like an unknown ticket.
    std::shared_ptr<oxel::remotesync::httpsync::FileHandler> handler;
    {
      std::unique_lock lock(mutex_);
      auto it = unspentTickets_.find(*ticket);
      bool unspent = it != unspentTickets_.end() && it->second;
      if (unspent) handler = assistiveHandler_;
      if (handler && r.method == "POST") it->second = false;
      unlockAndSettle(lock);
    }
    if (handler) {
      handler->ServeHTTP(w, r);
      return;
    }
    log_.Printf("assistive download ticket was not found: {}", *ticket);
    net::notFound(w);
    return;
  }
  bool fromBuyer = false;
  auto res = handleRequest(w, r, flight, fromBuyer);
  if (res) return;
  const Error& e = res.error();
  if (!w.headerWritten()) {
    net::writeError(w, e.message(), 500);
  } else {
    (void)base::writeString(w, e.message() + "\n");
  }
  log_.Printf("Error in request: {}", e);
  // Only the buyer's failures end the trade.
  if (fromBuyer) doDispose(base::wrapf(e, "error handling request from {}: {}", r.remoteAddr, e.message()), flight);
}

Result<void> endpointReceiver::handleRequest(net::ResponseWriter& w, net::Request& r, uint64_t flight,
                                             bool& fromBuyer) {
  if (r.method == "OPTIONS") {
    w.header().set("Content-Type", "application/json");
    return base::writeString(w, kCapabilities);
  }
  if (r.method != "POST") {
    w.writeHeader(405);
    (void)base::writeString(w, "Method not allowed");
    return base::ok();
  }
  const std::string host = hostOf(r.remoteAddr);
  std::unique_lock lock(mutex_);
  log_.Printf("Handling request from {} on {}", r.remoteAddr, r.target);
  base::ScopeGuard done([&] { log_.Printf("Done handling request from {} on {}", r.remoteAddr, r.target); });
  base::ScopeGuard settle([&] { unlockAndSettle(lock); });
  auto res = handlePost(w, r, flight, host, lock);
  if (!res) {
    if (!lock.owns_lock()) lock.lock();
    // Asked after the request: the one that brought the work message made its client the buyer.
    fromBuyer = isBuyer(host);
  }
  return res;
}

Result<void> endpointReceiver::handlePost(net::ResponseWriter& w, net::Request& r, uint64_t flight,
                                          const std::string& host, std::unique_lock<std::mutex>& lock) {
  if (disposedFlag_) return base::fail(ErrReceiverDisposed);
  todoList todo;
  pendingWork p;
  if (r.header.get("Content-Type") == "application/x-www-form-urlencoded") {
    auto form = net::message::ParseRequestForm(r, {.maxBodyBytes = kMaxReceiptFormBytes});
    if (!form) return base::fail(base::wrap("failed to parse form data: {}", form.error()));
    auto t = handleUrlEncodedMessage(*form, host);
    if (!t) return base::fail(base::wrap("error handling url-encoded message: {}", t.error()));
    todo = *t;
    // The receipt has been read whole and waits on nothing but the sell: a
    // disposal meanwhile (the sell ending once it went through) lets its
    // answer go out rather than cut it.
    if (todo.mustHandleReceipt) leaveFlight(flight);
  } else {
    auto mr = net::message::NewRequestMultipartReader(r);
    if (!mr) {
      return base::fail(base::errorf("don't know how to handle message (Content-Type: {})", r.header.get("Content-Type")));
    }
    auto t = handleMultipartMessage(**mr, lock, p, host);
    if (!t) return base::fail(base::wrap("error handling multipart message: {}", t.error()));
    todo = *t;
  }
  const bool haveWorkFile = workFile_ || p.workFile;
  const bool haveBuilder = builder_ || p.builder;
  const bool haveSecret = secretReceived() || p.secret != Thash{};
  if (todo.any() && ((!haveWorkFile && !haveBuilder) || !haveSecret)) {
    return base::fail(base::errorf("incomplete work message (work file: {}, chunk hashes: {}. buyer secret: {})",
                                   haveWorkFile, haveBuilder, haveSecret));
  }
  if (todo.mustHandleReceipt) return handleReceipt(lock);
  if (!todo.any()) return base::ok();  // only an assistive ticket, or a form without a signature
  if (!buyerHost_ && p.secret != Thash{}) {
    if (auto c = checkBuyerSecret(p.secret, lock); !c) return c;
  }
  if (auto c = commit(p, host); !c) return c;
  if (todo.mustWriteWishList) return writeWishList(w, lock);
  auto sent = handleWorkAndSendEncryptedResult(w, lock);
  // Once the result has begun, its answer is cut rather than completed
  // with an error text the buyer would take for the end of the result.
  if (!sent && w.headerWritten()) w.abort();
  return sent;
}

Result<void> endpointReceiver::checkBuyerSecret(const Thash& secret, std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<WorkHandler> handler = handler_.lock();
  if (!handler) return base::ok();  // the work's own path reports the ended sell, and ends the receiver
  // The wait for the transaction holds no lock of the receiver's.
  lock.unlock();
  auto checked = handler->CheckBuyerSecret(log_, secret);
  lock.lock();
  if (disposedFlag_) return base::fail(ErrReceiverDisposed);
  if (!checked) return base::fail(base::wrap("work message refused: {}", checked.error()));
  return base::ok();
}

Result<void> endpointReceiver::commit(pendingWork& p, const std::string& host) {
  // Another request may have come first while the lock was free.
  if ((p.builder && (builder_ || workFile_)) || (p.workFile && workFile_)) {
    return base::fail(errorText("work already received"));
  }
  if (p.secret != Thash{} && secretReceived()) return base::fail(errorText("buyer's secret already received"));
  if (p.secret != Thash{}) buyerSecret_ = p.secret;
  if (p.workFile) workFile_ = std::move(p.workFile);
  if (p.builder) {
    builder_ = std::move(p.builder);
    builderChunks_ = p.chunks;
    builderBytes_ = p.bytes;
  }
  if (p.shuffled) {
    for (const auto& t : kTickets) unspentTickets_[t] = true;
    assistiveHandler_ =
        std::make_shared<oxel::remotesync::httpsync::FileHandler>(std::move(*p.shuffled), storage_, printer_);
    assistiveHandler_->WithChunkObserver(nodeMetrics().senderObserver(TransmissionMode::assistive));
    assistiveHandler_->WithChunkGate([served = served_](const oxel::remotesync::ChunkInfo& ci) {
      return served->admit(ci);
    });
  }
  if (!buyerHost_) buyerHost_ = host;
  return base::ok();
}

Result<todoList> endpointReceiver::handleMultipartMessage(net::message::MultipartReader& mr,
                                                          std::unique_lock<std::mutex>& lock, pendingWork& p,
                                                          const std::string& host) {
  todoList todo;
  for (;;) {
    auto next = mr.NextPart();
    if (!next) {
      if (next.error().is(base::ErrEOF)) {
        log_.Print("End of stream reached");
        return todo;
      }
      return base::fail(base::wrap("error reading part: {}", next.error()));
    }
    net::message::Part& part = **next;
    const std::string& name = part.FormName();
    log_.Printf("Handling part: {}", name);
    if (name == "work") {
      if (auto r = partWork(part, p); !r) return base::fail(r.error());
      todo.mustHandleWork = true;
    } else if (name == "a32chunks") {
      if (auto r = partLegacyChunks(part, p); !r) return base::fail(r.error());
      todo.mustWriteWishList = true;
    } else if (name == "syncinfojson") {
      if (auto r = partSyncInfoJSON(part, lock, p); !r) return base::fail(r.error());
      todo.mustWriteWishList = true;
    } else if (name == "chunkdata") {
      // The rebuild would wait for wish-list positions that this very
      // request only writes after all its parts: refused, never a hang.
      if (todo.mustWriteWishList) return base::fail(errorText("chunk list and chunk data must come in two requests"));
      if (auto r = partChunkData(part, lock, p, host); !r) return base::fail(r.error());
      todo.mustHandleWork = true;
    } else if (name == "assisturl") {
      if (auto r = partAssistURL(part); !r) return base::fail(r.error());
    } else if (name == "buyersecret") {
      if (auto r = partBuyerSecret(part, p); !r) return base::fail(r.error());
    } else {
      return base::fail(base::errorf("don't know what to do with part {}", base::quote(name)));
    }
  }
}

Result<void> endpointReceiver::partWork(net::message::Part& part, pendingWork& p) {
  if (workPresent(p)) return base::fail(errorText("work already received"));
  oxel::TemporaryPtr tmp = storage_->Create(info_);
  base::ScopeGuard dispose([&] { tmp->Dispose(); });
  // Reading the peer's bytes and the store's ingest run at the same time.
  metrics::CountingReader counted(part, nodeMetrics().bytesReceived(TransmissionMode::plain));
  // A whole work's part has no length: the sell sees the bytes so far.
  reportingReader reported(counted, [this](int64_t n) { reportReceived({.bytesReceived = n}); });
  PipedIngestOutcome c = pipedIngest(*tmp, reported, kMaxWorkBytes);
  if (!c.ended) {
    return base::fail(base::wrapf(c.err, "work too long or error: {} ({} bytes read)", c.err, c.copied));
  }
  if (auto r = tmp->Close(); !r) return base::fail(base::wrap("error creating file from temporary data: {}", r.error()));
  p.workFile = tmp->File();
  return base::ok();
}

Result<void> endpointReceiver::partLegacyChunks(net::message::Part& part, pendingWork& p) {
  if (workPresent(p)) return base::fail(errorText("work already received on 'a32chunks'"));
  oxel::remotesync::SyncInfo s;
  s.SetTrivialPermutation();
  base::LimitedReader limited(part, kMaxLegacyChunkListBytes);
  if (auto r = s.ReadFromLegacyStream(limited); !r) {
    return base::fail(base::wrap("error reading chunk hashes from legacy stream: {}", r.error()));
  }
  // Without a permutation the wish list never waits for the rebuild: the
  // legacy buyer sends the chunk data only after the whole wish list.
  size_t capacity = s.Chunks.size();
  p.chunks = static_cast<int64_t>(s.Chunks.size());
  p.bytes = workSize(s);
  p.builder = std::make_shared<oxel::remotesync::Builder>(*storage_, std::move(s), capacity, info_);
  return base::ok();
}

Result<void> endpointReceiver::partSyncInfoJSON(net::message::Part& part, std::unique_lock<std::mutex>& lock,
                                                pendingWork& p) {
  if (workPresent(p)) return base::fail(errorText("work already received on 'syncinfojson'"));
  Result<oxel::remotesync::SyncInfo> s;
  {
    lock.unlock();
    base::ScopeGuard relock([&] { lock.lock(); });
    auto text = base::readAtMost(part, kMaxSyncInfoJSONBytes);
    s = text ? oxel::remotesync::DecodeSyncInfo(*text, {.maxChunks = kMaxChunksPerFile})
             : Result<oxel::remotesync::SyncInfo>(base::fail(text.error()));
  }
  if (!s) return base::fail(base::wrap("error decoding sync info: {}", s.error()));
  // Another request may have come first while the lock was free.
  if (workPresent(p)) return base::fail(errorText("work already received on 'syncinfojson'"));
  p.shuffled = s->Shuffle();
  p.chunks = static_cast<int64_t>(s->Chunks.size());
  p.bytes = workSize(*s);
  p.builder = std::make_shared<oxel::remotesync::Builder>(*storage_, std::move(*s),
                                                         oxel::remotesync::kShuffledQueueCapacity, info_);
  return base::ok();
}

Result<void> endpointReceiver::partChunkData(net::message::Part& part, std::unique_lock<std::mutex>& lock,
                                             pendingWork& p, const std::string& host) {
  // The chunk data belongs to the buyer's chunk list: to anyone else there is none.
  if (!builder_ || !isBuyer(host)) return base::fail(errorText("didn't receive chunk hashes"));
  if (workFile_ || p.workFile) return base::fail(errorText("work already received"));
  // The builder rebuilds once: a second upload would take the first's positions.
  if (rebuildStarted_) return base::fail(errorText("chunk data already received"));
  rebuildStarted_ = true;
  std::shared_ptr<oxel::remotesync::Builder> builder = builder_;
  // The sell sees each chunk received or found held, from the rebuild's
  // storing task (one task: the counters need no lock).
  auto progress = std::make_shared<ReceiveProgress>(
      ReceiveProgress{.bytesExpected = builderBytes_, .chunksTotal = builderChunks_});
  reportReceived(*progress);
  oxel::remotesync::ChunkObserver observer = [count = nodeMetrics().receiverObserver(TransmissionMode::chunked),
                                              progress, this](int64_t size, bool held) {
    if (count) count(size, held);
    if (held) {
      ++progress->chunksHeld;
    } else {
      ++progress->chunksReceived;
      progress->bytesReceived += size;
    }
    reportReceived(*progress);
  };
  Result<oxel::FilePtr> file;
  {
    lock.unlock();
    base::ScopeGuard relock([&] { lock.lock(); });
    file = builder->ReconstructFileFromRequestedChunks(
        part, observer,
        [served = served_](const oxel::remotesync::ChunkInfo& ci, bool held) { served->observe(ci, held); });
  }
  if (!file) return base::fail(base::wrap("error reconstructing work from sent chunks: {}", file.error()));
  if (workFile_) return base::fail(errorText("work already received"));
  p.workFile = std::move(*file);
  return base::ok();
}

Result<void> endpointReceiver::writeWishList(net::ResponseWriter& w, std::unique_lock<std::mutex>& lock) {
  w.header().set("Content-Type", "application/x-wishlist");
  sendCreatedAssistiveDownloadURLs(w);
  std::shared_ptr<oxel::remotesync::Builder> builder = builder_;
  lock.unlock();
  base::ScopeGuard relock([&] { lock.lock(); });
  oxel::remotesync::SimpleFlushWriter out(w, w);
  return builder->WriteWishList(out);
}

void endpointReceiver::sendCreatedAssistiveDownloadURLs(net::ResponseWriter& w) {
  boost::json::array urls;
  for (const auto& [t, unspent] : unspentTickets_) {
    if (unspent) urls.emplace_back(endpoint_->URL() + "/assist/" + t);
  }
  if (!urls.empty()) w.header().set("X-AssistiveDownloadTicket", boost::json::serialize(urls));
}

Result<void> endpointReceiver::partAssistURL(net::message::Part& part) {
  auto text = base::readAtMost(part, kMaxAssistURLBytes);
  if (!text) return base::fail(base::wrap("error reading assistive download ticket: {}", text.error()));
  if (text->size() >= kMaxAssistURLBytes) return base::fail(errorText("error reading assistive download ticket: <nil>"));
  auto url = verifyAssistTicket(*text);
  if (!url) return base::fail(base::wrap("error verifying assistive download ticket: {}", url.error()));
  log_.Printf("Starting assistive download from: {}", *url);
  startAssistiveDownload(*url);
  return base::ok();
}

Result<void> endpointReceiver::partBuyerSecret(net::message::Part& part, pendingWork& p) {
  if (secretReceived() || p.secret != Thash{}) return base::fail(errorText("buyer's secret already received"));
  std::string hex(64, '\0');
  size_t got = 0;
  while (got < hex.size()) {
    auto n = part.read(std::span<char>(hex.data() + got, hex.size() - got));
    if (!n) {
      Error e = n.error().is(base::ErrEOF) && got > 0 ? base::ErrUnexpectedEOF : n.error();
      return base::fail(base::wrapf(e, "error reading buyersecret: {} ({} bytes read)", e, got));
    }
    got += *n;
  }
  Thash secret;
  if (auto bad = base::hexDecodeInto(hex, std::span<unsigned char>(secret.data(), secret.size()))) {
    std::string why = bad->oddLength ? "odd length hex string" : fmt::format("invalid byte: {:#04x}", bad->byte);
    return base::fail(base::errorf("error decoding buyersecret: {} ({} bytes written)", why, bad->offset / 2));
  }
  p.secret = secret;
  return base::ok();
}

Result<todoList> endpointReceiver::handleUrlEncodedMessage(const base::Values& form, const std::string& host) {
  todoList todo;
  // The result went to the buyer alone: to anyone else there is none.
  const bool resultHere = encResultFile_ && isBuyer(host);
  std::string hash = form.Get("encresulthash");
  if (!hash.empty()) {
    if (!resultHere) return base::fail(errorText("result not available yet"));
    if (hash != encResultFile_->Key().String()) return base::fail(errorText("hash sum of encrypted result is wrong"));
  }
  std::string sig = form.Get("encresulthashsig");
  if (sig.empty()) return todo;
  if (!resultHere) return base::fail(errorText("result not available yet"));
  if (!encResultHashSig_.empty()) return base::fail(errorText("encresulthashsig already received"));
  encResultHashSig_ = sig;
  todo.mustHandleReceipt = true;
  return todo;
}

Result<void> endpointReceiver::handleWorkAndSendEncryptedResult(net::ResponseWriter& w,
                                                                std::unique_lock<std::mutex>& lock) {
  if (disposedFlag_) return base::fail(ErrReceiverDisposed);
  // The request's own reference: disposal may release the receiver's meanwhile.
  oxel::FilePtr work = workFile_->Duplicate();
  Thash secret = buyerSecret_;
  lock.unlock();
  base::ScopeGuard relock([&] {
    if (!lock.owns_lock()) lock.lock();
  });
  std::shared_ptr<WorkHandler> handler = handler_.lock();
  if (!handler) return base::fail(errorText("the sell has ended"));
  auto result = handler->HandleWork(log_.New("handle work"), *work, secret);
  if (!result) return base::fail(result.error());
  std::unique_ptr<base::ReadCloser> stream = std::move(*result);
  if (!stream) base::fault("Handler returned nil result");
  base::ScopeGuard closeStream([&] { close(*stream, "result data"); });
  // A disposal during the work is answered as such while nothing was sent.
  if (disposedFlag_) return base::fail(ErrReceiverDisposed);
  // Encrypted bytes share no chunks with anything: cut by length, not by content.
  oxel::TemporaryPtr tmp = storage_->CreateFixedChunked(fmt::format("{}: encrypted result", info_));
  base::ScopeGuard dispose([&] { tmp->Dispose(); });
  // The result goes to the buyer as it is encrypted, with no length known
  // ahead; a slow buyer holds up neither the receiver's other requests nor
  // its disposal, as the lock is free meanwhile.
  w.header().set("Content-Type", "application/octet-stream");
  answerWriter answer(w);
  if (auto r = encryptIntoStorageAndSend(*tmp, *stream, encResultKey_, answer); !r) {
    if (answer.failure && r.error().is(answer.failure)) {
      return base::fail(base::wrap("error sending work result back to buyer: {}", r.error()));
    }
    return r;  // the result stream's or the store's error, unchanged
  }
  if (auto r = tmp->Close(); !r) return base::fail(base::wrap("error closing encrypted result temporary: {}", r.error()));
  oxel::FilePtr file = tmp->File();
  // The result is kept before its answer ends: the buyer's receipt follows
  // the end of the answer and must find it.
  lock.lock();
  if (disposedFlag_) return base::fail(ErrReceiverDisposed);
  if (encResultFile_) return base::fail(errorText("encrypted result file exists already"));
  log_.Printf("Encrypted result file: {}", file->Key());
  encResultFile_ = std::move(file);
  return base::ok();
}

Result<void> endpointReceiver::handleReceipt(std::unique_lock<std::mutex>& lock) {
  std::string hash = encResultFile_->Key().String();
  std::string sig = encResultHashSig_;
  lock.unlock();
  base::ScopeGuard relock([&] { lock.lock(); });
  std::shared_ptr<WorkHandler> handler = handler_.lock();
  if (!handler) return base::fail(errorText("the sell has ended"));
  return handler->HandleReceipt(log_, hash, sig);
}

void endpointReceiver::addTask(base::Task t) {
  std::lock_guard lock(tasksMutex_);
  tasks_.push_back(std::move(t));
}

void endpointReceiver::startAssistiveDownload(const std::string& url) {
  if (downloadsStarted_ >= kMaxAssistiveDownloads) {
    log_.Printf("Ignoring assistive download from {}: {} started already", url, downloadsStarted_);
    return;
  }
  ++downloadsStarted_;
  net::TransportOptions o;
  o.dial = assistDialer(assistPeers_, o.connectTimeout);
  o.responseHeaderTimeout = std::chrono::minutes(1);
  auto transport = net::Transport::make(std::move(o));
  addTask(base::spawn("assistive download", [ctx = ctx_, storage = storage_, log = log_, url, transport] {
    net::Client client(transport);  // no overall time-out: the receiver's disposal ends it
    auto file = oxel::remotesync::httpsync::SyncFrom(ctx, *storage, client, url, url,
                                                     nodeMetrics().receiverObserver(TransmissionMode::assistive));
    log.Printf("Assistive download returned: {}", file ? Error() : file.error());
    if (file) (*file)->Dispose();
  }));
}

void endpointReceiver::close(base::Closer& c, std::string_view label) {
  if (auto r = c.close(); !r) log_.Printf("Ignoring error closing {}: {}", label, r.error());
}

void endpointReceiver::releaseFields() {
  oxel::FilePtr work = std::move(workFile_);
  oxel::FilePtr result = std::move(encResultFile_);
  std::shared_ptr<oxel::remotesync::Builder> builder = std::move(builder_);
  std::shared_ptr<oxel::remotesync::httpsync::FileHandler> handler = std::move(assistiveHandler_);
  if (work) work->Dispose();
  if (result) result->Dispose();
  if (handler) handler->Dispose();
  // Disposing of a builder waits for its wish list to leave, which may be
  // writing to a slow buyer: that wait is a task of its own.
  if (builder) addTask(base::spawn("builder disposal", [builder, storage = storage_] { builder->Dispose(); }));
}

void endpointReceiver::unlockAndSettle(std::unique_lock<std::mutex>& lock) {
  if (!lock.owns_lock()) return;
  lock.unlock();
  // Disposal sets the flag before it tries the lock, so a disposal that
  // found the lock taken is seen here.
  if (disposedFlag_) {
    lock.lock();
    releaseFields();
    lock.unlock();
  }
}

void endpointReceiver::doDispose(Error err, uint64_t spare) {
  {
    std::lock_guard lock(disposedMutex_);
    if (disposed_) return;
    disposed_ = true;
    disposedError_ = err;
  }
  disposedFlag_ = true;
  ctx_.cancel();
  endpoint_->Dispose();
  {
    // Under the lock, a request still runs its handler: its cut cannot
    // reach a later request of its connection.
    std::lock_guard flights(flightMutex_);
    for (const auto& [flight, cut] : inFlight_) {
      if (flight != spare && cut) cut();
    }
  }
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) releaseFields();
}

}  // namespace

std::shared_ptr<WorkReceiver> NewWorkReceiver(const base::Logger& log, std::string info,
                                              receiveman::ReceiveManager& receiveManager,
                                              std::shared_ptr<oxel::FileStorage> storage, const Tkey& encResultKey,
                                              std::weak_ptr<WorkHandler> handler) {
  auto r = std::make_shared<endpointReceiver>(log, std::move(info), receiveManager, std::move(storage), encResultKey,
                                              std::move(handler));
  r->start();
  return r;
}

}  // namespace fenwox::client
