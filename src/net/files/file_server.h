// FileServer: serves the files below one directory (a resource directory's htroot).
//
// The request's whole (decoded) path is looked up under the root. A path never
// leaves the root: ".." segments (also when sent as %2e%2e) and NUL bytes are
// refused with 400, and the file is resolved with realpath and checked to lie
// inside the root's own real path after it was opened, so a symbolic link that
// points outside is answered 404 like a missing file. A directory serves its
// index.html if it has one, otherwise 404 (no listings).
//
// Answers carry a Content-Type by file extension, Last-Modified, and
// Accept-Ranges; If-Modified-Since gives 304, one byte range ("bytes=a-b",
// "a-", "-n") gives 206 with Content-Range, an unsatisfiable range 416, and a
// request for several ranges is answered whole with 200. Only GET and HEAD;
// other methods get 405.
// A FileServer is immutable after construction; serving is thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/handler.h"

namespace fenwox::net::files {

class FileServer {
 public:
  // A server rooted at `root`, which must be an existing directory.
  static base::Result<FileServer> New(std::string_view root);

  void ServeHTTP(ResponseWriter& w, Request& req) const;
  // A Handler that serves through a copy of this server.
  Handler handler() const;

  const std::string& root() const { return root_; }

 private:
  explicit FileServer(std::string root) : root_(std::move(root)) {}
  std::string root_;  // the real path of the root, without a trailing slash
};

// The content type for a file name's extension (case-insensitive), or "" if unknown.
std::string ContentTypeByExtension(std::string_view fileName);

}  // namespace fenwox::net::files
