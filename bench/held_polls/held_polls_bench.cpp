// N held polls at once against one market process, which the benchmark
// starts over a scratch folder (trade_network.h's MarketProcess). Not part
// of CI.
//
//   build/release/held_polls/held_polls_bench [-n 18000] [-waiters 100] [-wait 30]
//       [-settle-ms 2000] [-per-address 8000] [-market-args "..."]
//
// Two participants (src/market/test_participant.h, which signs as a node
// does) place two BUY bids; N polls (poll_client.h) wait on the second one,
// "GET /bid/<id>" with its current tag in "If-None-Match" and
// "Prefer: wait=<wait>", from -per-address connections per loopback source
// address (127.0.0.2, 127.0.0.3, ...). Measured:
//   - the market's resident memory before and with the polls open (KiB per
//     open poll) and its threads (before, peak while they open, after);
//   - which polls were held: answered within -settle-ms, with or without
//     "Preference-Applied", or still open (waiting, or kept alive idle);
//   - the time from a change to its waiters' answers, median and p95, with
//     the N others still waiting: -waiters polls on the first bid, then a
//     matching SELL bid; -waiters polls on the new transaction, then a
//     message of its buyer. From the change's request going out; the
//     change's own round trip beside it.
// A market that answers at once without "Preference-Applied" does not hold
// polls: the benchmark says so and reports what it keeps open instead.
// Descriptors: 20,000 per process here, for this process and the market's
// alike, and the limit cannot be raised: N at most about 19,000 against
// one market process. Exit status 1 when the market cannot be set up.
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "common/fenwox/records.h"
#include "market/test_participant.h"
#include "node_figures.h"
#include "poll_client.h"
#include "testing/temp_dir.h"
#include "trade_network.h"

