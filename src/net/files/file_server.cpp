#include "net/files/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/url_escape.h"
#include "net/http_date.h"
#include "net/reply.h"

namespace fenwox::net::files {

namespace {

constexpr size_t kChunk = 64 * 1024;

// The path's segments without empty and "." ones; false if one is ".." or holds a NUL.
bool cleanSegments(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // A ".." is refused even where it would stay below the root. A NUL would end the path early
    // once it is passed on as a C string.
    if (seg.find('\0') != std::string_view::npos || seg == "..") return false;
    if (seg.empty() || seg == ".") continue;
    out.push_back(seg);
  }
  return true;
}

// The '/' required after the root keeps "/srv/www2" out of "/srv/www". An empty root stands for
// "/" and admits every absolute path.
bool inside(std::string_view root, std::string_view p) {
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

// The real path of an open descriptor, or "" where /proc is not available.
std::string fdPath(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string out(PATH_MAX, '\0');
  ssize_t n = readlink(link, out.data(), out.size());
  if (n <= 0) return {};
  // readlink adds no terminator, so n alone gives the length.
  out.resize(static_cast<size_t>(n));
  return out;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeResult { none, one, unsatisfiable };

// Parses a Range value for a file of `size` bytes. Malformed values and lists
// of several ranges are ignored (the whole file is sent).
RangeResult parseRange(std::string_view v, int64_t size, ByteRange& out) {
  if (!v.starts_with("bytes=")) return RangeResult::none;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.find(',') != std::string_view::npos) return RangeResult::none;
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return RangeResult::none;
  auto number = [](std::string_view s, int64_t& n) {
    // 18 digits make at most 999,999,999,999,999,999, which fits int64_t, so the loop cannot
    // overflow.
    if (s.empty() || s.size() > 18) return false;
    n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return true;
  };
  std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  int64_t first = 0, last = 0;
  if (a.empty()) {
    if (!number(b, last)) return RangeResult::none;
    if (last == 0 || size == 0) return RangeResult::unsatisfiable;
    // A suffix range: "bytes=-500" of 2000 bytes gives start 1500 and length 500, and a suffix
    // longer than the file gives all of it.
    out.length = std::min(last, size);
    out.start = size - out.length;
    return RangeResult::one;
  }
  if (!number(a, first)) return RangeResult::none;
  if (b.empty()) {
    last = size - 1;
  } else {
    // A reversed range is ignored, but an end past the file is cut: "bytes=100-199" of 150 bytes
    // gives last 149 and length 50.
    if (!number(b, last) || last < first) return RangeResult::none;
    last = std::min(last, size - 1);
  }
  // Also catches "bytes=0-" on an empty file, where last is -1, before a length is computed.
  if (first >= size) return RangeResult::unsatisfiable;
  out.start = first;
  out.length = last - first + 1;
  return RangeResult::one;
}

// Content type from the first bytes when the extension is unknown: text that
// holds no control bytes is plain text, anything else a byte stream.
std::string sniff(int fd) {
  char buf[512];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return "text/plain; charset=utf-8";
  for (ssize_t i = 0; i < n; ++i) {
    // Unsigned, because bytes from 0x80 up, as in UTF-8 text, could otherwise be negative and
    // count as control bytes.
    auto c = static_cast<unsigned char>(buf[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Why a request gets no file.
enum class Miss { badPath, forbidden, notFound };

void answerMiss(ResponseWriter& w, Miss miss) {
  switch (miss) {
    case Miss::badPath:
      return writeError(w, "invalid URL path", 400);
    case Miss::forbidden:
      return writeError(w, "403 Forbidden", 403);
    case Miss::notFound:
      return notFound(w);
  }
}

// The real path of what the request names below `root` ("" for "/"): its
// path is refused if it leaves the root (also when escaped), and the real
// path, symbolic links followed, must lie inside the root.
std::expected<std::string, Miss> resolve(std::string_view root, const Request& req) {
  std::vector<std::string_view> segs;
  std::string decodedRaw = base::pathUnescape(req.rawPath);
  if (!cleanSegments(decodedRaw, segs) || !cleanSegments(req.path, segs)) return std::unexpected(Miss::badPath);
  std::string full(root);
  for (auto s : segs) {
    full.push_back('/');
    full.append(s);
  }
  if (full.empty()) full = "/";
  char* resolvedC = realpath(full.c_str(), nullptr);
  if (resolvedC == nullptr) return std::unexpected(errno == EACCES ? Miss::forbidden : Miss::notFound);
  std::string resolved(resolvedC);
  free(resolvedC);
  if (!inside(root, resolved)) return std::unexpected(Miss::notFound);
  return resolved;
}

// A regular file opened for serving; closed when it goes.
struct OpenedFile {
  int fd = -1;
  struct stat st {};
  std::string name;  // for its content type: the resolved path, or "index.html"

  OpenedFile() = default;
  OpenedFile(OpenedFile&& o) noexcept : fd(std::exchange(o.fd, -1)), st(o.st), name(std::move(o.name)) {}
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile() {
    if (fd >= 0) close(fd);
  }
};

// Opens `resolved`, or the index.html of a directory, as a regular file
// that still lies inside `root` once open.
std::expected<OpenedFile, Miss> openInside(std::string_view root, const std::string& resolved) {
  OpenedFile f;
  f.fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (f.fd < 0) return std::unexpected(errno == EACCES ? Miss::forbidden : Miss::notFound);
  // The path may have changed between resolving and opening: check what was opened.
  if (std::string opened = fdPath(f.fd); !opened.empty() && !inside(root, opened)) {
    return std::unexpected(Miss::notFound);
  }
  if (fstat(f.fd, &f.st) != 0) return std::unexpected(Miss::notFound);
  f.name = resolved;
  if (S_ISDIR(f.st.st_mode)) {
    int index = openat(f.fd, "index.html", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (index < 0) return std::unexpected(Miss::notFound);
    close(f.fd);
    f.fd = index;
    if (fstat(f.fd, &f.st) != 0) return std::unexpected(Miss::notFound);
    f.name = "index.html";
  }
  if (!S_ISREG(f.st.st_mode)) return std::unexpected(Miss::notFound);
  return f;
}

// Answers 304 when If-Modified-Since (without If-None-Match) is not older
// than the file; true when it did.
bool answerNotModified(ResponseWriter& w, const Request& req, const struct stat& st, const std::string& lastModified) {
  std::string ims = req.header.get("If-Modified-Since");
  if (ims.empty() || req.header.has("If-None-Match")) return false;
  auto t = parseHTTPDate(ims);
  if (!t || st.st_mtime > *t) return false;
  w.header().set("Last-Modified", lastModified);
  w.writeHeader(304);
  return true;
}

// What of the file goes out, and with which status.
struct Part {
  ByteRange range;
  int status = 200;
};

// The whole file (200) or the one range asked for (206 with Content-Range);
// a Range under an If-Range that no longer holds asks for the whole file.
// An unsatisfiable range is answered 416 here: nullopt.
std::optional<Part> choosePart(ResponseWriter& w, const Request& req, const struct stat& st) {
  int64_t size = st.st_size;
  Part part{ByteRange{0, size}, 200};
  std::string rangeHeader = req.header.get("Range");
  std::string ifRange = req.header.get("If-Range");
  if (!rangeHeader.empty() && !ifRange.empty()) {
    auto t = parseHTTPDate(ifRange);
    if (!t || *t != static_cast<int64_t>(st.st_mtime)) rangeHeader.clear();  // changed since: send it whole
  }
  if (rangeHeader.empty()) return part;
  switch (parseRange(rangeHeader, size, part.range)) {
    case RangeResult::none:
      part.range = ByteRange{0, size};
      break;
    case RangeResult::one:
      part.status = 206;
      w.header().set("Content-Range",
                     fmt::format("bytes {}-{}/{}", part.range.start, part.range.start + part.range.length - 1, size));
      break;
    case RangeResult::unsatisfiable:
      w.header().set("Content-Range", fmt::format("bytes */{}", size));
      writeError(w, "invalid range: failed to overlap", 416);
      return std::nullopt;
  }
  return part;
}

// Writes the bytes of `range` of the file; a file that shrank or fails
// ends the answer short.
void sendRange(ResponseWriter& w, int fd, const ByteRange& range) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kChunk, std::max<int64_t>(range.length, 1))));
  int64_t pos = range.start, left = range.length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    ssize_t n = pread(fd, buf.data(), want, pos);
    if (n <= 0) return;
    if (!w.write(std::span<const char>(buf.data(), static_cast<size_t>(n)))) return;
    pos += n;
    left -= n;
  }
}

}  // namespace

base::Result<FileServer> FileServer::New(std::string_view root) {
  std::string r(root);
  // The root is stored resolved because ServeHTTP compares it as text with realpath results; a
  // root given through a symbolic link would match none of them.
  char* resolved = realpath(r.c_str(), nullptr);
  if (resolved == nullptr) return base::fail(base::pathError("realpath", r, errno));
  std::string real(resolved);
  free(resolved);
  struct stat st {};
  if (stat(real.c_str(), &st) != 0) return base::fail(base::pathError("stat", real, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(base::errorf("{} is not a directory", real));
  if (real.size() > 1 && real.back() == '/') real.pop_back();
  return FileServer(std::move(real));
}

Handler FileServer::handler() const {
  // Captures a copy, so the handler may outlive this FileServer.
  return [server = *this](ResponseWriter& w, Request& req) { server.ServeHTTP(w, req); };
}

void FileServer::ServeHTTP(ResponseWriter& w, Request& req) const {
  if (req.method != "GET" && req.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    writeError(w, "Method not allowed", 405);
    return;
  }
  std::string_view root = root_ == "/" ? std::string_view() : std::string_view(root_);
  auto resolved = resolve(root, req);
  if (!resolved) return answerMiss(w, resolved.error());
  auto file = openInside(root, *resolved);
  if (!file) return answerMiss(w, file.error());
  std::string lastModified = formatHTTPDate(file->st.st_mtime);
  if (answerNotModified(w, req, file->st, lastModified)) return;
  auto part = choosePart(w, req, file->st);
  if (!part) return;  // unsatisfiable: answered
  std::string type = ContentTypeByExtension(file->name);
  w.header().set("Content-Type", type.empty() ? sniff(file->fd) : type);
  w.header().set("Last-Modified", lastModified);
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(part->range.length));
  w.writeHeader(part->status);
  if (req.method == "HEAD") return;
  sendRange(w, file->fd, part->range);
}

}  // namespace fenwox::net::files
