// TempDir: a scratch directory under the system's temporary directory,
// removed with everything in it when the object goes.
//
// Thread-safety: an object is used by one thread; distinct objects are
// independent.
#pragma once

#include <string>
#include <string_view>

namespace fenwox::testing {

class TempDir {
 public:
  // A new, empty directory named "fenwox-<prefix>-XXXXXX"; throws if none
  // can be made.
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace fenwox::testing
