#include "net/request_parser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "net/test_util.h"

namespace fenwox::net {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// The server end of a loopback connection on which a client sent `bytes`
// (and then shut its sending side, with `thenClose`), with the request head
// read from it.
struct Received {
  std::unique_ptr<RawClient> client;
  std::shared_ptr<Conn> conn;
  std::unique_ptr<ConnStream> stream;
  boost::beast::flat_buffer buf;
  std::unique_ptr<RequestParser> parser = std::make_unique<RequestParser>();
  std::optional<Refusal> refusal;
};

std::unique_ptr<Received> receive(std::string_view bytes, bool thenClose = false, size_t headerLimit = 1 << 20) {
  auto r = std::make_unique<Received>();
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(lfd, 1), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  r->client = std::make_unique<RawClient>(ntohs(a.sin_port));
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  EXPECT_GE(fd, 0);
  r->conn = std::make_shared<Conn>(fd);
  r->conn->setReadDeadline(deadlineAfter(5s));  // a mistake here fails, never hangs
  r->stream = std::make_unique<ConnStream>(*r->conn);
  EXPECT_TRUE(r->client->send(bytes));
  if (thenClose) r->client->shutdownWrite();
  r->refusal = readRequestHead(*r->stream, r->buf, *r->parser, headerLimit);
  return r;
}

TEST(RequestParser, RequestsAreDescribedForTheHandler) {
  struct Case {
    std::string bytes;
    std::string method, path, rawPath, rawQuery, host;
    int64_t contentLength;
  };
  std::vector<Case> cases = {
      {"GET /a%2Fb/c?x=%20&y HTTP/1.1\r\nHost: h:1\r\n\r\n", "GET", "/a/b/c", "/a%2Fb/c", "x=%20&y", "h:1", 0},
      // The absolute form a proxy client sends: its path and query count.
      {"GET http://example.com/p%41?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET", "/pA", "/p%41", "q=1",
       "example.com", 0},
      {"GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET", "/", "/", "", "example.com", 0},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", "*", "", "h", 0},
      {"POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST", "/up", "/up", "", "h", 5},
      {"POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", "POST", "/up", "/up", "", "h", -1},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", "", 0},  // HTTP/1.0 needs no Host
  };
  for (const auto& c : cases) {
    auto r = receive(c.bytes);
    ASSERT_FALSE(r->refusal) << c.bytes << " -> " << r->refusal->status;
    auto req = describeRequest(*r->parser, *r->conn);
    ASSERT_TRUE(req) << c.bytes << " -> " << req.error().text;
    EXPECT_EQ(req->method, c.method) << c.bytes;
    EXPECT_EQ(req->target, c.bytes.substr(c.method.size() + 1, c.bytes.find(" HTTP/") - c.method.size() - 1));
    EXPECT_EQ(req->path, c.path) << c.bytes;
    EXPECT_EQ(req->rawPath, c.rawPath) << c.bytes;
    EXPECT_EQ(req->rawQuery, c.rawQuery) << c.bytes;
    EXPECT_EQ(req->host, c.host) << c.bytes;
    EXPECT_EQ(req->header.get("Host"), c.host) << c.bytes;
    EXPECT_EQ(req->contentLength, c.contentLength) << c.bytes;
    EXPECT_EQ(req->remoteAddr, r->conn->remoteAddr());
    EXPECT_EQ(req->remoteAddr.rfind("127.0.0.1:", 0), 0u);
    EXPECT_FALSE(req->body);  // the connection sets the body and the context
  }
}

TEST(RequestParser, RefusalsSayWhatWasWrong) {
  struct Case {
    std::string bytes;
    int status;
    std::string_view text;
    size_t headerLimit = 1 << 20;
    bool thenClose = false;
  };
  std::vector<Case> cases = {
      {"NONSENSE\r\n\r\n", 400, "400 Bad Request"},
      {"GET noslash HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400,
       "400 Bad Request: unsupported transfer encoding"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large", 1024},
      // A client that goes away mid-header gets no answer.
      {"GET / HTTP/1.1\r\nHo", 0, "", 1 << 20, true},
      {"", 0, "", 1 << 20, true},
  };
  for (const auto& c : cases) {
    auto r = receive(c.bytes, c.thenClose, c.headerLimit);
    Refusal got;
    if (r->refusal) {
      got = *r->refusal;
    } else if (auto req = describeRequest(*r->parser, *r->conn); !req) {
      got = req.error();
    } else {
      ADD_FAILURE() << c.bytes << " was accepted";
      continue;
    }
    EXPECT_EQ(got.status, c.status) << c.bytes.substr(0, 60);
    EXPECT_EQ(got.text, c.text) << c.bytes.substr(0, 60);
  }
}

TEST(RequestParser, OnlyHundredContinueIsAnExpectationWeMeet) {
  struct Case {
    std::string bytes;
    std::variant<bool, int> expected;  // waits for "100 Continue", or the refusal's status
  };
  std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: something\r\nContent-Length: 1\r\n\r\n", 417},
      // HTTP/1.0 knows no expectations: ignored.
      {"POST / HTTP/1.0\r\nExpect: something\r\nContent-Length: 1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    auto r = receive(c.bytes);
    ASSERT_FALSE(r->refusal) << c.bytes;
    auto req = describeRequest(*r->parser, *r->conn);
    ASSERT_TRUE(req) << c.bytes;
    auto got = expectsContinue(*req, r->parser->get().version());
    if (std::holds_alternative<bool>(c.expected)) {
      ASSERT_TRUE(got) << c.bytes;
      EXPECT_EQ(*got, std::get<bool>(c.expected)) << c.bytes;
    } else {
      ASSERT_FALSE(got) << c.bytes;
      EXPECT_EQ(got.error().status, std::get<int>(c.expected));
      EXPECT_EQ(got.error().text, "417 Expectation Failed");
    }
  }
}

}  // namespace
}  // namespace fenwox::net