namespace fenwox::bench::held_polls {
namespace {

using market::testing::Participant;
using tests::trade::MarketProcess;

struct Options {
  int64_t n = 18000, waiters = 100, wait = 30, settleMs = 2000, perAddress = 8000;
  std::vector<std::string> marketArgs;
};

enum Group { kOthers = 0, kBidWaiters = 1, kTxWaiters = 2 };

struct Tally {
  size_t polls = 0, sent = 0, answered = 0, applied = 0, open = 0, failed = 0, waiting = 0, held304 = 0;
  std::map<int, size_t> statuses;
  std::map<std::string, size_t> errors;
};

Tally tally(PollClient& client, int group) {
  Tally t;
  client.inspect([&](const std::deque<Poll>& polls) {
    for (const auto& p : polls) {
      if (p.group != group) continue;
      ++t.polls;
      if (p.sentAt != Clock::time_point{}) ++t.sent;
      t.held304 += static_cast<size_t>(p.heldAnswers);
      if (p.answeredAt != Clock::time_point{}) {
        ++t.answered;
        ++t.statuses[p.status];
        if (p.applied) ++t.applied;
      }
      if (p.state == Poll::State::Waiting) ++t.waiting;
      if (p.state == Poll::State::Waiting || p.state == Poll::State::Answered) ++t.open;
      if (p.state == Poll::State::Failed) {
        ++t.failed;
        ++t.errors[p.error];
      }
    }
  });
  return t;
}

std::string statusText(const Tally& t) {
  std::string s;
  for (const auto& [status, n] : t.statuses) s += fmt::format("{}{} x {}", s.empty() ? "" : ", ", n, status);
  return s.empty() ? "none" : s;
}

std::string errorText(const Tally& t) {
  std::string s;
  for (const auto& [e, n] : t.errors) s += fmt::format("; {} x {}", n, e);
  return s;
}

// Follows the market's threads while waiting: the peak seen.
struct Sampler {
  pid_t pid;
  int64_t peakThreads = 0;
  void sample() {
    try {
      peakThreads = std::max(peakThreads, tests::trade::processFigures(pid).threads);
    } catch (const std::exception&) {
    }
  }
};

// Waits until `done` holds or `limit` passed, sampling the market every 100 ms.
bool waitSampling(PollClient& client, Sampler& s, const std::function<bool(const std::deque<Poll>&)>& done,
                  std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    s.sample();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (client.waitUntil(done, std::min(left, std::chrono::milliseconds(100)))) return true;
  }
  return false;
}

auto allSent(int group) {
  return [group](const std::deque<Poll>& polls) {
    return std::all_of(polls.begin(), polls.end(), [&](const Poll& p) {
      return p.group != group || p.sentAt != Clock::time_point{} || p.state == Poll::State::Failed;
    });
  };
}

auto allEnded(int group) {
  return [group](const std::deque<Poll>& polls) {
    return std::all_of(polls.begin(), polls.end(), [&](const Poll& p) {
      return p.group != group || p.answeredAt != Clock::time_point{} || p.state == Poll::State::Failed;
    });
  };
}

auto never() {
  return [](const std::deque<Poll>&) { return false; };
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

std::string etagOf(Participant& who, const std::string& path) {
  auto r = who.get(path, {{"Accept", "application/json"}});
  std::string tag = r.header.get("ETag");
  if (r.status != 200 || tag.empty()) throw std::runtime_error(fmt::format("GET {}: {} {}", path, r.status, r.body));
  return tag;
}

std::string placeBid(Participant& who, const char* type, const char* article, const char* price) {
  auto r = who.placeBid(type, article, price);
  std::string id = r.header.get("X-Bid-Key");
  if (r.status != 303 || id.empty()) throw std::runtime_error(fmt::format("bid: {} {}", r.status, r.body));
  return id;
}

// Opens `count` polls of `path` in `group`, spread over the source addresses.
void openPolls(PollClient& client, const Options& o, uint16_t port, int group, const std::string& path,
               const std::string& etag, int64_t count, int64_t& opened) {
  for (int64_t i = 0; i < count; ++i, ++opened) {
    client.open(port, static_cast<int>(2 + opened / o.perAddress), group, path, etag, static_cast<int>(o.wait));
  }
}

// Waiters on one entity, then `change`: how long they took to be answered.
void changeAndMeasure(PollClient& client, Sampler& sampler, const Options& o, uint16_t port, int group,
                      const std::string& what, const std::string& path, const std::string& etag, int64_t& opened,
                      const std::function<int()>& change) {
  openPolls(client, o, port, group, path, etag, o.waiters, opened);
  waitSampling(client, sampler, allSent(group), std::chrono::seconds(30));
  // A moment for answers that come at once: a poll still open then is held.
  waitSampling(client, sampler, never(), std::chrono::milliseconds(200));
  Tally before = tally(client, group);
  const auto t0 = Clock::now();
  int status = change();
  const double roundTrip = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (before.answered > 0) {
    std::printf("%s (answered %d in %.1f ms): %zu of %zu waiters were answered before it (%s): not held, "
                "nothing to time\n",
                what.c_str(), status, roundTrip, before.answered, before.polls, statusText(before).c_str());
    return;
  }
  waitSampling(client, sampler, allEnded(group), std::chrono::seconds(10));
  std::vector<double> ms;
  client.inspect([&](const std::deque<Poll>& polls) {
    for (const auto& p : polls) {
      if (p.group == group && p.answeredAt != Clock::time_point{}) {
        ms.push_back(std::chrono::duration<double, std::milli>(p.answeredAt - t0).count());
      }
    }
  });
  Tally after = tally(client, group), others = tally(client, kOthers);
  std::printf("%s (answered %d in %.1f ms): %zu of %zu waiters answered (%s), median %.1f ms, p95 %.1f ms, "
              "with %zu others still waiting%s\n",
              what.c_str(), status, roundTrip, after.answered, after.polls, statusText(after).c_str(),
              percentile(ms, 0.5), percentile(ms, 0.95), others.waiting, errorText(after).c_str());
}

int run(const Options& o) {
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &fds);
  const int64_t reserve = 2 * o.waiters + 200;  // the waiters, the participants, the market's pipe, the loop
  int64_t n = o.n;
  if (n + reserve > static_cast<int64_t>(fds.rlim_cur)) {
    n = static_cast<int64_t>(fds.rlim_cur) - reserve;
    std::printf("only %lld polls fit under this process's descriptor limit %llu\n", static_cast<long long>(n),
                static_cast<unsigned long long>(fds.rlim_cur));
  }
  const int64_t sources = (n + 2 * o.waiters + o.perAddress - 1) / o.perAddress;
  std::printf("descriptor limit %llu per process (this one and the market's alike, not raisable): "
              "at most about 19,000 polls against one market process\n",
              static_cast<unsigned long long>(fds.rlim_cur));
  std::printf("%lld polls with Prefer: wait=%lld from 127.0.0.2 to 127.0.0.%lld; market %s\n",
              static_cast<long long>(n), static_cast<long long>(o.wait), static_cast<long long>(1 + sources),
              o.marketArgs.empty() ? "as is" : "with its further options");

  fenwox::testing::TempDir dir("held-polls");
  MarketProcess market(dir.path(), fenwox::testing::freePort(), o.marketArgs);
  const uint16_t port = market.port();
  Participant buyer(market.baseURL()), seller(market.baseURL());
  market.deposit(buyer.address(), "BTC 1", "held-buyer");
  market.deposit(seller.address(), "BTC 0.01", "held-seller");
  const std::string watched = placeBid(buyer, "BUY", "helda", "mBTC 2");
  const std::string quiet = placeBid(buyer, "BUY", "heldb", "mBTC 2");
  const std::string quietTag = etagOf(buyer, "bid/" + quiet);

  const pid_t pid = market.process().pid();
  auto before = tests::trade::processFigures(pid);
  Sampler sampler{pid, before.threads};
  PollClient client;
  int64_t opened = 0;
  const auto t0 = Clock::now();
  openPolls(client, o, port, kOthers, "/bid/" + quiet, quietTag, n, opened);
  bool sent = waitSampling(client, sampler, allSent(kOthers), std::chrono::seconds(60));
  const double openSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  waitSampling(client, sampler, never(), std::chrono::milliseconds(o.settleMs));
  auto with = tests::trade::processFigures(pid);
  Tally t = tally(client, kOthers);

  std::printf("market before: %lld KiB resident, %lld threads\n", static_cast<long long>(before.rssKiB),
              static_cast<long long>(before.threads));
  std::printf("polls sent: %zu of %zu in %.2f s%s; %zu failed%s\n", t.sent, t.polls, openSeconds,
              sent ? "" : " (not all within 60 s)", t.failed, errorText(t).c_str());
  std::printf("answered within %lld ms of the last: %zu (%s), %zu of them with Preference-Applied; %zu held 304s\n",
              static_cast<long long>(o.settleMs), t.answered, statusText(t).c_str(), t.applied, t.held304);
  std::printf("open now: %zu connections, %zu of them still waiting for an answer\n", t.open, t.waiting);
  std::printf("market with them: %lld KiB resident (%+.2f KiB per open connection), %lld threads (peak %lld), "
              "%lld descriptors\n",
              static_cast<long long>(with.rssKiB),
              t.open > 0 ? static_cast<double>(with.rssKiB - before.rssKiB) / static_cast<double>(t.open) : 0.0,
              static_cast<long long>(with.threads), static_cast<long long>(sampler.peakThreads),
              static_cast<long long>(with.fds));
  const bool held = t.waiting > 0 && t.answered == t.applied;
  if (!held) {
    std::printf("NOT HELD: the market answered the polls at once%s; it keeps %zu connections open at once "
                "with %lld threads\n",
                t.applied == 0 ? " without Preference-Applied" : "", t.open, static_cast<long long>(with.threads));
  } else {
    std::printf("HELD: %zu polls waiting at once\n", t.waiting);
  }

  changeAndMeasure(client, sampler, o, port, kBidWaiters, "a matching bid", "/bid/" + watched,
                   etagOf(buyer, "bid/" + watched), opened,
                   [&] { return seller.placeBid("SELL", "helda", "mBTC 1").status; });
  common::fenwox::Bid matched;
  auto bid = buyer.get("bid/" + watched, {{"Accept", "application/json"}});
  if (!matched.UnmarshalJSON(bid.body) || !matched.Transaction) {
    std::printf("a message: the bid was not matched (%s)\n", bid.body.substr(0, 200).c_str());
    return 0;
  }
  const std::string tx = *matched.Transaction;
  changeAndMeasure(client, sampler, o, port, kTxWaiters, "a message", "/tx/" + tx, etagOf(buyer, "tx/" + tx), opened,
                   [&] {
                     return buyer.send(tx, {{"workhash", std::string(64, '1')}, {"worksecrethash", std::string(64, '2')}})
                         .status;
                   });
  return 0;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace
}  // namespace fenwox::bench::held_polls

int main(int argc, char** argv) {
  using namespace fenwox::bench::held_polls;
  Options o;
  std::string marketArgs;
  fenwox::base::FlagSet flags("held_polls_bench", fenwox::base::ErrorHandling::ExitOnError);
  flags.intVar(&o.n, "n", o.n, "Polls waiting at once on an entity that does not change.");
  flags.intVar(&o.waiters, "waiters", o.waiters, "Polls on each entity that changes.");
  flags.intVar(&o.wait, "wait", o.wait, "Seconds asked for with Prefer: wait.");
  flags.intVar(&o.settleMs, "settle-ms", o.settleMs, "Time given to answers that come at once.");
  flags.intVar(&o.perAddress, "per-address", o.perAddress, "Connections per loopback source address.");
  flags.stringVar(&marketArgs, "market-args", "", "Further options of the market process, separated by blanks.");
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)flags.parse(args);
  o.marketArgs = words(marketArgs);
  if (o.n < 1 || o.waiters < 1 || o.wait < 1 || o.settleMs < 0 || o.perAddress < 1 || o.perAddress > 28000) {
    std::fprintf(stderr, "held_polls_bench: invalid options\n%s", flags.usageText().c_str());
    return 2;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "held_polls_bench: %s\n", e.what());
    return 1;
  }
}
