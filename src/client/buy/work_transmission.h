// WorkTransmission: the buyer's conversation with the seller's work receiver
// once the transaction is TRANSMITTING: the capability probe, the work sent
// whole or as a chunk list followed by only the chunks the seller lacks
// (gzip-compressed when the seller accepts it), assistive download tickets
// passed between sellers, the encrypted result stored, and the signed
// receipt posted.
//
// Requests, in the seller's numbering: 1 OPTIONS (capabilities, chunked work
// files only); then either 2 (the whole work and the buyer's secret,
// answered by the encrypted result) or 3 (the chunk list and the secret,
// answered by the streamed wish list) and 4 (the wanted chunks, produced
// while the wish list still arrives, answered by the encrypted result) on a
// second connection; 5 (a granted ticket) at any time during a chunked
// transfer; 6 (the receipt form). Each multipart body is written by a writer
// task into a pipe whose reading end is the request body, so the work
// streams from storage; the buy's transmission token goes back as soon as
// the work data or the chunk data is written, before the answer.
//
// The worker URL is the seller's choice: every connection of the
// conversation goes through the peer guard (peer_guard.h), which refuses one
// that reaches this host on the node's own internal or external port (the
// ports of the trade's activity manager), with "work transmission refused:
// <host>:<port> is this node's internal service" (or external). A seller on
// this host on another port, as in a demo, is another node and is reached.
//
// The conversation takes its values (TransmissionInput: the work, the
// buyer's secret, the worker URL and the seller from the transaction) and
// gives back what it made (TransmissionOutcome: the encrypted result and the
// receipt signed for it); the bytes to transfer and transferred go to a
// progress callable as the work travels.
//
// Ownership: one object per conversation, used by the buy's task. It owns the
// scoped transport (every connection to the seller), the cancellation
// context of its requests and its tasks (body writers, ticket posts). The
// destructor cancels the context, closes the transport, which cuts every
// connection still open, and joins the tasks, so nothing outlives it. A
// watchdog cuts the connections earlier, as soon as the trade holds a
// version of the transaction that is over or has left SELLER_ESTABLISHED,
// TRANSMITTING and WORKING. The trade, the store and the ticket store must outlive the
// object. Thread-safety: the operations belong to one task; the grant
// callable the ticket store calls (from any task) only starts a post task;
// the progress callable is called from the task that writes the work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/stream.h"
#include "base/task.h"
#include "client/assist/ticket_store.h"
#include "client/engine/trade.h"
#include "common/fenwox/values.h"
#include "common/protocol/transport.h"
#include "net/client.h"
#include "net/request_body.h"
#include "oxel/remotesync/sync_info.h"
#include "oxel/storage.h"

namespace fenwox::client {

// A work file of more chunks than this is not sent in chunked form.
inline constexpr int64_t kMaxTransmittedChunks = 98304;
// The most of a bad answer's body quoted in the error.
inline constexpr size_t kMaxQuotedAnswer = 1024;
// The longest capability answer read.
inline constexpr size_t kMaxCapabilityAnswer = 64 * 1024;
// What the pipe under a streamed request body holds. Its writer (the chunk
// data: one write per batch, below) waits only while the pipe is full,
// instead of handing every write over to the sending task in person, and the
// sender takes what has gathered in writes of up to 256 KiB. With the
// sender's buffer, this bounds the memory of each streamed request.
inline constexpr size_t kBodyPipeCapacity = 128 * 1024;
// The chunk data leaves in writes of this size (batched_stream.h): one sync
// flush of the gzip encoder and one write into the pipe per batch, not per
// chunk. A batch also leaves whenever the writer is about to wait for the
// wish list.
inline constexpr size_t kChunkDataBatch = 64 * 1024;

// What a seller's answer to OPTIONS announces.
struct SellerCapabilities {
  bool Adler32Chunking = false;  // a chunk list followed by chunk data
  bool GZIPCompression = false;  // gzip-compressed POST bodies
  bool SyncInfo = false;         // the JSON chunk list with a permutation; without it the seller is legacy
};

// Reads the capability object; missing flags are false.
base::Result<SellerCapabilities> ParseSellerCapabilities(std::string_view json);

// What a conversation needs.
struct TransmissionInput {
  oxel::FilePtr work;
  common::fenwox::Thash buyerSecret;
  std::string workerURL;      // the transaction's: where the seller's receiver is
  std::string sellerAccount;  // the transaction's seller
};

// What a conversation made, as far as it got: the encrypted result as
// stored (null unless all of it was), the signature of the receipt this
// buyer signed for it (empty unless signed; kept when the receipt's post
// fails, since the seller may have it), and how it ended.
struct TransmissionOutcome {
  oxel::FilePtr encryptedResult;
  std::string receipt;
  base::Result<void> ended = base::ok();
};

// The progress of the work's transfer: the bytes to transfer and those
// transferred so far.
using TransmissionProgress = std::function<void(int64_t bytesToTransfer, int64_t bytesTransferred)>;
// A chunked transfer's chunks: the work's count and how many of them the
// seller held so far, after every chunk the wish list decided.
using TransmissionChunks = std::function<void(int64_t chunksTotal, int64_t chunksHeld)>;

class WorkTransmission {
 public:
  // A conversation of the buy `trade` over storage `storage`, registering
  // sellers in `tickets`, reporting to `progress` and (if given) `chunks`.
  WorkTransmission(Trade& trade, oxel::FileStorage& storage, assist::TicketStore& tickets,
                   TransmissionProgress progress, TransmissionChunks chunks = nullptr);
  ~WorkTransmission();
  WorkTransmission(const WorkTransmission&) = delete;
  WorkTransmission& operator=(const WorkTransmission&) = delete;

