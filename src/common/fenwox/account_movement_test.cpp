/*
 * Runs movements of each type through validation and compares the exact error texts, then checks
 * the two printed forms. Every row of the table goes through both Validate and MustValidate, so
 * the returned error and the thrown fault can't drift apart. Because validation stops at the first
 * broken rule, the expected texts also pin the order of the checks.
 */
#include "common/fenwox/account_movement.h"

#include <string>

#include <gtest/gtest.h>

#include "base/fault.h"

namespace fenwox::common::fenwox {
namespace {

using money::Currency;
using money::Money;
using T = AccountMovementType;

// Amounts count satoshi, 100000000 to the bitcoin, so btc(500000000) prints as "BTC 5" and btc(1)
// as "uBTC 0.01".
Money btc(int64_t satoshi) { return {satoshi, Currency::BTC}; }

// Takes the amounts in the order in which Validate checks them. The two accounts differ so that a
// mix-up shows in String(); the keys and the timestamp stay unset, as validation doesn't read
// them.
AccountMovement movement(T type, Money available, Money blocked, Money fee, Money world) {
  AccountMovement m;
  m.Type = type;
  m.AvailableAccount = "1Avail";
  m.BlockedAccount = "1Block";
  m.AvailableDelta = available;
  m.BlockedDelta = blocked;
  m.Fee = fee;
  m.World = world;
  return m;
}

TEST(AccountMovementTest, ValidateTable) {
  const Money zero = btc(0);
  const Money five = btc(500000000);
  const Money minusFive = btc(-500000000);
  // A row that breaks several rules expects only the first: the deposit booked as a bid has both
  // available and world wrong, yet the text names available. Mixed currencies win over a wrong
  // direction, and a wrong direction wins over a wrong sum. In the overflow row INT64_MAX satoshi,
  // 9223372036854775807, divided by 100000000 gives the 92233720368.54775807 of the message.
  const struct {
    const char* name;
    AccountMovement m;
    std::string error;  // empty: valid
  } cases[] = {
      {"deposit", movement(T::DEPOSIT, five, zero, zero, minusFive), ""},
      {"deposit of zero", movement(T::DEPOSIT, zero, zero, zero, zero), "'available' must be > 0, but is BTC 0"},
      {"deposit with blocked money", movement(T::DEPOSIT, five, btc(1), zero, btc(-500000001)),
       "'blocked' must be = 0, but is uBTC 0.01"},
      {"deposit booked as a bid", movement(T::BID, five, zero, zero, minusFive),
       "'available' must be <= 0, but is BTC 5"},
      {"withdrawal", movement(T::WITHDRAWAL, minusFive, zero, zero, five), ""},
      {"withdrawal paying into the world the wrong way", movement(T::WITHDRAWAL, minusFive, zero, zero, minusFive),
       "'world' must be > 0, but is BTC -5"},
      {"bid", movement(T::BID, minusFive, five, zero, zero), ""},
      {"empty bid", movement(T::BID, zero, zero, zero, zero), ""},
      {"bid releasing", movement(T::BID, five, minusFive, zero, zero), "'available' must be <= 0, but is BTC 5"},
      {"bid with fee", movement(T::BID, minusFive, btc(400000000), btc(100000000), zero),
       "'fee' must be = 0, but is BTC 1"},
      {"bid reimburse", movement(T::BID_REIMBURSE, five, minusFive, zero, zero), ""},
      {"transaction", movement(T::TRANSACTION, five, minusFive, zero, zero), ""},
      {"transaction blocking", movement(T::TRANSACTION, minusFive, five, zero, zero),
       "'available' must be >= 0, but is BTC -5"},
      {"transaction reimburse", movement(T::TRANSACTION_REIMBURSE, five, minusFive, zero, zero), ""},
      {"reimburse into the world", movement(T::TRANSACTION_REIMBURSE, zero, minusFive, zero, five),
       "'world' must be = 0, but is BTC 5"},
      {"finish", movement(T::TRANSACTION_FINISH, btc(400000000), minusFive, btc(100000000), zero), ""},
      {"finish with a negative fee", movement(T::TRANSACTION_FINISH, btc(600000000), minusFive, btc(-100000000), zero),
       "'fee' must be >= 0, but is BTC -1"},
      {"finish blocking", movement(T::TRANSACTION_FINISH, zero, btc(1), zero, zero),
       "'blocked' must be <= 0, but is uBTC 0.01"},
      {"withdrawal reimburse has no rule", movement(T::WITHDRAWAL_REIMBURSE, five, zero, zero, minusFive),
       "Invalid account movement type WITHDRAWAL_REIMBURSE"},
      {"unknown type", movement(static_cast<T>(9), five, zero, zero, minusFive),
       "Invalid account movement type <Invalid Account Movement Type: 9>"},
      {"unbalanced", movement(T::DEPOSIT, five, zero, zero, btc(-400000000)), "Sum of amounts is not 0: BTC 1"},
      {"unbalanced the other way", movement(T::BID, minusFive, btc(400000000), zero, zero),
       "Sum of amounts is not 0: BTC -1"},
      {"mixed currencies", movement(T::DEPOSIT, five, zero, zero, {-5000000000, Currency::EUR}),
       "Currencies mixed: BTC / EUR"},
      {"mixed before the direction", movement(T::BID, {5, Currency::USD}, zero, zero, {-5, Currency::GBP}),
       "Currencies mixed: USD / GBP"},
      {"zero amounts keep any currency", movement(T::DEPOSIT, {5, Currency::EUR}, zero, btc(0), {-5, Currency::EUR}),
       ""},
      // Summed without overflow; the text shows the largest 64-bit amount.
      {"a sum beyond 64 bits", movement(T::TRANSACTION_FINISH, btc(INT64_MAX), zero, btc(INT64_MAX), zero),
       "Sum of amounts is not 0: BTC 92233720368.54775807"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    auto r = c.m.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_NO_THROW(c.m.MustValidate());
    } else {
      // Ends the whole test if an invalid row passes, because there would be no error to read
      // below.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // Caught by hand because the text is compared too: it must be the movement's String(), then
      // " doesn't validate: ", then the error that Validate returned.
      try {
        c.m.MustValidate();
        // Reached only when MustValidate returns without throwing.
        ADD_FAILURE() << "no fault";
      } catch (const base::Fault& f) {
        EXPECT_EQ(std::string(f.what()), c.m.String() + " doesn't validate: " + c.error);
      }
    }
  }
}

// String() shows the type, accounts and amounts but none of the keys, so the keys set further down
// are looked up in Repr.
TEST(AccountMovementTest, String) {
  auto m = movement(T::DEPOSIT, btc(500000000), btc(0), btc(0), btc(-500000000));
  EXPECT_EQ(m.String(), "DEPOSIT: 1Avail/UNBLOCKED:BTC 5 1Block/BLOCKED:BTC 0 fee:BTC 0 world:BTC -5");
  // The formatter must give the same text as String(), since log and error messages can use
  // either.
  EXPECT_EQ(fmt::format("{}", m), m.String());
  m.Key = "k1";
  // The inner quotes must come out escaped, or the end of the value would be ambiguous in a log
  // line.
  m.BidKey = "bid \"7\"";
  auto repr = Repr(m);
  EXPECT_NE(repr.find("Key:\"k1\""), std::string::npos) << repr;
  EXPECT_NE(repr.find("BidKey:\"bid \\\"7\\\"\""), std::string::npos) << repr;
  // An optional that was never set prints as nil and not as an empty quoted string.
  EXPECT_NE(repr.find("TxKey:nil"), std::string::npos) << repr;
}

}  // namespace
}  // namespace fenwox::common::fenwox
