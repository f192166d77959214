// fenwox-chunks [-capacity BYTES] [-json] FILE...: shows how the node's store
// cuts files into chunks.
// fenwox-chunks -compare [-json] OLD NEW: how much of NEW a chunked transfer
// to a holder of OLD would skip.
//
// Options take one dash (two work as well), as in the other companion
// programs; -h, -version and the exit statuses are theirs (shared/tool_cli.h).
// Without -json each file gets one line for a person: its chunks, their
// sizes, its size and key; -compare adds the chunks and bytes OLD holds and
// the bytes to send.
//
// Each file is read once, in pieces, through the store's chunker and SHA-256;
// with -json it is described by one JSON line, written as the chunks are found:
//   {"File": path, "Chunks": [{"Key": ..., "Size": ...}, ...], "Key": file key, "Size": bytes}
// A file without a boundary (stored whole by the node) lists itself as its one
// chunk. Memory stays constant, so files larger than the node's store or than
// memory can be inspected. With -capacity BYTES each file is instead stored
// through a temporary of an in-memory store of that size, which shows whether
// the node's store could hold it.
//
// -compare prints one JSON line
//   {"Old": OLD, "New": NEW, "Chunks": chunks of NEW, "Size": bytes of NEW,
//    "ChunksInOld": chunks of NEW whose key OLD has, "BytesInOld": their bytes,
//    "BytesToSend": bytes a chunked transfer sends (the first occurrence of
//    each key OLD lacks)}
// holding only OLD's chunk keys in memory (about 60 bytes per 8 KiB).
//
// A file that cannot be read (or does not fit the given store) gets a
// message on standard error and makes the exit status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <iterator>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "base/flags.h"
#include "base/scope_guard.h"
#include "base/sha256.h"
#include "base/stream.h"
#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/errors.h"
#include "oxel/ram/storage.h"
#include "shared/tool_cli.h"

namespace {

using fenwox::base::Error;
using fenwox::base::Result;
namespace oxel = fenwox::oxel;

constexpr size_t kReadSize = 1024 * 1024;

constexpr std::string_view kProgram = "fenwox-chunks";

std::string usageText(const fenwox::base::FlagSet& flags) {
  return "Usage of fenwox-chunks:\n"
         "  fenwox-chunks [-capacity BYTES] [-json] FILE...\n"
         "  fenwox-chunks -compare [-json] OLD NEW\n"
         "Cuts each file into the store's chunks and prints its chunks, sizes, key and size;\n"
         "with -capacity the file is stored in an in-memory store of that size (the node's is\n"
         "1610612736 bytes). -compare prints how many chunks and bytes of NEW are already in\n"
         "OLD, and how many bytes a chunked transfer would send.\n"
         "Options:\n" +
         flags.defaultsText();
}

// What a person reads about a file's chunks.
struct ChunkStats {
  int64_t count = 0;
  int64_t smallest = 0;
  int64_t largest = 0;
  void add(int64_t size) {
    smallest = count == 0 ? size : std::min(smallest, size);
    largest = std::max(largest, size);
    ++count;
  }
  std::string text(int64_t total) const {
    std::string out = fmt::format("{} chunk{}, {} bytes", count, count == 1 ? "" : "s", total);
    if (count > 1) {
      fmt::format_to(std::back_inserter(out), " (chunks of {} to {} bytes, {} on average)", smallest, largest,
                     total / count);
    }
    return out;
  }
};

// A file opened for reading, closed on every way out.
class InputFile {
 public:
  static Result<InputFile> open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fenwox::base::fail(fenwox::base::pathError("open", path, errno));
    InputFile f(fd, path);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fenwox::base::fail(fenwox::base::pathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fenwox::base::fail(Error::make("not a regular file"));
    f.size_ = st.st_size;
    return f;
  }
  InputFile(InputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), size_(o.size_) {}
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads up to buf.size() bytes; 0 at the end.
  Result<size_t> read(std::span<char> buf) {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fenwox::base::fail(fenwox::base::pathError("read", path_, errno));
    }
  }
  int64_t size() const { return size_; }

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  int64_t size_ = 0;
};

struct Summary {
  oxel::SKey key;
  int64_t size = 0;
};

