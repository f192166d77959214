/*
 * Implements arithmetic on the curves y² = x³ + B over a prime field, together with key generation
 * and the byte forms of points and integers. Each public operation loads affine coordinates into
 * Jacobian form, works there without division, and converts back with a single modular inversion.
 * withPointOps picks the field implementation from P and creates the working state for that call
 * alone. An empty result stands for the point at infinity. The four curves are built together on
 * first use and then shared by reference.
 */
#include "bitelliptic/bitcurve.h"

#include <utility>

#include "bitelliptic/field.h"

namespace fenwox::bitelliptic {

namespace {

using detail::LimbField;
using detail::MpzField;

// The point formulas over a field F (see field.h), with reusable temporaries
// so that the bit-by-bit multiplication allocates nothing per step.
template <class F>
class PointOps {
 public:
  using Elem = typename F::Elem;
  // A point in Jacobian coordinates: (X/Z², Y/Z³).
  struct Jacobian {
    // Z = 0 represents infinity; it has no affine counterpart, and affine() reports it as empty.
    Elem X, Y, Z;
  };

  explicit PointOps(const mpz_class& p) : f_(p) {}

  // (x, y, 1) from any integers.
  Jacobian load(const mpz_class& x, const mpz_class& y) {
    Jacobian j;
    f_.load(j.X, x);
    f_.load(j.Y, y);
    f_.setSmall(j.Z, 1);
    return j;
  }

  // Jacobian sum; no special case for equal or opposite inputs (H = 0 gives Z3 = 0).
  void add(Jacobian& out, const Jacobian& a, const Jacobian& b) {
    // The intermediates are U1 = X1·Z2², U2 = X2·Z1², S1 = Y1·Z2³, S2 = Y2·Z1³, H = U2 − U1, I =
    // (2·H)², J = H·I, R = 2·(S2 − S1) and V = U1·I.
    f_.sqr(z1z1_, a.Z);
    f_.sqr(z2z2_, b.Z);
    f_.mul(u1_, a.X, z2z2_);
    f_.mul(u2_, b.X, z1z1_);
    f_.sub(h_, u2_, u1_);
    f_.add(t_, h_, h_);
    f_.sqr(i_, t_);
    f_.mul(j_, h_, i_);
    f_.mul(t_, a.Y, b.Z);
    f_.mul(s1_, t_, z2z2_);
    f_.mul(t_, b.Y, a.Z);
    f_.mul(s2_, t_, z1z1_);
    f_.sub(t_, s2_, s1_);
    f_.add(r_, t_, t_);
    f_.mul(v_, u1_, i_);
    // X3 = R² − J − 2·V
    f_.sqr(x3_, r_);
    f_.sub(x3_, x3_, j_);
    f_.add(t_, v_, v_);
    f_.sub(x3_, x3_, t_);
    // Y3 = R·(V − X3) − 2·S1·J
    f_.sub(t_, v_, x3_);
    f_.mul(y3_, r_, t_);
    f_.mul(t_, s1_, j_);
    f_.add(t_, t_, t_);
    f_.sub(y3_, y3_, t_);
    // Z3 = ((Z1 + Z2)² − Z1Z1 − Z2Z2)·H
    f_.add(t_, a.Z, b.Z);
    f_.sqr(t_, t_);
    f_.sub(t_, t_, z1z1_);
    f_.sub(t_, t_, z2z2_);
    // out may be the same object as a, so Z is written only after the last read of the inputs, and
    // X and Y are swapped in at the very end. The swap also hands the old storage back to the
    // temporaries for reuse.
    f_.mul(out.Z, t_, h_);
    std::swap(out.X, x3_);
    std::swap(out.Y, y3_);
  }

