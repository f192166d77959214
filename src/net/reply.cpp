/*
 * Builds short answers on a ResponseWriter: header fields are set first, then writeHeader fixes
 * the status, then the body is written. notFound goes through writeError; redirect resolves
 * relative targets with the router's cleanPath and takes its link text from statusText. Failures
 * to write the body are ignored, as these functions have no result to report them in.
 */
#include "net/reply.h"

#include <boost/beast/http/status.hpp>

#include <string>

#include "base/html.h"
#include "base/stream.h"
#include "net/router.h"

namespace fenwox::net {

void writeError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  // A length set earlier was meant for another body and would not fit this one.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  (void)base::writeString(w, body);
}

void notFound(ResponseWriter& w) { writeError(w, "404 page not found", 404); }

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string target(location);
  // A relative target is resolved against the request's path.
  if (target.find("://") == std::string::npos && (target.empty() || target[0] != '/')) {
    // For path "/a/b" and location "c?x=1", the directory is "/a/" and the target becomes
    // "/a/c?x=1".
    std::string dir = r.path;
    auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
    bool trailing = !target.empty() && target.back() == '/';
    std::string query;
    // The query is cut off before cleaning, so that slashes and dots in it are not taken for path
    // elements.
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    target = cleanPath(dir + target);
    if (trailing && target.back() != '/') target.push_back('/');
    target += query;
  }
  Header& h = w.header();
  h.set("Location", target);
  // A Content-Type set by the caller suppresses the HTML body too, since the caller may write its
  // own.
  bool hadType = h.has("Content-Type");
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    std::string body = "<a href=\"" + base::htmlEscape(target) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
    (void)base::writeString(w, body);
  }
}

std::string_view statusText(int status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast's placeholder for an unknown code becomes an empty view, which a caller can test for.
  if (s == "<unknown-status>") return {};
  return std::string_view(s.data(), s.size());
}

}  // namespace fenwox::net
