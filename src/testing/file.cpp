/*
 * Both functions work in binary mode, so bytes pass unchanged, and stream failures are not
 * reported to the caller.
 */
#include "testing/file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fenwox::testing {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view content) {
  auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, so there is no directory to create.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace fenwox::testing
