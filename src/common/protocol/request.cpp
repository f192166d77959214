#include "common/protocol/request.h"

#include <fmt/format.h>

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

net::ClientResult getJsonFromServer(std::string_view path, std::string_view etag) {
  auto req = newServerRequest("GET", path);
  if (!req) return net::ClientResult::failed(base::wrap("newServerRequest failed: {}", req.error()));
  req->header.set("Accept", "application/json");
  if (!etag.empty()) req->header.set("If-None-Match", etag);
  return serviceClient().Do(std::move(*req));
}

bool validETag(std::string_view tag) {
  return tag.size() >= 2 && tag.size() < 1024 && tag.front() == '"' && tag.back() == '"' && tag[tag.size() - 2] != '\\';
}

std::string getETag(const net::Response& response) {
  std::string tag = response.header.get("ETag");
  if (validETag(tag)) return tag;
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

namespace {

std::string_view trimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<net::Response> postFormToServerExpectRedirect(std::string_view path, std::string body) {
  auto r = postFormToServer(path, std::move(body));
  if (!r.hasResponse()) return base::fail(base::wrap("Error posting form to server: {}", r.err()));
  net::Response& resp = r.response();
  if (resp.status == 302 || resp.status == 303) return std::move(resp);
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
  for (const auto& [name, value] : values) form.Add(name, value);
  return form.Encode();
}

}  // namespace fenwox::common::protocol
