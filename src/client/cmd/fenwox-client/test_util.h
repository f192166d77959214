// Helpers for the start-up tests: a scratch directory that removes itself, a
// line logger whose output can be read back, and resource directories.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/line_logger.h"

namespace fenwox::client::cmd::fenwox_client::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fenwox-startup-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A resource directory at `dir` whose info.json holds `json`.
inline void makeResourceDir(const std::string& dir, const std::string& json) {
  std::filesystem::create_directories(dir);
  writeFile(dir + "/info.json", json);
}
inline constexpr const char* ValidInfo = R"({"info": "fenwox-client resource files", "version": "0.7.0"})";

// A LineLogger writing into an unlinked temporary file.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()), logger_(std::make_shared<base::LineLogger>(::fileno(file_))) {}
  ~CapturedLog() { std::fclose(file_); }
  const std::shared_ptr<const base::LineLogger>& logger() const { return logger_; }

  // Every line written so far, each without its date, time and line feed.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0) {
      all.append(buf, static_cast<size_t>(n));
      at += n;
    }
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      // "2006/01/02 15:04:05 " is 20 characters.
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      start = end + 1;
    }
    return out;
  }

 private:
  std::FILE* file_;
  std::shared_ptr<const base::LineLogger> logger_;
};

}  // namespace fenwox::client::cmd::fenwox_client::testing