// Cuts the file into chunks as the store would, calling onChunk(key, size)
// for each in order, and returns the file's key and size. Constant memory.
template <typename OnChunk>
Result<Summary> scanChunks(InputFile& in, OnChunk&& onChunk) {
  oxel::chunking::adler32::Adler32Chunker chunker;
  fenwox::base::Sha256 fileHash;
  fenwox::base::Sha256 chunkHash;
  int64_t chunkLen = 0;
  bool cut = false;
  Summary sum;
  std::vector<char> buf(kReadSize);
  for (;;) {
    auto n = in.read(buf);
    if (!n) return fenwox::base::fail(n.error());
    if (*n == 0) break;
    std::span<const char> rest(buf.data(), *n);
    fileHash.update(std::string_view(rest.data(), rest.size()));
    sum.size += static_cast<int64_t>(rest.size());
    while (!rest.empty()) {
      size_t k = chunker.Scan(rest);
      chunkHash.update(std::string_view(rest.data(), k));
      chunkLen += static_cast<int64_t>(k);
      if (k < rest.size()) {
        onChunk(oxel::KeyFromDigest(chunkHash.finish()), chunkLen);
        chunkLen = 0;
        cut = true;
      }
      rest = rest.subspan(k);
    }
  }
  // The bytes after the last boundary, or the whole file when it has none
  // (the empty file included).
  if (chunkLen > 0 || !cut) onChunk(oxel::KeyFromDigest(chunkHash.finish()), chunkLen);
  sum.key = oxel::KeyFromDigest(fileHash.finish());
  return sum;
}

std::string jsonString(std::string_view s) { return boost::json::serialize(boost::json::value(boost::json::string(s))); }

// Streams the description of one file to standard output. A failure part-way
// ends the line unfinished; the caller reports the error.
Result<void> describeStreaming(const std::string& path) {
  auto in = InputFile::open(path);
  if (!in) return fenwox::base::fail(in.error());
  std::string head = "{\"File\":" + jsonString(path) + ",\"Chunks\":[";
  std::fwrite(head.data(), 1, head.size(), stdout);
  bool first = true;
  auto sum = scanChunks(*in, [&](const oxel::SKey& key, int64_t size) {
    std::fprintf(stdout, "%s{\"Key\":\"%s\",\"Size\":%lld}", first ? "" : ",", key.String().c_str(),
                 static_cast<long long>(size));
    first = false;
  });
  if (!sum) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return fenwox::base::fail(sum.error());
  }
  std::fprintf(stdout, "],\"Key\":\"%s\",\"Size\":%lld}\n", sum->key.String().c_str(),
               static_cast<long long>(sum->size));
  std::fflush(stdout);
  return fenwox::base::ok();
}

// One line for a person about the file.
Result<void> summarise(const std::string& path) {
  auto in = InputFile::open(path);
  if (!in) return fenwox::base::fail(in.error());
  ChunkStats stats;
  auto sum = scanChunks(*in, [&](const oxel::SKey&, int64_t size) { stats.add(size); });
  if (!sum) return fenwox::base::fail(sum.error());
  fmt::print("{}: {}, key {}\n", path, stats.text(sum->size), sum->key.String());
  std::fflush(stdout);
  return fenwox::base::ok();
}

Result<std::string> compare(const std::string& oldPath, const std::string& newPath, bool json) {
  auto oldFile = InputFile::open(oldPath);
  if (!oldFile) return fenwox::base::fail(fenwox::base::wrapf(oldFile.error(), "{}: {}", oldPath, oldFile.error().message()));
  auto newFile = InputFile::open(newPath);
  if (!newFile) return fenwox::base::fail(fenwox::base::wrapf(newFile.error(), "{}: {}", newPath, newFile.error().message()));
  std::unordered_set<oxel::SKey, oxel::SKeyHash> old;
  auto o = scanChunks(*oldFile, [&](const oxel::SKey& key, int64_t) { old.insert(key); });
  if (!o) return fenwox::base::fail(fenwox::base::wrapf(o.error(), "{}: {}", oldPath, o.error().message()));
  std::unordered_set<oxel::SKey, oxel::SKeyHash> sent;
  int64_t chunks = 0, inOld = 0, bytesInOld = 0, toSend = 0;
  auto n = scanChunks(*newFile, [&](const oxel::SKey& key, int64_t size) {
    ++chunks;
    if (old.contains(key)) {
      ++inOld;
      bytesInOld += size;
    } else if (sent.insert(key).second) {
      toSend += size;
    }
  });
  if (!n) return fenwox::base::fail(fenwox::base::wrapf(n.error(), "{}: {}", newPath, n.error().message()));
  if (!json) {
    return fmt::format("{} against {}: {} chunks, {} bytes; {} chunks ({} bytes) already in {}; {} bytes to send",
                       newPath, oldPath, chunks, n->size, inOld, bytesInOld, oldPath, toSend);
  }
  boost::json::object line;
  line["Old"] = oldPath;
  line["New"] = newPath;
  line["Chunks"] = chunks;
  line["Size"] = n->size;
  line["ChunksInOld"] = inOld;
  line["BytesInOld"] = bytesInOld;
  line["BytesToSend"] = toSend;
  return boost::json::serialize(line);
}

