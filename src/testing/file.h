// Whole-file reading and writing for tests: read a file into a string, write
// a string as a file's whole content.
//
// Thread-safety: no shared state.
#pragma once

#include <string>
#include <string_view>

namespace fenwox::testing {

// The whole content of the file at `path`; empty if it cannot be read.
std::string readFile(const std::string& path);

// Replaces the content of the file at `path` by `content`, creating the file
// and its parent directories as needed.
void writeFile(const std::string& path, std::string_view content);

}  // namespace fenwox::testing
