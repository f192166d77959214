// PgNonceBook: the market's nonces in its PostgreSQL database, so that
// every market process on that database knows each one and a nonce used at
// one is refused at all of them.
//
// A nonce (16 random bytes as 32 hex digits) is a row with its expiry, set
// by the database's clock (the processes' clocks need not agree); using it
// deletes the row in the same statement, so of two processes racing for
// one, exactly one succeeds. Expired rows are deleted by the sweep of any
// process; the table holds what a lifetime's requests for nonces added. Thread-safe (each call borrows a connection from the pool).
#pragma once

#include <chrono>

#include "market/nonce_store.h"
#include "market/pg_pool.h"

namespace fenwox::market {

class PgNonceBook final : public NonceBook {
 public:
  explicit PgNonceBook(PgPool& pool, std::chrono::seconds lifetime = std::chrono::minutes(5))
      : pool_(pool), lifetime_(lifetime) {}

  base::Result<std::string> issue() override;
  base::Result<void> consume(std::string_view nonce) override;
  void dropExpired() override;

 private:
  PgPool& pool_;
  const std::chrono::seconds lifetime_;
};

}  // namespace fenwox::market
