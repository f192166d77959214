#include "base58/base58.h"

#include <array>

#include <gmpxx.h>

namespace fenwox::base58 {

namespace {

// GMP writes and reads base 58 with the digits 0-9, A-Z, a-v; these tables
// translate between its digits and ours, so the conversion runs in GMP's
// subquadratic radix code instead of a digit-by-digit loop.
constexpr std::string_view kGmpDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv";

struct Tables {
  std::array<char, 256> gmpToOurs{};
  std::array<signed char, 256> value{};
  constexpr Tables() {
    for (auto& v : value) v = -1;
    for (size_t i = 0; i < 58; ++i) {
      gmpToOurs[static_cast<unsigned char>(kGmpDigits[i])] = Alphabet[i];
      value[static_cast<unsigned char>(Alphabet[i])] = static_cast<signed char>(i);
    }
  }
};
constexpr Tables kTables;

}  // namespace

std::string EncodeBase58(std::string_view bytes) {
  if (bytes.empty()) return {};
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::string out(zeros, '1');
  if (zeros == bytes.size()) return out;
  mpz_class v;
  mpz_import(v.get_mpz_t(), bytes.size() - zeros, 1, 1, 1, 0, bytes.data() + zeros);
  std::string digits = v.get_str(58);
  for (char& c : digits) c = kTables.gmpToOurs[static_cast<unsigned char>(c)];
  return out + digits;
}

std::string DecodeBase58(std::string_view text) {
  if (text.empty()) return {};
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // value = Σ d_i·58^(n-1-i) with d_i = -1 for characters outside the
  // alphabet: the number of the valid digits (invalid ones as 0) minus the
  // number that has a 1 at each invalid position.
  std::string valid(text.size(), '0');
  std::string invalid;
  for (size_t i = 0; i < text.size(); ++i) {
    int d = kTables.value[static_cast<unsigned char>(text[i])];
    if (d >= 0) {
      valid[i] = kGmpDigits[static_cast<size_t>(d)];
    } else {
      if (invalid.empty()) invalid.assign(text.size(), '0');
      invalid[i] = '1';
    }
  }
  mpz_class v(valid, 58);
  if (!invalid.empty()) v -= mpz_class(invalid, 58);
  v = abs(v);
  std::string out(ones, '\0');
  if (v != 0) {
    size_t n = (mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8;
    out.resize(ones + n);
    mpz_export(out.data() + ones, nullptr, 1, 1, 1, 0, v.get_mpz_t());
  }
  return out;
}

}  // namespace fenwox::base58
