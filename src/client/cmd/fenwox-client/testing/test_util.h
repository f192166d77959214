// Helpers for the start-up tests: resource directories. Scratch directories,
// file contents and captured logs come from testing/.
#pragma once

#include <filesystem>
#include <string>

#include "testing/file.h"

namespace fenwox::client::cmd::fenwox_client::testing {

// A resource directory at `dir` whose info.json holds `json`.
inline void makeResourceDir(const std::string& dir, const std::string& json) {
  std::filesystem::create_directories(dir);
  fenwox::testing::writeFile(dir + "/info.json", json);
}
inline constexpr const char* ValidInfo = R"({"info": "fenwox-client resource files", "version": "0.7.0"})";

}  // namespace fenwox::client::cmd::fenwox_client::testing
