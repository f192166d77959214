// Helpers shared by the chunked-transfer tests, fuzz targets and benchmarks:
// varint bytes, storing a list of chunk contents, a chunk source over stored keys, a
// SyncInfo over contents, and a FlushWriter that counts flushes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/stream.h"
#include "oxel/errors.h"
#include "oxel/remotesync/chunks.h"
#include "oxel/remotesync/flush_writer.h"
#include "oxel/remotesync/sync_info.h"
#include "oxel/remotesync/varint.h"
#include "oxel/storage.h"

namespace fenwox::oxel::remotesync::testing {

// A chunk source over keys that must be in `storage`: each NextChunk gets
// the next key; a missing one is ErrNotFound.
class keyChunks final : public Chunks {
 public:
  keyChunks(FileStorage& storage, const std::vector<ChunkInfo>& chunks) : storage_(storage) {
    for (const auto& c : chunks) keys_.push_back(c.Key);
  }
  void Dispose() override { keys_.clear(); }
  base::Result<FilePtr> NextChunk() override {
    if (keys_.empty()) return base::fail(base::ErrEOF);
    SKey k = keys_.front();
    keys_.pop_front();
    return storage_.Get(k);
  }

 private:
  FileStorage& storage_;
  std::deque<SKey> keys_;
};

// The signed varint of v as bytes.
inline std::string varintBytes(int64_t v) {
  base::StringWriter w;
  (void)writeVarint(w, v);
  return w.text;
}

// Stores each content through a temporary and returns the handles.
inline std::vector<FilePtr> storeAll(FileStorage& storage, const std::vector<std::string>& contents) {
  std::vector<FilePtr> out;
  for (const auto& c : contents) {
    auto t = storage.Create("chunk");
    (void)t->Write(std::span<const char>(c.data(), c.size()));
    (void)t->Close();
    out.push_back(t->File());
    t->Dispose();
  }
  return out;
}

inline SyncInfo syncInfoOf(const std::vector<std::string>& contents, Permutation perm = {0}) {
  SyncInfo s;
  for (const auto& c : contents) s.Chunks.push_back(ChunkInfo{SumKey(c), static_cast<int64_t>(c.size())});
  s.Perm = std::move(perm);
  return s;
}

class CountingFlushWriter final : public FlushWriter {
 public:
  base::Result<void> write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return base::ok();
  }
  base::Result<void> Flush() override {
    ++flushes;
    flushedAt.push_back(text.size());
    return base::ok();
  }
  std::string text;
  int flushes = 0;
  std::vector<size_t> flushedAt;
};

}  // namespace fenwox::oxel::remotesync::testing
