/*
 * Serialises public keys and converts between key hashes and Base58 address text. Encoding hashes
 * the serialised key, so the compressed and uncompressed forms of one key give different
 * addresses. Decoding checks size before checksum and leaves judging the version to the caller.
 */
#include "common/bitcoin/address.h"

#include "base/format.h"
#include "base58/base58.h"
#include "bitelliptic/bitcurve.h"
#include "common/bitcoin/digest.h"

namespace fenwox::common::bitcoin {

using bitelliptic::minimalBytes;
using bitelliptic::paddedBytes;

base::Result<std::string> EncodePublicKey(const mpz_class& x, const mpz_class& y, bool compressed) {
  if (minimalBytes(x).size() > 32) return base::fail(base::errorf("Value of x has > 32 bytes"));
  if (minimalBytes(y).size() > 32) return base::fail(base::errorf("Value of y has > 32 bytes"));
  std::string out;
  if (compressed) {
    // The two curve points sharing an x have y of opposite parity, so one bit suffices: even y
    // gives 0x02, odd gives 0x03.
    out.push_back(static_cast<char>(0x02 + mpz_tstbit(y.get_mpz_t(), 0)));
    out += paddedBytes(x, 32);
    return out;
  }
  out.push_back('\x04');
  out += paddedBytes(x, 32);
  out += paddedBytes(y, 32);
  return out;
}

std::string PublicKeyToBitcoinAddress(uint8_t version, std::string_view publicKey) {
  std::string payload(1, static_cast<char>(version));
  payload += Digest160(publicKey);
  // The checksum covers only the 21 bytes of version and hash, so it is computed before the
  // append.
  payload += Digest256(payload).substr(0, 4);
  return base58::EncodeBase58(payload);
}

base::Result<DecodedAddress> DecodeBitcoinAddress(std::string_view text, DecodedAddress* partial) {
  std::string raw = base58::DecodeBase58(text);
  if (raw.empty()) return base::fail(base::errorf("Invalid base58-encoded bitcoin address: {}", base::quote(text)));
  // 1 version + 20 hash + 4 checksum bytes; the fixed offsets below rely on this.
  if (raw.size() != 25) return base::fail(base::errorf("Wrong size for bitcoin address: {} bytes", raw.size()));
  DecodedAddress out{static_cast<uint8_t>(raw[0]), raw.substr(1, 20)};
  if (Digest256(std::string_view(raw).substr(0, 21)).compare(0, 4, raw, 21, 4) != 0) {
    if (partial != nullptr) *partial = std::move(out);
    return base::fail(base::errorf("Checksum test failed for bitcoin address: {}", base::quote(text)));
  }
  return out;
}

}  // namespace fenwox::common::bitcoin
