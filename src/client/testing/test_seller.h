// TestSeller: the node's own HTTP server on 127.0.0.1 playing a seller's work
// receiver with scripted answers, for the tests of the buyer's side.
//
// It speaks the seller's side of the buyer-seller protocol: OPTIONS answers
// the configured capability text; a POST with "work" and "buyersecret" is
// answered by the AES-256-OFB encryption of the work (the echo) under
// `resultKey`; a POST with a chunk list ("syncinfojson" or "a32chunks") and
// "buyersecret" is answered by a wish list streamed byte by byte, wanting
// the first occurrence of every key the seller does not hold (`held`); the
// POST with "chunkdata" is checked against that wish list, the work rebuilt
// and answered like the whole work; "assisturl" posts are recorded; the
// receipt form is recorded and its signature checked. A result may be cut
// short (`cutResultAt`). Bodies with
// Content-Encoding gzip are decompressed. Every request is recorded.
// Test-only; thread-safe (one lock over the records and the settings).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/form_values.h"
#include "base/signal.h"
#include "base/stream.h"
#include "client/transfer/result_cipher.h"
#include "common/bitcoin/signature.h"
#include "net/gzip/gzip.h"
#include "net/message/multipart_reader.h"
#include "net/server.h"
#include "oxel/key.h"
#include "oxel/remotesync/bits.h"
#include "oxel/remotesync/shuffle/shuffler.h"
#include "oxel/remotesync/sync_info.h"
#include "oxel/remotesync/sync_info_json.h"
#include "oxel/remotesync/varint.h"

namespace fenwox::client::testing {

class TestSeller {
 public:
  static constexpr const char* kFullCapabilities =
      R"({"Adler32Chunking": true, "GZIPCompression": true, "SyncInfo": true})";

  struct Seen {
    int request = 0;  // the protocol's number: 1 OPTIONS, 2 work, 3 chunk list, 4 chunk data, 5 ticket, 6 receipt
    std::string method, contentType, contentEncoding, userAgent;
    std::vector<std::string> parts;  // "name/filename" in order
  };
  // A hook run before the answer of a request (by number); it may wait.
  using Hook = std::function<void(net::Request&)>;

  TestSeller() {
    server_ = std::make_unique<net::Server>(
        net::gzip::WithCompression([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }));
    auto ok = server_->listen("127.0.0.1", 0);
    if (!ok) throw std::runtime_error("listen: " + ok.error().message());
    server_->start();
    resultKey.bytes.fill(0x5a);
  }
  ~TestSeller() { server_->stop(); }

  std::string url() const { return "http://" + server_->address() + "/5e11e100"; }
  std::string hostPort() const { return server_->address(); }

  // Settings; change them before the conversation starts.
  int optionsStatus = 200;
  std::string capabilities = kFullCapabilities;
  common::fenwox::Tkey resultKey;
  std::set<oxel::SKey> held;  // chunks the seller has already
  std::string ticketHeader;   // X-AssistiveDownloadTicket of request 3's answer, if not empty
  int failRequest = 0;        // answer this request with failStatus and failBody
  int failStatus = 500;
  std::string failBody;
  std::string buyerAddress;   // the receipt's signature is checked against it
  std::map<int, Hook> beforeAnswer;  // also before a failure answer
  // Run when a part of that name begins, before it is read.
  std::map<std::string, std::function<void()>> onPart;
  // Request 3 writes the first half of its wish list, then waits (at most
  // 10 s) until request 4 has arrived before it writes the rest: the buyer
  // must send the chunk data while the wish list is still coming.
  bool holdWishList = true;
  // When set, the encrypted result's answer declares its whole length but
  // ends (the connection closes) after this many bytes.
  std::optional<size_t> cutResultAt;

  // What arrived.
  std::vector<Seen> seen() const {
    std::lock_guard g(mutex_);
    return seen_;
  }
  std::optional<std::string> work() const {
    std::lock_guard g(mutex_);
    return work_;
  }
  std::string buyerSecret() const {
    std::lock_guard g(mutex_);
    return secret_;
  }
  std::optional<oxel::remotesync::SyncInfo> syncInfo() const {
    std::lock_guard g(mutex_);
    return list_;
  }
  std::vector<std::string> assistURLs() const {
    std::lock_guard g(mutex_);
    return assist_;
  }
  // The chunk keys of request 4, in the order they came.
  std::vector<oxel::SKey> sentChunks() const {
    std::lock_guard g(mutex_);
    return sentChunks_;
  }
  // The receipt: hash, signature, and whether the signature verified.
  std::map<std::string, std::string> receipt() const {
    std::lock_guard g(mutex_);
    return receipt_;
  }
  bool receiptVerified() const {
    std::lock_guard g(mutex_);
    return receiptVerified_;
  }
  // The encrypted answer of a work.
  std::string encrypted(const std::string& work) const {
    base::StringReader in(work);
    base::StringWriter out;
    EXPECT_TRUE(encrypt(out, in, resultKey));
    return out.text;
  }
  // How many requests of that number arrived.
  int requests(int number) const {
    std::lock_guard g(mutex_);
    int n = 0;
    for (const auto& s : seen_) n += s.request == number;
    return n;
  }

