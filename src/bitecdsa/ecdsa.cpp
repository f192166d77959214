/*
 * Builds key pairs, signs digests and verifies signatures, taking curve points from BitCurve and
 * doing scalar arithmetic modulo the group order N. Scalars reach the curve as minimal big-endian
 * bytes, so a zero scalar becomes an empty string and yields no point. Sign draws its nonce
 * through randFieldElement, while Verify rebuilds the nonce point from public values and compares
 * its x-coordinate with r.
 */
#include "bitecdsa/ecdsa.h"

#include <string>

namespace fenwox::bitecdsa {

using bitelliptic::minimalBytes;

namespace {

mpz_class invMod(const mpz_class& a, const mpz_class& m) {
  mpz_class r;
  if (mpz_invert(r.get_mpz_t(), a.get_mpz_t(), m.get_mpz_t()) == 0) r = 0;
  return r;
}

// mpz_mod gives a non-negative result even for negative input. CheckIsOnCurve relies on this: k =
// 0 becomes -1 mod (N-1) = N-2, then N-1, which differs from 0.
mpz_class mod(const mpz_class& a, const mpz_class& m) {
  mpz_class r;
  mpz_mod(r.get_mpz_t(), a.get_mpz_t(), m.get_mpz_t());
  return r;
}

}  // namespace

base::Result<mpz_class> randFieldElement(const BitCurve& curve, base::Reader& rand) {
  // The 8 bytes beyond the field size keep the bias of the reduction modulo N-1 tiny.
  std::string b(static_cast<size_t>(curve.BitSize / 8 + 8), '\0');
  if (auto r = base::readFull(rand, std::span<char>(b.data(), b.size())); !r) return base::fail(r.error());
  mpz_class v = bitelliptic::intFromBytes(b);
  return mod(v, curve.N - 1) + 1;
}

bool CheckIsOnCurve(const BitCurve& curve, const mpz_class& k) { return mod(k - 1, curve.N - 1) + 1 == k; }

std::optional<PrivateKey> GenerateFromPrivateKey(const mpz_class& k, const BitCurve& curve) {
  if (!CheckIsOnCurve(curve, k)) return std::nullopt;
  auto p = curve.ScalarBaseMult(minimalBytes(k));
  if (!p) return std::nullopt;  // cannot happen for 1 <= k < N
  return PrivateKey{PublicKey{&curve, std::move(p->X), std::move(p->Y)}, k};
}

mpz_class hashToInt(std::string_view hash, const BitCurve& curve) {
  size_t orderBits = mpz_sizeinbase(curve.N.get_mpz_t(), 2);
  size_t orderBytes = (orderBits + 7) / 8;
  if (hash.size() > orderBytes) hash = hash.substr(0, orderBytes);
  mpz_class ret = bitelliptic::intFromBytes(hash);
  // Short digests are not scaled up: 20 bytes against a 161-bit order stay unshifted.
  if (hash.size() * 8 > orderBits) ret >>= static_cast<mp_bitcnt_t>(hash.size() * 8 - orderBits);
  return ret;
}

base::Result<std::pair<mpz_class, mpz_class>> Sign(base::Reader& rand, const PrivateKey& priv, std::string_view hash) {
  const BitCurve& c = *priv.Public.Curve;
  const mpz_class e = hashToInt(hash, c);
  for (;;) {
    auto k = randFieldElement(c, rand);
    if (!k) return base::fail(k.error());
    mpz_class kInv = invMod(*k, c.N);
    auto point = c.ScalarBaseMult(minimalBytes(*k));
    if (!point) continue;  // k is in 1..N-1, so this does not happen
    mpz_class r = mod(point->X, c.N);
    if (r == 0) continue;
    // This is s = (e + r·D)/k mod N; a zero r or s restarts with a new nonce, since Verify refuses
    // both.
    mpz_class s = mod((priv.D * r + e) * kInv, c.N);
    if (s == 0) continue;
    return std::pair<mpz_class, mpz_class>{std::move(r), std::move(s)};
  }
}

bool Verify(const PublicKey& pub, std::string_view hash, const mpz_class& r, const mpz_class& s) {
  const BitCurve& c = *pub.Curve;
  if (r <= 0 || s <= 0 || r >= c.N || s >= c.N) return false;
  // A key off the curve can satisfy the equation for forged signatures.
  if (!c.IsOnCurve(pub.X, pub.Y)) return false;
  mpz_class e = hashToInt(hash, c);
  mpz_class w = invMod(s, c.N);
  // For a matching key u1·G + u2·Q = ((e + r·D)/s)·G = k·G, whose x-coordinate gives r.
  mpz_class u1 = mod(e * w, c.N);
  mpz_class u2 = mod(r * w, c.N);
  auto p1 = c.ScalarBaseMult(minimalBytes(u1));
  auto p2 = c.ScalarMult(pub.X, pub.Y, minimalBytes(u2));
  std::optional<bitelliptic::Point> sum;
  if (p1 && p2) {
    // The addition has no doubling case.
    if (p1->X == p2->X) return false;
    sum = c.Add(p1->X, p1->Y, p2->X, p2->Y);
  } else {
    // u1 = 0 (a digest divisible by N): the sum is the other term alone.
    sum = p1 ? p1 : p2;
  }
  if (!sum) return false;
  return mod(sum->X, c.N) == r;
}

}  // namespace fenwox::bitecdsa
