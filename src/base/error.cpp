/*
 * Builds errors as immutable, shared chains of nodes, each with a message and an optional cause.
 * Identity is the node, not the text, so two errors made from the same text do not match.
 */
#include "base/error.h"

#include <cstring>

namespace fenwox::base {

namespace {
// Gives message() something to refer to when there is no error.
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::sentinel(std::string message) { return make(std::move(message)); }

Error Error::make(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::wrapping(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_)}));
}

const std::string& Error::message() const { return node_ ? node_->message : emptyText(); }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error, never the end of a chain.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error errnoError(int err) {
  char buf[256];
  // Uses the returned pointer, since the GNU strerror_r may return a static string and leave `buf`
  // untouched.
  return Error::make(strerror_r(err, buf, sizeof buf));
}

Error pathError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  return Error::make(fmt::format("{} {}: {}", op, path, strerror_r(err, buf, sizeof buf)));
}

}  // namespace fenwox::base
