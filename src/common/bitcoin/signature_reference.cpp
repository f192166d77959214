/*
 * Signs and verifies messages with big-integer curve arithmetic, built around recovering the
 * public key from a signature. Signing tries recovery ids until one gives back the signer's point;
 * verifying recovers a point, checks the signature with it and compares the resulting address.
 * Recovery rebuilds the nonce point from its x, which needs a modular square root.
 */
#include "common/bitcoin/signature_reference.h"

#include "base/base64.h"
#include "base/fault.h"
#include "base/format.h"
#include "common/bitcoin/address.h"
#include "common/bitcoin/signature.h"

namespace fenwox::common::bitcoin {

using bitelliptic::BitCurve;
using bitelliptic::intFromBytes;
using bitelliptic::minimalBytes;
using bitelliptic::paddedBytes;
using bitelliptic::Point;

namespace {

// mpz_mod gives a result in 0..m-1 even for a negative a, whereas the % operator of mpz_class
// keeps the sign; the negations below depend on this.
mpz_class mod(const mpz_class& a, const mpz_class& m) {
  mpz_class r;
  mpz_mod(r.get_mpz_t(), a.get_mpz_t(), m.get_mpz_t());
  return r;
}

mpz_class powMod(const mpz_class& a, const mpz_class& e, const mpz_class& m) {
  mpz_class r;
  mpz_powm(r.get_mpz_t(), a.get_mpz_t(), e.get_mpz_t(), m.get_mpz_t());
  return r;
}

}  // namespace

base::Result<std::string> ReferenceSignMessage(std::string_view message, const bitecdsa::PrivateKey& priv,
                                               bool compressed, base::Reader& rand) {
  const BitCurve& curve = bitelliptic::S256();
  std::string digest = SignatureDigest(message);
  auto rs = bitecdsa::Sign(rand, priv, digest);
  if (!rs) return base::fail(rs.error());
  const auto& [r, s] = *rs;
  std::string sig = std::string(1, '\0') + paddedBytes(r, 32) + paddedBytes(s, 32);
  bool found = false;
  // The loop stops with the matching recid still in sig[0]. A recovery error ends the search at
  // once, so ErrCouldntSignMessage means that four points were recovered and none matched.
  for (unsigned recid = 0; recid < 4 && !found; ++recid) {
    sig[0] = static_cast<char>(27 + recid);
    auto q = RecoverPubKeyFromSignature(r, s, digest, curve, recid);
    if (!q) return base::fail(q.error());
    found = q->X == priv.Public.X && q->Y == priv.Public.Y;
  }
  if (!found) return base::fail(ErrCouldntSignMessage);
  if (compressed) sig[0] = static_cast<char>(sig[0] + 4);
  return base::base64Encode(sig);
}

base::Result<void> ReferenceVerifySignature(std::string_view message, std::string_view address,
                                            std::string_view signature) {
  // Must come before the substr calls, which throw when the start lies past the end.
  if (signature.size() != 65) {
    return base::fail(base::errorf("Bad signature length {} (should be 65 bytes)", signature.size()));
  }
  auto decoded = DecodeBitcoinAddress(address);
  if (!decoded) return base::fail(decoded.error());
  mpz_class r = intFromBytes(signature.substr(1, 32));
  mpz_class s = intFromBytes(signature.substr(33, 32));
  // Header 32, for example, gives v = 5: recid 5 & 3 = 1, and compressed because 5 > 3.
  auto v = static_cast<uint8_t>(static_cast<uint8_t>(signature[0]) - 27);
  unsigned recid = v & 3;
  bool compressed = v > 3;
  std::string digest = SignatureDigest(message);
  const BitCurve& curve = bitelliptic::S256();
  auto q = RecoverPubKeyFromSignature(r, s, digest, curve, recid);
  if (!q) return base::fail(base::wrap("Error recovering public key from signature: {}", q.error()));
  if (!bitecdsa::Verify(bitecdsa::PublicKey{&curve, q->X, q->Y}, digest, r, s)) {
    return base::fail(base::errorf("Invalid signature"));
  }
  auto pub = EncodePublicKey(q->X, q->Y, compressed);
  if (!pub) return base::fail(base::wrap("Error encoding public key: {}", pub.error()));
  // Recovery yields some key for almost any r and s, so this comparison is what ties the signature
  // to the address. The compressed flag matters, since the two encodings of one key hash to
  // different addresses.
  if (PublicKeyToBitcoinAddress(decoded->Version, *pub) != address) {
    return base::fail(base::errorf("Signature doesn't match document {}", base::quote(message)));
  }
  return base::ok();
}

base::Result<Point> RecoverPubKeyFromSignature(const mpz_class& r, const mpz_class& s, std::string_view digest,
                                               const BitCurve& curve, unsigned recid) {
  if (recid > 3) return base::fail(base::errorf("Illegal recid {} - must be in 0..3", recid));
  // Recid 0 and 1 give x = r, 2 and 3 give x = r + N, which is below P only for r < P - N.
  mpz_class x = r + mpz_class(recid >> 1) * curve.N;
  if (x >= curve.P) return base::fail(base::errorf("{} >= {}", x.get_str(), curve.P.get_str()));
  auto rPoint = uncompressPoint(x, curve, (recid & 1) == 0);
  if (!rPoint) return base::fail(rPoint.error());
  // Not redundant: for P ≡ 3 (mod 4) sqrtMod returns a value even when its argument is no square,
  // and this check rejects such an x.
  if (!curve.IsOnCurve(rPoint->X, rPoint->Y)) {
    return base::fail(base::errorf("Point {}, {} not on curve", rPoint->X.get_str(), rPoint->Y.get_str()));
  }
  mpz_class e = intFromBytes(digest);
  mpz_class eNeg = mod(-e, curve.N);
  mpz_class w;
  // r ≡ 0 (mod N) has no inverse; such a signature cannot be valid.
  if (mpz_invert(w.get_mpz_t(), r.get_mpz_t(), curve.N.get_mpz_t()) == 0) {
    return base::fail(base::errorf("r = {} has no inverse modulo the curve order", r.get_str()));
  }
  // With a = -e/r and b = s/r modulo N, the key is Q = a·G + b·R.
  mpz_class a = mod(eNeg * w, curve.N);
  mpz_class b = mod(s * w, curve.N);
  auto p1 = curve.ScalarBaseMult(minimalBytes(a));
  auto p2 = curve.ScalarMult(rPoint->X, rPoint->Y, minimalBytes(b));
  // A zero factor, or equal or opposite terms, fall outside the plain
  // addition; they only arise from forged or degenerate signatures.
  std::optional<Point> q;
  if (p1 && p2) {
    q = p1->X != p2->X ? curve.Add(p1->X, p1->Y, p2->X, p2->Y)
        : p1->Y == p2->Y ? curve.Double(p1->X, p1->Y)
                         : std::nullopt;
  } else {
    q = p1 ? p1 : p2;
  }
  if (!q) return base::fail(base::errorf("Recovered public key is the point at infinity"));
  return *q;
}

base::Result<Point> uncompressPoint(const mpz_class& x, const BitCurve& curve, bool wantEven) {
  mpz_class y2 = mod(x * x * x + curve.B, curve.P);
  auto y = sqrtMod(y2, curve.P);
  if (!y) return base::fail(y.error());
  mpz_class yy = *y;
  // The roots y and P - y have opposite parity because P is odd, so negating gives the other one.
  if ((mpz_tstbit(yy.get_mpz_t(), 0) == 0) != wantEven) yy = mod(-yy, curve.P);
  return Point{x, std::move(yy)};
}

int legendre(const mpz_class& a, const mpz_class& p) {
  // Euler's criterion: p >> 1 is (p - 1) / 2 for odd p, and a non-residue gives p - 1. For p = 7,
  // 2^3 = 1 but 3^3 = 6.
  mpz_class t = powMod(a, p >> 1, p);
  if (t == 0) return 0;
  if (t == 1) return 1;
  return -1;
}

base::Result<mpz_class> sqrtMod(const mpz_class& a, const mpz_class& p) {
  // p is odd, so its lowest set bit above bit 0 counts the factors of two in p - 1: 1 for p = 7, 3
  // for p = 41.
  auto s = static_cast<unsigned long>(mpz_scan1(p.get_mpz_t(), 1));
  // Here (p >> 2) + 1 = (p + 1) / 4. Squareness is not tested: for p = 7, a = 2 gives the root 4,
  // but a = 3 gives 2, whose square is -3.
  if (s == 1) return powMod(a, (p >> 2) + 1, p);
  if (s == 2) base::fault("Not general case, e");

  // Tonelli–Shanks for p − 1 = q·2^S, S >= 3.
  int symbol = 1;
  unsigned long z = 2;
  for (; z <= 21; ++z) {
    symbol = legendre(z, p);
    if (symbol != 1) break;
  }
  if (symbol == 1) base::fault("No nonquadratic residual found");
  if (symbol == 0) return base::fail(base::errorf("Too many iterations"));
  mpz_class q = (p - 1) >> s;
  mpz_class c = powMod(z, q, p);
  mpz_class half = (q - 1) / 2;
  if (half == 0) base::fault("Special case not handled");
  mpz_class d = powMod(a, half, p);
  // With a ≡ 0, t would be 0 and never reach 1, so the loop would report zero as not a square.
  if (mod(a, p) == 0) return mpz_class(0);
  // From here root² = a·t holds, so root is the answer once t = 1. For p = 41, a = 2: q = 5, z =
  // 3, c = 38, d = 4, t = 32, root = 8; one round with i = 2 gives root = 17, and 17² = 289 = 2.
  mpz_class t = mod(d * d * a, p);
  mpz_class root = mod(a * d, p);
  unsigned long m = s;
  while (t != 1) {
    // The least i >= 1 with t^(2^i) = 1; it must stay below M.
    mpz_class tt = t;
    unsigned long i = 0;
    do {
      tt = mod(tt * tt, p);
      ++i;
      if (i >= m) return base::fail(base::errorf("Not a square: t={} i={}", tt.get_str(), i));
    } while (tt != 1);
    mpz_class b = c;
    // Makes b = c^(2^(m-i-1)). Multiplying root by b and t by b² keeps root² = a·t and lowers the
    // order of t, so m shrinks each round and the loop ends.
    for (unsigned long k = 0; k + i + 1 < m; ++k) b = mod(b * b, p);
    c = mod(b * b, p);
    root = mod(root * b, p);
    t = mod(t * c, p);
    m = i;
  }
  return root;
}

}  // namespace fenwox::common::bitcoin
