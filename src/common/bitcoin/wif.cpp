/*
 * Packs a version byte and a payload with a four-byte Digest256 checksum into Base58 text, and
 * unpacks such text again. Both public decoders run through one helper that tests length and
 * checksum; they differ in how the text appears in errors, quoted in the general case and by
 * length alone for private keys. The private-key functions add their own rules on version, key
 * length and suffix.
 */
#include "common/bitcoin/wif.h"

#include "base/format.h"
#include "base58/base58.h"
#include "common/bitcoin/digest.h"

namespace fenwox::common::bitcoin {

namespace {

// `shown` is how the text appears in error messages.
base::Result<DecodedWIF> decodeWIF(std::string_view text, const std::string& shown, DecodedWIF* partial) {
  std::string raw = base58::DecodeBase58(text);
  if (raw.size() < 25) return base::fail(base::errorf("Invalid Wallet Import Format data: {}", shown));
  // The last 4 bytes are the checksum and the body before them is version plus payload. A
  // compressed private key gives 38 bytes: the body is 34, so the payload is 33.
  size_t body = raw.size() - 4;
  DecodedWIF out{static_cast<uint8_t>(raw[0]), raw.substr(1, body - 1)};
  // Version and payload are cut out before this test, so that `partial` can still receive them on
  // a mismatch.
  if (Digest256(std::string_view(raw).substr(0, body)).compare(0, 4, raw, body, 4) != 0) {
    if (partial != nullptr) *partial = std::move(out);
    return base::fail(base::errorf("Checksum test failed for Wallet Import Format data: {}", shown));
  }
  return out;
}

// A private key's text must not reach a log, even when mistyped: messages
// name only its length.
std::string hiddenText(std::string_view text) {
  if (text.empty()) return "\"\"";
  return fmt::format("<secret text of {} characters>", text.size());
}

}  // namespace

std::string EncodeWIF(uint8_t version, std::string_view payload) {
  std::string raw(1, static_cast<char>(version));
  raw += payload;
  raw += Digest256(raw).substr(0, 4);
  return base58::EncodeBase58(raw);
}

base::Result<DecodedWIF> DecodeWIF(std::string_view text, DecodedWIF* partial) {
  return decodeWIF(text, base::quote(text), partial);
}

base::Result<std::string> EncodePrivateKeyWIF(std::string_view key, bool compressed) {
  if (key.size() != 32) return base::fail(base::errorf("Invalid key length: {} (extpected 32)", key.size()));
  std::string payload(key);
  if (compressed) payload.push_back('\x01');
  return EncodeWIF(PrivateKeyWIFVersion, payload);
}

base::Result<DecodedPrivateKey> DecodePrivateKeyWIF(std::string_view text) {
  // With a null `partial`, a key that fails the checksum is not handed on in any form.
  auto wif = decodeWIF(text, hiddenText(text), nullptr);
  if (!wif) return base::fail(wif.error());
  if (wif->Version != PrivateKeyWIFVersion) {
    return base::fail(base::errorf("Wrong version id {}. Expected: 128", wif->Version));
  }
  size_t n = wif->Payload.size();
  if (n != 32 && n != 33) return base::fail(base::errorf("Wrong payload length {}. Expected: 32 or 33", n));
  if (n == 33 && wif->Payload[32] != '\x01') {
    return base::fail(
        base::errorf("Invalid last byte of payload {}. Expected: 1", static_cast<unsigned char>(wif->Payload[32])));
  }
  // The suffix byte survives only as the flag; Key is 32 bytes in both forms.
  return DecodedPrivateKey{wif->Payload.substr(0, 32), n == 33};
}

}  // namespace fenwox::common::bitcoin
