// Random sequences of deposits, withdrawals, bids, matches and retirements
// against the in-memory storage: after every step the books balance.
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fenwox/ledger.h"
#include "common/fenwox/memory_accounting_dao.h"

namespace fenwox::common::fenwox {
namespace {

using namespace std::chrono_literals;
using money::Currency;
using money::Money;

// How often each kind of step went through, to show the sequence covers them all.
struct Stats {
  // Counts add up over all seeds. Steps that found nothing to do, such as a match without a
  // partner, are not counted.
  size_t deposits = 0, replays = 0, withdrawals = 0, buys = 0, sells = 0, refusedBids = 0, matches = 0,
         bidRetirements = 0, paidOut = 0, reimbursed = 0, tooYoung = 0;
};

// A bid that is placed but neither matched nor retired, with the key it was booked under. A buy
// among these still holds blocked money.
struct OpenBid {
  std::string key;
  Bid bid;
};

// A matched transaction that has not been retired; its price and fee are still blocked on the
// buyer's account.
struct OpenTx {
  std::string key;
  Transaction tx;
};

// Drives the ledger with random steps and keeps its own small model beside it: the open bids, the
// open transactions and the deposits booked so far. After each step the balances in the storage
// are compared with what that model says they should be. The seed fixes the sequence, so a failing
// seed can be run again.
class LedgerSimulation {
 public:
  LedgerSimulation(uint32_t seed, Stats& stats) : rng_(seed), stats_(stats) {
    now_.instant = base::Instant(1800000000, 0);
  }

  void step() {
    // Time moves by 1 to 30 seconds before each step, so a transaction with its 60-second deadline
    // needs at least two further steps to come due. That gives both early and timely retirements.
    now_.instant += std::chrono::seconds(pick(1, 30));
    // Every step runs in its own "storage transaction": on error it is
    // discarded, as the market service does.
    MemoryAccountingDao before = dao_;
    // The open records are copied as well, because retiring changes them in place. The key counter
    // is not put back, so a key drawn in a discarded step is not used again.
    auto bidsBefore = bids_;
    auto txsBefore = txs_;
    bool ok = true;
    // Ten equally likely draws: deposits, buys and matches get two each, the other kinds one. The
    // extra deposits and buys keep money and partners available.
    switch (pick(0, 9)) {
      case 0:
      case 1: ok = deposit(); break;
      case 2: ok = withdraw(); break;
      case 3:
      case 4: ok = placeBid(BidType::BUY); break;
      case 5: ok = placeBid(BidType::SELL); break;
      case 6:
      case 7: ok = match(); break;
      case 8: ok = retireBid(); break;
      case 9: ok = retireTx(); break;
    }
    // False means the ledger refused the step or a check on it failed. Steps with nothing to do
    // return true and change nothing.
    if (!ok) {
      dao_ = std::move(before);
      bids_ = std::move(bidsBefore);
      txs_ = std::move(txsBefore);
    }
    checkBooks();
  }

  // Retires every open bid and every transaction; nothing is blocked then.
  void retireAll() {
    // An hour is well beyond the 60 seconds each transaction is given, so none can be too young.
    now_.instant += 1h;
    for (auto& b : bids_) ASSERT_TRUE(Retire(b.bid, dao_, b.key, now_));
    bids_.clear();
    for (auto& t : txs_) {
      t.tx.Phase = static_cast<TxPhase>(pick(0, 8));
      auto r = Retire(t.tx, dao_, t.key, now_);
      ASSERT_TRUE(r) << r.error().message();
    }
    txs_.clear();
    checkBooks();
    // With no bid or transaction open, blocked money would belong to nobody.
    for (const auto& [who, a] : dao_.Accounts()) EXPECT_EQ(a.BlockedAmount, 0) << who;
  }

 private:
  // Both ends are included, hence the size minus one wherever an index is drawn.
  int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  const std::string& participant() { return kParticipants[pick(0, kParticipants.size() - 1)]; }
  // Most money is bitcoin; participant 1E works in euros.
  static Currency currencyOf(const std::string& who) { return who == "1E" ? Currency::EUR : Currency::BTC; }
  Money amount(const std::string& who, int64_t lo, int64_t hi) { return Money{pick(lo, hi), currencyOf(who)}; }

  bool deposit() {
    const std::string& who = participant();
    Deposit d;
    d.Account = who;
    d.Amount = amount(who, 1, 10000);
    d.Reference = "r";
    d.Created = now_;
    // Deposits are never removed from the map, so its size always gives an unused number: u0, u1
    // and so on.
    std::string uid = "u" + std::to_string(deposits_.size());
    // Now and then a uid comes again: the same deposit books nothing, a
    // different one is refused.
    if (!deposits_.empty() && pick(0, 4) == 0) {
      auto it = std::next(deposits_.begin(), pick(0, deposits_.size() - 1));
      uid = it->first;
      if (pick(0, 1) == 0) d = it->second;
    }
    // Looked up before the call, as is the movement count, so that the result is judged by what
    // was booked earlier.
    auto known = deposits_.find(uid);
    const size_t movements = dao_.Movements().size();
    auto r = Place(d, uid, dao_);
    if (known == deposits_.end()) {
      EXPECT_TRUE(r) << r.error().message();
      if (!r) return false;
      deposits_.emplace(uid, d);
      ++stats_.deposits;
    } else if (known->second.Equals(d)) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(dao_.Movements().size(), movements) << "a replayed deposit books nothing";
      ++stats_.replays;
    } else {
      // A different deposit under a known uid must fail; returning false then discards the step.
      EXPECT_FALSE(r);
      return false;
    }
    return true;
  }

