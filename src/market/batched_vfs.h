// BatchedWalVfs: a SQLite VFS, over the platform's default one, that hands
// the frames a commit appends to the write-ahead log to the kernel in one
// write instead of two writes per page.
//
// SQLite writes each frame of a commit as a header and a page, each with a
// write of its own; a booking changes about ten pages, so a commit cost
// some twenty system calls. Here the log's consecutive writes are gathered
// in memory and written together before anything may depend on them:
// before SQLite publishes the new end of the log in the shared index (its
// memory barrier, which every commit passes before it returns), before any
// read, sync, truncation or size query of the log, and before it closes.
// So a commit that returned is in the file exactly as without this VFS
// (another connection or process reads it there, and a crash of this
// process loses nothing that was committed); only the number of writes
// changes. Every other file and operation passes through unchanged.
//
// Thread-safety: as SQLite's own VFS; each file object is used by one
// connection at a time.
#pragma once

namespace fenwox::market {

// The name to open databases with (registered on the first call; never null).
const char* BatchedWalVfs();

}  // namespace fenwox::market
