// The bounded in-memory content-addressable store: what its users see.
//
// A store holds files by SKey up to a capacity in bytes. A file with
// references (handles, temporaries) is locked and never evicted. A file
// without references stays retrievable as cache until room is needed for a
// new one; then the files released longest ago go first. Sizes are counted in
// the storage-size measure: data length + 40 bytes per chunk + 112 bytes.
//
// The process has one store of 1,610,612,736 bytes (kProcessStoreCapacity),
// created by the activity manager; tests make small ones. The stored bytes
// live in the store's own arena, which hands the pages of evicted bytes back
// to the system. The store itself is internal to src/oxel/ram
// (ram_storage.h); users reach it through the BoundedStorage contract.
//
// Thread-safety: every operation may be called from any task. Handles (files,
// iterators, readers, temporaries) share ownership of the store, which
// therefore lives until its last handle is gone.
#pragma once

#include <cstdint>
#include <memory>

#include "oxel/storage.h"

namespace fenwox::oxel::ram {

inline constexpr int64_t kProcessStoreCapacity = 1610612736;

// Fixed charge per stored file or chunk and per chunk-list element in the
// storage-size measure, so that many tiny files or long lists count against
// capacity.
inline constexpr int64_t kEntryOverhead = 112;
inline constexpr int64_t kChunkRefSize = 40;

// Where a store takes the memory of the bytes it stores.
enum class BufferSource {
  arena,  // an arena of its own, whose freed pages go back to the system
  heap,   // the general heap; kept so that benchmarks can measure against it
};

// The source for new stores: the arena, unless the environment variable
// FENWOX_OXEL_BUFFERS is "heap".
BufferSource BufferSourceFromEnvironment();

// A new, empty store with the given capacity in bytes, with the buffer
// source of the environment, or the one given.
std::shared_ptr<BoundedStorage> NewRamStorage(int64_t capacity);
std::shared_ptr<BoundedStorage> NewRamStorage(int64_t capacity, BufferSource source);

}  // namespace fenwox::oxel::ram
