#include "net/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "net/reply.h"

namespace fenwox::net {

namespace http = boost::beast::http;

namespace {

struct Target {
  std::string path, rawPath, rawQuery;
};

std::optional<Target> parseTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.path = t.rawPath = "*";
    return t;
  }
  if (!target.empty() && target[0] == '/') {
    // The query is handed on as sent: a malformed escape in it is the
    // handler's business (form parsing reports it), not a bad request.
    size_t q = target.find('?');
    auto u = boost::urls::parse_origin_form(target.substr(0, q));
    if (!u) return std::nullopt;
    t.rawPath = std::string(u->encoded_path());
    t.path = u->path();
    if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
    return t;
  }
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return std::nullopt;
  t.rawPath = std::string(u->encoded_path());
  t.path = u->path();
  if (t.path.empty()) t.path = t.rawPath = "/";
  if (u->has_query()) t.rawQuery = std::string(u->encoded_query());
  return t;
}

// The framing the parser accepts but we do not: a second Host, any transfer
// coding but a lone "chunked" (Beast would take the body's end from a guess,
// and the rest for the next request), and an HTTP/1.1 request without Host.
std::optional<Refusal> checkFraming(const http::request_header<>& msg) {
  int hosts = 0;
  bool badCoding = false;
  for (const auto& f : msg) {
    if (f.name() == http::field::host) {
      ++hosts;
    } else if (f.name() == http::field::transfer_encoding && !equalFold(f.value(), "chunked")) {
      badCoding = true;
    }
  }
  if (hosts > 1) return Refusal{400, "400 Bad Request: too many Host headers"};
  if (badCoding) return Refusal{400, "400 Bad Request: unsupported transfer encoding"};
  if (msg.version() == 11 && hosts == 0) return Refusal{400, "400 Bad Request: missing required Host header"};
  return std::nullopt;
}

}  // namespace

std::string refusalAnswer(const Refusal& r) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      r.status, statusText(r.status), r.text.size(), r.text);
}

std::optional<Refusal> readRequestHead(ConnStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser,
                                       size_t headerLimit) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
  parser.body_limit(boost::none);
  stream.lastError = base::Error();
  boost::system::error_code ec;
  readHeader(stream, buf, parser, ec);
  if (!ec) return std::nullopt;
  if (stream.lastError || ec == http::error::end_of_stream) return Refusal{};  // closed, timed out or cut
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return Refusal{431, "431 Request Header Fields Too Large"};
  return Refusal{400, "400 Bad Request"};
}

std::expected<Request, Refusal> describeRequest(const RequestParser& parser, const Conn& conn) {
  return describeHead(parser.get(), parser.chunked(), parser.content_length(), conn.remoteAddr());
}

std::expected<Request, Refusal> describeHead(const http::request_header<>& msg, bool chunked,
                                             boost::optional<std::uint64_t> length, const std::string& remoteAddr) {
  auto target = parseTarget(std::string_view(msg.target().data(), msg.target().size()));
  if (!target || msg.version() < 10 || msg.version() > 11) return std::unexpected(Refusal{400, "400 Bad Request"});
  if (auto r = checkFraming(msg)) return std::unexpected(*r);
  Request req;
  for (const auto& f : msg) req.header.add(std::string_view(f.name_string()), std::string_view(f.value()));
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = std::move(target->path);
  req.rawPath = std::move(target->rawPath);
  req.rawQuery = std::move(target->rawQuery);
  req.host = req.header.get("Host");
  req.remoteAddr = remoteAddr;
  req.contentLength = chunked ? -1 : length ? static_cast<int64_t>(*length) : 0;
  return req;
}

std::expected<bool, Refusal> expectsContinue(const Request& req, unsigned version) {
  if (version < 11 || !req.header.has("Expect")) return false;
  if (equalFold(req.header.get("Expect"), "100-continue")) return true;
  return std::unexpected(Refusal{417, "417 Expectation Failed"});
}

}  // namespace fenwox::net
