/*
 * Builds HTTP requests, sends them through the process-wide service client and reads what callers
 * need from the answers. The builders are layered: newRequest sets the User-Agent,
 * newServerRequest puts the service URL in front of the path, and the GET and POST helpers add
 * their own fields before calling Do. A request that cannot be built comes back as a failed
 * result, so callers handle it like a failed exchange. Nothing is kept here between calls; the URL
 * and agent are fetched anew for each request.
 */
#include "common/protocol/request.h"

#include <fmt/format.h>

#include <charconv>

#include "base/ascii.h"
#include "base/form_values.h"
#include "base/url_escape.h"
#include "common/protocol/service.h"

namespace fenwox::common::protocol {

base::Result<net::ClientRequest> newRequest(std::string_view method, std::string_view url, net::RequestBody body) {
  auto r = net::makeRequest(method, url, std::move(body));
  if (!r) return r;
  r->header.set("User-Agent", userAgent());
  return r;
}

base::Result<net::ClientRequest> newServerRequest(std::string_view method, std::string_view path,
                                                  net::RequestBody body) {
  return newRequest(method, serviceURL() + std::string(path), std::move(body));
}

net::ClientResult getFromServer(std::string_view path) {
  auto req = newServerRequest("GET", path);
  if (!req) return net::ClientResult::failed(req.error());
  return serviceClient().Do(std::move(*req));
}

namespace {

// The conditional JSON GET of getJsonFromServer, not yet sent.
base::Result<net::ClientRequest> jsonRequest(std::string_view path, std::string_view etag) {
  auto req = newServerRequest("GET", path);
  if (!req) return base::fail(base::wrap("newServerRequest failed: {}", req.error()));
  req->header.set("Accept", "application/json");
  if (!etag.empty()) req->header.set("If-None-Match", etag);
  return req;
}

}  // namespace

// The result points into the caller's characters and must not outlive them; text of white space
// only gives an empty view.
std::string_view trimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

net::ClientResult getJsonFromServer(std::string_view path, std::string_view etag) {
  auto req = jsonRequest(path, etag);
  if (!req) return net::ClientResult::failed(req.error());
  return serviceClient().Do(std::move(*req));
}

net::ClientResult getJsonFromServer(std::string_view path, std::string_view etag, const HeldPoll& poll) {
  auto req = jsonRequest(path, etag);
  if (!req) return net::ClientResult::failed(req.error());
  // Set before the early return below, so that cancelling also reaches a GET that is not held.
  req->context = poll.context;
  // Without a version to compare there is nothing to wait for: the market
  // answers at once, within the service client's time-out.
  if (etag.empty() || poll.wait.count() <= 0) return serviceClient().Do(std::move(*req));
  req->header.set("Prefer", fmt::format("wait={}", poll.wait.count()));
  // Without this the 10 s header time-out would end a 25 s hold early; with it the header may take
  // 35 s.
  req->extraHeaderWait = poll.wait;  // the market may hold the answer that long
  return serviceClient().Do(std::move(*req));
}

std::optional<std::chrono::seconds> appliedWait(const net::Response& response) {
  // A list of preferences ("wait=20, respond-async"), possibly over several fields.
  for (const auto& value : response.header.values("Preference-Applied")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // For "respond-async, wait=20" the first pass takes "respond-async" and leaves " wait=20";
      // the second finds no comma, takes all of it, trims it and empties `rest`, which ends the
      // loop.
      std::string_view item = trimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.size() < 5 || !base::equalFold(item.substr(0, 5), "wait=")) continue;
      std::string_view digits = item.substr(5);
      uint32_t seconds = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
      // The first "wait=" item decides, and later ones are not tried. The digits must fill the
      // item: "wait=20s", "wait=-5", "wait=" and a number above 4294967295 all give none.
      if (ec != std::errc() || end != digits.data() + digits.size() || seconds == 0) return std::nullopt;
      return std::chrono::seconds(seconds);
    }
  }
  return std::nullopt;
}

bool validETag(std::string_view tag) {
  // The length test comes first because the later ones index the tag: a lone quote stops there,
  // while a pair of quotes passes. A weak tag such as W/"a" fails on its first character.
  return tag.size() >= 2 && tag.size() < 1024 && tag.front() == '"' && tag.back() == '"' && tag[tag.size() - 2] != '\\';
}

std::string getETag(const net::Response& response) {
  std::string tag = response.header.get("ETag");
  if (validETag(tag)) return tag;
  // Reached also when "ETag" is present but not valid, for example a weak one.
  tag = response.header.get("X-ETag");
  if (validETag(tag)) return tag;
  return {};
}

net::ClientResult postFormToServer(std::string_view path, std::string body) {
  auto req = newServerRequest("POST", path, net::RequestBody(std::move(body)));
  if (!req) return net::ClientResult::failed(req.error());
  req->header.set("Content-Type", "application/x-www-form-urlencoded");
  req->header.set("Accept", "application/json");
  return serviceClient().Do(std::move(*req));
}

base::Result<net::Response> postFormToServerExpectRedirect(std::string_view path, std::string body) {
  auto r = postFormToServer(path, std::move(body));
  // Tests for a response and not for err(), which is also set for a redirect, the outcome wanted
  // here.
  if (!r.hasResponse()) return base::fail(base::wrap("Error posting form to server: {}", r.err()));
  net::Response& resp = r.response();
  if (resp.status == 302 || resp.status == 303) return std::move(resp);
  // The limit keeps a long error page out of the message; a failed read just leaves the
  // parentheses empty.
  auto text = base::readAtMost(*resp.body, 1024);
  std::string got = text ? *text : std::string();
  std::string message = fmt::format("unexpected reply from server: {} ({})", resp.statusText, trimSpace(got));
  if (resp.status >= 400 && resp.status < 500) return base::fail(base::Error::wrapping(std::move(message), ErrRefused));
  return base::fail(base::Error::make(std::move(message)));
}

base::Result<std::string> getStringFromServer(std::string_view path, size_t limit) {
  auto r = getFromServer(path);
  if (r.err()) return base::fail(r.err());  // also a redirect: its body is not the text asked for
  return base::readAtMost(*r->body, limit);
}

std::string queryEscape(std::string_view s) { return base::queryEscape(s); }

std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& values) {
  base::Values form;
  // Add keeps repeated names: a=1 and a=2 encode as "a=1&a=2".
  for (const auto& [name, value] : values) form.Add(name, value);
  return form.Encode();
}

}  // namespace fenwox::common::protocol