  // The same sum for b.Z = 1 (the base point of a scalar multiplication):
  // Z2Z2 = 1, U1 = X1, S1 = Y1 and Z3 = 2·Z1·H give the very same values
  // with five fewer products.
  void addAffine(Jacobian& out, const Jacobian& a, const Jacobian& b) {
    // The Z of b is never read, so passing a point whose Z is not 1 would silently give a wrong
    // sum.
    f_.sqr(z1z1_, a.Z);
    f_.mul(u2_, b.X, z1z1_);
    f_.sub(h_, u2_, a.X);
    f_.add(t_, h_, h_);
    f_.sqr(i_, t_);
    f_.mul(j_, h_, i_);
    f_.mul(t_, b.Y, a.Z);
    f_.mul(s2_, t_, z1z1_);
    f_.sub(t_, s2_, a.Y);
    f_.add(r_, t_, t_);
    f_.mul(v_, a.X, i_);
    f_.sqr(x3_, r_);
    f_.sub(x3_, x3_, j_);
    f_.add(t_, v_, v_);
    f_.sub(x3_, x3_, t_);
    f_.sub(t_, v_, x3_);
    f_.mul(y3_, r_, t_);
    f_.mul(t_, a.Y, j_);
    f_.add(t_, t_, t_);
    f_.sub(y3_, y3_, t_);
    f_.mul(t_, a.Z, h_);
    f_.add(out.Z, t_, t_);
    std::swap(out.X, x3_);
    std::swap(out.Y, y3_);
  }

  // Jacobian doubling for a = 0.
  void dbl(Jacobian& out, const Jacobian& a) {
    // The temporaries are shared with the addition, so their names do not follow this formula: u1_
    // holds D, u2_ holds E and v_ holds F.
    f_.sqr(i_, a.X);  // A
    f_.sqr(j_, a.Y);  // Bq
    f_.sqr(h_, j_);   // C
    // D = 2·((X + Bq)² − A − C)
    f_.add(t_, a.X, j_);
    f_.sqr(t_, t_);
    f_.sub(t_, t_, i_);
    f_.sub(t_, t_, h_);
    f_.add(u1_, t_, t_);
    // E = 3·A, F = E²
    f_.mulSmall(u2_, i_, 3);
    f_.sqr(v_, u2_);
    // X3 = F − 2·D
    f_.add(t_, u1_, u1_);
    f_.sub(x3_, v_, t_);
    // Y3 = E·(D − X3) − 8·C
    f_.sub(t_, u1_, x3_);
    f_.mul(y3_, u2_, t_);
    f_.mulSmall(t_, h_, 8);
    f_.sub(y3_, y3_, t_);
    // Z3 = 2·Y·Z
    f_.mul(t_, a.Y, a.Z);
    // Y and Z of the input are last read in the product above, which lets out and a be the same
    // object.
    f_.add(out.Z, t_, t_);
    std::swap(out.X, x3_);
    std::swap(out.Y, y3_);
  }

  // Back to affine; empty when Z has no inverse (the sum was infinity).
  std::optional<Point> affine(const Jacobian& a, const mpz_class& p) {
    // This is the only inversion of a whole operation; keeping the denominator in Z until here
    // spares one per addition or doubling.
    mpz_class z = f_.store(a.Z), zinv;
    if (mpz_invert(zinv.get_mpz_t(), z.get_mpz_t(), p.get_mpz_t()) == 0) return std::nullopt;
    Elem zi, zi2;
    f_.load(zi, zinv);
    f_.sqr(zi2, zi);
    f_.mul(t_, a.X, zi2);
    Point out;
    out.X = f_.store(t_);
    // zi2 changes from 1/Z² to 1/Z³ here, so X has to be finished before this line.
    f_.mul(zi2, zi2, zi);
    f_.mul(t_, a.Y, zi2);
    out.Y = f_.store(t_);
    return out;
  }

  const F& field() const { return f_; }

