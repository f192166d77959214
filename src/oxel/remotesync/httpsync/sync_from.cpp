/*
 * Fetches a file in two requests to one URL. The GET's answer becomes a SyncInfo that is moved
 * into a Builder, which then drives both halves of the POST: a spawned task writes the wish list
 * into a pipe that feeds the request body, while the calling task rebuilds the file from the
 * response. Both tasks share the builder, so the task must be joined before the builder goes out
 * of scope.
 */
#include "oxel/remotesync/httpsync/sync_from.h"

#include "base/pipe.h"
#include "base/scope_guard.h"
#include "base/task.h"
#include "oxel/remotesync/builder.h"
#include "oxel/remotesync/flush_writer.h"
#include "oxel/remotesync/sync_info_json.h"

namespace fenwox::oxel::remotesync::httpsync {

namespace {

base::Result<SyncInfo> fetchSyncInfo(const base::Context& ctx, net::Client& client, const std::string& url) {
  auto req = net::makeRequest("GET", url);
  if (!req) return base::fail(req.error());
  req->context = ctx;
  auto res = client.Do(std::move(*req));
  if (!res) return base::fail(res.err());
  if (res->status != 200) return base::fail(base::errorf("GET returned status {}", res->statusText));
  // Reading one byte past the limit tells a document of exactly 9895936 bytes, which passes, from
  // a longer one, which is refused rather than silently cut short.
  auto text = base::readAtMost(*res->body, kMaxSyncInfoDocumentBytes + 1);
  if (!text) return base::fail(text.error());
  if (text->size() > kMaxSyncInfoDocumentBytes) {
    return base::fail(base::errorf("chunk list longer than {} bytes", kMaxSyncInfoDocumentBytes));
  }
  return DecodeSyncInfo(*text, {.maxChunks = kMaxSyncChunks});
}

}  // namespace

base::Result<FilePtr> SyncFrom(const base::Context& ctx, FileStorage& storage, net::Client& client,
                               const std::string& url, const std::string& name, const ChunkObserver& observer) {
  auto syncinfo = fetchSyncInfo(ctx, client, url);
  if (!syncinfo) return base::fail(syncinfo.error());
  Builder builder(storage, std::move(*syncinfo), kShuffledQueueCapacity, name);

  auto [pipeReader, pipeWriter] = base::makePipe();
  std::shared_ptr<base::PipeReader> body = std::move(pipeReader);
  std::shared_ptr<base::PipeWriter> w = std::move(pipeWriter);
  base::Task wishList = base::spawn("sync wish list", [&builder, w] {
    NopFlushWriter out(*w);
    // A failure travels through the pipe as an error, so that a broken wish list doesn't look like
    // one that ended normally.
    auto r = builder.WriteWishList(out);
    if (r) {
      (void)w->close();
    } else {
      (void)w->closeWithError(base::wrap("error in WriteWishList: {}", r.error()));
    }
  });
  // On every way out: the wish list's writes end with the pipe, its waits
  // with the builder; then the task is joined.
  base::ScopeGuard end([&] {
    (void)body->closeWithError(base::Error::make("sync ended"));
    builder.Dispose();
    wishList.join();
  });

  auto req = net::makeRequest("POST", url, net::RequestBody(body));
  if (!req) return base::fail(req.error());
  req->context = ctx;
  req->header.set("Connection", "close");
  auto res = client.Do(std::move(*req));
  if (!res) return base::fail(res.err());
  // The result is complete before the guard disposes the builder.
  return builder.ReconstructFileFromRequestedChunks(*res->body, observer);
}

}  // namespace fenwox::oxel::remotesync::httpsync