 private:
  using SyncInfo = oxel::remotesync::SyncInfo;
  using ChunkInfo = oxel::remotesync::ChunkInfo;

  struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  void serve(net::ResponseWriter& w, net::Request& r) {
    Seen s;
    s.method = r.method;
    s.contentType = r.header.get("Content-Type");
    s.contentEncoding = r.header.get("Content-Encoding");
    s.userAgent = r.header.get("User-Agent");
    try {
      if (r.method == "OPTIONS") {
        s.request = 1;
        record(s);
        run(1, r);
        w.header().set("Content-Type", "application/json");
        w.writeHeader(optionsStatus);
        (void)base::writeString(w, optionsStatus == 200 ? capabilities : "404 page not found\n");
        return;
      }
      if (s.contentType == "application/x-www-form-urlencoded") {
        s.request = 6;
        record(s);
        receiveReceipt(r);
        if (answeredAsFailure(6, w, r)) return;
        run(6, r);
        w.writeHeader(200);
        return;
      }
      servePost(w, r, s);
    } catch (const Failed& e) {
      if (!w.headerWritten()) w.writeHeader(500);
      (void)base::writeString(w, e.what());
    }
  }

  void servePost(net::ResponseWriter& w, net::Request& r, Seen& s) {
    auto mr = net::message::NewRequestMultipartReader(r);
    if (!mr) throw Failed("not multipart: " + mr.error().message());
    std::string work;
    bool haveWork = false, haveList = false, haveChunks = false;
    SyncInfo list;
    for (;;) {
      auto p = (*mr)->NextPart();
      if (!p) {
        if (p.error().is(base::ErrEOF)) break;
        throw Failed("error reading part: " + p.error().message());
      }
      net::message::Part& part = **p;
      s.parts.push_back(part.FormName() + "/" + part.FileName());
      const std::string& name = part.FormName();
      if (auto it = onPart.find(name); it != onPart.end()) it->second();
      if (name == "work") {
        work = must(base::readAll(part));
        haveWork = true;
        s.request = 2;
      } else if (name == "a32chunks") {
        if (auto rr = list.ReadFromLegacyStream(part); !rr) throw Failed(rr.error().message());
        haveList = true;
        s.request = 3;
      } else if (name == "syncinfojson") {
        list = must(oxel::remotesync::ParseSyncInfoJSON(must(base::readAll(part))));
        haveList = true;
        s.request = 3;
      } else if (name == "buyersecret") {
        std::string secret = must(base::readAll(part));
        std::lock_guard g(mutex_);
        secret_ = secret;
      } else if (name == "chunkdata") {
        s.request = 4;
        chunkRequestArrived_.fire();
        work = receiveChunkData(part);
        haveChunks = true;
      } else if (name == "assisturl") {
        s.request = 5;
        std::string u = must(base::readAll(part));
        std::lock_guard g(mutex_);
        assist_.push_back(u);
      } else {
        throw Failed("don't know what to do with part " + name);
      }
    }
    record(s);
    if (answeredAsFailure(s.request, w, r)) return;
    if (haveList) return writeWishList(w, r, std::move(list));
    if (haveWork || haveChunks) {
      {
        std::lock_guard g(mutex_);
        work_ = work;
      }
      run(s.request, r);
      w.header().set("Content-Type", "application/octet-stream");
      std::string result = encrypted(work);
      if (cutResultAt) {
        w.header().set("Content-Length", std::to_string(result.size()));
        result.resize(std::min(result.size(), *cutResultAt));
      }
      w.writeHeader(200);
      (void)base::writeString(w, result);
    }
  }

  // The positions of a chunk list under its permutation: the chunk, or none
  // for a placeholder.
  static std::vector<std::optional<ChunkInfo>> positions(const SyncInfo& list) {
    std::vector<std::optional<ChunkInfo>> out;
    auto sh = oxel::remotesync::shuffle::NewStreamShuffler<ChunkInfo>(
        list.Perm, [&](std::optional<ChunkInfo> c) -> base::Result<void> {
          out.push_back(std::move(c));
          return base::ok();
        });
    for (const auto& c : list.Chunks) (void)sh.Put(c);
    (void)sh.End();
    return out;
  }

