// Runs fenwox-chunks on files in a temporary directory and checks its lines
// against the chunker and SHA-256 directly.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/key.h"

namespace {

namespace fs = std::filesystem;
using fenwox::oxel::SumKey;

// The status stays -1 when the shell cannot be started or does not exit normally, so it never
// equals a status that the tests expect.
struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
};

// Runs the program with `args`; `shellPrefix` runs first in the same shell
// (a resource limit, for example).
Outcome run(const std::vector<std::string>& args, const fs::path& dir, const std::string& shellPrefix = "") {
  // Each argument is put in single quotes, so spaces and most special characters reach the program
  // as they are; an argument must not contain a single quote itself.
  std::string cmd = shellPrefix + std::string(CHUNKS_PATH);
  for (const auto& a : args) cmd += " '" + a + "'";
  // popen carries standard output only, so standard error goes through a file in `dir`, which must
  // exist. Each run overwrites that file.
  cmd += " 2>'" + (dir / "stderr").string() + "'";
  Outcome o;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to end, so the error file is complete when it is read below.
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

// The standard fixes the output of mt19937, so a seed gives the same bytes, and with them the same
// chunk boundaries, in each run. The numeric bounds in the tests depend on that.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// The reference the tool is measured against: it feeds the whole input to the chunker, while the
// tool reads in blocks. A result of Scan below the length of the input marks a boundary after that
// many bytes; a result equal to it means that no boundary was reported. For 10 bytes, a first Scan
// of 4 yields a 4-byte piece, and a second of 6 leaves 6 bytes for the end.
std::vector<std::string> cut(const std::string& data) {
  fenwox::oxel::chunking::adler32::Adler32Chunker c;
  std::vector<std::string> out;
  std::string current;
  std::span<const char> rest(data);
  while (!rest.empty()) {
    size_t k = c.Scan(rest);
    current.append(rest.data(), k);
    // The exchange hands over the finished piece and leaves `current` empty for the next one.
    if (k < rest.size()) out.push_back(std::exchange(current, {}));
    rest = rest.subspan(k);
  }
  // Adds the bytes after the last boundary. Empty data yields one empty piece, as the tool lists
  // an empty file as one chunk of size 0, so callers may use the first piece unchecked.
  if (!current.empty() || out.empty()) out.push_back(current);
  return out;
}

class ChunksToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / fmt::format("fenwox-chunks-test-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The file is closed when the statement ends, so a program started afterwards sees all of it.
  // Writing the same name again replaces the content.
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
  // Adds 15 bytes in the middle, so all later content moves to other offsets. Boundaries that
  // depend on content, not on position, fall into step again soon after.
  v2.insert(150000, "a few new bytes");
  // The order matters: the checks after the loop use index 0 for the small file and 1 and 2 for
  // the two versions.
  const std::vector<std::string> contents{small, v1, v2, ""};
  std::vector<std::string> paths;
  for (size_t i = 0; i < contents.size(); ++i) paths.push_back(write(fmt::format("f{}", i), contents[i]));
  std::vector<std::string> args = {"-json"};
  args.insert(args.end(), paths.begin(), paths.end());
  Outcome o = run(args, dir_);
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
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same `j`.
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
  // The only chunk of a small file is the file itself, so the chunk's key equals the file's key.
  EXPECT_EQ(keys[0], std::vector<std::string>{SumKey(small).String()});
  // The two versions share all chunks but those around the insertion.
  size_t shared = 0;
  // Each comparison adds 0 or 1, so this counts the chunks of the second version that the first
  // one has too.
  for (const auto& k : keys[2]) shared += std::find(keys[1].begin(), keys[1].end(), k) != keys[1].end();
  EXPECT_GE(keys[1].size(), 10u);
  // At most two chunks of the second version may be new. The next check wants at least one, since
  // the inserted bytes have to be in some chunk.
  EXPECT_GE(shared + 2, keys[2].size());
  EXPECT_LT(shared, keys[2].size());
}

TEST_F(ChunksToolTest, BadFilesGetAMessageAndAFailingStatus) {
  const std::string good = write("good", "fine");
  const std::string big = write("big", randomBytes(5000, 3));
  // Meant for the 40200-byte store below. The file passes the first size check, as 40000 + 112 =
  // 40112 fits, but storing it as several chunks costs more than that and fails later.
  const std::string chunked = write("chunked", randomBytes(40000, 4));
  struct Case {
    std::vector<std::string> args;
    std::string message;  // expected on standard error
    size_t lines;         // JSON lines still printed
    int status;
  };
  // Status 1 stands for a file that could not be handled, 2 for a wrong command line. The first
  // case also shows that a missing file does not stop the next one: the good file still gets its
  // line.
  const Case cases[] = {
      {{"-json", (dir_ / "missing").string(), good}, (dir_ / "missing").string() + ": open " + (dir_ / "missing").string() + ": No such file or directory", 1, 1},
      {{dir_.string()}, dir_.string() + ": not a regular file", 0, 1},
      {{"-capacity=1000", big}, big + ": file of 5000 bytes is larger than the store (1000 bytes)", 0, 1},
      {{"-capacity", "40200", chunked}, chunked + ": storing failed: Not enough space (store capacity 40200 bytes)", 0, 1},
      {{"-capacity=abc", good}, "fenwox-chunks: invalid value \"abc\" for flag -capacity: parse error\nUsage of fenwox-chunks:", 0, 2},
      {{"-capacity=0", good}, "fenwox-chunks: invalid capacity 0\nUsage of fenwox-chunks:", 0, 2},
      {{"--unknown", good}, "fenwox-chunks: flag provided but not defined: -unknown\nUsage of fenwox-chunks:", 0, 2},
      {{}, "fenwox-chunks: no file given\nUsage of fenwox-chunks:", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = run(c.args, dir_);
    EXPECT_EQ(o.status, c.status);
    // Only a part has to match, because after a usage error the list of options follows the
    // message.
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.lines.size(), c.lines);
  }
}

// Streaming and storing agree line for line (the keys of a line in the same
// order); a file larger than a store still describes without one.
TEST_F(ChunksToolTest, StreamingAgreesWithTheStore) {
  const std::string path = write("v", randomBytes(700000, 8));
  Outcome streamed = run({"-json", path}, dir_);
  // The two runs take different paths through the tool: one writes the JSON piece by piece, the
  // other builds an object after storing the file. Comparing the raw lines therefore covers the
  // order of the keys as well as the values.
  Outcome stored = run({"-json", "-capacity=2000000", path}, dir_);
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  ASSERT_EQ(stored.status, 0) << stored.err;
  ASSERT_EQ(streamed.lines.size(), 1u);
  EXPECT_EQ(streamed.lines, stored.lines);
  // 700000 + 112 bytes exceed the capacity, so the file is refused before any of it is stored.
  Outcome small = run({"-capacity=100000", path}, dir_);
  EXPECT_EQ(small.status, 1);
  EXPECT_EQ(run({"-json", path}, dir_).lines, streamed.lines);
}

// A sparse file of 1.625 GiB, larger than the node's store (1.5 GiB), read by a process
// limited to 300 MB of address space: the description streams.
TEST_F(ChunksToolTest, FileLargerThanStoreAndMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes reserve more address space than the limit";
#endif
  const auto path = dir_ / "huge";
  { std::ofstream(path, std::ios::binary); }
  // 13312 × 131072 = 1744830464 bytes, against 1610612736 for the node's store. A whole multiple
  // of the largest chunk leaves no shorter chunk at the end.
  const int64_t size = int64_t{13312} * 131072;
  // Growing the empty file makes it read as zeros without writing them, so it takes hardly any
  // disk space where sparse files are supported.
  fs::resize_file(path, static_cast<uintmax_t>(size));
  // The limit is given in KiB and holds for the shell that popen starts and its children, not for
  // the test process.
  Outcome o = run({"-json", path.string()}, dir_, "ulimit -v 300000; ");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(o.lines.size(), 1u);
  boost::json::object line = boost::json::parse(o.lines[0]).as_object();
  EXPECT_EQ(line["Size"].as_int64(), size);
  const auto& chunks = line["Chunks"].as_array();
  ASSERT_EQ(chunks.size(), 13312u);  // zeros cut only at the 131,072-byte maximum
  const std::string zeros = SumKey(std::string(131072, '\0')).String();
  // ASSERT stops at the first wrong chunk instead of printing thousands of failures.
  for (const auto& c : chunks) {
    ASSERT_EQ(c.at("Key").as_string(), zeros);
    ASSERT_EQ(c.at("Size").as_int64(), 131072);
  }
}

TEST_F(ChunksToolTest, CompareCountsWhatATransferSkips) {
  const std::string v1 = randomBytes(400000, 21);
  // The new file is 200000 + 13 + 200000 + 50000 = 450013 bytes. Besides the chunks at the
  // insertion, one at offset 400013 can be new, where the old end meets the repeated head.
  std::string v2 = v1.substr(0, 200000) + "inserted text" + v1.substr(200000) + v1.substr(0, 50000);
  const std::string oldPath = write("old", v1);
  const std::string newPath = write("new", v2);
  Outcome o = run({"-compare", "-json", oldPath, newPath}, dir_);
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(o.lines.size(), 1u);
  // The same figures from the chunker directly.
  std::set<std::string> oldKeys, sent;
  for (const auto& c : cut(v1)) oldKeys.insert(SumKey(c).String());
  int64_t chunks = 0, inOld = 0, bytesInOld = 0, toSend = 0;
  for (const auto& c : cut(v2)) {
    ++chunks;
    std::string k = SumKey(c).String();
    // A chunk that OLD has counts each time it occurs. One that OLD lacks adds to `toSend` only
    // the first time, when insert reports a new key, so the two byte counts can add up to less
    // than the size of NEW.
    if (oldKeys.contains(k)) {
      ++inOld;
      bytesInOld += static_cast<int64_t>(c.size());
    } else if (sent.insert(k).second) {
      toSend += static_cast<int64_t>(c.size());
    }
  }
  boost::json::object line = boost::json::parse(o.lines[0]).as_object();
  EXPECT_EQ(line["Old"].as_string(), oldPath);
  EXPECT_EQ(line["New"].as_string(), newPath);
  EXPECT_EQ(line["Chunks"].as_int64(), chunks);
  EXPECT_EQ(line["Size"].as_int64(), static_cast<int64_t>(v2.size()));
  EXPECT_EQ(line["ChunksInOld"].as_int64(), inOld);
  EXPECT_EQ(line["BytesInOld"].as_int64(), bytesInOld);
  EXPECT_EQ(line["BytesToSend"].as_int64(), toSend);
  // The tail repeats the head: those chunks are in OLD; only the chunks
  // around the insertion travel.
  EXPECT_GT(bytesInOld, 400000);
  EXPECT_LT(toSend, 140000);

  // Both files are opened before either is scanned; the message carries the path of the one that
  // failed.
  Outcome missing = run({"-compare", oldPath, (dir_ / "nope").string()}, dir_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nope: open"), std::string::npos) << missing.err;
  // A single path is a wrong command line, hence 2 and not 1.
  EXPECT_EQ(run({"-compare", oldPath}, dir_).status, 2);

  // Without -json, the same figures for a person.
  Outcome human = run({"-compare", oldPath, newPath}, dir_);
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.lines, std::vector<std::string>{fmt::format(
                             "{} against {}: {} chunks, {} bytes; {} chunks ({} bytes) already in {}; {} bytes to send",
                             newPath, oldPath, chunks, v2.size(), inOld, bytesInOld, oldPath, toSend)});
}

// Without -json each file gets one line for a person; -h and -version answer
// as in the other companion programs.
TEST_F(ChunksToolTest, SummaryHelpAndVersion) {
  const std::string data = randomBytes(300000, 5);
  const std::string path = write("summary", data);
  const std::string small = write("small", "tiny");
  auto pieces = cut(data);
  // `cut` returns at least one piece, so the first one can serve as the starting value.
  int64_t smallest = static_cast<int64_t>(pieces[0].size()), largest = smallest;
  for (const auto& p : pieces) {
    smallest = std::min<int64_t>(smallest, static_cast<int64_t>(p.size()));
    largest = std::max<int64_t>(largest, static_cast<int64_t>(p.size()));
  }
  // The average is an integer division here as in the tool, so both round down: 37 chunks would
  // give 8108.
  const std::string big = fmt::format("{}: {} chunks, 300000 bytes (chunks of {} to {} bytes, {} on average), key {}",
                                      path, pieces.size(), smallest, largest, 300000 / pieces.size(),
                                      SumKey(data).String());
  // With a single chunk the line has no range and no average, and the word is singular.
  const std::string tiny = small + ": 1 chunk, 4 bytes, key " + SumKey("tiny").String();
  // The same two lines are expected with and without a store, in the order of the paths.
  for (const std::vector<std::string>& args : {std::vector<std::string>{path, small},
                                               std::vector<std::string>{"-capacity", "2000000", path, small}}) {
    Outcome o = run(args, dir_);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.lines, (std::vector<std::string>{big, tiny}));
  }
  // Help that was asked for is no error: the status is 0, yet the text goes to standard error and
  // standard output stays empty.
  for (const char* h : {"-h", "-help", "--help"}) {
    Outcome o = run({h}, dir_);
    EXPECT_EQ(o.status, 0) << h;
    EXPECT_TRUE(o.lines.empty());
    EXPECT_TRUE(o.err.starts_with("Usage of fenwox-chunks:\n")) << o.err;
    EXPECT_NE(o.err.find("  -json\n"), std::string::npos) << o.err;
  }
  Outcome v = run({"-version"}, dir_);
  EXPECT_EQ(v.status, 0);
  // The version is spelled out, so this line has to change together with the program's version.
  EXPECT_EQ(v.lines, std::vector<std::string>{"fenwox-chunks 0.7.0"});
}

}  // namespace
