/*
 * Checks how a resource directory is validated, decoded and searched for, using real directories
 * under a temporary root. The tests pin exact error texts as well as sentinel identities, because
 * the order of the checks decides which error is seen when several things are wrong. The search
 * tests lay out all five candidate places around a made-up bin directory, and the decoder is also
 * fed from an in-memory reader to control how its input arrives and fails.
 */
#include "client/cmd/fenwox-client/resource_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/stream.h"
#include "client/cmd/fenwox-client/testing/test_util.h"
#include "testing/file.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace fenwox::client::cmd::fenwox_client {
namespace {

using fenwox::testing::LogCapture;
using fenwox::testing::TempDir;
using fenwox::testing::writeFile;
using testing::ValidInfo;
using testing::makeResourceDir;

TEST(ResourceDirTest, TestResourceDirChecksInOrder) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* info;  // nullptr: no info.json
    std::string error;  // empty: valid
  };
  // Expected errors show which check comes first: "both-wrong" has a foreign info text too, yet
  // the version is reported. A JSON null, for the whole record or for the version, counts as an
  // empty version, whereas a number is a decoding error.
  const Case cases[] = {
      {"valid", ValidInfo, ""},
      {"trailing-data", R"({"info": "fenwox-client resource files", "version": "0.7.0"} garbage)", ""},
      {"extra-keys", R"({"x": 1, "version": "0.7.0", "info": "fenwox-client resource files"})", ""},
      {"no-info", nullptr, "open " + tmp / "no-info/info.json" + ": No such file or directory"},
      {"wrong-version", R"({"info": "fenwox-client resource files", "version": "0.6.9"})", "Wrong version: 0.6.9"},
      {"both-wrong", R"({"info": "other", "version": "1.0"})", "Wrong version: 1.0"},
      {"no-version", R"({"info": "fenwox-client resource files"})", "Wrong version: "},
      {"null-version", R"({"info": "fenwox-client resource files", "version": null})", "Wrong version: "},
      {"wrong-info", R"({"info": "other resource files", "version": "0.7.0"})", "Not a resource directory"},
      {"null", "null", "Wrong version: "},
      {"empty", "", "EOF"},
      {"blank", " \n\t", "EOF"},
      {"cut-short", R"({"info": "fenwox-client resource files", "vers)", "unexpected EOF"},
      {"not-json", "info=x", "invalid JSON: syntax error"},
      {"array", "[1, 2]", "info.json does not hold a JSON object"},
      {"number-version", R"({"info": "fenwox-client resource files", "version": 7})",
       "info.json: \"version\" is not a text"},
  };
  for (const auto& c : cases) {
    std::string dir = tmp / c.name;
    std::filesystem::create_directories(dir);
    // A null pointer leaves the file out and gives an open error; the empty text creates an empty
    // file and gives EOF.
    if (c.info != nullptr) writeFile(dir + "/info.json", c.info);
    auto r = TestResourceDir(dir, "fenwox-client", "0.7.0");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ResourceDirTest, DistinctErrors) {
  TempDir tmp;
  writeFile(tmp / "file", "x");
  auto file = TestResourceDir(tmp / "file", "fenwox-client", "0.7.0");
  ASSERT_FALSE(file);
  // Compares by identity with `is`, which callers can use without depending on the message text.
  EXPECT_TRUE(file.error().is(ErrNotADirectory));
  EXPECT_EQ(file.error().message(), "Not a directory");

  auto missing = TestResourceDir(tmp / "missing", "fenwox-client", "0.7.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + tmp / "missing" + ": No such file or directory");

  makeResourceDir(tmp / "old", R"({"info": "fenwox-client resource files", "version": "0.1"})");
  auto old = TestResourceDir(tmp / "old", "fenwox-client", "0.7.0");
  ASSERT_FALSE(old);
  // The message carries the version found, here 0.1, so the sentinel is what stays the same from
  // one wrong version to the next.
  EXPECT_TRUE(old.error().is(ErrWrongVersion));

  makeResourceDir(tmp / "foreign", R"({"info": "x", "version": "0.7.0"})");
  auto foreign = TestResourceDir(tmp / "foreign", "fenwox-client", "0.7.0");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is(ErrNotAResourceDirectory));

  // The program name is part of the expected text.
  makeResourceDir(tmp / "other-program", R"({"info": "other resource files", "version": "2"})");
  EXPECT_TRUE(TestResourceDir(tmp / "other-program", "other", "2"));
}

