// Test support: a scripted market participant that speaks HTTP to a market
// service the way a node does, building and signing its documents on its
// own (query escaping and sorting written out here, not taken from the
// service's code), so that the service's parsing is checked against an
// independent builder. Test-only; one object per thread.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto_rand.h"
#include "base/stream.h"
#include "base/url_escape.h"
#include "common/bitcoin/keypair.h"
#include "net/client.h"

namespace fenwox::market::testing {

struct Reply {
  int status = 0;
  net::Header header;
  std::string body;
};

// Blank-free, query-escaped: how a node writes a value into a signed document.
inline std::string docValue(std::string_view v) {
  std::string s(v);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return base::queryEscape(s);
}

class Participant {
 public:
  explicit Participant(std::string baseUrl)
      : base_(std::move(baseUrl)), client_(net::Transport::make(), std::chrono::seconds(30)) {
    std::string secret(32, '\0');
    (void)base::readFull(base::cryptoRand(), std::span<char>(secret.data(), secret.size()));
    key_ = *common::bitcoin::KeyPair::FromPrivateKeyRaw(secret, true, 0);
  }

  const std::string& address() const { return key_->GetAddress(); }
  // Talks to a service at another base URL from now on (after a restart).
  void setBase(std::string baseUrl) { base_ = std::move(baseUrl); }
  const common::bitcoin::KeyPair& key() const { return *key_; }

  Reply get(std::string_view path, std::map<std::string, std::string> headers = {}) {
    auto req = net::makeRequest("GET", base_ + std::string(path));
    for (auto& [k, v] : headers) req->header.set(k, v);
    return finish(client_.Do(std::move(*req)));
  }

  Reply postForm(std::string_view path, std::string body) {
    auto req = net::makeRequest("POST", base_ + std::string(path), net::RequestBody(std::move(body)));
    req->header.set("Content-Type", "application/x-www-form-urlencoded");
    req->header.set("Accept", "application/json");
    return finish(client_.Do(std::move(*req)));
  }

  std::string nonce() { return get("nonce").body; }

  // GETs `path` as JSON and decodes it into a T (a record type); a failure
  // is recorded as a test failure.
  template <typename T>
  T fetch(const std::string& path) {
    Reply r = get(path, {{"Accept", "application/json"}});
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    T out;
    EXPECT_TRUE(out.UnmarshalJSON(r.body)) << r.body;
    return out;
  }

  // The signed bid form; `price` in the money text form ("BTC 1").
  std::string bidForm(std::string_view type, std::string_view article, std::string_view price,
                      std::string_view nonce) const {
    std::string doc = fmt::format("article={}&type={}&price={}&address={}&nonce={}", base::queryEscape(article), type,
                                  docValue(price), address(), nonce);
    auto sig = key_->SignMessage(doc);
    return doc + "&signature=" + base::queryEscape(*sig);
  }

  // Places a bid; the reply (303 with X-Bid-Key when accepted).
  Reply placeBid(std::string_view type, std::string_view article, std::string_view price) {
    return postForm("bid", bidForm(type, article, price, nonce()));
  }

  // The signed message form of transaction `txId`.
  std::string messageForm(std::string_view txId, std::map<std::string, std::string> args) const {
    args["txid"] = std::string(txId);
    std::string doc;
    for (const auto& [k, v] : args) doc += (doc.empty() ? "" : "&") + k + "=" + docValue(v);
    auto sig = key_->SignMessage(doc);
    return doc + "&signature=" + base::queryEscape(*sig) + "&address=" + base::queryEscape(address());
  }

  Reply send(std::string_view txId, std::map<std::string, std::string> args) {
    return postForm("tx/" + std::string(txId), messageForm(txId, std::move(args)));
  }

 private:
  static Reply finish(net::ClientResult r) {
    Reply out;
    if (!r.hasResponse()) return out;
    out.status = r->status;
    out.header = r->header;
    if (auto b = base::readAll(*r->body, 1 << 20); b) out.body = std::move(*b);
    return out;
  }

  std::string base_;
  net::Client client_;
  common::bitcoin::KeyPairPtr key_;
};

}  // namespace fenwox::market::testing
