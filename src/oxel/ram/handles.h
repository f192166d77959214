// The handle objects of the in-memory store: file handles, chunk iterators,
// the readers of files stored whole and of chunked files, and temporaries.
//
// Each holds references on store entries as the storage contracts say and
// releases them in Dispose/Close or, failing that, in its destructor. Handles
// are reached only through the contract interfaces; this header is internal
// to the store. A handle belongs to one task at a time and has no lock of its
// own; calls that touch entries take the store's lock for that call only.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/ram/entry.h"
#include "oxel/ram/parallel_ingest.h"
#include "oxel/ram/ram_storage.h"

namespace fenwox::oxel::ram {

class ramFile final : public oxel::File {
 public:
  // Takes over one reference on `entry`, already counted.
  ramFile(std::shared_ptr<ramStorage> storage, const SKey& key, ramEntry* entry)
      : storage_(std::move(storage)), key_(key), entry_(entry) {}
  ~ramFile() override { Dispose(); }
  ramFile(const ramFile&) = delete;
  ramFile& operator=(const ramFile&) = delete;

  FileIteratorPtr Chunks() override;
  void Dispose() override;
  FilePtr Duplicate() override;
  bool IsChunked() override;
  SKey Key() override { return key_; }
  int64_t NumChunks() override;
  ReaderPtr Open() override;
  int64_t Size() override;

 private:
  friend class ramTemporary;  // takes a file's chunks by reference

  // Beyond Key, the entry may be gone once the reference is released, so
  // every other operation on a disposed handle is the fault "Already disposed".
  const ramEntry& live() const;

  std::shared_ptr<ramStorage> storage_;
  SKey key_;
  ramEntry* entry_;
  bool disposed_ = false;
};

class ramChunksIter final : public oxel::FileIterator {
 public:
  // Takes over one reference on `entry`, already counted.
  ramChunksIter(std::shared_ptr<ramStorage> storage, const SKey& key, ramEntry* entry, int64_t chunkIdx, int64_t lastChunkIdx);
  ~ramChunksIter() override { Dispose(); }
  ramChunksIter(const ramChunksIter&) = delete;
  ramChunksIter& operator=(const ramChunksIter&) = delete;

  void Dispose() override;
  FileIteratorPtr Duplicate() override;
  FilePtr File() override;
  SKey Key() override;
  bool Next() override;
  int64_t Size() override;

 private:
  void checkLive() const;
  const chunkRef& current() const;
  // The chunk list walked: the entry's own, or for a file stored whole the
  // one pseudo-chunk naming the file itself.
  std::span<const chunkRef> chunks() const;

  std::shared_ptr<ramStorage> storage_;
  SKey key_;
  ramEntry* entry_;
  chunkRef whole_;
  int64_t chunkIdx_;
  int64_t lastChunkIdx_;
  bool disposed_ = false;
};

// Reads a file stored whole straight out of its shared bytes; holds no
// reference, so it stays readable after the entry is evicted.
class ramDataReader final : public base::ReadCloser {
 public:
  explicit ramDataReader(Blob data) : data_(std::move(data)) {}
  base::Result<size_t> read(std::span<char> buf) override;
  base::Result<void> close() override { return base::ok(); }

 private:
  Blob data_;
  size_t index_ = 0;
};

// Reads a chunked file as the concatenation of its chunks; one read never
// spans two chunks. Holds one reference on the file's entry until closed.
class ramChunkReader final : public base::ReadCloser {
 public:
  // Takes over one reference on `entry`, already counted.
  ramChunkReader(std::shared_ptr<ramStorage> storage, ramEntry* entry, const SKey& key)
      : storage_(std::move(storage)), entry_(entry), key_(key) {}
  ~ramChunkReader() override { (void)close(); }
  ramChunkReader(const ramChunkReader&) = delete;
  ramChunkReader& operator=(const ramChunkReader&) = delete;

  base::Result<size_t> read(std::span<char> buf) override;
  base::Result<void> close() override;