Result<std::string> describe(const std::string& path, int64_t capacity, bool json) {
  auto in = InputFile::open(path);
  if (!in) return fenwox::base::fail(in.error());
  // Even stored whole, the file costs its size plus 112 bytes.
  if (in->size() + oxel::ram::kEntryOverhead > capacity) {
    return fenwox::base::fail(
        fenwox::base::errorf("file of {} bytes is larger than the store ({} bytes)", in->size(), capacity));
  }

  auto store = oxel::ram::NewRamStorage(capacity);
  oxel::TemporaryPtr t = store->Create(path);
  std::vector<char> buf(kReadSize);
  for (;;) {
    auto n = in->read(buf);
    if (!n) return fenwox::base::fail(n.error());
    if (*n == 0) break;
    auto w = t->Write(std::span<const char>(buf.data(), *n));
    if (!w) {
      return fenwox::base::fail(fenwox::base::wrapf(w.error(), "storing failed: {} (store capacity {} bytes)",
                                                    w.error().message(), capacity));
    }
  }
  if (auto c = t->Close(); !c) {
    return fenwox::base::fail(
        fenwox::base::wrapf(c.error(), "storing failed: {} (store capacity {} bytes)", c.error().message(), capacity));
  }
  oxel::FilePtr f = t->File();
  boost::json::array chunks;
  ChunkStats stats;
  auto it = f->Chunks();
  while (it->Next()) {
    chunks.push_back(boost::json::object{{"Key", it->Key().String()}, {"Size", it->Size()}});
    stats.add(it->Size());
  }
  if (!json) return fmt::format("{}: {}, key {}", path, stats.text(f->Size()), f->Key().String());
  boost::json::object line;
  line["File"] = path;
  line["Chunks"] = std::move(chunks);
  line["Key"] = f->Key().String();
  line["Size"] = f->Size();
  return boost::json::serialize(line);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t capacity = 0;  // 0: stream, do not store
  bool compareMode = false, json = false, version = false;
  fenwox::base::FlagSet flags(std::string(kProgram), fenwox::base::ErrorHandling::ContinueOnError);
  flags.intVar(&capacity, "capacity", 0, "Store each file in an in-memory store of this many bytes");
  flags.boolVar(&compareMode, "compare", false, "Compare NEW with OLD: what a chunked transfer would send");
  flags.boolVar(&json, "json", false, "Print one JSON line per file instead of a summary");
  flags.boolVar(&version, "version", false, "Print the program's name and version, then exit");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto ended = fenwox::tools::parseFlags(kProgram, flags, args, version, usageText)) return *ended;
  const std::vector<std::string>& files = flags.args();
  if (capacity < 0 || (flags.isSet("capacity") && capacity == 0)) {
    return fenwox::tools::usageError(kProgram, fmt::format("invalid capacity {}", capacity), usageText(flags));
  }
  if (files.empty()) return fenwox::tools::usageError(kProgram, "no file given", usageText(flags));
  if (compareMode && (files.size() != 2 || capacity != 0)) {
    return fenwox::tools::usageError(kProgram, "-compare takes OLD and NEW and no -capacity", usageText(flags));
  }
  if (compareMode) {
    auto line = compare(files[0], files[1], json);
    if (!line) return fenwox::tools::failure(kProgram, line.error().message());
    std::fwrite(line->data(), 1, line->size(), stdout);
    std::fputc('\n', stdout);
    return fenwox::tools::kExitOK;
  }
  int status = fenwox::tools::kExitOK;
  for (const auto& path : files) {
    if (capacity == 0) {
      if (auto r = json ? describeStreaming(path) : summarise(path); !r) {
        fenwox::tools::failure(kProgram, fmt::format("{}: {}", path, r.error().message()));
        status = fenwox::tools::kExitFailure;
      }
      continue;
    }
    auto line = describe(path, capacity, json);
    if (line) {
      std::fwrite(line->data(), 1, line->size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    } else {
      fenwox::tools::failure(kProgram, fmt::format("{}: {}", path, line.error().message()));
      status = fenwox::tools::kExitFailure;
    }
  }
  return status;
}
