// PgPool: a fixed number of connections to one PostgreSQL database, lent to
// one holder at a time.
//
// `acquire` waits until a connection is free (callers beyond the pool's
// size queue for one, which bounds the server's load from this process) and
// returns a lease that gives the connection back when it goes. A connection
// found lost is connected again before it is lent; one that cannot be is
// lent all the same, and its queries fail (the next lease tries again).
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "market/pg.h"

namespace fenwox::market {

class PgPool {
 public:
  // Opens `size` (at least 1) connections to `uri`.
  static base::Result<std::unique_ptr<PgPool>> open(const std::string& uri, size_t size);

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConnection> c) : pool_(&pool), c_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (c_) pool_->giveBack(std::move(c_));
    }
    PgConnection& operator*() const { return *c_; }
    PgConnection* operator->() const { return c_.get(); }

   private:
    PgPool* pool_;
    std::unique_ptr<PgConnection> c_;
  };

  // A free connection, waiting for one if all are lent.
  Lease acquire();
  const std::string& uri() const { return uri_; }
  size_t size() const { return size_; }

 private:
  PgPool(std::string uri, size_t size) : uri_(std::move(uri)), size_(size) {}
  void giveBack(std::unique_ptr<PgConnection> c);

  const std::string uri_;
  const size_t size_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConnection>> free_;  // GUARDED_BY(mutex_)
};

}  // namespace fenwox::market
