// The resource directory: the web UI's template and static files, marked by
// an info.json that names the program and its version.
//
// A valid resource directory is a directory holding info.json with
// {"info": "<program name> resource files", "version": "<version>"};
// templates/index.html and htroot/{js,css,img} sit beside it. The checks
// touch only the file system and keep no state; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/line_logger.h"
#include "base/stream.h"

namespace fenwox::client::cmd::fenwox_client {

// The path names a file system object that is not a directory.
inline const base::Error ErrNotADirectory = base::Error::sentinel("Not a directory");
// info.json has the right version but another "info" text.
inline const base::Error ErrNotAResourceDirectory = base::Error::sentinel("Not a resource directory");
// No candidate of AutoFindResourceDir is valid.
inline const base::Error ErrResourceDirNotFound = base::Error::sentinel("Resource directory not found");
// The cause of every "Wrong version: <found>" error; look for it with `is`.
inline const base::Error ErrWrongVersion = base::Error::sentinel("Wrong version");

// The record of info.json; a missing key leaves its field empty.
struct infoStruct {
  std::string Info;     // JSON key "info"
  std::string Version;  // JSON key "version"
};

// info.json is read only up to this size (it holds two short texts).
inline constexpr size_t MaxInfoFileSize = 64 * 1024;

// No error if `dir` is a valid resource directory for the program and
// version; otherwise, checked in this order: the stat error, ErrNotADirectory,
// the open error of info.json, its decoding error, "Wrong version: <found>"
// (wrapping ErrWrongVersion), ErrNotAResourceDirectory.
base::Result<void> TestResourceDir(std::string_view dir, std::string_view programName, std::string_view version);

// Decodes the first JSON value of `path` into an infoStruct (what follows it is ignored).
base::Result<infoStruct> readInfoFile(const std::string& path);
// The same for a stream: ErrEOF for no value at all, ErrUnexpectedEOF for a
// value cut short, an "invalid JSON: ..." or field error otherwise.
base::Result<infoStruct> decodeInfo(base::Reader& in);

// The candidates searched from the executable's directory, in order:
// share/<name>, ../share/<name>, rsc, resources, the directory itself; each cleaned.
std::vector<std::string> resourceDirCandidates(std::string_view exeDir, std::string_view programName);

// The first valid candidate below `exeDir`; if none is, one line per candidate
// "No resource directory at location [<candidate>]: <error>" goes to `log`
// and the result is ErrResourceDirNotFound.
base::Result<std::string> AutoFindResourceDirFrom(std::string_view exeDir, std::string_view programName,
                                                  std::string_view version, const base::LineLogger& log);

// AutoFindResourceDirFrom the directory of the running executable, logging
// to the standard line logger; the error of finding the executable if that fails.
base::Result<std::string> AutoFindResourceDir(std::string_view programName, std::string_view version);

// The directory of the running executable (the target of /proc/self/exe),
// determined on the first call; start-up calls it first thing.
base::Result<std::string> executableDir();

// The path cleaned textually: repeated and trailing "/" removed, "." elements
// dropped, ".." resolved against the element before it ("/.." is "/");
// "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace fenwox::client::cmd::fenwox_client
