/*
 * Drives FileServer in two ways: the table tests hand a Request built in memory to ServeHTTP and
 * read the answer back from a ResponseRecorder, while the last fixture test sends curl through a
 * listening Server. The fixture builds a fresh directory tree before each of its tests and removes
 * it afterwards, so the cases can rely on exact contents, sizes and symbolic links. Two small
 * tests without the fixture cover the choice of root and the extension lookup.
 */
#include "net/files/file_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "net/http_date.h"
#include "net/message/response_recorder.h"
#include "net/server.h"
#include "net/test_util.h"

namespace fenwox::net::files {
namespace {

namespace fs = std::filesystem;
using message::ResponseRecorder;

// A resource tree: <base>/htroot is the root; <base>/secret.txt lies outside it.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep the name unique, so test processes running side by
    // side do not delete each other's tree.
    base_ = fs::path(::testing::TempDir()) / fmt::format("files-{}-{}", getpid(), std::random_device()());
    root_ = base_ / "htroot";
    fs::create_directories(root_ / "js");
    fs::create_directories(root_ / "css");
    fs::create_directories(root_ / "img");
    fs::create_directories(root_ / "empty");
    write(root_ / "js" / "app.js", "console.log('hi');\n");
    write(root_ / "css" / "site.CSS", "body{}");
    // The numbers 0000 to 0999 end to end make 4000 bytes in which each aligned group of four
    // differs, so a slice from a wrong offset shows up: bytes 4 to 7 are "0001".
    for (int i = 0; i < 1000; ++i) bigContent_ += fmt::format("{:04d}", i);
    write(root_ / "img" / "logo.png", bigContent_);
    write(root_ / "index.html", "<html>home</html>");
    write(root_ / "notes", "plain words");
    // The length is passed because the data has a NUL at index 2, where a plain C string would
    // end.
    write(root_ / "blob", std::string("\x01\x02\x00\x03", 4));
    // The percent signs are part of the name on disk, so this file is found only if a path is
    // decoded once and not again.
    write(root_ / "%2e%2e", "a file named like an escape");
    write(base_ / "secret.txt", "top secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "js" / "out.js");
    // This link leads to the root's parent and so forms a cycle. TearDown can still finish,
    // because remove_all deletes a link without following it.
    fs::create_symlink(base_, root_ / "up");
    fs::create_symlink(root_ / "js" / "app.js", root_ / "inside.js");
    auto server = FileServer::New(root_.string());
    ASSERT_TRUE(server.has_value()) << server.error().message();
    // FileServer has no public default constructor, so the fixture holds it in an optional and
    // fills it once the tree exists.
    server_.emplace(std::move(*server));
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p, std::string_view content) {
    std::ofstream f(p, std::ios::binary);
    f << content;
  }

  // Skips the connection and the parser: `path` stands for the decoded path and `rawPath` for the
  // escaped one, equal to `path` unless given. Header pairs go in with add, so a case may repeat a
  // name.
  ResponseRecorder get(std::string path, std::vector<std::pair<std::string, std::string>> header = {},
                       std::string method = "GET", std::string rawPath = "") {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    // Copies from req.path, since `path` was moved from just above.
    req.rawPath = rawPath.empty() ? req.path : std::move(rawPath);
    for (auto& [k, v] : header) req.header.add(k, v);
    ResponseRecorder w;
    server_->ServeHTTP(w, req);
    return w;
  }