 private:
  std::shared_ptr<ramStorage> storage_;
  ramEntry* entry_;
  SKey key_;
  size_t chunksTail_ = 0;  // index of the first chunk not yet opened
  bool closed_ = false;
  std::optional<ramDataReader> dataReader_;
};

// The chunk size of a fixed-size temporary: the largest chunk a
// content-defined cut makes, so that every chunk fits every chunk limit.
inline constexpr size_t kFixedChunkSize = static_cast<size_t>(chunking::adler32::kMaximumChunk);

class ramTemporary final : public oxel::Temporary {
 public:
  // `fixedChunk` > 0 cuts chunks of that size instead of content-defined ones.
  ramTemporary(std::shared_ptr<ramStorage> storage, std::string info, size_t fixedChunk = 0);
  ~ramTemporary() override { Dispose(); }
  ramTemporary(const ramTemporary&) = delete;
  ramTemporary& operator=(const ramTemporary&) = delete;

  base::Result<void> Close() override;
  void Dispose() override;
  FilePtr File() override;
  base::Result<size_t> Write(std::span<const char> data) override;
  base::Result<size_t> AppendFile(oxel::File& file) override;

 private:
  // A stored chunk taken by reference as the start of the chunk being built:
  // the temporary holds one reference on it, the buffer is empty, and the
  // chunker stands after its bytes. If the next boundary falls right after
  // it, it becomes the chunk as it is (commitPending); otherwise its bytes
  // are copied into the buffer after all (materializePending).
  struct pendingChunk {
    SKey key;
    Blob data;
  };

  // Write without the state checks.
  base::Result<void> writeBytes(std::span<const char> data);
  // writeBytes with the hashing on the store's ingest pool: the writer
  // scans, the chunks' keys are hashed in parallel, the stored chunks go to
  // the file key's strand. The same chunks, keys and errors as the serial way.
  base::Result<void> writeParallel(std::span<const char> data);
  base::Result<void> writeSlice(std::span<const char> data);
  // Back to the serial way's state: the file key has every byte, the chunk
  // key the bytes of the chunk being built (once a chunk was stored).
  void syncToSerial();
  // How many bytes of `data` belong to the chunk being built, as
  // Adler32Chunker::Scan says it.
  size_t scan(std::span<const char> data);
  // Appends one stored entry stored whole (a chunk, or a small file).
  base::Result<void> appendStored(const SKey& key, const Blob& data);
  // Copies a file of another store through its reader.
  base::Result<void> copyFrom(oxel::File& file);
  void commitPending();
  void materializePending();
  base::Result<void> flushBufferIntoChunk();

  std::shared_ptr<ramStorage> storage_;
  std::string info_;
  const size_t fixedChunk_;  // 0: content-defined chunks
  std::vector<char> buffer_;
  base::Sha256 fileHash_;
  // Fed only once a chunk was stored: until then the chunk being built is
  // every byte so far, whose digest fileHash_ has already.
  base::Sha256 chunkHash_;
  bool valid_ = true;
  bool open_ = true;
  bool disposed_ = false;
  chunking::adler32::Adler32Chunker chunker_;
  // Where the stored chunks are placed, so that they lie together; none when
  // the store's bytes come from the general heap.
  std::optional<BlobArena::Run> run_;
  std::vector<chunkRef> chunks_;
  std::optional<pendingChunk> pending_;
  SKey fileKey_;  // the digest of every byte, once Close has started
  // The parallel way (writeParallel): taken by large writes while the pool
  // has workers, until Close or AppendFile. fileHash_ then has the stored chunks' bytes through
  // fileKeys_, in order, plus the first fileHashedAhead_ bytes of buffer_
  // (hashed before the switch); chunkHash_ is not fed.
  bool parallel_ = false;
  bool appending_ = false;  // within AppendFile, which keeps the serial way
  size_t fileHashedAhead_ = 0;
  std::shared_ptr<fileKeyStrand> fileKeys_;
};

}  // namespace fenwox::oxel::ram
