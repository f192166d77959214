// The libsecp256k1 signature check against the curve-arithmetic reference:
// both see the same message, address and 65-byte signature, and any
// difference of decision or error text aborts.
//
// Input: byte 0 selects the shape. Odd: a signature made by a key derived
// from bytes 1..32 over the message after byte 48, then changed as bytes
// 33..47 say (a flipped byte, r or s set to an edge value, another header, s
// turned high, another key's address or version). Even: the rest is
// "message\naddress\n" followed by the raw signature bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/stream.h"
#include "bitelliptic/bitcurve.h"
#include "common/bitcoin/address.h"
#include "common/bitcoin/digest.h"
#include "common/bitcoin/keypair.h"
#include "common/bitcoin/signature.h"

namespace {

namespace bitcoin = fenwox::common::bitcoin;
using fenwox::bitelliptic::paddedBytes;

void compare(std::string_view message, std::string_view address, std::string_view signature) {
  auto fast = bitcoin::VerifySignature(message, address, signature);
  auto ref = bitcoin::ReferenceVerifySignature(message, address, signature);
  if (static_cast<bool>(fast) == static_cast<bool>(ref) &&
      (fast || fast.error().message() == ref.error().message())) {
    return;
  }
  std::fprintf(stderr, "libsecp256k1 path: %s\nreference: %s\n", fast ? "accepted" : fast.error().message().c_str(),
               ref ? "accepted" : ref.error().message().c_str());
  std::abort();
}

// r and s values at the edges of the checks: 0, 1, N - 1, N, N + 1, N / 2,
// N / 2 + 1, P - N - 1, P - N, P - 1, P, 2^256 - 1.
mpz_class edge(unsigned i) {
  const auto& c = fenwox::bitelliptic::S256();
  const mpz_class values[] = {0,     1, c.N - 1,         c.N,         c.N + 1, c.N / 2, c.N / 2 + 1, c.P - c.N - 1,
                              c.P - c.N, c.P - 1, c.P, (mpz_class(1) << 256) - 1};
  return values[i % std::size(values)];
}

void structured(std::string_view in) {
  if (in.size() < 48) return;
  auto key = bitcoin::KeyPair::FromPrivateKeyRaw(bitcoin::Digest256(in.substr(0, 32)), (in[0] & 1) != 0, 0);
  if (!key) return;
  std::string_view ops = in.substr(32, 16), message = in.substr(48);
  std::string nonceData = std::string(ops) + std::string(ops);  // the 32 bytes signing draws
  fenwox::base::StringReader entropy(nonceData);
  auto text = (*key)->SignMessage(message, entropy);
  if (!text) return;
  std::string sig = *fenwox::base::base64Decode(*text);
  std::string address = (*key)->GetAddress();
  const auto& c = fenwox::bitelliptic::S256();
  for (size_t i = 0; i + 2 < ops.size(); i += 3) {
    auto op = static_cast<uint8_t>(ops[i]), a = static_cast<uint8_t>(ops[i + 1]), b = static_cast<uint8_t>(ops[i + 2]);
    switch (op % 8) {
      case 0: sig[a % 65] = static_cast<char>(sig[a % 65] ^ (b | 1)); break;
      case 1: sig.replace(1, 32, paddedBytes(edge(a), 32)); break;
      case 2: sig.replace(33, 32, paddedBytes(edge(a), 32)); break;
      case 3: sig[0] = static_cast<char>(a); break;
      case 4: {  // the same signature with the high s
        mpz_class s = fenwox::bitelliptic::intFromBytes(sig.substr(33, 32)) % c.N;
        sig.replace(33, 32, paddedBytes(mpz_class((c.N - s) % c.N), 32));
        sig[0] = static_cast<char>(sig[0] ^ 1);
        break;
      }
      case 5: address = bitcoin::PublicKeyToBitcoinAddress(a, (*key)->PublicKeyBytes()); break;
      case 6: address = bitcoin::PublicKeyToBitcoinAddress(0, bitcoin::Digest256(in.substr(a % 16, 16))); break;
      default: break;
    }
  }
  compare(message, address, sig);
}

void raw(std::string_view in) {
  size_t a = in.find('\n');
  size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
  if (b == std::string_view::npos) return;
  std::string_view sig = in.substr(b + 1);
  // Mostly 65 bytes, padded or cut, so that the curve work is reached.
  std::string fixed(sig.substr(0, 65));
  if (fixed.size() < 65 && !fixed.empty() && fixed[0] != '!') fixed.resize(65, '\0');
  compare(in.substr(0, a), in.substr(a + 1, b - a - 1), fixed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    structured(in);
  } else {
    raw(in);
  }
  return 0;
}