  bool withdraw() {
    const std::string& who = participant();
    Deposit d;
    d.Account = who;
    d.Amount = amount(who, 1, 5000).Neg();
    d.Created = now_;
    // The "w" prefix keeps these uids apart from the "u" ones of deposits. Withdrawals are not
    // entered in the deposit map, so they are not replayed.
    auto r = Place(d, "w" + std::to_string(nextKey_++), dao_);
    if (r) ++stats_.withdrawals;
    if (!r) {
      // The account may hold too little or not exist in funds yet; a balance refusing the delta is
      // the one accepted reason for failure.
      EXPECT_NE(r.error().message().find("Can't apply delta"), std::string::npos) << r.error().message();
    }
    return bool(r);
  }

  bool placeBid(BidType type) {
    const std::string& who = participant();
    // A few bids in the wrong currency.
    Currency c = pick(0, 19) == 0 ? Currency::USD : currencyOf(who);
    Bid b;
    b.Type = type;
    b.State = BidState::PLACED;
    b.Participant = who;
    // A price of 0 is included on purpose as the lower bound, and sells carry no fee.
    b.Price = Money{pick(0, 3000), c};
    b.Fee = Money{type == BidType::BUY ? pick(0, 100) : 0, c};
    b.Created = now_;
    if (auto r = CheckBalance(b, dao_); !r) {
      EXPECT_TRUE(r.error().is(ErrInsufficientFunds) || r.error().is(ErrWrongCurrency)) << r.error().message();
      ++stats_.refusedBids;
      return false;
    }
    std::string key = "b" + std::to_string(nextKey_++);
    // Nothing happens between check and booking, so a bid that passed CheckBalance has to book.
    auto r = Book(b, dao_, key);
    EXPECT_TRUE(r) << "a checked bid books: " << r.error().message();
    if (!r) return false;
    bids_.push_back({key, b});
    ++(type == BidType::BUY ? stats_.buys : stats_.sells);
    return true;
  }

  bool match() {
    // Holds positions in the list of open bids, not copies, so that the matched pair can be
    // removed below.
    std::vector<size_t> buys, sells;
    for (size_t i = 0; i < bids_.size(); ++i) (bids_[i].bid.Type == BidType::BUY ? buys : sells).push_back(i);
    if (buys.empty() || sells.empty()) return true;
    size_t bi = buys[pick(0, buys.size() - 1)];
    size_t si = sells[pick(0, sells.size() - 1)];
    const Bid& buy = bids_[bi].bid;
    const Bid& sell = bids_[si].bid;
    // Skips pairs from one participant, in different currencies, or where the buyer offers less
    // than the seller asks. Nobody else bids in euros, so the euro bids of 1E can only leave by
    // retirement.
    if (buy.Participant == sell.Participant || buy.Price.Currency != sell.Price.Currency ||
        buy.Price.Amount < sell.Price.Amount) {
      return true;
    }
    Transaction tx;
    tx.Buyer = buy.Participant;
    tx.Seller = sell.Participant;
    // The seller's price with the buyer's fee makes the refund the plain price difference: a buy
    // at 3000 against a sell at 2500 returns 500. Since the buy is at least as high, it cannot be
    // negative.
    tx.Price = sell.Price;
    tx.Fee = buy.Fee;
    tx.Matched = now_;
    tx.Timeout = now_;
    tx.Timeout.instant += 60s;
    std::string key = "t" + std::to_string(nextKey_++);
    auto r = Book(tx, dao_, key, buy);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return false;
    txs_.push_back({key, tx});
    ++stats_.matches;
    // Both bids are matched: they are no longer open.
    bids_.erase(bids_.begin() + std::max(bi, si));
    // The higher position was erased first, so this one still points at its bid. In the other
    // order, erasing 2 would shift the bid at 5 down to 4.
    bids_.erase(bids_.begin() + std::min(bi, si));
    return true;
  }

  bool retireBid() {
    if (bids_.empty()) return true;
    size_t i = pick(0, bids_.size() - 1);
    auto r = Retire(bids_[i].bid, dao_, bids_[i].key, now_);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return false;
    EXPECT_EQ(bids_[i].bid.State, BidState::EXPIRED);
    ++stats_.bidRetirements;
    bids_.erase(bids_.begin() + i);
    return true;
  }

