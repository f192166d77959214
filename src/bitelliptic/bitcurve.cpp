#include "bitelliptic/bitcurve.h"

#include <mutex>

namespace fenwox::bitelliptic {

namespace {

// A point in Jacobian coordinates: (X/Z², Y/Z³).
struct Jacobian {
  mpz_class X, Y, Z;
};

// The field operations of one curve, in place on GMP integers with reusable
// temporaries, so the bit-by-bit multiplication does no allocation per step.
// One instance per call: not shared between threads.
class Field {
 public:
  explicit Field(const mpz_class& p) : p_(p.get_mpz_t()) {}

  void mul(mpz_class& r, const mpz_class& a, const mpz_class& b) {
    mpz_mul(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    mpz_mod(r.get_mpz_t(), r.get_mpz_t(), p_);
  }
  void sqr(mpz_class& r, const mpz_class& a) { mul(r, a, a); }
  void sub(mpz_class& r, const mpz_class& a, const mpz_class& b) {
    mpz_sub(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    mpz_mod(r.get_mpz_t(), r.get_mpz_t(), p_);
  }
  void add(mpz_class& r, const mpz_class& a, const mpz_class& b) {
    mpz_add(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    mpz_mod(r.get_mpz_t(), r.get_mpz_t(), p_);
  }
  void mulUi(mpz_class& r, const mpz_class& a, unsigned long k) {
    mpz_mul_ui(r.get_mpz_t(), a.get_mpz_t(), k);
    mpz_mod(r.get_mpz_t(), r.get_mpz_t(), p_);
  }

  // Jacobian sum; no special case for equal or opposite inputs (H = 0 gives Z3 = 0).
  void addJacobian(Jacobian& out, const Jacobian& a, const Jacobian& b) {
    sqr(z1z1_, a.Z);
    sqr(z2z2_, b.Z);
    mul(u1_, a.X, z2z2_);
    mul(u2_, b.X, z1z1_);
    sub(h_, u2_, u1_);
    mulUi(t_, h_, 2);
    sqr(i_, t_);
    mul(j_, h_, i_);
    mul(t_, a.Y, b.Z);
    mul(s1_, t_, z2z2_);
    mul(t_, b.Y, a.Z);
    mul(s2_, t_, z1z1_);
    sub(t_, s2_, s1_);
    mulUi(r_, t_, 2);
    mul(v_, u1_, i_);
    // X3 = R² − J − 2·V
    sqr(x3_, r_);
    sub(x3_, x3_, j_);
    mulUi(t_, v_, 2);
    sub(x3_, x3_, t_);
    // Y3 = R·(V − X3) − 2·S1·J
    sub(t_, v_, x3_);
    mul(y3_, r_, t_);
    mul(t_, s1_, j_);
    mulUi(t_, t_, 2);
    sub(y3_, y3_, t_);
    // Z3 = ((Z1 + Z2)² − Z1Z1 − Z2Z2)·H
    add(t_, a.Z, b.Z);
    sqr(t_, t_);
    sub(t_, t_, z1z1_);
    sub(t_, t_, z2z2_);
    mul(out.Z, t_, h_);
    swap(out.X, x3_);
    swap(out.Y, y3_);
  }

  // Jacobian doubling for a = 0.
  void doubleJacobian(Jacobian& out, const Jacobian& a) {
    sqr(i_, a.X);    // A
    sqr(j_, a.Y);    // Bq
    sqr(h_, j_);     // C
    add(t_, a.X, j_);
    sqr(t_, t_);
    sub(t_, t_, i_);
    sub(t_, t_, h_);
    mulUi(u1_, t_, 2);  // D
    mulUi(u2_, i_, 3);  // E
    sqr(v_, u2_);       // F
    mulUi(t_, u1_, 2);
    sub(x3_, v_, t_);
    sub(t_, u1_, x3_);
    mul(y3_, u2_, t_);
    mulUi(t_, h_, 8);
    sub(y3_, y3_, t_);
    mul(t_, a.Y, a.Z);
    mulUi(out.Z, t_, 2);
    swap(out.X, x3_);
    swap(out.Y, y3_);
  }

  // Back to affine; empty when Z has no inverse (the sum was infinity).
  std::optional<Point> affine(const Jacobian& a) {
    mpz_class zinv;
    if (mpz_invert(zinv.get_mpz_t(), a.Z.get_mpz_t(), p_) == 0) return std::nullopt;
    Point out;
    sqr(t_, zinv);
    mul(out.X, a.X, t_);
    mul(t_, t_, zinv);
    mul(out.Y, a.Y, t_);
    return out;
  }

 private:
  mpz_srcptr p_;
  mpz_class z1z1_, z2z2_, u1_, u2_, h_, i_, j_, s1_, s2_, r_, v_, x3_, y3_, t_;
};

struct Curves {
  BitCurve s160, s192, s224, s256;
};

BitCurve makeCurve(const char* p, const char* n, const char* b, const char* gx, const char* gy, int bits) {
  return BitCurve(mpz_class(p, 16), mpz_class(n, 16), mpz_class(b, 16), mpz_class(gx, 16), mpz_class(gy, 16), bits);
}

// The parameters published in SEC 2 for the Koblitz curves.
BitCurve initS160() {
  return makeCurve("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC73", "0100000000000000000001B8FA16DFAB9ACA16B6B3", "7",
                   "3B4C382CE37AA192A4019E763036F4F5DD4D7EBB", "938CF935318FDCED6BC28286531733C3F03C4FEE", 160);
}
BitCurve initS192() {
  return makeCurve("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFEE37", "FFFFFFFFFFFFFFFFFFFFFFFE26F2FC170F69466A74DEFD8D",
                   "3", "DB4FF10EC057E9AE26B07D0280B7F4341DA5D1B1EAE06C7D",
                   "9B2F2F6D9C5628A7844163D015BE86344082AA88D95E2F9D", 192);
}
BitCurve initS224() {
  return makeCurve("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFE56D",
                   "010000000000000000000000000001DCE8D2EC6184CAF0A971769FB1F7", "5",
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
  static const Curves curves{initS160(), initS192(), initS224(), initS256()};
  return curves;
}

}  // namespace

BitCurve::BitCurve(mpz_class p, mpz_class n, mpz_class b, mpz_class gx, mpz_class gy, int bitSize)
    : P(std::move(p)), N(std::move(n)), B(std::move(b)), Gx(std::move(gx)), Gy(std::move(gy)), BitSize(bitSize) {}

bool BitCurve::IsOnCurve(const mpz_class& x, const mpz_class& y) const {
  Field f(P);
  mpz_class lhs, rhs;
  f.sqr(lhs, y);
  f.sqr(rhs, x);
  f.mul(rhs, rhs, x);
  f.add(rhs, rhs, B);
  return lhs == rhs;
}

std::optional<Point> BitCurve::Add(const mpz_class& x1, const mpz_class& y1, const mpz_class& x2,
                                   const mpz_class& y2) const {
  Field f(P);
  Jacobian sum;
  f.addJacobian(sum, Jacobian{x1, y1, 1}, Jacobian{x2, y2, 1});
  return f.affine(sum);
}

std::optional<Point> BitCurve::Double(const mpz_class& x, const mpz_class& y) const {
  Field f(P);
  Jacobian d;
  f.doubleJacobian(d, Jacobian{x, y, 1});
  return f.affine(d);
}

std::optional<Point> BitCurve::ScalarMult(const mpz_class& bx, const mpz_class& by, std::string_view k) const {
  Field f(P);
  const Jacobian base{bx, by, 1};
  Jacobian acc;
  bool set = false;
  for (char c : k) {
    auto byte = static_cast<unsigned char>(c);
    for (int bit = 7; bit >= 0; --bit) {
      if (set) f.doubleJacobian(acc, acc);
      if ((byte >> bit) & 1) {
        if (set) {
          f.addJacobian(acc, acc, base);
        } else {
          acc = base;
          set = true;
        }
      }
    }
  }
  if (!set) return std::nullopt;
  return f.affine(acc);
}

std::optional<Point> BitCurve::ScalarBaseMult(std::string_view k) const { return ScalarMult(Gx, Gy, k); }

base::Result<std::pair<std::string, Point>> BitCurve::GenerateKey(base::Reader& rand) const {
  static constexpr unsigned char kMask[8] = {0xff, 0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f, 0x7f};
  std::string k(byteLen(), '\0');
  for (;;) {
    if (auto r = base::readFull(rand, std::span<char>(k.data(), k.size())); !r) return base::fail(r.error());
    k[0] = static_cast<char>(static_cast<unsigned char>(k[0]) & kMask[BitSize % 8]);
    if (k.size() > 1) k[1] = static_cast<char>(static_cast<unsigned char>(k[1]) ^ 0x42);
    if (auto p = ScalarBaseMult(k)) return std::pair<std::string, Point>{std::move(k), std::move(*p)};
  }
}

std::string BitCurve::Marshal(const mpz_class& x, const mpz_class& y) const {
  return "\x04" + paddedBytes(x, byteLen()) + paddedBytes(y, byteLen());
}

std::optional<Point> BitCurve::Unmarshal(std::string_view data) const {
  size_t len = byteLen();
  if (data.size() != 1 + 2 * len || data[0] != 4) return std::nullopt;
  return Point{intFromBytes(data.substr(1, len)), intFromBytes(data.substr(1 + len))};
}

const BitCurve& S160() { return initAll().s160; }
const BitCurve& S192() { return initAll().s192; }
const BitCurve& S224() { return initAll().s224; }
const BitCurve& S256() { return initAll().s256; }

mpz_class intFromBytes(std::string_view bytes) {
  mpz_class v;
  mpz_import(v.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return v;
}

std::string minimalBytes(const mpz_class& v) {
  if (v == 0) return {};
  std::string out((mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8, '\0');
  mpz_export(out.data(), nullptr, 1, 1, 1, 0, v.get_mpz_t());
  return out;
}

std::string paddedBytes(const mpz_class& v, size_t len) {
  std::string m = minimalBytes(v);
  if (m.size() >= len) return m;
  return std::string(len - m.size(), '\0') + m;
}

}  // namespace fenwox::bitelliptic
