/*
 * Runs the balance views over a table of starting account, delta and expected end, then checks
 * that two views of one account share its state. For each row `CanApply` is asked before `Apply`
 * on the same view, so the prediction has to agree with the outcome. The account is compared as a
 * whole afterwards, which covers the other balance and the currency too. Expected errors are
 * literal texts and so also fix how amounts are printed.
 */
#include "common/fenwox/account_view.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/fenwox/account.h"

namespace fenwox::common::fenwox {
namespace {

using money::Currency;
using money::Money;

// Leaves LastMovementKey unset, both in the starting and in the expected account of a row.
ParticipantAccount account(Currency c, int64_t available, int64_t blocked) {
  ParticipantAccount a;
  a.Participant = "1P";
  a.Currency = c;
  a.AvailableAmount = available;
  a.BlockedAmount = blocked;
  return a;
}

TEST(AccountViewTest, ApplyTable) {
  // Amounts are in the smallest unit of their currency: -1 in BTC is one satoshi and prints as
  // uBTC -0.01, while 1000000000 in EUR prints as EUR 1.
  const struct {
    const char* name;
    ParticipantAccount before;
    bool blocked;  // which balance the delta goes to
    Money delta;
    std::string error;  // empty: accepted
    ParticipantAccount after;
  } cases[] = {
      {"credit", account(Currency::BTC, 5, 0), false, {3, Currency::BTC}, "", account(Currency::BTC, 8, 0)},
      {"debit to zero", account(Currency::BTC, 5, 0), false, {-5, Currency::BTC}, "", account(Currency::BTC, 0, 0)},
      {"one satoshi below zero", account(Currency::BTC, 0, 0), false, {-1, Currency::BTC},
       "Can't apply delta of uBTC -0.01 to balance of BTC 0", account(Currency::BTC, 0, 0)},
      {"blocked below zero", account(Currency::BTC, 9, 2), true, {-3, Currency::BTC},
       "Can't apply delta of uBTC -0.03 to balance of uBTC 0.02", account(Currency::BTC, 9, 2)},
      {"EUR switches an empty BTC account", account(Currency::BTC, 0, 0), false, {1000000000, Currency::EUR}, "",
       account(Currency::EUR, 1000000000, 0)},
      {"EUR into the blocked side of an empty account", account(Currency::BTC, 0, 0), true,
       {7, Currency::EUR}, "", account(Currency::EUR, 0, 7)},
      {"EUR refused while money is blocked", account(Currency::BTC, 0, 1), false, {1000000000, Currency::EUR},
       "Can't apply delta of EUR 1 to balance of BTC 0", account(Currency::BTC, 0, 1)},
      {"EUR refused while money is available", account(Currency::BTC, 100000000, 0), true,
       {1000000000, Currency::EUR}, "Can't apply delta of EUR 1 to balance of BTC 0",
       account(Currency::BTC, 100000000, 0)},
      {"negative EUR on an empty account", account(Currency::BTC, 0, 0), false, {-1, Currency::EUR},
       "Can't apply delta of EUR -0.000000001 to balance of BTC 0", account(Currency::BTC, 0, 0)},
      {"zero in another currency changes nothing", account(Currency::BTC, 4, 0), false, {0, Currency::GBP}, "",
       account(Currency::BTC, 4, 0)},
      {"zero keeps an empty account's currency", account(Currency::USD, 0, 0), false, {0, Currency::BTC}, "",
       account(Currency::USD, 0, 0)},
      {"sum beyond 64 bits", account(Currency::BTC, INT64_MAX, 0), false, {1, Currency::BTC},
       "Can't apply delta of uBTC 0.01 to balance of BTC 92233720368.54775807", account(Currency::BTC, INT64_MAX, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is const and a view changes its account, so each row works on a copy that lives as
    // long as the view.
    ParticipantAccount a = c.before;
    auto view = c.blocked ? a.GetBlocked() : a.GetAvailable();
    // Has to come before `Apply`: after the debit of 5 from 5 the balance is 0, and the same delta
    // would then be refused.
    EXPECT_EQ(view.CanApply(c.delta), c.error.empty());
    auto r = view.Apply(c.delta);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // Stops the whole test on an unexpected success, because there is no error to read then.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // Checked after both outcomes, since a refused delta must leave the account as it was.
    EXPECT_EQ(a, c.after);
  }
}

TEST(AccountViewTest, ViewsReadTheirOwnBalance) {
  ParticipantAccount a = account(Currency::EUR, 11, 22);
  a.LastMovementKey = "m1";
  EXPECT_EQ(a.GetAvailable().GetBalance(), (Money{11, Currency::EUR}));
  EXPECT_EQ(a.GetBlocked().GetBalance(), (Money{22, Currency::EUR}));
  EXPECT_EQ(a.GetAvailable().GetLastMovementKey(), "m1");
  // Both views see changes made through the other.
  auto available = a.GetAvailable();
  // Both views exist before either balance changes, so the checks below hold only if a view reads
  // the account itself and keeps no copy.
  auto blocked = a.GetBlocked();
  // After this step 0 is available but 22 is still blocked; only the next step empties the account
  // and makes GBP acceptable.
  ASSERT_TRUE(available.Apply({-11, Currency::EUR}));
  ASSERT_TRUE(blocked.Apply({-22, Currency::EUR}));
  EXPECT_TRUE(available.CanApply({1, Currency::GBP})) << "the account is empty now";
  ASSERT_TRUE(blocked.Apply({1, Currency::GBP}));
  // The credit went to the blocked side, yet the available side now reports GBP, as the currency
  // belongs to the account.
  EXPECT_EQ(available.GetBalance(), (Money{0, Currency::GBP}));
}

}  // namespace
}  // namespace fenwox::common::fenwox
