// Router: a Handler that dispatches on the request path by a table of
// patterns.
//
// A pattern ending in "/" matches every path below it (a subtree); any other
// pattern matches its exact path only. The longest matching pattern wins.
// A path that names a subtree without its trailing slash ("/tree" when only
// "/tree/" is registered) is redirected (301) to the pattern; a path that is
// not clean ("/a/../b", "//x", "/./y") is redirected (301) to its cleaned form,
// with the query kept. A path nothing matches gets 404 "404 page not found".
//
// Register routes before serving; `handle` and dispatch may also overlap
// (a shared lock guards the table). Registering a pattern twice is a Fault.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "net/handler.h"

namespace fenwox::net {

class Router {
 public:
  void handle(std::string pattern, Handler handler);
  // Dispatches one request.
  void serve(ResponseWriter& w, Request& r) const;
  // The handler that serves through this router; it keeps the router alive.
  static Handler handler(std::shared_ptr<Router> router);

  // The pattern that would serve `path` (a clean path), or "" if none.
  std::string match(std::string_view path) const;

 private:
  const std::shared_ptr<const Handler>* find(std::string_view path, std::string* pattern) const;
  bool redirectToSubtree(std::string_view path) const;

  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> routes_;
};

// The path cleaned as the router does: one leading "/", no empty, "." or ".."
// elements; a trailing slash is kept ("/a/b/../c/" -> "/a/c/").
std::string cleanPath(std::string_view path);

}  // namespace fenwox::net
