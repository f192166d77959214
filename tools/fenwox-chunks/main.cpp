// fenwox-chunks FILE...: shows how the node's store cuts files into chunks.
// fenwox-chunks -compare OLD NEW: how much of NEW a chunked transfer to a
// holder of OLD would skip.
//
// Each file is read once, in pieces, through the store's chunker and SHA-256,
// and described by one JSON line, written as the chunks are found:
//   {"File": path, "Chunks": [{"Key": ..., "Size": ...}, ...], "Key": file key, "Size": bytes}
// A file without a boundary (stored whole by the node) lists itself as its one
// chunk. Memory stays constant, so files larger than the node's store or than
// memory can be inspected. With --capacity=BYTES each file is instead stored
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
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "base/scope_guard.h"
#include "base/sha256.h"
#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/errors.h"
#include "oxel/ram/storage.h"

namespace {

using fenwox::base::Error;
using fenwox::base::Result;
namespace oxel = fenwox::oxel;

constexpr size_t kReadSize = 1024 * 1024;

void usage() {
  std::fputs(
      "Usage: fenwox-chunks [--capacity=BYTES] FILE...\n"
      "       fenwox-chunks -compare OLD NEW\n"
      "Cuts each file into the store's chunks and prints one JSON line per file with its\n"
      "chunks, key and size; with --capacity the file is stored in an in-memory store of\n"
      "that size (the node's is 1610612736 bytes). -compare prints how many chunks and\n"
      "bytes of NEW are already in OLD, and how many bytes a chunked transfer would send.\n",
      stderr);
}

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

Result<std::string> compare(const std::string& oldPath, const std::string& newPath) {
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

Result<std::string> describe(const std::string& path, int64_t capacity) {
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
  auto it = f->Chunks();
  while (it->Next()) {
    chunks.push_back(boost::json::object{{"Key", it->Key().String()}, {"Size", it->Size()}});
  }
  boost::json::object line;
  line["File"] = path;
  line["Chunks"] = std::move(chunks);
  line["Key"] = f->Key().String();
  line["Size"] = f->Size();
  return boost::json::serialize(line);
}

bool parseCapacity(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t capacity = 0;  // 0: stream, do not store
  bool compareMode = false;
  std::vector<std::string> files;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "-h" || arg == "--help")) {
      usage();
      return 0;
    } else if (options && (arg == "-compare" || arg == "--compare")) {
      compareMode = true;
    } else if (options && arg.starts_with("--capacity")) {
      std::string_view value;
      if (arg.starts_with("--capacity=")) {
        value = arg.substr(11);
      } else if (arg == "--capacity" && i + 1 < argc) {
        value = argv[++i];
      }
      if (!parseCapacity(value, capacity)) {
        std::fprintf(stderr, "fenwox-chunks: invalid capacity %.*s\n", static_cast<int>(value.size()), value.data());
        return 2;
      }
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "fenwox-chunks: unknown option %s\n", argv[i]);
      usage();
      return 2;
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty() || (compareMode && (files.size() != 2 || capacity != 0))) {
    usage();
    return 2;
  }
  if (compareMode) {
    auto line = compare(files[0], files[1]);
    if (!line) {
      std::fprintf(stderr, "fenwox-chunks: %s\n", line.error().message().c_str());
      return 1;
    }
    std::fwrite(line->data(), 1, line->size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  int status = 0;
  for (const auto& path : files) {
    if (capacity == 0) {
      if (auto r = describeStreaming(path); !r) {
        std::fprintf(stderr, "fenwox-chunks: %s: %s\n", path.c_str(), r.error().message().c_str());
        status = 1;
      }
      continue;
    }
    auto line = describe(path, capacity);
    if (line) {
      std::fwrite(line->data(), 1, line->size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "fenwox-chunks: %s: %s\n", path.c_str(), line.error().message().c_str());
      status = 1;
    }
  }
  return status;
}
