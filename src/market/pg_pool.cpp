/*
 * Lends connections by moving them out of `free_` under `mutex_`; a lease that ends moves its own
 * back through `giveBack`, which wakes one waiter in `acquire`.
 */
#include "market/pg_pool.h"

namespace fenwox::market {

base::Result<std::unique_ptr<PgPool>> PgPool::open(const std::string& uri, size_t size) {
  if (size == 0) size = 1;
  std::unique_ptr<PgPool> pool(new PgPool(uri, size));
  for (size_t i = 0; i < size; ++i) {
    auto c = PgConnection::connect(uri);
    // One failed connection fails the whole call, and `pool` closes those already opened.
    if (!c) return base::fail(c.error());
    pool->free_.push_back(std::move(*c));
  }
  return pool;
}

PgPool::Lease PgPool::acquire() {
  std::unique_ptr<PgConnection> c;
  {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    c = std::move(free_.back());
    free_.pop_back();
  }
  // Outside the lock: connecting again takes a round trip or a time-out.
  if (c->broken()) (void)c->reconnect();
  return Lease(*this, std::move(c));
}

void PgPool::giveBack(std::unique_ptr<PgConnection> c) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(c));
  }
  // Notified after unlocking, so the woken thread needn't wait for this one.
  freed_.notify_one();
}

}  // namespace fenwox::market
