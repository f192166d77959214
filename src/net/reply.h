// Small answers every handler of the node uses: the plain-text error answer,
// "404 page not found", and redirects. Stateless; thread-safe.
#pragma once

#include <string_view>

#include "net/handler.h"

namespace fenwox::net {

// The plain-text error answer: status `status`, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the body
// `message` followed by one line feed. A Content-Length set earlier is dropped.
void writeError(ResponseWriter& w, std::string_view message, int status);

// writeError(w, "404 page not found", 404).
void notFound(ResponseWriter& w);

// Redirects to `location` (absolute, or a path resolved against the request's
// path) with `status` (301, 302, 303, 307 or 308); GET and HEAD get a short
// HTML body naming the target.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// The reason phrase of a status ("Not Found"), or "" if unknown.
std::string_view statusText(int status);

}  // namespace fenwox::net
