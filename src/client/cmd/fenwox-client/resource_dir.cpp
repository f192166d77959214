/*
 * Finds the resource directory by building a list of cleaned candidate paths around the executable
 * and testing them in order until one passes. Testing a candidate goes from stat through opening
 * and decoding info.json to comparing its two texts, and the first failure is the one returned.
 * The decoder works on a stream and feeds a JSON parser piece by piece, which bounds the input and
 * lets it run without a file. Apart from the executable's directory, which is kept after the first
 * lookup, each search starts afresh from the file system.
 */
#include "client/cmd/fenwox-client/resource_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include <boost/json.hpp>

#include "base/scope_guard.h"
#include "base/stream.h"

namespace fenwox::client::cmd::fenwox_client {

using base::Error;
using base::Result;

// Works on the text alone and follows no symbolic links. The parts are views into `path`, so it
// must stay alive until the result has been put together.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name may be removed, not a kept "..". For "a/../.." the first ".." removes
      // "a", the second finds nothing to remove and is kept, giving "..". In a rooted path the
      // extra ".." is dropped.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        dotdots++;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path can cancel out completely, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string join(std::string_view dir, std::string_view name) {
  // Without this case an empty `dir` would put "/" in front of the name and make it an absolute
  // path.
  if (dir.empty()) return cleanPath(name);
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

// Leaves `field` as it was if the key is missing, null or of another type; only the last of these
// is an error.
Result<void> takeText(const boost::json::object& obj, std::string_view key, std::string& field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return base::ok();
  if (!it->value().is_string()) return base::fail(base::errorf("info.json: \"{}\" is not a text", key));
  field = std::string(it->value().get_string());
  return base::ok();
}

}  // namespace

namespace {

// Reads a file descriptor it does not own.
class FdReader : public base::Reader {
 public:
  // Keeps a reference to the path for its error texts, so the caller's string must outlive the
  // reader.
  FdReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Result<size_t> read(std::span<char> buf) override {
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::fail(base::ErrEOF);
      // A signal may interrupt the read before any data arrives; that is retried, not reported.
      if (errno != EINTR) return base::fail(base::pathError("read", path_, errno));
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

}  // namespace

// Reads until the parser has one whole value, the input ends or the limit is passed. A read error
// other than ErrEOF is returned unchanged.
Result<infoStruct> decodeInfo(base::Reader& in) {
  boost::json::stream_parser parser;
  std::array<char, 4096> buf;
  size_t total = 0;
  bool sawValue = false;  // any byte other than white space
  while (!parser.done()) {
    auto n = in.read(buf);
    boost::system::error_code ec;
    if (!n) {
      if (!n.error().is(base::ErrEOF)) return base::fail(n.error());
      // The parser would call blank input incomplete too, so this check must come before finish to
      // tell "nothing there" from "cut short".
      if (!sawValue) return base::fail(base::ErrEOF);
      // Tells the parser that no more input follows, which completes a value whose end only the
      // end of input can show, such as a bare number.
      parser.finish(ec);
      if (ec == boost::json::error::incomplete) return base::fail(base::ErrUnexpectedEOF);
      if (ec) return base::fail(base::errorf("invalid JSON: {}", ec.message()));
      break;
    }
    std::string_view chunk(buf.data(), *n);
    if (!sawValue) sawValue = chunk.find_first_not_of(" \t\r\n") != std::string_view::npos;
    // The parser may stop inside the chunk once the value is complete. `used` then leaves out the
    // rest, so data after the value is neither checked nor counted against the limit.
    size_t used = parser.write_some(chunk.data(), chunk.size(), ec);
    if (ec) return base::fail(base::errorf("invalid JSON: {}", ec.message()));
    total += used;
    if (total > MaxInfoFileSize) {
      return base::fail(base::errorf("info.json is larger than {} bytes", MaxInfoFileSize));
    }
  }
  boost::json::value v = parser.release();
  infoStruct info;
  if (v.is_null()) return info;  // a null document leaves the record empty
  if (!v.is_object()) return base::fail(base::errorf("info.json does not hold a JSON object"));
  const auto& obj = v.get_object();
  if (auto r = takeText(obj, "info", info.Info); !r) return base::fail(r.error());
  if (auto r = takeText(obj, "version", info.Version); !r) return base::fail(r.error());
  return info;
}

Result<infoStruct> readInfoFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::pathError("open", path, errno));
  // Closes the descriptor on every return path, as the reader does not own it.
  base::ScopeGuard closeFile([fd] { ::close(fd); });
  FdReader in(fd, path);
  return decodeInfo(in);
}

Result<void> TestResourceDir(std::string_view dir, std::string_view programName, std::string_view version) {
  // stat needs a terminated string, which a string_view does not promise.
  std::string path(dir);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(ErrNotADirectory);
  auto info = readInfoFile(join(path, "info.json"));
  if (!info) return base::fail(info.error());
  // The version is compared before the text, so a directory that is wrong in both reports its
  // version.
  if (info->Version != version) {
    return base::fail(base::wrapf(ErrWrongVersion, "Wrong version: {}", info->Version));
  }
  if (info->Info != std::string(programName) + " resource files") return base::fail(ErrNotAResourceDirectory);
  return base::ok();
}

// For "/opt/f/bin" and "p" the second entry is "/opt/f/share/p", its ".." already resolved.
// Entries may coincide, as the first two do for "/".
std::vector<std::string> resourceDirCandidates(std::string_view exeDir, std::string_view programName) {
  std::string name(programName);
  return {
      join(exeDir, "share/" + name),
      join(exeDir, "../share/" + name),
      join(exeDir, "rsc/"),
      join(exeDir, "resources/"),
      cleanPath(exeDir),
  };
}

Result<std::string> AutoFindResourceDirFrom(std::string_view exeDir, std::string_view programName,
                                            std::string_view version, const base::LineLogger& log) {
  std::vector<std::string> candidates = resourceDirCandidates(exeDir, programName);
  // Errors are held back so that a successful search logs nothing. Each failed candidate adds
  // exactly one, which keeps errors[i] matched with candidates[i].
  std::vector<Error> errors;
  errors.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    auto r = TestResourceDir(candidate, programName, version);
    if (r) return candidate;
    errors.push_back(r.error());
  }
  for (size_t i = 0; i < candidates.size(); i++) {
    log.output(fmt::format("No resource directory at location [{}]: {}", candidates[i], errors[i]));
  }
  return base::fail(ErrResourceDirNotFound);
}

Result<std::string> executableDir() {
  // The initialiser runs once, even with concurrent first calls, and its result is kept, including
  // a failure.
  static const Result<std::string> dir = []() -> Result<std::string> {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::fail(base::pathError("readlink", "/proc/self/exe", errno));
    // readlink adds no terminator, so the returned count sets the length.
    buf.resize(static_cast<size_t>(n));
    // A replaced executable keeps its old path with this suffix.
    constexpr std::string_view deleted = " (deleted)";
    if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
    size_t slash = buf.rfind('/');
    if (slash == std::string::npos) return std::string(".");
    // The slash is kept so that "/prog" gives "/"; an empty text would be cleaned to ".".
    return cleanPath(std::string_view(buf).substr(0, slash + 1));
  }();
  return dir;
}

Result<std::string> AutoFindResourceDir(std::string_view programName, std::string_view version) {
  auto dir = executableDir();
  if (!dir) return base::fail(dir.error());
  return AutoFindResourceDirFrom(*dir, programName, version, *base::standardLineLogger());
}

}  // namespace fenwox::client::cmd::fenwox_client
