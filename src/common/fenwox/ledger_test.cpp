/*
 * Exercises the bookkeeping of deposits, bids and transactions against an in-memory ledger. Each
 * test sets up its own dao, usually funds an account through a real deposit, then books, retires
 * or checks something and reads back balances, movements and error texts. Booking a buy moves
 * money from available to blocked; retiring the bid or the transaction moves it back to the buyer
 * or on to the seller. Times built here are offsets from one fixed instant, so timeouts and
 * timestamps can be compared exactly.
 */
#include "common/fenwox/ledger.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault.h"
#include "common/fenwox/memory_accounting_dao.h"

namespace fenwox::common::fenwox {
namespace {

using namespace std::chrono_literals;
using money::Currency;
using money::Money;
using T = AccountMovementType;

// Amounts are whole satoshi, but error texts scale them: 100 satoshi make 1 uBTC, so btc(-400)
// shows up as "uBTC -4" and btc(500000000) as "BTC 5".
Money btc(int64_t satoshi) { return {satoshi, Currency::BTC}; }
Money eur(int64_t units) { return {units, Currency::EUR}; }

const base::Time kT0 = base::Time::utc(base::Instant(1800000000, 0));
// Shifts a copy of kT0, so the base stays fixed. The helpers below use it to keep events in order:
// a bid is created at 1s, matched at 2s, and the transaction times out at 60s.
base::Time at(std::chrono::seconds s) {
  base::Time t = kT0;
  t.instant += s;
  return t;
}

// Compares both sides of an account in one expectation, so a test cannot check the available money
// and overlook what is still blocked.
struct Balances {
  int64_t available;
  int64_t blocked;
  friend bool operator==(const Balances&, const Balances&) = default;
};

// Keeps only the amounts and drops the currency. A participant without a saved account reads as
// {0, 0}, because the in-memory dao hands out a fresh record instead of an error.
Balances balances(MemoryAccountingDao& dao, const std::string& who) {
  auto a = dao.GetAccount(who);
  EXPECT_TRUE(a);
  return {a->AvailableAmount, a->BlockedAmount};
}

Deposit deposit(const std::string& account, Money amount, std::string ref = "ref") {
  Deposit d;
  d.Account = account;
  d.Amount = amount;
  d.Reference = std::move(ref);
  d.Created = kT0;
  return d;
}

// Goes through Place instead of saving an account directly, so the money arrives with a movement
// and tests that count movements must include it. The uid has to be new within the dao: repeating
// the same deposit books nothing. The function returns void because ASSERT_TRUE needs that.
void fund(MemoryAccountingDao& dao, const std::string& who, Money amount, const std::string& uid) {
  ASSERT_TRUE(Place(deposit(who, amount), uid, dao));
}

// Price and fee stay separate here; booking a buy blocks their sum. Document and Signature are
// left unset, since the bookings tested here succeed without them.
Bid bid(BidType type, const std::string& who, Money price, Money fee, BidState state = BidState::PLACED) {
  Bid b;
  b.Type = type;
  b.State = state;
  b.Article = ArticleId("art");
  b.Price = price;
  b.Fee = fee;
  b.Participant = who;
  b.Created = at(1s);
  b.Expires = at(600s);
  return b;
}

// Revision starts at 4 so that the step to 5 on retirement can be seen. Price and fee are passed
// in apart from any bid, which lets a test make the transaction cheaper or dearer than the bid it
// came from.
Transaction transaction(Money price, Money fee, TxPhase phase) {
  Transaction tx;
  tx.Revision = 4;
  tx.Buyer = "1Buyer";
  tx.Seller = "1Seller";
  tx.Price = price;
  tx.Fee = fee;
  tx.Matched = at(2s);
  tx.Phase = phase;
  tx.Timeout = at(60s);
  return tx;
}

// Follows one account through deposit, block and payment. 1A goes from 1000 available to 600
// available and 400 blocked, then to 600 and 0, while 1B ends with 300 and the fee takes 100.
TEST(LedgerTest, PlaceChainsMovementsPerAccount) {
  MemoryAccountingDao dao;
  fund(dao, "1A", btc(1000), "d1");
  const AccountMovement first = dao.Movements().back();
  EXPECT_EQ(first.Key, "1A/1");
  EXPECT_EQ(first.AvailablePredecessorKey, std::nullopt);
  EXPECT_EQ(first.BlockedPredecessorKey, std::nullopt) << "not the movement itself";
  EXPECT_EQ(first.DepositKey, "d1");
  EXPECT_EQ(first.Timestamp, kT0);

  // The movement adds up to zero: 300 to 1B, -400 from 1A's blocked money, 100 as fee and 0 for
  // the world. The key fields are filled in beforehand to show that a caller's values do not
  // survive placing; the predecessor is expected to come back empty.
  AccountMovement pay;
  pay.Type = T::TRANSACTION_FINISH;
  pay.Timestamp = at(5s);
  pay.AvailableAccount = "1B";
  pay.AvailableDelta = btc(300);
  pay.BlockedAccount = "1A";
  pay.BlockedDelta = btc(-400);
  pay.Fee = btc(100);
  pay.World = btc(0);
  pay.Key = "ignored";
  pay.AvailablePredecessorKey = "ignored";
  // The blocked side needs blocked money first; refused, the movement
  // leaves no trace, not even on the available side.
  auto refused = PlaceAccountMovement(dao, pay);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Can't apply delta of uBTC -4 to balance of BTC 0");
  EXPECT_EQ(dao.Accounts().count("1B"), 0u);
  EXPECT_EQ(dao.Movements().size(), 1u);

  AccountMovement block;
  block.Type = T::BID;
  block.Timestamp = at(4s);
  block.AvailableAccount = block.BlockedAccount = "1A";
  block.AvailableDelta = btc(-400);
  block.BlockedDelta = btc(400);
  auto blocked = PlaceAccountMovement(dao, block);
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(blocked->Key, "1A/2") << "the refused movement drew no key";
  EXPECT_EQ(blocked->AvailablePredecessorKey, "1A/1");
  EXPECT_EQ(blocked->BlockedPredecessorKey, "1A/1");

  // The same movement that was refused above now succeeds, because 400 are blocked on 1A. Each
  // side is chained on its own: 1B has no earlier movement, while 1A's blocked side points to the
  // block.
  auto paid = PlaceAccountMovement(dao, pay);
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(paid->AvailablePredecessorKey, std::nullopt) << "1B's first movement";
  EXPECT_EQ(paid->BlockedPredecessorKey, blocked->Key);
  EXPECT_EQ(dao.GetAccount("1A")->LastMovementKey, paid->Key);
  EXPECT_EQ(dao.GetAccount("1B")->LastMovementKey, paid->Key);
  EXPECT_EQ(balances(dao, "1A"), (Balances{600, 0}));
  EXPECT_EQ(balances(dao, "1B"), (Balances{300, 0}));
  auto stored = dao.GetMovement(*paid->Key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *paid);
}

// The amounts cancel out (5 BTC and -5 BTC), so the refusal comes from the rule for the movement
// type: a bid may not raise the available balance.
TEST(LedgerTest, InvalidMovementTouchesNothing) {
  MemoryAccountingDao dao;
  AccountMovement m;
  m.Type = T::BID;
  m.AvailableAccount = m.BlockedAccount = "1A";
  m.AvailableDelta = btc(500000000);
  m.World = btc(-500000000);
  auto r = PlaceAccountMovement(dao, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "'available' must be <= 0, but is BTC 5");
  EXPECT_TRUE(dao.Accounts().empty());
  EXPECT_TRUE(dao.Movements().empty());
  // The dao counts up before it formats a key, so getting number 1 here proves that the rejected
  // movement had not asked for one. The check itself uses up that key.
  EXPECT_EQ(*dao.NewAccountMovementKey("1A"), "1A/1") << "no key was drawn";
}

// A buy needs price plus fee available in its own currency. A sell needs no funds, but its
// currency must agree with that of an account that already holds money.
TEST(LedgerTest, CheckBalance) {
  MemoryAccountingDao dao;
  fund(dao, "1Rich", btc(1000), "d1");
  fund(dao, "1Euro", eur(1000), "d2");
  // The buy limits are tight: 900 + 100 is exactly the 1000 on 1Rich, while 901 + 100 is one too
  // many. The negative buy gives -200 + 100 = -100 satoshi, reported as uBTC -1. 1Poor was never
  // funded, so it has no currency to clash with and may sell in euro.
  const struct {
    const char* name;
    Bid bid;
    std::string error;  // empty: fine
  } cases[] = {
      {"buy within the balance", bid(BidType::BUY, "1Rich", btc(900), btc(100)), ""},
      {"buy one satoshi too dear", bid(BidType::BUY, "1Rich", btc(901), btc(100)), "Insufficient funds"},
      {"buy from an empty account", bid(BidType::BUY, "1Poor", btc(1), btc(0)), "Insufficient funds"},
      {"free buy from an empty account", bid(BidType::BUY, "1Poor", btc(0), btc(0)), ""},
      {"buy in another currency", bid(BidType::BUY, "1Euro", btc(1), btc(0)), "Insufficient funds"},
      {"buy below zero", bid(BidType::BUY, "1Rich", btc(-200), btc(100)),
       "Invalid bid price (including fees) of uBTC -1"},
      {"sell in the account's currency", bid(BidType::SELL, "1Rich", btc(5000), btc(0)), ""},
      {"sell from an empty account", bid(BidType::SELL, "1Poor", eur(5), eur(0)), ""},
      {"sell in another currency", bid(BidType::SELL, "1Euro", btc(5), btc(0)), "Wrong currency"},
      {"sell below zero", bid(BidType::SELL, "1Rich", btc(-5), btc(0)), "Invalid bid price of uBTC -0.05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckBalance(c.bid, dao);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Callers tell these errors apart by identity and not by text, so the error values are checked
  // as well as the messages.
  EXPECT_TRUE(CheckBalance(bid(BidType::BUY, "1Poor", btc(1), btc(0)), dao).error().is(ErrInsufficientFunds));
  EXPECT_TRUE(CheckBalance(bid(BidType::SELL, "1Euro", btc(1), btc(0)), dao).error().is(ErrWrongCurrency));
  EXPECT_EQ(dao.Movements().size(), 2u) << "checking books nothing";
  // A price and a fee in different currencies cannot be added. That is raised as a Fault and not
  // returned as an error, unlike the refusals in the table.
  EXPECT_THROW((void)CheckBalance(bid(BidType::BUY, "1Rich", btc(1), eur(0)), dao), base::Fault);
}

// Booking a buy of 700 with a fee of 50 turns {1000, 0} into {250, 750}, and retiring it restores
// {1000, 0}. A sell changes only its state.
TEST(LedgerTest, BidBookAndRetire) {
  MemoryAccountingDao dao;
  fund(dao, "1B", btc(1000), "d1");
  Bid buy = bid(BidType::BUY, "1B", btc(700), btc(50));
  ASSERT_TRUE(Book(buy, dao, "bid-1"));
  EXPECT_EQ(balances(dao, "1B"), (Balances{250, 750}));
  const AccountMovement booked = dao.Movements().back();
  EXPECT_EQ(booked.Type, T::BID);
  EXPECT_EQ(booked.BidKey, "bid-1");
  EXPECT_EQ(booked.Timestamp, buy.Created);
  EXPECT_EQ(booked.AvailableDelta, btc(-750));
  EXPECT_EQ(booked.BlockedDelta, btc(750));

  // More than is available cannot be booked.
  auto again = Book(bid(BidType::BUY, "1B", btc(251), btc(0)), dao, "bid-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Can't apply delta of uBTC -2.51 to balance of uBTC 2.5");

  Bid sell = bid(BidType::SELL, "1S", btc(700), btc(0));
  // Counted after the refused second buy, so the final check of one more movement covers exactly
  // the buy's reimbursement: neither booking nor retiring the sell may add one.
  const size_t movements = dao.Movements().size();
  ASSERT_TRUE(Book(sell, dao, "bid-3"));
  EXPECT_EQ(dao.Movements().size(), movements) << "a sell books nothing";

  ASSERT_TRUE(Retire(buy, dao, "bid-1", at(700s)));
  EXPECT_EQ(buy.State, BidState::EXPIRED);
  EXPECT_EQ(balances(dao, "1B"), (Balances{1000, 0}));
  const AccountMovement back = dao.Movements().back();
  EXPECT_EQ(back.Type, T::BID_REIMBURSE);
  EXPECT_EQ(back.Timestamp, at(700s));
  EXPECT_EQ(back.BidKey, "bid-1");

  ASSERT_TRUE(Retire(sell, dao, "bid-3", at(700s)));
  EXPECT_EQ(sell.State, BidState::EXPIRED);
  EXPECT_EQ(dao.Movements().size(), movements + 1);
}

// Retiring succeeds for each state, but only a queued or placed bid expires and gets its 100 back.
// For a matched or expired bid the call changes nothing, so the blocked money stays where it is;
// releasing a matched bid's money would take it away from its transaction.
TEST(LedgerTest, BidRetireByState) {
  const struct {
    BidState state;
    bool retired;
  } cases[] = {
      {BidState::INQUEUE, true},
      {BidState::PLACED, true},
      {BidState::MATCHED, false},
      {BidState::EXPIRED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.state));
    MemoryAccountingDao dao;
    fund(dao, "1B", btc(100), "d1");
    Bid buy = bid(BidType::BUY, "1B", btc(100), btc(0), c.state);
    ASSERT_TRUE(Book(buy, dao, "b"));
    ASSERT_TRUE(Retire(buy, dao, "b", at(9s)));
    EXPECT_EQ(buy.State, c.retired ? BidState::EXPIRED : c.state);
    EXPECT_EQ(balances(dao, "1B"), c.retired ? (Balances{100, 0}) : (Balances{0, 100}));
  }
}

// When a match costs less than the bid, the difference becomes available again at once. With 1000
// blocked and a transaction of 600 + 100, the buyer gets 300 back and 700 stay blocked. A
// transaction of 900 + 101 would need 1 satoshi more than was blocked and is refused.
TEST(LedgerTest, TransactionBook) {
  const struct {
    const char* name;
    Money bidPrice, bidFee, txPrice, txFee;
    std::string error;
    Balances after;  // of the buyer, who blocked bid price + fee of 1000
  } cases[] = {
      {"cheaper than the bid", btc(900), btc(100), btc(600), btc(100), "", {300, 700}},
      {"exactly the bid", btc(900), btc(100), btc(900), btc(100), "", {0, 1000}},
      {"dearer than the bid", btc(900), btc(100), btc(900), btc(101), "Strange price delta bid->tx: uBTC -0.01",
       {0, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryAccountingDao dao;
    fund(dao, "1Buyer", btc(1000), "d");
    Bid buy = bid(BidType::BUY, "1Buyer", c.bidPrice, c.bidFee);
    ASSERT_TRUE(Book(buy, dao, "b"));
    const size_t movements = dao.Movements().size();
    Transaction tx = transaction(c.txPrice, c.txFee, TxPhase::ESTABLISHING);
    auto r = Book(tx, dao, "tx-1", buy);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(balances(dao, "1Buyer"), c.after);
    // Money is available again only if there was a difference to return, so this also tells
    // whether a movement is due. An exact match and a refused one both book nothing.
    if (c.after.available != 0) {
      ASSERT_EQ(dao.Movements().size(), movements + 1);
      const auto& m = dao.Movements().back();
      EXPECT_EQ(m.Type, T::TRANSACTION);
      EXPECT_EQ(m.TxKey, "tx-1");
      EXPECT_EQ(m.Timestamp, tx.Matched);
    } else {
      EXPECT_EQ(dao.Movements().size(), movements);
    }
  }
  MemoryAccountingDao dao;
  // The bid is in BTC and the transaction in EUR, so no price difference can be formed. The empty
  // dao does not matter, as the call is expected to throw.
  EXPECT_THROW((void)Book(transaction(eur(1), eur(0), TxPhase::ESTABLISHING), dao, "t",
                          bid(BidType::BUY, "1Buyer", btc(1), btc(0))),
               base::Fault);
}

// The phase at retirement decides who gets the blocked 1000. UNVERIFIED and FINISHED pay 900 to
// the seller and 100 as fee; in the other phases, disputes included, the buyer gets back price and
// fee in full.
TEST(LedgerTest, TransactionRetireByPhase) {
  const struct {
    TxPhase phase;
    bool paysSeller;
  } cases[] = {
      {TxPhase::ESTABLISHING, false},       {TxPhase::BUYER_ESTABLISHED, false}, {TxPhase::SELLER_ESTABLISHED, false},
      {TxPhase::TRANSMITTING, false},       {TxPhase::WORKING, false},           {TxPhase::UNVERIFIED, true},
      {TxPhase::FINISHED, true},            {TxPhase::WORK_DISPUTED, false},     {TxPhase::RESULT_DISPUTED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.phase));
    MemoryAccountingDao dao;
    fund(dao, "1Buyer", btc(1000), "d");
    Bid buy = bid(BidType::BUY, "1Buyer", btc(900), btc(100));
    ASSERT_TRUE(Book(buy, dao, "b"));
    Transaction tx = transaction(btc(900), btc(100), c.phase);
    ASSERT_TRUE(Book(tx, dao, "tx", buy));
    // The time passed in equals the timeout, which is already late enough. Because the transaction
    // costs exactly what the bid did, booking it added no movement, and the last one read below
    // comes from this call.
    auto r = Retire(tx, dao, "tx", tx.Timeout);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(tx.State, TxState::RETIRED);
    EXPECT_EQ(tx.Revision, 5);
    const AccountMovement& m = dao.Movements().back();
    EXPECT_EQ(m.TxKey, "tx");
    EXPECT_EQ(m.Timestamp, tx.Timeout);
    if (c.paysSeller) {
      EXPECT_EQ(m.Type, T::TRANSACTION_FINISH);
      EXPECT_EQ(m.Fee, btc(100));
      EXPECT_EQ(balances(dao, "1Buyer"), (Balances{0, 0}));
      EXPECT_EQ(balances(dao, "1Seller"), (Balances{900, 0}));
    } else {
      EXPECT_EQ(m.Type, T::TRANSACTION_REIMBURSE);
      EXPECT_EQ(balances(dao, "1Buyer"), (Balances{1000, 0}));
      EXPECT_EQ(balances(dao, "1Seller"), (Balances{0, 0}));
    }
  }
}

// The order matters: the successful retirement in the middle uses up the buyer's only 10 blocked
// satoshi, which is what leaves the later transaction without cover.
TEST(LedgerTest, TransactionRetireErrors) {
  MemoryAccountingDao dao;
  fund(dao, "1Buyer", btc(10), "d");
  ASSERT_TRUE(Book(bid(BidType::BUY, "1Buyer", btc(10), btc(0)), dao, "b"));
  Transaction tx = transaction(btc(10), btc(0), TxPhase::FINISHED);

  base::Time early = tx.Timeout;
  // One nanosecond before the timeout is still too early, which pins the limit from below.
  early.instant -= 1ns;
  auto young = Retire(tx, dao, "tx", early);
  ASSERT_FALSE(young);
  EXPECT_TRUE(young.error().is(ErrTransactionTooYoung));
  EXPECT_EQ(young.error().message(), "This transaction is too young to be retired");
  EXPECT_EQ(tx.State, TxState::ACTIVE);

  ASSERT_TRUE(Retire(tx, dao, "tx", at(3600s)));
  const Transaction retired = tx;
  const size_t movements = dao.Movements().size();
  auto twice = Retire(tx, dao, "tx", at(3600s));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(ErrTransactionAlreadyRetired));
  EXPECT_EQ(twice.error().message(), "Thid transaction has already been retired");
  // The whole record is compared, so a second attempt may not even raise the revision.
  EXPECT_EQ(tx, retired);
  EXPECT_EQ(dao.Movements().size(), movements);

  // The buyer's blocked money is not there: the retirement fails and the
  // transaction stays active for the caller to discard.
  Transaction unfunded = transaction(btc(10), btc(0), TxPhase::WORKING);
  auto r = Retire(unfunded, dao, "tx2", at(3600s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Can't apply delta of uBTC -0.1 to balance of BTC 0");
  EXPECT_EQ(unfunded.State, TxState::ACTIVE);

  // Price and fee in different currencies raise a Fault. The try block is there to check its text,
  // which EXPECT_THROW alone would not do.
  Transaction mixed = transaction(btc(10), eur(0), TxPhase::FINISHED);
  try {
    (void)Retire(mixed, dao, "tx3", at(3600s));
    ADD_FAILURE() << "no fault";
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "Inconsistent currencies");
  }
}

// A uid names one deposit for good. Placing the same one again succeeds without booking, so a
// caller can repeat a request, while a deposit that differs under that uid is refused.
TEST(LedgerTest, DepositPlace) {
  MemoryAccountingDao dao;
  Deposit d = deposit("1A", btc(500000000));
  ASSERT_TRUE(Place(d, "uid-1", dao));
  ASSERT_TRUE(Place(d, "uid-1", dao)) << "the same deposit twice";
  EXPECT_EQ(dao.Movements().size(), 1u) << "books once";
  EXPECT_EQ(balances(dao, "1A"), (Balances{500000000, 0}));
  const AccountMovement& m = dao.Movements().back();
  EXPECT_EQ(m.Type, T::DEPOSIT);
  // The world side carries the opposite sign, so that 5 BTC for the account and -5 BTC for the
  // world add up to zero.
  EXPECT_EQ(m.World, btc(-500000000));
  EXPECT_EQ(m.DepositKey, "uid-1");
  EXPECT_EQ(m.Timestamp, d.Created);
  auto saved = dao.GetDeposit("uid-1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, d);

  Deposit resigned = d;
  resigned.Signature = "another signature";
  resigned.Created = at(99s);
  EXPECT_TRUE(Place(resigned, "uid-1", dao)) << "signature and time do not count";

  // Each entry differs from the stored deposit in a single respect. The currency case keeps the
  // number 500000000, so comparing bare amounts would miss it.
  const struct {
    const char* name;
    Deposit other;
  } differing[] = {
      {"amount", deposit("1A", btc(500000001))},
      {"currency", deposit("1A", {500000000, Currency::USD})},
      {"account", deposit("1B", btc(500000000))},
      {"reference", deposit("1A", btc(500000000), "other")},
  };
  for (const auto& c : differing) {
    SCOPED_TRACE(c.name);
    auto r = Place(c.other, "uid-1", dao);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "A different deposit exists already with uid uid-1.");
  }
  Deposit typed = d;
  typed.Type = DepositType{2};
  EXPECT_FALSE(Place(typed, "uid-1", dao));
  EXPECT_EQ(dao.Movements().size(), 1u);

  // A new uid gets past the comparison with stored deposits, so the refusal comes from the rule
  // that a deposit must raise the available balance.
  auto zero = Place(deposit("1A", btc(0)), "uid-0", dao);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "'available' must be > 0, but is BTC 0");
  EXPECT_TRUE(dao.GetDeposit("uid-0").error().is(ErrNoSuchObject)) << "a failed deposit is not saved";
}

// A negative amount is booked as a withdrawal: 100 - 60 leaves 40, and the world side gets +60.
// Taking 41 more would overdraw the account by 1 and is refused.
TEST(LedgerTest, NegativeDeposits) {
  MemoryAccountingDao dao;
  fund(dao, "1A", btc(100), "in");
  ASSERT_TRUE(Place(deposit("1A", btc(-60)), "out", dao));
  EXPECT_EQ(dao.Movements().back().Type, T::WITHDRAWAL);
  EXPECT_EQ(dao.Movements().back().World, btc(60));
  EXPECT_EQ(balances(dao, "1A"), (Balances{40, 0}));

  auto overdrawn = Place(deposit("1A", btc(-41)), "out2", dao);
  ASSERT_FALSE(overdrawn);
  EXPECT_EQ(overdrawn.error().message(), "Can't apply delta of uBTC -0.41 to balance of uBTC 0.4");

  Deposit typed = deposit("1A", btc(-10));
  typed.Type = DepositType{1};
  auto r = Place(typed, "out3", dao);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "'available' must be > 0, but is uBTC -0.1") << "only type 0 withdraws";
}

// A storage whose deposit lookups fail for another reason than a missing
// deposit.
class FailingDepositsDao : public MemoryAccountingDao {
 public:
  base::Result<Deposit> GetDeposit(std::string_view) override {
    return base::fail(base::errorf("database is locked"));
  }
};

// Only a missing deposit means that the uid is free. If another lookup error were treated the same
// way, a deposit that is already stored could be booked twice, so the error must come back
// unchanged and nothing may be booked.
TEST(LedgerTest, DepositLookupErrorsPassThrough) {
  FailingDepositsDao dao;
  auto r = Place(deposit("1A", btc(5)), "u", dao);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_TRUE(dao.Movements().empty());
}

}  // namespace
}  // namespace fenwox::common::fenwox