  fs::path base_, root_;
  std::string bigContent_;
  std::optional<FileServer> server_;
};

TEST_F(FileServerTest, ServesFilesWithTypes) {
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  // Neither /notes nor /blob has an extension, yet they expect different types, so the name alone
  // cannot decide there. "//js/./app.js" shows that empty and "." segments are tolerated, unlike
  // "..".
  std::vector<Case> cases = {
      {"/js/app.js", "console.log('hi');\n", "text/javascript; charset=utf-8"},
      {"/css/site.CSS", "body{}", "text/css; charset=utf-8"},
      {"/img/logo.png", bigContent_, "image/png"},
      {"/", "<html>home</html>", "text/html; charset=utf-8"},
      {"//js/./app.js", "console.log('hi');\n", "text/javascript; charset=utf-8"},
      {"/notes", "plain words", "text/plain; charset=utf-8"},
      {"/blob", std::string("\x01\x02\x00\x03", 4), "application/octet-stream"},
      {"/inside.js", "console.log('hi');\n", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto w = get(c.path);
    EXPECT_EQ(w.status(), 200) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
    EXPECT_EQ(w.sentHeader().get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.sentHeader().get("Content-Length"), std::to_string(c.body.size())) << c.path;
    EXPECT_EQ(w.sentHeader().get("Accept-Ranges"), "bytes");
  }
  // HEAD announces the length a GET would have, 4000, but sends no body.
  auto head = get("/img/logo.png", {}, "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.sentHeader().get("Content-Length"), std::to_string(bigContent_.size()));
  auto post = get("/js/app.js", {}, "POST");
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.body(), "Method not allowed\n");
}

TEST_F(FileServerTest, NeverLeavesTheRoot) {
  struct Case {
    std::string path, rawPath;
    int status;
  };
  // Pairs with a raw path show what a client would send for the decoded one: "/%252e%252e" decodes
  // once to "/%2e%2e", a plain file name, and is served. The NUL case passes its length, 13, as 10
  // bytes of path, the NUL and "/x"; without it the string would end at "/js/app.js" and give 200.
  std::vector<Case> cases = {
      {"/../secret.txt", "", 400},
      {"/js/../../secret.txt", "", 400},
      {"/..", "", 400},
      {"/../secret.txt", "/%2e%2e/secret.txt", 400},
      {"/js/../../secret.txt", "/js/%2E%2E/%2e%2e/secret.txt", 400},
      {"/a/../../secret.txt", "/a%2f..%2f..%2fsecret.txt", 400},
      {"/%2e%2e", "/%252e%252e", 200},  // a file of that name inside the root
      {"/js/out.js", "", 404},          // a symlink to a file outside
      {"/up/secret.txt", "", 404},      // a symlink to a directory outside
      {"/up", "", 404},
      {std::string("/js/app.js\0/x", 13), "", 400},
      {"/missing.js", "", 404},
      {"/js/app.js/more", "", 404},
      {"/empty", "", 404},  // a directory without index.html: no listing
  };
  for (const auto& c : cases) {
    auto w = get(c.path, {}, "GET", c.rawPath);
    EXPECT_EQ(w.status(), c.status) << c.path << " raw " << c.rawPath;
    // Holds for the refusals too: an error text that repeated the requested path would contain
    // "secret" and fail here.
    EXPECT_EQ(w.body().find("secret"), std::string::npos) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n") << c.path;
    }
  }
}

TEST_F(FileServerTest, ConditionalGet) {
  struct stat st {};
  // The expected date comes from the file itself. HTTP dates have whole seconds, so st_mtime
  // without its fraction is what the server must compare with.
  ASSERT_EQ(stat((root_ / "js" / "app.js").c_str(), &st), 0);
  std::string lastModified = formatHTTPDate(st.st_mtime);
  auto w = get("/js/app.js");
  EXPECT_EQ(w.sentHeader().get("Last-Modified"), lastModified);
  struct Case {
    std::string ims;
    int status;
  };
  // An equal or later date means the client's copy is current. One second earlier makes the file
  // newer, and a date that cannot be parsed is ignored as if the field were absent.
  std::vector<Case> cases = {
      {lastModified, 304},
      {formatHTTPDate(st.st_mtime + 3600), 304},
      {formatHTTPDate(st.st_mtime - 1), 200},
      {"not a date", 200},
  };
  for (const auto& c : cases) {
    auto r = get("/js/app.js", {{"If-Modified-Since", c.ims}});
    EXPECT_EQ(r.status(), c.status) << c.ims;
    EXPECT_EQ(r.body().empty(), c.status == 304) << c.ims;
  }
  // If-None-Match takes precedence over If-Modified-Since, so the date that gave 304 above no
  // longer does once a tag that does not match is present.
  EXPECT_EQ(get("/js/app.js", {{"If-Modified-Since", lastModified}, {"If-None-Match", "\"x\""}}).status(), 200);
}

TEST_F(FileServerTest, ByteRanges) {
  const int64_t size = static_cast<int64_t>(bigContent_.size());
  struct Case {
    std::string range;
    int status;
    int64_t start, length;  // of the expected body, for 206
  };
  // The last byte is 3999. An end beyond it is clamped, so 3990-99999 gives 10 bytes, and a suffix
  // longer than the file gives all of it, still as 206. A start at 4000 or a suffix of zero
  // selects nothing and gives 416, whereas a malformed range (5-1, x-y) or another unit is ignored
  // and gives 200.
  std::vector<Case> cases = {
      {"bytes=0-9", 206, 0, 10},
      {"bytes=100-", 206, 100, size - 100},
      {"bytes=-5", 206, size - 5, 5},
      {"bytes=-100000", 206, 0, size},
      {"bytes=3990-99999", 206, 3990, 10},
      {"bytes=4000-", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      {"bytes=5-1", 200, 0, size},
      {"bytes=0-1,5-6", 200, 0, size},  // several ranges: the whole file
      {"items=0-1", 200, 0, size},
      {"bytes=x-y", 200, 0, size},
  };
  for (const auto& c : cases) {
    auto w = get("/img/logo.png", {{"Range", c.range}});
    EXPECT_EQ(w.status(), c.status) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(w.body(), bigContent_.substr(c.start, c.length)) << c.range;
      // Content-Range names the last byte, not the one after it: start 100 and length 3900 give
      // "bytes 100-3999/4000".
      EXPECT_EQ(w.sentHeader().get("Content-Range"), fmt::format("bytes {}-{}/{}", c.start, c.start + c.length - 1, size));
      EXPECT_EQ(w.sentHeader().get("Content-Length"), std::to_string(c.length));
    } else if (c.status == 416) {
      EXPECT_EQ(w.sentHeader().get("Content-Range"), fmt::format("bytes */{}", size)) << c.range;
    } else {
      EXPECT_EQ(w.body(), bigContent_) << c.range;
    }
  }
  struct stat st {};
  ASSERT_EQ(stat((root_ / "img" / "logo.png").c_str(), &st), 0);
  // The range is honoured only while the If-Range date equals the file's. With a date 60 seconds
  // off, the client's part may belong to other contents, so the whole file is sent.
  EXPECT_EQ(get("/img/logo.png", {{"Range", "bytes=0-0"}, {"If-Range", formatHTTPDate(st.st_mtime)}}).status(), 206);
  EXPECT_EQ(get("/img/logo.png", {{"Range", "bytes=0-0"}, {"If-Range", formatHTTPDate(st.st_mtime - 60)}}).status(), 200);
}

TEST(FileServer, RootMustBeADirectory) {
  EXPECT_FALSE(FileServer::New("/nonexistent/dir/for/sure").has_value());
  // Names a regular file where the system has one; where it is missing, New must fail just the
  // same.
  EXPECT_FALSE(FileServer::New("/etc/hostname").has_value());
  auto r = FileServer::New(::testing::TempDir());
  ASSERT_TRUE(r.has_value());
  // TempDir usually ends in a slash, which New has to drop to keep the form promised for root_.
  EXPECT_NE(r->root().back(), '/');
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(ContentTypeByExtension("a/b/c.JPEG"), "image/jpeg");
  EXPECT_EQ(ContentTypeByExtension("noext"), "");
  // The dot belongs to a directory, so it must not count as the start of an extension.
  EXPECT_EQ(ContentTypeByExtension("dir.d/noext"), "");
}

std::string run(const std::string& cmd) { return net::testing::commandOutput(cmd); }

TEST_F(FileServerTest, ThroughARealServer) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  Server server(server_->handler());
  // Port 0 lets the system pick a free port, so the address can be asked for only after listen.
  ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
  server.start();
  std::string url = "http://" + server.address();
  EXPECT_EQ(run("curl -s " + url + "/js/app.js"), "console.log('hi');\n");
  // Both ends of curl's range are included, so 4-7 is four bytes.
  EXPECT_EQ(run("curl -s -r 4-7 " + url + "/img/logo.png"), bigContent_.substr(4, 4));
  // curl resolves "/../" itself unless asked not to; the server refuses it either way.
  EXPECT_EQ(run("curl -s --path-as-is -o /dev/null -w '%{http_code}' " + url + "/../secret.txt"), "400");
  EXPECT_EQ(run("curl -s --path-as-is -o /dev/null -w '%{http_code}' " + url + "/%2e%2e/secret.txt"), "400");
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + url + "/js/out.js"), "404");
  // Writes the header to standard output and drops the body, so only header text is searched.
  auto lm = run("curl -s -D - -o /dev/null " + url + "/js/app.js");
  EXPECT_NE(lm.find("Last-Modified: "), std::string::npos) << lm;
  server.stop();
}

}  // namespace
}  // namespace fenwox::net::files
