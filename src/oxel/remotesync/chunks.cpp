/*
 * Adapts a file's chunk iterator to Chunks, turning the iterator's end into ErrEOF and repeating
 * it on later calls.
 */
#include "oxel/remotesync/chunks.h"

#include "base/stream.h"

namespace fenwox::oxel::remotesync {

namespace {

class chunksOfFile final : public Chunks {
 public:
  explicit chunksOfFile(FileIteratorPtr iter) : iter_(std::move(iter)) {}
  ~chunksOfFile() override { Dispose(); }

  void Dispose() override {
    // Null after the end or an earlier call, so a repeated Dispose, the destructor's included,
    // does nothing.
    if (iter_) iter_->Dispose();
    iter_.reset();
  }

  base::Result<FilePtr> NextChunk() override {
    // The iterator disposes itself when it returns false; forget it then.
    if (!iter_ || !iter_->Next()) {
      iter_.reset();
      return base::fail(base::ErrEOF);
    }
    return iter_->File();
  }

 private:
  FileIteratorPtr iter_;
};

}  // namespace

ChunksPtr NewChunksOfFile(File& file) { return std::make_unique<chunksOfFile>(file.Chunks()); }

}  // namespace fenwox::oxel::remotesync
