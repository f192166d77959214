/*
 * Chooses a handler by request path: serve cleans the path, redirects when it is unclean or lacks
 * a subtree's slash, and otherwise looks for the exact pattern, then for shorter prefixes ending
 * in a slash. The table is guarded by one mutex, taken exclusively by handle and shared by match
 * and serve. find and redirectToSubtree do not lock, so their callers must hold it. serve releases
 * the lock before it answers or runs a handler, so a slow client does not block registration.
 */
#include "net/router.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <mutex>
#include <vector>

#include "base/fault.h"
#include "net/reply.h"

namespace fenwox::net {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Lexical clean of the elements: drop empty and "." ones, resolve "..".
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size(), where substr still gives an empty element; the last element sets
  // i to size + 1 and ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    // A ".." with nothing left to remove is dropped, so "/../a" gives "/a".
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (auto e : parts) {
    out.push_back('/');
    out.append(e);
  }
  if (out.empty()) out.push_back('/');
  // A trailing slash survives cleaning (also after "." or "..").
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

namespace {

// The path as it goes into a Location header.
std::string escapePath(std::string_view path) {
  // The path is already decoded, so a "?" or "%" in it must be escaped again; "/" stays as the
  // separator.
  static constexpr auto chars = boost::urls::pchars + '/';
  return boost::urls::encode(path, chars);
}

// Appends the query as it was sent; encoding it again would turn "%20" into "%2520".
std::string withQuery(std::string location, const Request& r) {
  if (!r.rawQuery.empty()) {
    location.push_back('?');
    location.append(r.rawQuery);
  }
  return location;
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty()) base::fault("http: invalid pattern");
  if (!handler) base::fault("http: nil handler");
  std::unique_lock lock(mutex_);
  if (routes_.contains(pattern)) base::fault("http: multiple registrations for {}", pattern);
  routes_.emplace(std::move(pattern), std::make_shared<const Handler>(std::move(handler)));
}

// The result points into routes_, so it may be used only while the caller holds the lock.
const std::shared_ptr<const Handler>* Router::find(std::string_view path, std::string* pattern) const {
  if (auto it = routes_.find(path); it != routes_.end()) {
    if (pattern) *pattern = it->first;
    return &it->second;
  }
  // The longest subtree pattern that is a prefix of the path.
  size_t end = path.size();
  // "/account/special/x" tries "/account/special/", "/account/" and then "/"; a slash at index 0
  // sets end to 0 and stops the loop.
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    auto it = routes_.find(path.substr(0, slash + 1));
    if (it != routes_.end()) {
      if (pattern) *pattern = it->first;
      return &it->second;
    }
    end = slash;
  }
  return nullptr;
}

bool Router::redirectToSubtree(std::string_view path) const {
  // An exact pattern wins over the redirect: with both "/tree" and "/tree/" registered, "/tree" is
  // served.
  if (path.empty() || path.back() == '/' || routes_.contains(path)) return false;
  std::string slashed(path);
  slashed.push_back('/');
  return routes_.contains(slashed);
}

// Neither cleans nor redirects: with only "/tree/" registered, "/tree" gives "".
std::string Router::match(std::string_view path) const {
  std::shared_lock lock(mutex_);
  std::string pattern;
  find(path, &pattern);
  return pattern;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    w.header().set("Connection", "close");
    writeError(w, "400 Bad Request", 400);
    return;
  }
  std::shared_ptr<const Handler> chosen;
  {
    std::shared_lock lock(mutex_);
    std::string clean = cleanPath(r.path);
    // Checked on the cleaned path and before the unclean case, so "/a/../tree" reaches "/tree/" in
    // one redirect instead of two.
    if (redirectToSubtree(clean)) {
      lock.unlock();
      redirect(w, r, withQuery(escapePath(clean + "/"), r), 301);
      return;
    }
    if (clean != r.path) {
      lock.unlock();
      redirect(w, r, withQuery(escapePath(clean), r), 301);
      return;
    }
    const auto* h = find(r.path, nullptr);
    if (h == nullptr) {
      lock.unlock();
      notFound(w);
      return;
    }
    chosen = *h;  // a copy, so the handler runs without the lock
  }
  (*chosen)(w, r);
}

Handler Router::handler(std::shared_ptr<Router> router) {
  return [router = std::move(router)](ResponseWriter& w, Request& r) { router->serve(w, r); };
}

}  // namespace fenwox::net
