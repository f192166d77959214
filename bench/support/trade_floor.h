// TradeFloor: the least time a remote trade's own work can take, measured
// on this machine in the benchmark's run: the signatures and verifications
// its documents need and its HTTP round trips to the market, done back to
// back with nothing between them. A 1 KiB trade signs 8 documents (two
// bids, the buyer's work hash and acceptresult, the seller's worker URL,
// secret and result key, and the buyer's receipt) and verifies 9 (the
// market each of the 7 signed documents and the receipt inside the result
// key's message, the seller the receipt); its round trips are as many as
// the market counted for it. Each operation is timed over repetitions and
// its mean taken. Not thread-safe (one caller).
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "base/crypto_rand.h"
#include "base/stream.h"
#include "common/bitcoin/keypair.h"
#include "common/bitcoin/signature.h"
#include "net/client.h"

namespace fenwox::bench {

struct TradeFloor {
  static constexpr int kSignatures = 8;
  static constexpr int kVerifications = 9;

  double signSeconds = 0, verifySeconds = 0, roundTripSeconds = 0;
  double roundTrips = 0;
  double seconds() const {
    return kSignatures * signSeconds + kVerifications * verifySeconds + roundTrips * roundTripSeconds;
  }

  // Measures the floor of a trade that makes `roundTrips` requests to the
  // market at `marketBaseURL` ("http://127.0.0.1:8090/"): its round trips are
  // GETs of "nonce" on one kept-alive connection. Throws std::runtime_error
  // when a step fails.
  static TradeFloor measure(const std::string& marketBaseURL, double roundTrips) {
    using Clock = std::chrono::steady_clock;
    TradeFloor f;
    f.roundTrips = roundTrips;
    std::string secret(32, '\0');
    (void)base::readFull(base::cryptoRand(), std::span<char>(secret.data(), secret.size()));
    auto key = common::bitcoin::KeyPair::FromPrivateKeyRaw(secret, true, 0);
    if (!key) throw std::runtime_error("no key: " + key.error().message());
    // A document of a bid's size.
    const std::string doc = "article=echo&type=BUY&price=mBTC2&address=" + (*key)->GetAddress() +
                            "&nonce=0123456789abcdef0123456789abcdef";
    constexpr int kReps = 200;
    std::string sig;
    auto t0 = Clock::now();
    for (int i = 0; i < kReps; ++i) {
      auto s = (*key)->SignMessage(doc);
      if (!s) throw std::runtime_error("signing failed: " + s.error().message());
      sig = std::move(*s);
    }
    f.signSeconds = std::chrono::duration<double>(Clock::now() - t0).count() / kReps;
    t0 = Clock::now();
    for (int i = 0; i < kReps; ++i) {
      if (auto v = common::bitcoin::VerifySignatureBase64(doc, (*key)->GetAddress(), sig); !v) {
        throw std::runtime_error("verifying failed: " + v.error().message());
      }
    }
    f.verifySeconds = std::chrono::duration<double>(Clock::now() - t0).count() / kReps;
    net::Client client(net::Transport::make(), std::chrono::seconds(10));
    auto roundTrip = [&] {
      auto r = client.get(marketBaseURL + "nonce");
      if (!r || r->status != 200 || !base::readAll(*r->body, 4096)) throw std::runtime_error("GET nonce failed");
    };
    roundTrip();  // the connection is opened once, as a node's transport keeps it
    t0 = Clock::now();
    for (int i = 0; i < kReps; ++i) roundTrip();
    f.roundTripSeconds = std::chrono::duration<double>(Clock::now() - t0).count() / kReps;
    return f;
  }
};

}  // namespace fenwox::bench
