// ramEntry: one stored file or chunk of the in-memory store, with the shared
// byte buffer and the chunk-list element it is made of. Internal to
// src/oxel/ram; the charges of the storage-size measure are in storage.h.
//
// An entry's `info`, `data`, `chunks` and `cutFixed` never change after it is stored, so
// a holder of a reference may read them without the store's lock; `younger`,
// `older` and `refs` belong to the store's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "oxel/key.h"
#include "oxel/ram/blob_arena.h"
#include "oxel/ram/storage.h"

namespace fenwox::oxel::ram {

// Immutable bytes shared by an entry and every reader of it: a reader keeps
// them alive after the entry has been evicted, without a copy.
struct Blob {
  std::shared_ptr<const char[]> bytes;
  size_t size = 0;

  // A blob holding a copy of `data` (exactly its length), placed through
  // `run` in its arena, or on the general heap without one.
  static Blob copyOf(std::span<const char> data, BlobArena::Run* run = nullptr);
  // A blob holding `head` followed by `tail`, placed as copyOf places it.
  static Blob copyOf(std::span<const char> head, std::span<const char> tail, BlobArena::Run* run);
  std::span<const char> view() const { return {bytes.get(), size}; }
};

// One element of a chunk list: the chunk's key and the file offset just after
// its last byte.
struct chunkRef {
  SKey key;
  int64_t nextPos = 0;
};

struct ramEntry {
  SKey younger;  // next younger unlocked entry, or the zero key
  SKey older;    // next older unlocked entry, or the zero key
  std::string info;
  Blob data;                    // a file stored whole; empty when chunked
  std::vector<chunkRef> chunks;  // a chunked file's list; empty when whole
  int64_t refs = 0;
  // Bytes stored whole that a fixed-size temporary cut: unlike every other
  // entry stored whole, they may hold a content-defined boundary, so they
  // are never taken by reference into a content-defined file.
  bool cutFixed = false;
  // When the entry last became unlocked, by the store's release counter: the
  // consistency check verifies that the list is in release order.
  uint64_t releasedAt = 0;

  int64_t storageSize() const {
    return static_cast<int64_t>(data.size) + kChunkRefSize * static_cast<int64_t>(chunks.size()) + kEntryOverhead;
  }
  bool isChunked() const { return !chunks.empty(); }
  int64_t fileSize() const { return chunks.empty() ? static_cast<int64_t>(data.size) : chunks.back().nextPos; }
};

}  // namespace fenwox::oxel::ram
