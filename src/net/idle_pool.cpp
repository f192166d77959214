#include "net/idle_pool.h"

namespace fenwox::net {

void IdlePool::put(const std::string& key, std::shared_ptr<Conn> conn) {
  {
    std::lock_guard g(mutex_);
    auto& list = idle_[key];
    if (list.size() < maxPerKey_) {
      conn->setReadDeadline(noDeadline);
      conn->setWriteDeadline(noDeadline);
      list.push_back(std::move(conn));
      return;
    }
  }
  (void)conn->abort();
}

std::shared_ptr<Conn> IdlePool::take(const std::string& key) {
  for (;;) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard g(mutex_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return nullptr;
      c = std::move(it->second.back());
      it->second.pop_back();
    }
    // Checked outside the lock: it is a system call, and other exchanges
    // with the same key need not wait for it.
    if (!c->idleBroken()) return c;
    (void)c->abort();
  }
}

void IdlePool::closeAll() {
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle;
  {
    std::lock_guard g(mutex_);
    idle.swap(idle_);
  }
  for (auto& [k, v] : idle) {
    for (auto& c : v) (void)c->abort();
  }
}

size_t IdlePool::count() const {
  std::lock_guard g(mutex_);
  size_t n = 0;
  for (const auto& [k, v] : idle_) n += v.size();
  return n;
}

}  // namespace fenwox::net
