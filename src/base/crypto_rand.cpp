/*
 * Fills a buffer from OpenSSL's generator, all of it or an error; an empty buffer yields 0 without
 * a call.
 */
#include "base/crypto_rand.h"

#include <algorithm>
#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace fenwox::base {

Result<size_t> CryptoRandReader::read(std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // RAND_bytes takes an int length, so larger buffers are filled in chunks of at most INT_MAX
    // bytes.
    int n = static_cast<int>(std::min<size_t>(buf.size() - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data() + done), n) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return fail(errorf("secure random source failed: {}", text));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

CryptoRandReader& cryptoRand() {
  static CryptoRandReader reader;
  return reader;
}

}  // namespace fenwox::base
