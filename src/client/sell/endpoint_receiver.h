// The work receiver: the seller's side of the buyer-seller protocol, on one
// endpoint of the receive manager (the URL a sell publishes as "workerurl").
//
// The buyer's node asks for the capabilities (OPTIONS), sends the work whole
// (multipart `work` and `buyersecret`) or as a chunk list answered by a
// streaming wish list, followed by a second request with only the wanted
// chunks; the answer to the work is the result, encrypted with the sell's
// key as it streams from the worker, going to the buyer and into storage at
// once (a result that fails once it has begun is cut short, never ended as
// if complete). The buyer then posts its
// signed receipt (a URL-encoded form). Other sellers may copy this
// receiver's chunks through its two tickets (GET/POST on URL/assist/T), and
// a buyer may hand it a peer's ticket (`assisturl`) to copy from.
//
// Every limit is enforced while reading; an error in a request answers 500
// with the error's text. The URL is public at the market, so a request may
// be anyone's: what a request brings (work, chunk list, secret) is kept only
// once it makes a complete work message, whose client host is then the
// buyer's. Only the buyer's requests go on with the trade (chunk data, the
// receipt), and only their failures dispose of the receiver (and only it);
// anyone else's leave it as it was. The tickets serve only the chunks that
// the buyer's chunk data brought, each as its entry lists it, never other
// files of the store. The sell decides through its WorkHandler (held
// weakly: a sell that is gone fails the request).
//
// Ownership: NewWorkReceiver returns the only owning handle; requests in
// flight and the endpoint hold it weakly. Disposal (by the owner, by a failed
// request of the buyer, or by the destructor) unregisters the endpoint, cuts
// the connection of every request in flight (but a receipt already read,
// which waits only on the sell) and releases every file, builder and
// handler it holds; the destructor also cancels and joins the assistive
// download tasks.
//
// Thread-safety: all operations may be called from any task. Requests are
// serialised by `mutex_`, with gaps while the work runs, the receipt is
// handled, a JSON chunk list is decoded, the wish list is written, chunk
// data is rebuilt and the result is sent, so that the chunked transfer can
// run two requests at once. `disposedMutex_` is never held together with it.
#pragma once

#include <memory>
#include <string>

#include "base/logger.h"
#include "client/receiveman/receive_manager.h"
#include "client/sell/work_handler.h"
#include "oxel/storage.h"

namespace fenwox::client {

// The capabilities answer: 68 bytes of JSON, exactly.
inline constexpr std::string_view kCapabilities =
    R"({"Adler32Chunking": true, "GZIPCompression": true, "SyncInfo": true})";

// Limits of the protocol, enforced while reading.
inline constexpr int64_t kMaxWorkBytes = 16777216;           // a work part must be shorter
inline constexpr int64_t kMaxLegacyChunkListBytes = 262144;  // what is read of `a32chunks`
inline constexpr int64_t kMaxSyncInfoJSONBytes = 9895936;    // what is read of `syncinfojson`
inline constexpr int64_t kMaxAssistURLBytes = 1024;          // an `assisturl` part must be shorter
inline constexpr size_t kMaxChunksPerFile = 98304;           // what a buyer announces at most
inline constexpr size_t kMaxReceiptFormBytes = 64 * 1024;    // the receipt form's body
inline constexpr size_t kMaxAssistiveDownloads = 8;          // running at once per receiver

// Opens a receiver on `receiveManager` (which must outlive it). `info`
// labels log lines and names temporaries ("Sell #7").
std::shared_ptr<WorkReceiver> NewWorkReceiver(const base::Logger& log, std::string info,
                                              receiveman::ReceiveManager& receiveManager,
                                              std::shared_ptr<oxel::FileStorage> storage, const Tkey& encResultKey,
                                              std::weak_ptr<WorkHandler> handler);

}  // namespace fenwox::client
