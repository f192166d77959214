// The contracts of the content-addressable store: files, chunk iterators,
// files under construction (temporaries) and stores.
//
// Ownership: every File, FileIterator and chunked-file reader holds one
// reference on its stored file; a Temporary holds references on the chunks it
// stored so far and, after a successful Close, one on the stored file. Whoever
// obtains a handle owns it (a std::unique_ptr): Dispose/Close releases it
// explicitly and idempotently, the destructor releases it otherwise. Passing
// a handle on means Duplicate; the receiver owns the duplicate. A stored file
// stays retrievable at least while a reference exists, and afterwards until
// the store evicts it to make room.
//
// Misuse (a disposed handle used, the file of an open temporary asked for) is
// a fault (base::Fault), never an error value.
//
// Thread-safety: a handle, iterator, reader or temporary belongs to one task
// at a time; stores may be called from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/stream.h"
#include "oxel/key.h"
#include "oxel/printer.h"
#include "oxel/usage_info.h"

namespace fenwox::oxel {

class File;
class FileIterator;
class Temporary;

using FilePtr = std::unique_ptr<File>;
using FileIteratorPtr = std::unique_ptr<FileIterator>;
using TemporaryPtr = std::unique_ptr<Temporary>;
// A reader over stored bytes; its owner closes it (or lets it go).
using ReaderPtr = std::unique_ptr<base::ReadCloser>;

// A handle on one stored, immutable file.
class File {
 public:
  virtual ~File() = default;

  // A new iterator over the file's chunks, holding a reference of its own.
  // A file stored whole yields one pseudo-chunk: its own key and size.
  virtual FileIteratorPtr Chunks() = 0;
  // Releases the handle's reference; later calls do nothing.
  virtual void Dispose() = 0;
  // A new, independent handle on the same file. Fault "Already disposed" on
  // a disposed handle.
  virtual FilePtr Duplicate() = 0;
  // Whether the file is stored as a list of chunks. Fault "Already disposed"
  // on a disposed handle.
  virtual bool IsChunked() = 0;
  virtual SKey Key() = 0;
  // 1 for a file stored whole.
  virtual int64_t NumChunks() = 0;
  // A reader over the whole content; it stays valid after this handle is
  // disposed, and its owner closes it.
  virtual ReaderPtr Open() = 0;
  virtual int64_t Size() = 0;
};

// A cursor over a file's chunks, starting before the first one.
class FileIterator {
 public:
  virtual ~FileIterator() = default;

  // Releases the iterator's reference; later calls do nothing.
  virtual void Dispose() = 0;
  // A new iterator with a reference of its own at the same position.
  virtual FileIteratorPtr Duplicate() = 0;
  // A new handle on the current chunk.
  virtual FilePtr File() = 0;
  // The current chunk's key.
  virtual SKey Key() = 0;
  // Moves to the next chunk and returns true; at the end it disposes itself
  // and returns false (a further Next is then a fault).
  virtual bool Next() = 0;
  // The current chunk's length in bytes.
  virtual int64_t Size() = 0;
};

// A file under construction. Also a base::Writer, so that streams can be
// copied into it.
class Temporary : public base::Writer {
 public:
  // Finishes the file: computes its key, stores the last chunk and the file.
  // ErrNotEnoughSpace or ErrInvalidTemporaryState; the temporary is failed on
  // error.
  virtual base::Result<void> Close() = 0;
  // Abandons the temporary or, after Close, releases its reference on the
  // file. Allowed in any state, repeatedly.
  virtual void Dispose() = 0;
  // A new handle on the stored file; only after a successful Close. Faults
  // "Temporary still open" and "Invalid temporary state".
  virtual FilePtr File() = 0;
  // Appends bytes; returns their count. ErrInvalidTemporaryState after Close,
  // a failure or Dispose; ErrNotEnoughSpace when a chunk cannot be stored.
  virtual base::Result<size_t> Write(std::span<const char> data) = 0;
  // Appends the whole content of a stored file, with the result Write of its
  // bytes would give (same key, same chunks); returns the count. Where the
  // temporary is at a chunk boundary (all it holds came this way, or ends at
  // a boundary), a chunk of the file that ends at a boundary of the content
  // is taken by reference: its bytes are neither copied nor hashed as a
  // chunk again. The caller keeps `file`. Errors as for Write.
  virtual base::Result<size_t> AppendFile(oxel::File& file) = 0;

  base::Result<void> write(std::span<const char> data) override {
    auto r = Write(data);
    if (!r) return base::fail(r.error());
    return base::ok();
  }
};

// The store as most users see it.
class FileStorage {
 public:
  virtual ~FileStorage() = default;

  // A new temporary; info describes the file in log lines and statistics.
  virtual TemporaryPtr Create(std::string info) = 0;
  // A temporary that cuts its chunks at a fixed size instead of at
  // content-defined boundaries, for bytes that no other file shares (random
  // or encrypted data), where the rolling hash would only cost time. The
  // file's key is the one Create would give; its chunk list may differ, and
  // AppendFile copies such a file's bytes instead of taking its chunks. A
  // store without such temporaries gives a content-defined one.
  virtual TemporaryPtr CreateFixedChunked(std::string info) { return Create(std::move(info)); }
  // Writes a human-readable dump of the store.
  virtual void DumpStatistics(Printer& printer) = 0;
  // A new handle holding a new reference, or ErrNotFound.
  virtual base::Result<FilePtr> Get(const SKey& key) = 0;
};

// A FileStorage with a capacity.
class BoundedStorage : public FileStorage {
 public:
  // Evicts every unreferenced file; returns the bytes freed.
  virtual int64_t FreeCache() = 0;
  virtual UsageInfo GetUsageInfo() = 0;
};

}  // namespace fenwox::oxel