TEST(ResourceDirTest, InfoFileIsReadOnlyUpToItsLimit) {
  TempDir tmp;
  // The JSON is well formed, and its info value alone is 65536 + 10 = 65546 characters, so the
  // size limit must be what stops it, not the syntax or a mismatch of texts.
  std::string huge = R"({"info": ")" + std::string(MaxInfoFileSize + 10, 'x') + R"(", "version": "0.7.0"})";
  makeResourceDir(tmp / "huge", huge);
  auto r = TestResourceDir(tmp / "huge", "fenwox-client", "0.7.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "info.json is larger than 65536 bytes");
}

// Hands out one byte per read, then fails or ends.
class TrickleReader : public base::Reader {
 public:
  TrickleReader(std::string data, base::Error end) : data_(std::move(data)), end_(std::move(end)) {}
  base::Result<size_t> read(std::span<char> buf) override {
    // Once the data is used up, each further read gives the same error: ErrEOF makes a normal end,
    // another error a failing source.
    if (pos_ == data_.size()) return base::fail(end_);
    // Writes without looking at the buffer's size, so the caller must offer room for at least one
    // byte.
    buf[0] = data_[pos_++];
    return 1;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  base::Error end_;
};

TEST(ResourceDirTest, DecodeInfoAcrossReadsAndReadErrors) {
  // With one byte per read, keys and values are split across reads, and the decoder has to join
  // them before it can parse.
  TrickleReader whole(ValidInfo, base::ErrEOF);
  auto info = decodeInfo(whole);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Info, "fenwox-client resource files");
  EXPECT_EQ(info->Version, "0.7.0");

  // The text breaks off inside a string, which would otherwise be an unexpected EOF. The source's
  // own error must come through unchanged, so that the real cause is not hidden.
  base::Error broken = base::errorf("read /r/info.json: Input/output error");
  TrickleReader failing(R"({"info": "fenwox)", broken);
  auto r = decodeInfo(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), broken);
}

TEST(ResourceDirTest, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so ".."
  // remains. In an absolute path the root absorbs it instead: "/../a" becomes "/a".
  const Case cases[] = {
      {"", "."},          {"/", "/"},           {"a/b", "a/b"},         {"a//b/", "a/b"},
      {"./a/./b", "a/b"}, {"/a/../b", "/b"},    {"/..", "/"},           {"/../a", "/a"},
      {"..", ".."},       {"../../a", "../../a"}, {"a/..", "."},        {"a/../..", ".."},
      {"/x/bin/../share/p", "/x/share/p"},      {"x/bin/./rsc/", "x/bin/rsc"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(ResourceDirTest, Candidates) {
  EXPECT_EQ(resourceDirCandidates("/opt/f/bin", "fenwox-client"),
            (std::vector<std::string>{"/opt/f/bin/share/fenwox-client", "/opt/f/share/fenwox-client", "/opt/f/bin/rsc",
                                      "/opt/f/bin/resources", "/opt/f/bin"}));
  // From the root, "../share/p" cleans to "/share/p", the same as the first candidate. The list
  // keeps both, so its length and order do not depend on the directory.
  EXPECT_EQ(resourceDirCandidates("/", "p"), (std::vector<std::string>{"/share/p", "/share/p", "/rsc", "/resources", "/"}));
}

TEST(ResourceDirTest, AutoFindTakesTheFirstValidCandidate) {
  TempDir tmp;
  std::string bin = tmp / "bin";
  // Written out by hand in the expected search order, so that a change of order in the code fails
  // here.
  std::vector<std::string> order = {bin + "/share/fenwox-client", tmp / "share/fenwox-client", bin + "/rsc",
                                    bin + "/resources", bin};
  for (const auto& dir : order) makeResourceDir(dir, ValidInfo);
  LogCapture log;
  // Invalidating the winner each round hands the search to the next candidate.
  for (size_t i = 0; i < order.size(); i++) {
    auto found = AutoFindResourceDirFrom(bin, "fenwox-client", "0.7.0", *log.lineLogger());
    ASSERT_TRUE(found) << i << ": " << found.error().message();
    EXPECT_EQ(*found, order[i]);
    // Version "0" no longer matches 0.7.0, while the directory itself stays in place. In round i
    // the first i candidates are therefore present but invalid.
    writeFile(order[i] + "/info.json", R"({"info": "fenwox-client resource files", "version": "0"})");
  }
  // Later rounds passed over invalid candidates before finding a valid one; those rejections must
  // not be logged when the search succeeds.
  EXPECT_TRUE(log.lines().empty());
}

TEST(ResourceDirTest, AutoFindLogsEveryCandidateWhenNoneIsValid) {
  TempDir tmp;
  std::string bin = tmp / "bin";
  // The layout gives the candidates different faults: both share directories are missing, rsc is a
  // file, resources has the wrong version, and bin itself has no info.json.
  std::filesystem::create_directories(bin);
  writeFile(bin + "/rsc", "a file");
  makeResourceDir(bin + "/resources", R"({"info": "fenwox-client resource files", "version": "0.6"})");
  LogCapture log;
  auto found = AutoFindResourceDirFrom(bin, "fenwox-client", "0.7.0", *log.lineLogger());
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is(ErrResourceDirNotFound));
  EXPECT_EQ(found.error().message(), "Resource directory not found");
  // Comparing the whole list checks the search order, the wording and that nothing else was
  // logged.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "No resource directory at location [" + bin + "/share/fenwox-client]: stat " + bin +
                    "/share/fenwox-client: No such file or directory",
                "No resource directory at location [" + tmp / "share/fenwox-client" + "]: stat " +
                    tmp / "share/fenwox-client" + ": No such file or directory",
                "No resource directory at location [" + bin + "/rsc]: Not a directory",
                "No resource directory at location [" + bin + "/resources]: Wrong version: 0.6",
                "No resource directory at location [" + bin + "]: open " + bin +
                    "/info.json: No such file or directory",
            }));
}

TEST(ResourceDirTest, ExecutableDirIsThisProgramsDirectory) {
  auto dir = executableDir();
  ASSERT_TRUE(dir) << dir.error().message();
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink does not end its result with a null byte, so the string is built from the returned
  // length.
  EXPECT_EQ(*dir, std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path().string());
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client
