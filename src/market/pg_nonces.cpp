#include "market/pg_nonces.h"

#include <array>

#include "base/crypto_rand.h"
#include "base/hex.h"

namespace fenwox::market {

base::Result<std::string> PgNonceBook::issue() {
  std::array<char, 16> raw{};
  if (auto r = base::cryptoRand().read(raw); !r) return base::fail(r.error());
  std::string nonce = base::hexEncode(std::string_view(raw.data(), raw.size()));
  auto c = pool_.acquire();
  // A nonce lost to a crash costs its client one more request, so its
  // commit does not wait for the disk (a nonce is asked for before every
  // signed request); the commit that uses it up does.
  if (auto b = c->run("BEGIN; SET LOCAL synchronous_commit = off"); !b) return base::fail(b.error());
  auto r = c->exec("INSERT INTO nonces(nonce, expires) VALUES ($1, now() + make_interval(secs => $2))",
                   PgParams().add(nonce).add(int64_t(lifetime_.count())));
  if (!r) {
    (void)c->run("ROLLBACK");
    return base::fail(r.error());
  }
  if (auto done = c->run("COMMIT"); !done) return base::fail(done.error());
  return nonce;
}

base::Result<void> PgNonceBook::consume(std::string_view nonce) {
  auto c = pool_.acquire();
  auto r = c->exec("DELETE FROM nonces WHERE nonce = $1 RETURNING expires > now()", PgParams().add(nonce));
  if (!r) return base::fail(r.error());
  if (r->rows() != 1 || r->text(0, 0) != "t") return base::fail(ErrBadNonce);
  return base::ok();
}

void PgNonceBook::dropExpired() {
  auto c = pool_.acquire();
  // Idempotent: two sweeps at once delete each row once between them.
  (void)c->exec("DELETE FROM nonces WHERE expires <= now()");
}

}  // namespace fenwox::market