  void writeWishList(net::ResponseWriter& w, net::Request&, SyncInfo list) {
    auto pos = positions(list);
    std::vector<bool> bits;
    std::set<oxel::SKey> seenKeys;
    std::vector<ChunkInfo> wanted;
    {
      std::lock_guard g(mutex_);
      for (const auto& p : pos) {
        bool want = p && p->Size > 0 && !held.count(p->Key) && seenKeys.insert(p->Key).second;
        bits.push_back(want);
        if (want) wanted.push_back(*p);
      }
      list_ = list;
      wanted_ = wanted;
    }
    listReady_.fire();
    w.header().set("Content-Type", "application/x-wishlist");
    if (!ticketHeader.empty()) w.header().set("X-AssistiveDownloadTicket", ticketHeader);
    w.writeHeader(200);
    (void)w.flush();
    std::string bytes((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i) {
      if (bits[i]) bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
    }
    size_t half = holdWishList ? bytes.size() / 2 : bytes.size();
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i == half) {
        EXPECT_TRUE(chunkRequestArrived_.waitFor(std::chrono::seconds(10)));
      }
      if (!base::writeString(w, std::string_view(&bytes[i], 1)) || !w.flush()) return;
    }
    if (half == bytes.size() && holdWishList) {
      EXPECT_TRUE(chunkRequestArrived_.waitFor(std::chrono::seconds(10)));
    }
  }

  // Reads the wanted chunks and rebuilds the work from them and the held ones.
  std::string receiveChunkData(base::Reader& part) {
    if (!listReady_.waitFor(std::chrono::seconds(10))) throw Failed("didn't receive chunk hashes");
    std::vector<ChunkInfo> wanted;
    SyncInfo list;
    {
      std::lock_guard g(mutex_);
      wanted = wanted_;
      list = *list_;
    }
    base::BufferedReader in(part, 4096);
    std::map<oxel::SKey, std::string> got;
    for (const auto& c : wanted) {
      int64_t n = must(oxel::remotesync::readChunkLength(in));
      std::string data(static_cast<size_t>(n), '\0');
      if (auto rr = base::readFull(in, data); !rr && n > 0) throw Failed("short chunk: " + rr.error().message());
      if (n != c.Size || oxel::SumKey(data) != c.Key) throw Failed("unexpected chunk");
      {
        std::lock_guard g(mutex_);
        sentChunks_.push_back(c.Key);
      }
      got[c.Key] = std::move(data);
    }
    char extra;
    if (in.read(std::span<char>(&extra, 1))) throw Failed("chunk data too long");
    std::string work;
    std::lock_guard g(mutex_);
    for (const auto& c : list.Chunks) {
      auto it = got.find(c.Key);
      if (it != got.end()) {
        work += it->second;
      } else if (heldData.count(c.Key)) {
        work += heldData.at(c.Key);
      } else if (c.Size > 0) {
        throw Failed("missing chunk");
      }
    }
    return work;
  }

 public:
  // The contents of the held chunks, for rebuilding.
  std::map<oxel::SKey, std::string> heldData;
  void hold(const std::string& chunk) {
    held.insert(oxel::SumKey(chunk));
    heldData[oxel::SumKey(chunk)] = chunk;
  }

 private:
  void receiveReceipt(net::Request& r) {
    auto form = base::ParseQuery(must(base::readAll(*r.body)));
    if (!form) throw Failed("bad form");
    std::lock_guard g(mutex_);
    receipt_["encresulthash"] = form->Get("encresulthash");
    receipt_["encresulthashsig"] = form->Get("encresulthashsig");
    receiptVerified_ = static_cast<bool>(common::bitcoin::VerifySignatureBase64(
        form->Get("encresulthash"), buyerAddress, form->Get("encresulthashsig")));
  }

  bool answeredAsFailure(int request, net::ResponseWriter& w, net::Request& r) {
    if (request != failRequest) return false;
    run(request, r);
    w.writeHeader(failStatus);
    (void)base::writeString(w, failBody);
    return true;
  }

  void run(int request, net::Request& r) {
    Hook h;
    {
      std::lock_guard g(mutex_);
      auto it = beforeAnswer.find(request);
      if (it != beforeAnswer.end()) h = it->second;
    }
    if (h) h(r);
  }

  void record(const Seen& s) {
    std::lock_guard g(mutex_);
    seen_.push_back(s);
  }

  template <typename T>
  static T must(base::Result<T> r) {
    if (!r) throw Failed(r.error().message());
    return std::move(*r);
  }

  std::unique_ptr<net::Server> server_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::optional<std::string> work_;
  std::string secret_;
  std::optional<SyncInfo> list_;
  std::vector<ChunkInfo> wanted_;
  std::vector<std::string> assist_;
  std::vector<oxel::SKey> sentChunks_;
  std::map<std::string, std::string> receipt_;
  bool receiptVerified_ = false;
  base::Signal listReady_, chunkRequestArrived_;
};

}  // namespace fenwox::client::testing
