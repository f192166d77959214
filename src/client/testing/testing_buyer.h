// TestBuyer: the buyer's side of the buyer-seller protocol, as tests and
// benchmarks of the work receiver play it over real HTTP: plain work, and
// the chunked transfer (the chunk list answered by the streaming wish list,
// and, on a second connection while the wish list still streams in, the
// wanted chunks, optionally gzip-compressed with a flush per write).
// Test-only; one task uses a buyer at a time (it runs one writer task of its
// own per chunked transfer).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/pipe.h"
#include "base/scope_guard.h"
#include "base/task.h"
#include "client/buy/work_transmission.h"
#include "net/client.h"
#include "net/gzip/gzip.h"
#include "net/message/multipart_writer.h"
#include "oxel/remotesync/chunk_data.h"
#include "oxel/remotesync/chunks.h"
#include "oxel/remotesync/flush_writer.h"
#include "oxel/remotesync/sync_info.h"
#include "oxel/remotesync/sync_info_json.h"
#include "oxel/storage.h"

namespace fenwox::client::testing {

struct BuyerAnswer {
  int status = 0;
  net::Header header;
  std::string body;
  std::string error;  // a transport or read error
};

struct ChunkedOutcome {
  BuyerAnswer wishList;  // request 3: its header, and the wish list as it came
  BuyerAnswer result;    // request 4
  int64_t bytesSent = 0;  // chunk bytes the buyer sent
  std::string sendError;  // the chunk data writer's error, if any
};

class TestBuyer {
 public:
  explicit TestBuyer(std::string secretHex) : secret_(std::move(secretHex)) {}

  // Request 3 then 4 for `work` (stored in the buyer's own storage) under
  // `perm`; `json` false sends the legacy list (trivial permutation).
  ChunkedOutcome sendChunked(const std::string& url, oxel::File& work, const oxel::remotesync::Permutation& perm,
                             bool gzip, bool json = true) {
    ChunkedOutcome out;
    oxel::remotesync::SyncInfo s;
    s.SetChunksFromFile(work);
    s.SetPermutation(json ? perm : oxel::remotesync::Permutation{0});
    base::StringWriter listBody;
    net::message::MultipartWriter mw(listBody);
    if (json) {
      (void)mw.WriteField("syncinfojson", oxel::remotesync::MarshalSyncInfo(s) + "\n");
    } else {
      auto w = mw.CreateFormField("a32chunks");
      (void)s.WriteToLegacyStream(**w);
    }
    (void)mw.WriteField("buyersecret", secret_);
    (void)mw.Close();
    auto req3 = request(url, mw.FormDataContentType(), gzip ? compress(listBody.text) : listBody.text, gzip);
    auto res3 = client_.Do(std::move(req3));
    if (!res3) {
      out.wishList.error = res3.err().message();
      return out;
    }
    out.wishList.status = res3->status;
    out.wishList.header = res3->header;

    // Request 4's body is written from the wish list as it arrives, into a
    // pipe like the node's buyer's.
    auto [pr, pw] = base::makePipe(kBodyPipeCapacity);
    std::shared_ptr<base::PipeReader> body = std::move(pr);
    std::shared_ptr<base::PipeWriter> sink = std::move(pw);
    TeeReader wishCopy(*res3->body, out.wishList.body);
    base::BufferedReader wishList(wishCopy, 4096);
    base::Task writer = base::spawn("test buyer chunk data", [&] {
      std::unique_ptr<base::WriteCloser> z = gzip ? net::gzip::NewFlushingCompressor(*sink) : net::gzip::NewNopCompressor(*sink);
      net::message::MultipartWriter cw(*z);
      (void)cw.SetBoundary("chunkdataboundary");
      auto part = cw.CreateFormField("chunkdata");
      oxel::remotesync::NopFlushWriter fw(**part);
      auto chunks = oxel::remotesync::NewChunksOfFile(work);
      auto r = oxel::remotesync::WriteChunkData(*chunks, work.Size(), wishList, s.Perm, fw,
                                                [&](int64_t, int64_t sent) { out.bytesSent = sent; });
      if (r) r = cw.Close();
      if (r) r = z->close();
      if (!r) out.sendError = r.error().message();
      (void)(r ? sink->close() : sink->closeWithError(r.error()));
    });
    base::ScopeGuard join([&] {
      (void)body->closeWithError(base::Error::make("buyer done"));
      writer.join();
    });
    auto req4 = request(url, "multipart/form-data; boundary=chunkdataboundary", "", gzip);
    req4.body = net::RequestBody(body);
    out.result = finish(client_.Do(std::move(req4)));
    return out;
  }

  // Request 2.
  BuyerAnswer sendPlain(const std::string& url, const std::string& work) {
    base::StringWriter b;
    net::message::MultipartWriter mw(b);
    (void)mw.WriteField("buyersecret", secret_);
    (void)mw.WriteField("work", work);
    (void)mw.Close();
    return finish(client_.Do(request(url, mw.FormDataContentType(), b.text, false)));
  }

  // Request 5.
  BuyerAnswer sendAssistURL(const std::string& url, const std::string& ticketURL) {
    base::StringWriter b;
    net::message::MultipartWriter mw(b);
    (void)mw.WriteField("assisturl", ticketURL);
    (void)mw.Close();
    return finish(client_.Do(request(url, mw.FormDataContentType(), b.text, false)));
  }

  static std::string compress(const std::string& data) {
    base::StringWriter out;
    auto c = net::gzip::NewCompressor(out);
    (void)c->write(std::span<const char>(data.data(), data.size()));
    (void)c->close();
    return out.text;
  }

 private:
  // Keeps a copy of what passes through.
  class TeeReader : public base::Reader {
   public:
    TeeReader(base::Reader& r, std::string& copy) : r_(r), copy_(copy) {}
    base::Result<size_t> read(std::span<char> buf) override {
      auto n = r_.read(buf);
      if (n) copy_.append(buf.data(), *n);
      return n;
    }

   private:
    base::Reader& r_;
    std::string& copy_;
  };

  static net::ClientRequest request(const std::string& url, const std::string& contentType, std::string body,
                                    bool gzip) {
    auto req = net::makeRequest("POST", url, net::RequestBody(std::move(body)));
    req->header.set("Content-Type", contentType);
    if (gzip) req->header.set("Content-Encoding", "gzip");
    return std::move(*req);
  }

  static BuyerAnswer finish(net::ClientResult res) {
    BuyerAnswer a;
    if (!res) {
      a.error = res.err().message();
      return a;
    }
    a.status = res->status;
    a.header = res->header;
    auto all = base::readAll(*res->body);
    if (all) {
      a.body = std::move(*all);
    } else {
      a.error = all.error().message();
    }
    return a;
  }

  std::string secret_;
  net::Client client_{net::Transport::make()};
};

}  // namespace fenwox::client::testing
