// Runs fenwox-chunks on files in a temporary directory and checks its lines
// against the chunker and SHA-256 directly.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/key.h"

namespace {

namespace fs = std::filesystem;
using fenwox::oxel::SumKey;

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
};

Outcome run(const std::vector<std::string>& args, const fs::path& dir) {
  std::string cmd = std::string(CHUNKS_PATH);
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>'" + (dir / "stderr").string() + "'";
  Outcome o;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    o.lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  std::ifstream e(dir / "stderr");
  o.err.assign(std::istreambuf_iterator<char>(e), {});
  return o;
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::vector<std::string> cut(const std::string& data) {
  fenwox::oxel::chunking::adler32::Adler32Chunker c;
  std::vector<std::string> out;
  std::string current;
  std::span<const char> rest(data);
  while (!rest.empty()) {
    size_t k = c.Scan(rest);
    current.append(rest.data(), k);
    if (k < rest.size()) out.push_back(std::exchange(current, {}));
    rest = rest.subspan(k);
  }
  if (!current.empty() || out.empty()) out.push_back(current);
  return out;
}

class ChunksToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("fenwox-chunks-test-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& data) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(ChunksToolTest, DescribesEachFileByItsChunks) {
  const std::string small = "a small work file";
  const std::string v1 = randomBytes(300000, 1);
  std::string v2 = v1;
  v2.insert(150000, "a few new bytes");
  const std::vector<std::string> contents{small, v1, v2, ""};
  std::vector<std::string> paths;
  for (size_t i = 0; i < contents.size(); ++i) paths.push_back(write(fmt::format("f{}", i), contents[i]));
  Outcome o = run(paths, dir_);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(o.lines.size(), contents.size());
  std::vector<std::vector<std::string>> keys;
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    boost::json::object line = boost::json::parse(o.lines[i]).as_object();
    ASSERT_EQ(line.size(), 4u);
    EXPECT_EQ(line.begin()->key(), "File");
    EXPECT_EQ(line["File"].as_string(), paths[i]);
    EXPECT_EQ(line["Key"].as_string(), SumKey(contents[i]).String());
    EXPECT_EQ(line["Size"].as_int64(), static_cast<int64_t>(contents[i].size()));
    // A file of up to 131,072 bytes without a boundary is stored whole and
    // lists itself; the others list the chunker's pieces.
    auto pieces = cut(contents[i]);
    const auto& chunks = line["Chunks"].as_array();
    ASSERT_EQ(chunks.size(), pieces.size());
    std::vector<std::string> k;
    for (size_t j = 0; j < pieces.size(); ++j) {
      const auto& c = chunks[j].as_object();
      EXPECT_EQ(c.at("Key").as_string(), SumKey(pieces[j]).String());
      EXPECT_EQ(c.at("Size").as_int64(), static_cast<int64_t>(pieces[j].size()));
      k.emplace_back(c.at("Key").as_string());
    }
    keys.push_back(k);
  }
  EXPECT_EQ(keys[0], std::vector<std::string>{SumKey(small).String()});
  // The two versions share all chunks but those around the insertion.
  size_t shared = 0;
  for (const auto& k : keys[2]) shared += std::find(keys[1].begin(), keys[1].end(), k) != keys[1].end();
  EXPECT_GE(keys[1].size(), 10u);
  EXPECT_GE(shared + 2, keys[2].size());
  EXPECT_LT(shared, keys[2].size());
}

TEST_F(ChunksToolTest, BadFilesGetAMessageAndAFailingStatus) {
  const std::string good = write("good", "fine");
  const std::string big = write("big", randomBytes(5000, 3));
  const std::string chunked = write("chunked", randomBytes(40000, 4));
  struct Case {
    std::vector<std::string> args;
    std::string message;  // expected on standard error
    size_t lines;         // JSON lines still printed
    int status;
  };
  const Case cases[] = {
      {{(dir_ / "missing").string(), good}, (dir_ / "missing").string() + ": open " + (dir_ / "missing").string() + ": No such file or directory", 1, 1},
      {{dir_.string()}, dir_.string() + ": not a regular file", 0, 1},
      {{"--capacity=1000", big}, big + ": file of 5000 bytes is larger than the store (1000 bytes)", 0, 1},
      {{"--capacity=40200", chunked}, chunked + ": storing failed: Not enough space (store capacity 40200 bytes)", 0, 1},
      {{"--capacity=abc", good}, "invalid capacity abc", 0, 2},
      {{}, "Usage: fenwox-chunks", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = run(c.args, dir_);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.lines.size(), c.lines);
  }
}

}  // namespace
