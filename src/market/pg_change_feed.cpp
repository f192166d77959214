#include "market/pg_change_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace fenwox::market {

PgChangeFeed::PgChangeFeed(std::string uri, MarketStore::ChangeListener listener, std::chrono::milliseconds retryDelay)
    : uri_(std::move(uri)), listener_(std::move(listener)), retryDelay_(retryDelay) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // The task's function must be copyable: it takes the connection over by
  // its raw pointer, which nothing else holds.
  PgConnection* first = listen().release();
  task_ = base::spawn("market change feed", [this, first] { run(std::unique_ptr<PgConnection>(first)); });
}

PgChangeFeed::~PgChangeFeed() {
  stop_.fire();
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  task_.join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::unique_ptr<PgConnection> PgChangeFeed::listen() {
  auto c = PgConnection::connect(uri_);
  if (!c) return nullptr;
  // The channel's name is a fixed identifier: LISTEN takes no parameter.
  if (!(*c)->run("LISTEN fenwox_changes")) return nullptr;
  return std::move(*c);
}

void PgChangeFeed::deliver(PgConnection& c) {
  for (const std::string& payload : c.takeNotifications()) {
    if (payload.size() < 3 || payload[1] != ':') continue;
    if (payload[0] != 'b' && payload[0] != 't') continue;
    auto kind = payload[0] == 'b' ? MarketStore::EntityKind::Bid : MarketStore::EntityKind::Transaction;
    try {
      listener_(kind, payload.substr(2));
    } catch (...) {  // a listener must not throw; the others still hear of their changes
    }
  }
}

void PgChangeFeed::run(std::unique_ptr<PgConnection> c) {
  while (!stop_.fired()) {
    if (!c) {
      if (stop_.waitFor(retryDelay_)) return;
      c = listen();
      continue;
    }
    deliver(*c);
    pollfd fds[2] = {{c->socket(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : static_cast<int>(retryDelay_.count()));
    if (n < 0 && errno != EINTR) {
      c.reset();
      continue;
    }
    if (stop_.fired()) return;
    if (n > 0 && fds[0].revents != 0) {
      if (!c->consumeInput() || c->broken()) c.reset();  // lost: listen again
    }
  }
}

}  // namespace fenwox::market