  // The whole conversation about `input`; on success the outcome holds the
  // encrypted result and the receipt the seller accepted. Call once.
  TransmissionOutcome interactWithSeller(const base::Logger& log, TransmissionInput input);

  // The steps, for interactWithSeller: each sends `work` with `secret` and
  // returns the seller's answer, the encrypted result.
  base::Result<SellerCapabilities> testSellerForCapabilities(const base::Logger& log);
  base::Result<std::unique_ptr<base::ReadCloser>> transmitWorkLinear(const base::Logger& log, oxel::File& work,
                                                                     const common::fenwox::Thash& secret);
  base::Result<std::unique_ptr<base::ReadCloser>> transmitWorkChunked(const base::Logger& log, oxel::File& work,
                                                                      const common::fenwox::Thash& secret,
                                                                      bool compressed, bool legacy);
  // Posts the receipt: the encrypted result's hash and its signature.
  base::Result<void> postReceipt(const std::string& encResultHash, const std::string& signature);
  // The seller's account, "_", and host[:port] of the worker URL.
  std::string mustGetSellerId() const;

 private:
  using SyncInfoPtr = std::shared_ptr<const oxel::remotesync::SyncInfo>;

  base::Result<std::unique_ptr<base::ReadCloser>> requestMissingChunks(const base::Logger& log,
                                                                       const SyncInfoPtr& syncInfo,
                                                                       const common::fenwox::Thash& secret,
                                                                       bool legacy, bool compressed);
  base::Result<std::unique_ptr<base::ReadCloser>> sendMissingChunksAndReturnResult(
      const base::Logger& log, oxel::File& work, std::unique_ptr<base::ReadCloser> wishList, bool compressed,
      const SyncInfoPtr& syncInfo);
  void receiveAssistiveDownloadTickets(const base::Logger& log, const net::Response& answer);
  void postAssistiveDownloadTicketToSeller(const base::Logger& log, const std::string& ticket);
  // POST of `body` to the worker URL; the answer when its status is 200.
  base::Result<net::Response> postToSeller(net::RequestBody body, const std::string& contentType, bool compressed);
  // The conversation up to the receipt, filling `outcome` as it goes.
  base::Result<void> converse(const base::Logger& log, oxel::File* work, const common::fenwox::Thash& secret,
                              TransmissionOutcome& outcome);
  // Runs `fn` as a task of this conversation, joined by the destructor.
  void startTask(std::string name, std::function<void()> fn);

  Trade& trade_;
  oxel::FileStorage& storage_;
  assist::TicketStore& tickets_;
  const TransmissionProgress progress_;
  const TransmissionChunks chunks_;
  // From the input; set by interactWithSeller before any request or task.
  std::string workerURL_;
  std::string sellerAccount_;
  // Set once the receipt is signed, before it is posted: from then on
  // UNVERIFIED may be the receipt's own effect (see interactWithSeller).
  std::atomic<bool> receiptSigned_{false};
  base::Context ctx_;  // of every request; cancelled by the destructor
  const std::shared_ptr<common::protocol::ScopedTransport> transport_;
  net::Client client_;

  std::mutex tasksMutex_;
  std::vector<base::Task> tasks_;  // guarded by tasksMutex_
};

}  // namespace fenwox::client
