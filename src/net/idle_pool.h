// IdlePool: the idle connections of a Transport, kept per "host:port".
//
// A connection that finished an exchange soundly is put back (at most
// `maxPerKey` per key; beyond that it is cut); the next exchange with the same
// key takes the most recent one that is still sound, cutting those the peer
// closed meanwhile. Owned by its Transport; an answer's body holds it weakly,
// so a connection that comes back after the transport is gone is cut.
// Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/conn.h"

namespace fenwox::net {

class IdlePool {
 public:
  explicit IdlePool(size_t maxPerKey) : maxPerKey_(maxPerKey) {}
  ~IdlePool() { closeAll(); }

  // Keeps `conn` for reuse (its deadlines cleared), or cuts it when the key
  // already has its share.
  void put(const std::string& key, std::shared_ptr<Conn> conn);
  // The most recent sound connection for `key`, or null.
  std::shared_ptr<Conn> take(const std::string& key);
  // Cuts every idle connection.
  void closeAll();
  size_t count() const;

 private:
  const size_t maxPerKey_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle_;  // guarded by mutex_
};

}  // namespace fenwox::net
