// Request helpers for the market service and the node's other peers.
//
// Every request carries the process-wide User-Agent. Service paths are
// relative to the service URL and have no leading slash. The helpers use the
// service client and are safe from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "net/client.h"

namespace fenwox::common::protocol {

// A request for the absolute URL with "User-Agent" set; an invalid URL or
// method is an error.
base::Result<net::ClientRequest> newRequest(std::string_view method, std::string_view url,
                                            net::RequestBody body = {});
inline base::Result<net::ClientRequest> NewRequest(std::string_view method, std::string_view url,
                                                   net::RequestBody body = {}) {
  return newRequest(method, url, std::move(body));
}

// newRequest for the service URL followed by `path`.
base::Result<net::ClientRequest> newServerRequest(std::string_view method, std::string_view path,
                                                  net::RequestBody body = {});

// GET of `path` with the service client.
net::ClientResult getFromServer(std::string_view path);

// GET with "Accept: application/json" and, for a non-empty etag, "If-None-Match: etag".
net::ClientResult getJsonFromServer(std::string_view path, std::string_view etag);

// A poll that the market may hold until the record changes: `wait` for
// "Prefer: wait=<seconds>", and the context whose cancellation cuts the
// request at once (its connection is closed).
struct HeldPoll {
  std::chrono::seconds wait{0};
  base::Context context;
};
// getJsonFromServer that asks the market to hold the poll: with a non-empty
// etag and a positive wait it also sends "Prefer: wait=N" and goes over the
// held-poll client; without, it is an ordinary conditional GET (over the
// service client). Either way cancelling `poll.context` cuts it.
net::ClientResult getJsonFromServer(std::string_view path, std::string_view etag, const HeldPoll& poll);
// The wait a market applied to a held poll: "Preference-Applied" naming
// "wait=M" with M a positive number of seconds; none when the field is
// missing (a market that does not hold polls), names no wait, or M is 0.
std::optional<std::chrono::seconds> appliedWait(const net::Response& response);

// True for a usable entity tag: 2 to 1023 characters, enclosed in double
// quotes, the closing quote not escaped by a backslash.
bool validETag(std::string_view tag);
// The valid "ETag", else the valid "X-ETag", else "" (quotes kept).
std::string getETag(const net::Response& response);

// POST of a URL-encoded form text with "Accept: application/json".
net::ClientResult postFormToServer(std::string_view path, std::string body);

// The cause of postFormToServerExpectRedirect's error for a 4xx answer: the
// server refused the request and did not act on it. Any other failure (no
// answer, a 5xx, an unexpected status) leaves open whether it did.
inline const base::Error ErrRefused = base::Error::sentinel("The server refused the request");

// postFormToServer that succeeds exactly on 302 or 303 (the response is
// returned for its Location); other statuses give
// "unexpected reply from server: <status> (<first 1024 body bytes, trimmed>)"
// (wrapping ErrRefused for a 4xx), no response "Error posting form to server: <error>".
base::Result<net::Response> postFormToServerExpectRedirect(std::string_view path, std::string body);

// `s` without leading and trailing white space (an answer's text as the
// error messages quote it).
std::string_view trimSpace(std::string_view s);

// GET of `path`; at most the first `limit` bytes of the body, whatever the status.
base::Result<std::string> getStringFromServer(std::string_view path, size_t limit);

// A URL-encoded form: "name=value&..." sorted by name (stable for equal
// names), spaces as "+", every byte outside [A-Za-z0-9-_.~] percent-encoded.
std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& values);
// Query escaping of one value as in the form above.
std::string queryEscape(std::string_view s);

}  // namespace fenwox::common::protocol