  bool retireTx() {
    if (txs_.empty()) return true;
    size_t i = pick(0, txs_.size() - 1);
    Transaction& tx = txs_[i].tx;
    // Written into the stored transaction before the attempt; if it proves too young, the
    // discarded step restores the old phase.
    tx.Phase = static_cast<TxPhase>(pick(0, 8));
    auto r = Retire(tx, dao_, txs_[i].key, now_);
    // The same boundary as the ledger's: at exactly the deadline the retirement must go through.
    if (now_ < tx.Timeout) {
      EXPECT_TRUE(!r && r.error().is(ErrTransactionTooYoung));
      ++stats_.tooYoung;
      return false;
    }
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return false;
    ++(tx.Phase == TxPhase::FINISHED || tx.Phase == TxPhase::UNVERIFIED ? stats_.paidOut : stats_.reimbursed);
    // The second attempt works on a copy of the retired record and must be refused before it
    // reaches the storage, so the balances stay as they are.
    Transaction retired = tx;
    auto again = Retire(retired, dao_, txs_[i].key, now_);
    EXPECT_TRUE(!again && again.error().is(ErrTransactionAlreadyRetired));
    txs_.erase(txs_.begin() + i);
    return true;
  }

  void checkBooks() {
    // Every movement validates, and money is conserved per currency: the
    // balances and the market's fees are exactly what came in from the world.
    std::map<Currency, int64_t> total;
    // Counts the movements per participant, once even if both sides are the same account, to match
    // the one chain link such a movement adds.
    std::map<std::string, size_t> touching;
    for (const auto& m : dao_.Movements()) {
      EXPECT_TRUE(m.Validate()) << m.String();
      // Balances are added to the same totals further down. A deposit of 100 puts -100 here
      // through the world and +100 there, so each currency must end at zero.
      for (const Money* x : {&m.Fee, &m.World}) total[x->Currency] += x->Amount;
      ++touching[m.AvailableAccount];
      if (m.BlockedAccount != m.AvailableAccount) ++touching[m.BlockedAccount];
    }
    std::map<std::string, int64_t> blockedExpected;
    for (const auto& b : bids_) {
      // Open sells are left out because they block nothing.
      if (b.bid.Type == BidType::BUY) blockedExpected[b.bid.Participant] += b.bid.Price.Amount + b.bid.Fee.Amount;
    }
    for (const auto& t : txs_) blockedExpected[t.tx.Buyer] += t.tx.Price.Amount + t.tx.Fee.Amount;

    for (const auto& [who, a] : dao_.Accounts()) {
      EXPECT_GE(a.AvailableAmount, 0) << who;
      EXPECT_GE(a.BlockedAmount, 0) << who;
      EXPECT_EQ(a.BlockedAmount, blockedExpected[who]) << who << ": blocked is what open bids and transactions hold";
      total[a.Currency] += a.AvailableAmount + a.BlockedAmount;
      // The account's chain of movements reaches each movement that touched it.
      size_t chain = 0;
      std::optional<std::string> key = a.LastMovementKey;
      // The bound stops the walk if the chain ever loops. It would then have counted more links
      // than there are movements and fail the comparison below.
      while (key && chain <= dao_.Movements().size()) {
        auto m = dao_.GetMovement(*key);
        ASSERT_TRUE(m) << *key;
        ++chain;
        // Follows the side on which this participant took part; a movement between two accounts
        // has a different predecessor on each.
        key = m->AvailableAccount == who ? m->AvailablePredecessorKey : m->BlockedPredecessorKey;
      }
      EXPECT_EQ(chain, touching[who]) << who;
    }
    for (const auto& [c, sum] : total) EXPECT_EQ(sum, 0) << money::String(c);
  }

  static inline const std::vector<std::string> kParticipants{"1A", "1B", "1C", "1D", "1E"};
  std::mt19937 rng_;
  // Refers to the caller's object, which must outlive the simulation and collects over all seeds.
  Stats& stats_;
  base::Time now_;
  MemoryAccountingDao dao_;
  std::vector<OpenBid> bids_;
  std::vector<OpenTx> txs_;
  std::map<std::string, Deposit> deposits_;  // booked, by uid
  uint64_t nextKey_ = 0;
};

TEST(LedgerRandomTest, BooksBalanceAfterEveryStep) {
  Stats stats;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LedgerSimulation sim(seed, stats);
    // Stops at the first failure, so that the output points at the step that broke the books and
    // not at its consequences.
    for (int i = 0; i < 300 && !::testing::Test::HasFailure(); ++i) sim.step();
    sim.retireAll();
    if (::testing::Test::HasFailure()) break;
  }
  // Guards the test itself: if changed odds made some kind of step rare, the checks above could
  // pass without having tried it. The minimum of 20 is over all 40 seeds, up to 12000 steps.
  for (size_t n : {stats.deposits, stats.replays, stats.withdrawals, stats.buys, stats.sells, stats.refusedBids,
                   stats.matches, stats.bidRetirements, stats.paidOut, stats.reimbursed, stats.tooYoung}) {
    EXPECT_GE(n, 20u) << "every kind of step happens: " << stats.deposits << " " << stats.replays << " "
                      << stats.withdrawals << " " << stats.buys << " " << stats.sells << " " << stats.refusedBids
                      << " " << stats.matches << " " << stats.bidRetirements << " " << stats.paidOut << " "
                      << stats.reimbursed << " " << stats.tooYoung;
  }
}

}  // namespace
}  // namespace fenwox::common::fenwox