 private:
  F f_;
  // Every formula overwrites these, so nothing in them survives from one call to the next and one
  // PointOps object must not be used by two threads at once.
  Elem z1z1_, z2z2_, u1_, u2_, h_, i_, j_, s1_, s2_, r_, v_, x3_, y3_, t_;
};

// Runs `fn` with the point operations of the fastest field for `p`.
template <class Fn>
auto withPointOps(const mpz_class& p, Fn&& fn) {
  // fn is instantiated for each field type, and all three branches must return the same type;
  // callers therefore return plain Points, not field elements.
  if (LimbField<4>::supports(p)) {
    PointOps<LimbField<4>> ops(p);
    return fn(ops);
  }
  if (LimbField<3>::supports(p)) {
    PointOps<LimbField<3>> ops(p);
    return fn(ops);
  }
  PointOps<MpzField> ops(p);
  return fn(ops);
}

struct Curves {
  BitCurve s160, s192, s224, s256;
};

BitCurve makeCurve(const char* p, const char* n, const char* b, const char* gx, const char* gy, int bits) {
  return BitCurve(mpz_class(p, 16), mpz_class(n, 16), mpz_class(b, 16), mpz_class(gx, 16), mpz_class(gy, 16), bits);
}

// The parameters published in SEC 2 for the Koblitz curves.
BitCurve initS160() {
  // The order N has 161 bits although the field has 160, so values sized by N can need 21 bytes
  // where a coordinate needs 20.
  return makeCurve("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC73", "0138E02A95021A84012FB7B6BAD7C3C822B060810E", "7",
                   "3B4C382CE37AA192A4019E763036F4F5DD4D7EBB", "938CF935318FDCED6BC28286531733C3F03C4FEE", 160);
}
BitCurve initS192() {
  return makeCurve("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFEE37", "FFD5CD33A770FA4A96546E491D4812B91052B1016FB75B53",
                   "3", "DB4FF10EC057E9AE26B07D0280B7F4341DA5D1B1EAE06C7D",
                   "9B2F2F6D9C5628A7844163D015BE86344082AA88D95E2F9D", 192);
}
BitCurve initS224() {
  // As with the 160-bit curve, N is one bit longer than the field: 225 bits against 224.
  return makeCurve("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFE56D",
                   "01C38CF6D9CC9BB726F10B477F6FDD319BDFFB7AC9E4B902128AB921B9", "5",
                   "A1455B334DF099DF30FC28A169A467E9E47075A90F7E650EB6B7A45C",
                   "7E089FED7FBA344282CAFBD6F7E319F7C0B0BD59E2CA4BDB556D61A5", 224);
}
BitCurve initS256() {
  return makeCurve("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F",
                   "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", "7",
                   "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
                   "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8", 256);
}

// One-time initialisation of all four curves; a function-local static is
// initialised exactly once even when first used by several threads.
const Curves& initAll() {
  // The first request for any curve builds all four. They stay at fixed addresses, so a key can
  // keep a pointer to its curve.
  static const Curves curves{initS160(), initS192(), initS224(), initS256()};
  return curves;
}

}  // namespace

BitCurve::BitCurve(mpz_class p, mpz_class n, mpz_class b, mpz_class gx, mpz_class gy, int bitSize)
    : P(std::move(p)), N(std::move(n)), B(std::move(b)), Gx(std::move(gx)), Gy(std::move(gy)), BitSize(bitSize) {}

// Compares y² with x³ + B after reducing both modulo P; mpz_mod yields non-negative remainders, so
// equal residues compare equal.
bool BitCurve::IsOnCurve(const mpz_class& x, const mpz_class& y) const {
  mpz_class lhs, rhs;
  mpz_mul(lhs.get_mpz_t(), y.get_mpz_t(), y.get_mpz_t());
  mpz_mod(lhs.get_mpz_t(), lhs.get_mpz_t(), P.get_mpz_t());
  mpz_pow_ui(rhs.get_mpz_t(), x.get_mpz_t(), 3);
  rhs += B;
  mpz_mod(rhs.get_mpz_t(), rhs.get_mpz_t(), P.get_mpz_t());
  return lhs == rhs;
}

std::optional<Point> BitCurve::Add(const mpz_class& x1, const mpz_class& y1, const mpz_class& x2,
                                   const mpz_class& y2) const {
  return withPointOps(P, [&](auto& ops) {
    auto a = ops.load(x1, y1);
    auto b = ops.load(x2, y2);
    // Two inputs with the same x, whether equal or opposite, make H = 0 and so give an empty
    // result; adding a point to itself is the job of Double.
    ops.add(a, a, b);
    return ops.affine(a, P);
  });
}

std::optional<Point> BitCurve::Double(const mpz_class& x, const mpz_class& y) const {
  return withPointOps(P, [&](auto& ops) {
    auto a = ops.load(x, y);
    ops.dbl(a, a);
    return ops.affine(a, P);
  });
}

// Double-and-add from the most significant bit. For k = 5, binary 101, the accumulator goes from
// base to 2·base, then 4·base, then 5·base. For a base point of order N, k = N ends by adding base
// to its opposite, which leaves Z = 0 and an empty result.
std::optional<Point> BitCurve::ScalarMult(const mpz_class& bx, const mpz_class& by, std::string_view k) const {
  return withPointOps(P, [&](auto& ops) -> std::optional<Point> {
    // base keeps Z = 1 throughout, as addAffine requires; only acc is changed.
    const auto base = ops.load(bx, by);
    auto acc = base;
    // False until the first 1 bit, so leading zeros cost no doublings and infinity never has to
    // enter the formulas.
    bool set = false;
    for (char c : k) {
      auto byte = static_cast<unsigned char>(c);
      for (int bit = 7; bit >= 0; --bit) {
        if (set) ops.dbl(acc, acc);
        if ((byte >> bit) & 1) {
          if (set) {
            ops.addAffine(acc, acc, base);
          } else {
            acc = base;
            set = true;
          }
        }
      }
    }
    // No bit was set: k is empty or all zero bytes, and the product is infinity.
    if (!set) return std::nullopt;
    return ops.affine(acc, P);
  });
}

std::optional<Point> BitCurve::ScalarBaseMult(std::string_view k) const { return ScalarMult(Gx, Gy, k); }

base::Result<std::pair<std::string, Point>> BitCurve::GenerateKey(base::Reader& rand) const {
  static constexpr unsigned char kMask[8] = {0xff, 0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f, 0x7f};
  std::string k(byteLen(), '\0');
  for (;;) {
    if (auto r = base::readFull(rand, std::span<char>(k.data(), k.size())); !r) return base::fail(r.error());
    // The index is the number of bits used in the top byte, with 0 meaning all eight: 160 % 8 = 0
    // keeps the byte whole, while a size of 161 would keep one bit.
    k[0] = static_cast<char>(static_cast<unsigned char>(k[0]) & kMask[BitSize % 8]);
    // XOR with a constant maps byte values one to one, so uniform input stays uniform. It happens
    // before the multiplication, so the returned key and point belong together.
    if (k.size() > 1) k[1] = static_cast<char>(static_cast<unsigned char>(k[1]) ^ 0x42);
    // An empty product, as for a scalar of zero, leads to a fresh draw into the same buffer.
    if (auto p = ScalarBaseMult(k)) return std::pair<std::string, Point>{std::move(k), std::move(*p)};
  }
}

std::string BitCurve::Marshal(const mpz_class& x, const mpz_class& y) const {
  std::string out(1, '\x04');
  // Padding gives both coordinates a fixed width, which Unmarshal needs to find where Y begins.
  out += paddedBytes(x, byteLen());
  out += paddedBytes(y, byteLen());
  return out;
}

std::optional<Point> BitCurve::Unmarshal(std::string_view data) const {
  size_t len = byteLen();
  // Only the length and the leading 04 are checked; whether the point satisfies the curve equation
  // is for IsOnCurve to answer.
  if (data.size() != 1 + 2 * len || data[0] != 4) return std::nullopt;
  return Point{intFromBytes(data.substr(1, len)), intFromBytes(data.substr(1 + len))};
}

const BitCurve& S160() { return initAll().s160; }
const BitCurve& S192() { return initAll().s192; }
const BitCurve& S224() { return initAll().s224; }
const BitCurve& S256() { return initAll().s256; }

mpz_class intFromBytes(std::string_view bytes) {
  mpz_class v;
  // Reads single bytes, most significant first; empty input gives 0.
  mpz_import(v.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return v;
}

std::string minimalBytes(const mpz_class& v) {
  // mpz_sizeinbase reports 1 for zero, which would produce one zero byte instead of the empty
  // string.
  if (v == 0) return {};
  // Rounds the bit length up to whole bytes: 256 has 9 bits, so (9 + 7) / 8 = 2 bytes, 01 00.
  std::string out((mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8, '\0');
  mpz_export(out.data(), nullptr, 1, 1, 1, 0, v.get_mpz_t());
  return out;
}

std::string paddedBytes(const mpz_class& v, size_t len) {
  std::string m = minimalBytes(v);
  // A value wider than len is returned whole, never cut; 258 with len 4 becomes 00 00 01 02.
  if (m.size() >= len) return m;
  m.insert(0, len - m.size(), '\0');
  return m;
}

}  // namespace fenwox::bitelliptic
