// The books of a benchmark's trading network after its trades: read from
// the market twice, through its interface (GET account/<address> as JSON,
// for every node the benchmark started) and from its own records (the
// books' file or PostgreSQL database: the balances of every account, and
// the fees and money from outside that its movements booked), and checked: nothing blocked on any
// account, and per currency the accounts together with the fees hold
// exactly the money that came in from outside, which is the money the
// benchmark deposited, and the accounts the interface shows are all the
// accounts the records hold. Not thread-safe (one caller).
#pragma once

#include <fmt/format.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fenwox/account.h"
#include "common/money/currency.h"
#include "market/pg.h"
#include "market/sqlite.h"
#include "net/client.h"
#include "support/parallel.h"

namespace fenwox::bench::network {

struct Books {
  // Per currency (smallest units).
  std::map<int64_t, int64_t> seenHeld;  // available + blocked of the accounts read through the interface
  std::map<int64_t, int64_t> recordsHeld, recordsBlocked, fees, fromOutside;
  int64_t seenBlocked = 0;              // blocked money of those accounts
  size_t seenAccounts = 0;
};

// GET account/<address> of the market at `port` for every address.
inline void readAccounts(uint16_t port, const std::vector<std::string>& addresses, Books& books) {
  net::Client client(net::Transport::make(), std::chrono::seconds(30));
  std::vector<common::fenwox::ParticipantAccount> accounts(addresses.size());
  parallelFor(addresses.size(), 8, [&](size_t i) {
    auto req = net::makeRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/account/" + addresses[i]);
    req->header.set("Accept", "application/json");
    auto r = client.Do(std::move(*req));
    std::string body;
    if (r.hasResponse()) {
      if (auto b = base::readAll(*r->body, 1 << 20); b) body = std::move(*b);
    }
    if (!r || r->status != 200 || !accounts[i].UnmarshalJSON(body)) {
      throw std::runtime_error("reading account " + addresses[i] + " failed: " + body);
    }
  });
  for (const auto& a : accounts) {
    books.seenHeld[static_cast<int64_t>(a.Currency)] += a.AvailableAmount + a.BlockedAmount;
    books.seenBlocked += a.BlockedAmount;
  }
  books.seenAccounts = accounts.size();
}

// The sums of the market's own records in its books, `database` being what
// the market took as -db (a file, or a PostgreSQL URI).
inline void readRecords(const std::string& database, Books& books) {
  struct Sum {
    const char* sql;
    std::map<int64_t, int64_t>* a;  // the second column by currency (the first)
    std::map<int64_t, int64_t>* b;  // the third, if any
  };
  const Sum sums[] = {
      {"SELECT currency, SUM(available + blocked), SUM(blocked) FROM accounts GROUP BY currency", &books.recordsHeld,
       &books.recordsBlocked},
      {"SELECT fee_currency, SUM(fee_amount) FROM movements GROUP BY fee_currency", &books.fees, nullptr},
      // A deposit books the money from outside as a negative world amount.
      {"SELECT world_currency, -SUM(world_amount) FROM movements GROUP BY world_currency", &books.fromOutside, nullptr},
  };
  if (market::isPostgresUri(database)) {
    auto c = market::PgConnection::connect(database);
    if (!c) throw std::runtime_error("cannot open the books: " + c.error().message());
    for (const auto& sum : sums) {
      auto r = (*c)->exec(sum.sql);
      if (!r) throw std::runtime_error("cannot read the books: " + r.error().message());
      for (int row = 0; row < r->rows(); ++row) {
        (*sum.a)[r->int64(row, 0)] += r->int64(row, 1);
        if (sum.b) (*sum.b)[r->int64(row, 0)] += r->int64(row, 2);
      }
    }
    return;
  }
  auto db = market::Database::open(database);
  if (!db) throw std::runtime_error("cannot open the books: " + db.error().message());
  for (const auto& sum : sums) {
    auto st = (*db)->prepare(sum.sql);
    if (!st) throw std::runtime_error("cannot read the books: " + st.error().message());
    for (;;) {
      auto row = (*st)->step();
      if (!row) throw std::runtime_error("cannot read the books: " + row.error().message());
      if (!*row) break;
      (*sum.a)[(*st)->int64(0)] += (*st)->int64(1);
      if (sum.b) (*sum.b)[(*st)->int64(0)] += (*st)->int64(2);
    }
  }
}

// The problems found in `books` given what the benchmark deposited per
// currency; empty when the books balance.
inline std::vector<std::string> booksProblems(const Books& books, const std::map<int64_t, int64_t>& deposited) {
  std::vector<std::string> problems;
  auto name = [](int64_t c) { return common::money::String(static_cast<common::money::Currency>(c)); };
  auto get = [](const std::map<int64_t, int64_t>& m, int64_t c) {
    auto it = m.find(c);
    return it == m.end() ? int64_t{0} : it->second;
  };
  if (books.seenBlocked != 0) problems.push_back(fmt::format("{} still blocked on the nodes' accounts", books.seenBlocked));
  std::map<int64_t, bool> currencies;
  for (const auto* m : {&books.seenHeld, &books.recordsHeld, &books.fees, &books.fromOutside, &deposited}) {
    for (const auto& [c, v] : *m) currencies[c] = true;
  }
  for (const auto& [c, _] : currencies) {
    int64_t held = get(books.recordsHeld, c), fees = get(books.fees, c), outside = get(books.fromOutside, c);
    if (get(books.recordsBlocked, c) != 0) problems.push_back(fmt::format("{}: {} blocked in the records", name(c), get(books.recordsBlocked, c)));
    if (held + fees != outside) {
      problems.push_back(fmt::format("{}: accounts {} + fees {} != {} from outside", name(c), held, fees, outside));
    }
    if (outside != get(deposited, c)) {
      problems.push_back(fmt::format("{}: {} from outside, but {} deposited", name(c), outside, get(deposited, c)));
    }
    if (get(books.seenHeld, c) != held) {
      problems.push_back(fmt::format("{}: the nodes' accounts hold {}, the records {}", name(c), get(books.seenHeld, c), held));
    }
  }
  return problems;
}

}  // namespace fenwox::bench::network
