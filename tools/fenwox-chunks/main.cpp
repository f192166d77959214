// fenwox-chunks FILE...: shows how the node's store cuts files into chunks.
//
// Each file is stored through a temporary of an in-memory store as big as the
// node's (or --capacity bytes) and described by one JSON line:
//   {"File": path, "Key": file key, "Size": bytes, "Chunks": [{"Key": ..., "Size": ...}, ...]}
// A file stored whole lists itself as its one chunk. Comparing the chunk keys
// of two versions of a work file shows which chunks a seller that holds one
// version would not need again. A file that does not fit or cannot be read
// gets a message on standard error and makes the exit status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "base/scope_guard.h"
#include "oxel/errors.h"
#include "oxel/ram/storage.h"

namespace {

using fenwox::base::Error;
using fenwox::base::Result;
namespace oxel = fenwox::oxel;

constexpr size_t kReadSize = 64 * 1024;

void usage() {
  std::fputs(
      "Usage: fenwox-chunks [--capacity=BYTES] FILE...\n"
      "Stores each file in an in-memory store (default capacity 1610612736 bytes) and prints\n"
      "one JSON line per file with its key, size and chunks.\n",
      stderr);
}

Result<std::string> describe(const std::string& path, int64_t capacity) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fenwox::base::fail(fenwox::base::pathError("open", path, errno));
  auto closeFd = fenwox::base::ScopeGuard([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return fenwox::base::fail(fenwox::base::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fenwox::base::fail(Error::make("not a regular file"));
  // Even stored whole, the file costs its size plus 112 bytes.
  if (st.st_size + oxel::ram::kEntryOverhead > capacity) {
    return fenwox::base::fail(
        fenwox::base::errorf("file of {} bytes is larger than the store ({} bytes)", st.st_size, capacity));
  }

  auto store = oxel::ram::NewRamStorage(capacity);
  oxel::TemporaryPtr t = store->Create(path);
  std::vector<char> buf(kReadSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fenwox::base::fail(fenwox::base::pathError("read", path, errno));
    }
    if (n == 0) break;
    auto w = t->Write(std::span<const char>(buf.data(), static_cast<size_t>(n)));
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
  line["Key"] = f->Key().String();
  line["Size"] = f->Size();
  line["Chunks"] = std::move(chunks);
  return boost::json::serialize(line);
}

bool parseCapacity(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t capacity = oxel::ram::kProcessStoreCapacity;
  std::vector<std::string> files;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "-h" || arg == "--help")) {
      usage();
      return 0;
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
  if (files.empty()) {
    usage();
    return 2;
  }
  int status = 0;
  for (const auto& path : files) {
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
