#include "market/batched_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace fenwox::market {

namespace {

// A commit's frames are written together up to this much; a larger
// transaction goes out in pieces of about this size. The default VFS writes
// less than 128 KiB in one call (it masks larger lengths), so a piece stays
// below that.
constexpr size_t kMaxGathered = 64 * 1024;
// A frame of the log starts with a header of this size; its bytes 4 to 7
// hold the database size after the commit in a commit's last frame, zero
// in every other frame. No other write to the log has this size (pages are
// at least 512 bytes, the log's own header 32).
constexpr int kFrameHeaderSize = 24;

sqlite3_vfs* g_base = nullptr;  // the default VFS, set once before registration

struct BatchedFile {
  sqlite3_file base;   // first, so SQLite's pointer is ours
  sqlite3_file* real;  // the default VFS's file, right after this struct
  // A database file's open log, whose gathered frames must be in the file
  // before the database's shared index publishes them.
  BatchedFile* log;
  // For a log: its database file, and the gathered writes.
  BatchedFile* database;
  std::string* gathered;  // null for files other than logs
  sqlite3_int64 gatheredAt;
  bool commitPageNext;  // the last write was a commit frame's header
};

BatchedFile* self(sqlite3_file* f) { return reinterpret_cast<BatchedFile*>(f); }
const sqlite3_io_methods& real(BatchedFile* f) { return *f->real->pMethods; }

int flush(BatchedFile* f) {
  if (f->gathered == nullptr || f->gathered->empty()) return SQLITE_OK;
  int rc = real(f).xWrite(f->real, f->gathered->data(), static_cast<int>(f->gathered->size()), f->gatheredAt);
  f->gathered->clear();
  return rc;
}

int xClose(sqlite3_file* pf) {
  BatchedFile* f = self(pf);
  int flushed = flush(f);
  if (f->database != nullptr) f->database->log = nullptr;
  if (f->log != nullptr) f->log->database = nullptr;
  delete f->gathered;
  f->gathered = nullptr;
  int rc = real(f).xClose(f->real);
  return flushed != SQLITE_OK ? flushed : rc;
}

int xRead(sqlite3_file* pf, void* out, int amount, sqlite3_int64 offset) {
  BatchedFile* f = self(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f).xRead(f->real, out, amount, offset);
}

int xWrite(sqlite3_file* pf, const void* data, int amount, sqlite3_int64 offset) {
  BatchedFile* f = self(pf);
  if (f->gathered == nullptr) return real(f).xWrite(f->real, data, amount, offset);
  std::string& g = *f->gathered;
  if (static_cast<size_t>(amount) > kMaxGathered) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    f->commitPageNext = false;
    return real(f).xWrite(f->real, data, amount, offset);
  }
  // Only a write that continues the gathered bytes joins them.
  if (!g.empty() && (offset != f->gatheredAt + static_cast<sqlite3_int64>(g.size()) ||
                     g.size() + static_cast<size_t>(amount) > kMaxGathered)) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (g.empty()) f->gatheredAt = offset;
  const char* bytes = static_cast<const char*>(data);
  try {
    g.append(bytes, static_cast<size_t>(amount));
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  if (f->commitPageNext && amount != kFrameHeaderSize) {
    // The commit's last page: everything goes out now, so that a failure is
    // reported by this write, before SQLite publishes the commit.
    f->commitPageNext = false;
    return flush(f);
  }
  if (amount == kFrameHeaderSize) {
    f->commitPageNext = bytes[4] != 0 || bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0;
  }
  return SQLITE_OK;
}

int xTruncate(sqlite3_file* pf, sqlite3_int64 size) {
  BatchedFile* f = self(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f).xTruncate(f->real, size);
}

int xSync(sqlite3_file* pf, int flags) {
  BatchedFile* f = self(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f).xSync(f->real, flags);
}

int xFileSize(sqlite3_file* pf, sqlite3_int64* size) {
  BatchedFile* f = self(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f).xFileSize(f->real, size);
}

int xLock(sqlite3_file* pf, int level) { return real(self(pf)).xLock(self(pf)->real, level); }
int xUnlock(sqlite3_file* pf, int level) { return real(self(pf)).xUnlock(self(pf)->real, level); }
int xCheckReservedLock(sqlite3_file* pf, int* out) {
  return real(self(pf)).xCheckReservedLock(self(pf)->real, out);
}

int xFileControl(sqlite3_file* pf, int op, void* arg) {
  BatchedFile* f = self(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f).xFileControl(f->real, op, arg);
}

int xSectorSize(sqlite3_file* pf) { return real(self(pf)).xSectorSize(self(pf)->real); }
int xDeviceCharacteristics(sqlite3_file* pf) { return real(self(pf)).xDeviceCharacteristics(self(pf)->real); }

int xShmMap(sqlite3_file* pf, int region, int size, int extend, void volatile** out) {
  return real(self(pf)).xShmMap(self(pf)->real, region, size, extend, out);
}
int xShmLock(sqlite3_file* pf, int offset, int n, int flags) {
  return real(self(pf)).xShmLock(self(pf)->real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* pf) {
  BatchedFile* f = self(pf);
  // Normally empty here (a commit's last page flushed it); whatever a
  // transaction left gathered must be in the file before the index points
  // at it.
  if (f->log != nullptr) (void)flush(f->log);
  real(f).xShmBarrier(f->real);
}
int xShmUnmap(sqlite3_file* pf, int deleteFlag) { return real(self(pf)).xShmUnmap(self(pf)->real, deleteFlag); }

int xFetch(sqlite3_file* pf, sqlite3_int64 offset, int amount, void** out) {
  BatchedFile* f = self(pf);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  if (real(f).iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real(f).xFetch(f->real, offset, amount, out);
}
int xUnfetch(sqlite3_file* pf, sqlite3_int64 offset, void* p) {
  BatchedFile* f = self(pf);
  if (real(f).iVersion < 3) return SQLITE_OK;
  return real(f).xUnfetch(f->real, offset, p);
}

const sqlite3_io_methods kMethods = {
    3,         xClose,          xRead,      xWrite,      xTruncate,  xSync,    xFileSize,
    xLock,     xUnlock,         xCheckReservedLock,      xFileControl, xSectorSize, xDeviceCharacteristics,
    xShmMap,   xShmLock,        xShmBarrier, xShmUnmap,  xFetch,     xUnfetch,
};

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* pf, int flags, int* outFlags) {
  BatchedFile* f = self(pf);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->log = nullptr;
  f->database = nullptr;
  f->gathered = nullptr;
  f->gatheredAt = 0;
  f->commitPageNext = false;
  int rc = g_base->xOpen(g_base, name, f->real, flags, outFlags);
  // Without methods the file was not opened, and SQLite will not close it.
  if (f->real->pMethods == nullptr) return rc;
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0 && name != nullptr && f->real->pMethods->iVersion >= 2) {
    f->gathered = new (std::nothrow) std::string();
    if (f->gathered != nullptr) {
      // The log's database file was opened through this VFS too.
      f->database = self(sqlite3_database_file_object(name));
      f->database->log = f;
    }
  }
  f->base.pMethods = &kMethods;
  return rc;
}

}  // namespace

const char* BatchedWalVfs() {
  static constexpr const char* kName = "fenwox-batched-wal";
  static sqlite3_vfs vfs;
  static std::once_flag once;
  std::call_once(once, [] {
    g_base = sqlite3_vfs_find(nullptr);
    vfs = *g_base;  // everything but opening files is the default VFS's own
    vfs.pNext = nullptr;
    vfs.zName = kName;
    vfs.szOsFile = static_cast<int>(sizeof(BatchedFile)) + g_base->szOsFile;
    vfs.xOpen = xOpen;
    sqlite3_vfs_register(&vfs, 0);
  });
  return kName;
}

}  // namespace fenwox::market
