// Koblitz curves y² = x³ + B over a prime field (coefficient a = 0), the
// family of secp256k1, with the affine and Jacobian point arithmetic that
// ECDSA and public-key recovery are built on.
//
// A `BitCurve` holds immutable parameters. The four curves of SEC 2
// (secp160k1, secp192k1, secp224k1, secp256k1) are created together once, on
// first use, behind a thread-safe one-time initialisation; `S256()` returns
// the secp256k1 curve, the only one the node uses. All operations are pure
// and may run on any thread.
//
// Points are affine pairs. The point at infinity has no representation:
// where a result would be infinity the operations return an empty optional.
// Addition has no special case for equal or opposite inputs (callers avoid
// them), so its result is only meaningful for distinct x-coordinates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gmpxx.h>

#include "base/error.h"
#include "base/stream.h"

namespace fenwox::bitelliptic {

struct Point {
  mpz_class X;
  mpz_class Y;
  friend bool operator==(const Point& a, const Point& b) { return a.X == b.X && a.Y == b.Y; }
};

class BitCurve {
 public:
  BitCurve(mpz_class p, mpz_class n, mpz_class b, mpz_class gx, mpz_class gy, int bitSize);

  const mpz_class P;   // field prime
  const mpz_class N;   // order of the base point
  const mpz_class B;   // constant of the equation
  const mpz_class Gx;  // base point
  const mpz_class Gy;
  const int BitSize;   // size of the field in bits

  // True when y² mod P equals (x³ + B) mod P.
  bool IsOnCurve(const mpz_class& x, const mpz_class& y) const;
  // Affine sum via the Jacobian sum of (x1, y1, 1) and (x2, y2, 1); empty
  // when the sum has no affine form (opposite or equal inputs).
  std::optional<Point> Add(const mpz_class& x1, const mpz_class& y1, const mpz_class& x2, const mpz_class& y2) const;
  // Affine doubling via the Jacobian doubling of (x, y, 1); empty when y = 0.
  std::optional<Point> Double(const mpz_class& x, const mpz_class& y) const;
  // k·(Bx, By) with k a big-endian unsigned byte string, bit by bit from the
  // most significant; empty when k has no bit set.
  std::optional<Point> ScalarMult(const mpz_class& bx, const mpz_class& by, std::string_view k) const;
  // k·G.
  std::optional<Point> ScalarBaseMult(std::string_view k) const;
  // A random k of (BitSize + 7) / 8 bytes and k·G, or the random source's error.
  base::Result<std::pair<std::string, Point>> GenerateKey(base::Reader& rand) const;
  // SEC 1 uncompressed encoding: 0x04, x, y, each left-padded to (BitSize + 7) / 8 bytes.
  std::string Marshal(const mpz_class& x, const mpz_class& y) const;
  // The inverse of Marshal; empty on a wrong length or first byte. The point
  // is not checked to be on the curve.
  std::optional<Point> Unmarshal(std::string_view data) const;

  // Bytes of one coordinate: (BitSize + 7) / 8.
  size_t byteLen() const { return static_cast<size_t>((BitSize + 7) / 8); }
};

// The curves; each runs the one-time initialisation of all four if needed.
const BitCurve& S160();
const BitCurve& S192();
const BitCurve& S224();
const BitCurve& S256();

// Big-endian bytes <-> integers, shared by the modules above this one.
// `minimal` gives no leading zero bytes (nothing for 0); `padded` left-pads
// to `len` bytes (a value needing more bytes is returned unpadded).
mpz_class intFromBytes(std::string_view bytes);
std::string minimalBytes(const mpz_class& v);
std::string paddedBytes(const mpz_class& v, size_t len);

}  // namespace fenwox::bitelliptic
