/*
 * Checks SendMessage, MessageTookEffect and Identify against transactions built in memory from two
 * fixed keys and a fixed start time. The valid messages and the table of expected phases are
 * parallel lists: row i of the table belongs to message i, and the tests pick messages by that
 * same index, so the order of both lists must change together. The tests cover the phase table,
 * the recorded values, the deadline, the choice of rule, the argument checks and the recovery of a
 * lost answer. Refusals are mostly checked by comparing the transaction with a copy taken before
 * the call, so a partial change shows up too.
 */
#include "common/fenwox/tx_rules.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "common/bitcoin/keypair.h"

namespace fenwox::common::fenwox {
namespace {

using namespace std::chrono_literals;
using P = TxPhase;

// Builds a private key from 32 equal bytes, so addresses are the same in each run. EXPECT is used
// because gtest's ASSERT macros need a function that returns void.
bitcoin::KeyPairPtr fixedKey(char fill) {
  auto kp = bitcoin::KeyPair::FromPrivateKeyRaw(std::string(32, fill), true, 0);
  EXPECT_TRUE(kp) << kp.error().message();
  return *kp;
}

// The function-local static builds the key on first use and keeps it for the whole run, so the
// returned reference stays valid.
const bitcoin::KeyPairPtr& buyerKey() {
  static const auto k = fixedKey('\x11');
  return k;
}
const bitcoin::KeyPairPtr& sellerKey() {
  static const auto k = fixedKey('\x22');
  return k;
}

// Takes the time by value and shifts only its instant, so the argument is untouched and the copy
// keeps its other fields. The template lets seconds, milliseconds and nanoseconds be added alike.
template <typename D>
base::Time operator+(base::Time t, D d) {
  t.instant += d;
  return t;
}
template <typename D>
base::Time operator-(base::Time t, D d) {
  t.instant -= d;
  return t;
}

// A constant instead of the clock, so deadlines can be compared for exact equality. kDeadline is
// computed from it and must stay below it, because globals of one source file are initialised in
// order of definition.
const base::Time kStart = base::Time::utc(base::Instant(1800000000, 0));
const base::Time kDeadline = kStart + 60s;

// 64 copies of one digit spell 32 bytes in hex. A lower-case digit passes the hash pattern;
// callers pass 'F' to get a value of the right length that fails it.
std::string hex64(char c) { return std::string(64, c); }

// The work, the buyer's secret and the hash that binds them, as the buyer
// makes them.
struct WorkSecrets {
  Thash work = *Thash::FromHex(hex64('a'));
  Thash secret = *Thash::FromHex(hex64('5'));
  // SHA-256 over the work first and the secret second. The order matters: swapped, the digest
  // would differ and the buyersecret message would be refused as inconsistent.
  Thash secretHash() const {
    base::Sha256 h;
    h.update(work.view()).update(secret.view());
    Thash out;
    out.bytes = h.finish();
    return out;
  }
};

// Builds a transaction directly in the given phase, without sending the messages that lead there.
// Revision starts at 3 so that a test sees it being incremented and not set. State keeps its
// default, which the tests expect to be ACTIVE.
Transaction newTransaction(P phase = P::ESTABLISHING) {
  Transaction tx;
  tx.Revision = 3;
  tx.Buyer = buyerKey()->GetAddress();
  tx.Seller = sellerKey()->GetAddress();
  tx.Article = ArticleId("art");
  tx.Matched = kStart;
  tx.Phase = phase;
  tx.Timeout = kDeadline;
  WorkSecrets s;
  // In the two excluded phases the buyer's workhash message has not arrived yet. In the others the
  // hashes must be present, or a correct buyersecret would be refused in BUYER_ESTABLISHED and
  // TRANSMITTING.
  if (phase != P::ESTABLISHING && phase != P::SELLER_ESTABLISHED) {
    tx.WorkHash = s.work;
    tx.WorkSecretHash = s.secretHash();
  }
  return tx;
}

base::Time at(std::chrono::seconds after) { return kStart + after; }

// Every message of the table with valid arguments, from its sender.
struct Message {
  // Used only in test output; SendMessage sees the sender and the arguments.
  const char* name;
  bool fromBuyer;
  TxArguments args;
};

// Signs the 64-character hex text of the hash with the buyer's key, since the receipt is checked
// against the buyer although the seller sends it. If signing fails, the failure is recorded and
// the empty string lets the test run on.
std::string receiptSignature(const std::string& hashHex) {
  auto sig = buyerKey()->SignMessage(hashHex);
  EXPECT_TRUE(sig);
  return sig.value_or("");
}

// The positions are used as indexes elsewhere: 0 workhash, 1 workerurl, 2 buyersecret, 3
// rejectwork, 4 transmitfinished, 5 rejectresult, 6 acceptresult. The signature in message 4 must
// cover the same hash that the message carries.
std::vector<Message> validMessages() {
  WorkSecrets s;
  std::string resultHash = hex64('c');
  return {
      {"workhash", true, {{"workhash", s.work.String()}, {"worksecrethash", s.secretHash().String()}}},
      {"workerurl", false, {{"workerurl", "http://127.0.0.1:9000/endpoint/k1"}}},
      {"buyersecret", false, {{"buyersecret", s.secret.String()}}},
      {"rejectwork", false, {{"rejectwork", "on"}}},
      {"transmitfinished",
       false,
       {{"encresulthash", resultHash},
        {"encresulthashsig", receiptSignature(resultHash)},
        {"encresultkey", hex64('d')}}},
      {"rejectresult", true, {{"rejectresult", "on"}}},
      {"acceptresult", true, {{"acceptresult", "on"}}},
  };
}

// Where each message leads from each phase (nullopt: "Invalid transaction
// phase"), in the order ESTABLISHING .. RESULT_DISPUTED.
const std::vector<std::vector<std::optional<P>>>& expectedTransitions() {
  const std::optional<P> no;
  // Indexed as [message][phase number]. For example, [0][2] is workhash in SELLER_ESTABLISHED and
  // gives TRANSMITTING, because the seller's half is already there. The last three columns are the
  // end phases, where each row is empty.
  static const std::vector<std::vector<std::optional<P>>> t{
      // workhash
      {P::BUYER_ESTABLISHED, no, P::TRANSMITTING, no, no, no, no, no, no},
      // workerurl
      {P::SELLER_ESTABLISHED, P::TRANSMITTING, no, no, no, no, no, no, no},
      // buyersecret
      {no, P::WORKING, no, P::WORKING, no, no, no, no, no},
      // rejectwork
      {no, no, P::WORK_DISPUTED, P::WORK_DISPUTED, P::WORK_DISPUTED, no, no, no, no},
      // transmitfinished
      {no, no, no, no, P::UNVERIFIED, no, no, no, no},
      // rejectresult
      {no, no, no, no, no, P::WORK_DISPUTED, no, no, no},
      // acceptresult
      {P::FINISHED, P::FINISHED, P::FINISHED, P::FINISHED, P::FINISHED, P::FINISHED, no, no, no},
  };
  return t;
}

// The deadline after entering a phase from kDeadline at time `now`.
base::Time deadlineAfterEntering(P phase, base::Time now) {
  // Grants are added to the old deadline, not to the message's time, while the end phases replace
  // it. With now at kStart + 10s, entering WORKING gives kStart + 60s + 300s = kStart + 360s, but
  // entering FINISHED gives kStart + 10s. The default branch covers the phases that leave the
  // deadline alone.
  switch (phase) {
    case P::TRANSMITTING: return kDeadline + 120s;
    case P::WORKING: return kDeadline + 300s;
    case P::UNVERIFIED: return kDeadline + 900s;
    case P::FINISHED:
    case P::WORK_DISPUTED:
    case P::RESULT_DISPUTED: return now;
    default: return kDeadline;
  }
}

// Runs 7 messages in 9 phases, 63 cases, each on a fresh transaction and from the proper sender,
// so that only the phase decides whether the message is accepted.
TEST(TxRulesTest, EveryMessageInEveryPhase) {
  const auto messages = validMessages();
  const auto& expected = expectedTransitions();
  // Stops the test if a message was added without its row, since the loop below indexes the table
  // by message.
  ASSERT_EQ(messages.size(), expected.size());
  const base::Time now = at(10s);
  for (size_t i = 0; i < messages.size(); ++i) {
    for (int phase = 0; phase <= 8; ++phase) {
      const Message& msg = messages[i];
      SCOPED_TRACE(std::string(msg.name) + " in " + String(static_cast<P>(phase)));
      Transaction tx = newTransaction(static_cast<P>(phase));
      const Transaction before = tx;
      const std::string& sender = msg.fromBuyer ? tx.Buyer : tx.Seller;
      Tmessage m = SendMessage(tx, now, sender, msg.args);
      EXPECT_EQ(m.From, msg.fromBuyer ? Origin::FROM_BUYER : Origin::FROM_SELLER);
      EXPECT_EQ(m.PrePhase, before.Phase);
      auto want = expected[i][phase];
      if (!want) {
        EXPECT_FALSE(m.Accepted);
        EXPECT_EQ(m.RejectMessage, "Invalid transaction phase");
        // With no transition to follow, the post-phase reported is the phase the transaction was
        // already in.
        EXPECT_EQ(m.PostPhase, before.Phase);
        EXPECT_EQ(tx, before);
        continue;
      }
      EXPECT_TRUE(m.Accepted) << m.RejectMessage;
      EXPECT_EQ(m.RejectMessage, "");
      EXPECT_EQ(m.PostPhase, *want);
      EXPECT_EQ(tx.Phase, *want);
      EXPECT_EQ(tx.Revision, before.Revision + 1);
      EXPECT_EQ(tx.Timeout, deadlineAfterEntering(*want, now));
      EXPECT_EQ(tx.State, TxState::ACTIVE) << "messages never retire";
    }
  }
}

// Walks one transaction from ESTABLISHING to FINISHED with messages 0, 1, 2, 4 and 6. Each step
// depends on the one before, hence ASSERT on each acceptance.
TEST(TxRulesTest, HandlersRecordTheirArguments) {
  auto messages = validMessages();
  Transaction tx = newTransaction();
  ASSERT_TRUE(SendMessage(tx, at(1s), tx.Buyer, messages[0].args).Accepted);
  WorkSecrets s;
  EXPECT_EQ(tx.WorkHash, s.work);
  EXPECT_EQ(tx.WorkSecretHash, s.secretHash());
  EXPECT_EQ(tx.Timeout, kDeadline) << "BUYER_ESTABLISHED has no arrival action";

  ASSERT_TRUE(SendMessage(tx, at(2s), tx.Seller, messages[1].args).Accepted);
  EXPECT_EQ(tx.Phase, P::TRANSMITTING);
  EXPECT_EQ(tx.WorkerURL, "http://127.0.0.1:9000/endpoint/k1");
  EXPECT_EQ(tx.Timeout, kDeadline + 120s);

  ASSERT_TRUE(SendMessage(tx, at(3s), tx.Seller, messages[2].args).Accepted);
  EXPECT_EQ(tx.BuyerSecret, s.secret);
  // 120s for TRANSMITTING plus 300s for WORKING. The next step adds 900s for UNVERIFIED, which
  // makes 1320s.
  EXPECT_EQ(tx.Timeout, kDeadline + 420s) << "extensions add up";

  ASSERT_TRUE(SendMessage(tx, at(4s), tx.Seller, messages[4].args).Accepted);
  ASSERT_TRUE(tx.EncryptedResultReceipt);
  EXPECT_EQ(tx.EncryptedResultReceipt->Hash.String(), hex64('c'));
  EXPECT_EQ(tx.EncryptedResultReceipt->HashSignature.String(), messages[4].args.at("encresulthashsig"));
  EXPECT_EQ(tx.ResultDecryptionKey->String(), hex64('d'));
  EXPECT_EQ(tx.Timeout, kDeadline + 1320s);
  // The initial 3 plus one for each of the four accepted messages so far.
  EXPECT_EQ(tx.Revision, 7);

  Tmessage accept = SendMessage(tx, at(5s), tx.Buyer, messages[6].args);
  ASSERT_TRUE(accept.Accepted);
  EXPECT_EQ(tx.Phase, P::FINISHED);
  EXPECT_EQ(tx.Timeout, at(5s));

  const Transaction finished = tx;
  // Entering FINISHED set the deadline to at(5s), so a message at that same moment is already too
  // late. The deadline is checked before the phase, which is why the answer is not "Invalid
  // transaction phase".
  Tmessage late = SendMessage(tx, at(5s), tx.Buyer, messages[6].args);
  EXPECT_FALSE(late.Accepted);
  EXPECT_EQ(late.RejectMessage, "Transaction no longer active");
  EXPECT_EQ(tx, finished);
}

// A market with short phases (for tests, or a small private one) gives its
// own grants; they add up like the defaults, and the extended deadline is
// the one the next message must meet.
TEST(TxRulesTest, GrantsOfTheMarketReplaceTheDefaults) {
  // In field order: transmitting, working, unverified. The three sum to 3750ms, the extension
  // expected once UNVERIFIED is entered.
  const PhaseGrants grants{1500ms, 2s, 250ms};
  auto messages = validMessages();
  Transaction tx = newTransaction(P::BUYER_ESTABLISHED);
  ASSERT_TRUE(SendMessage(tx, at(1s), tx.Seller, messages[1].args, grants).Accepted);
  EXPECT_EQ(tx.Phase, P::TRANSMITTING);
  EXPECT_EQ(tx.Timeout, kDeadline + 1500ms);

  // Both times lie past the original deadline, so acceptance at 1499ms shows that the extension
  // counts. At exactly 1500ms the deadline is reached and the message is refused. Each try works
  // on a copy, which leaves tx in TRANSMITTING for the steps below.
  for (auto [late, accepted] : {std::pair{1499ms, true}, std::pair{1500ms, false}}) {
    SCOPED_TRACE(late.count());
    Transaction copy = tx;
    Tmessage m = SendMessage(copy, kDeadline + late, copy.Seller, messages[2].args, grants);
    EXPECT_EQ(m.Accepted, accepted) << m.RejectMessage;
    EXPECT_EQ(m.RejectMessage, accepted ? "" : "Transaction no longer active");
  }

  ASSERT_TRUE(SendMessage(tx, at(2s), tx.Seller, messages[2].args, grants).Accepted);
  EXPECT_EQ(tx.Timeout, kDeadline + 3500ms);
  ASSERT_TRUE(SendMessage(tx, at(3s), tx.Seller, messages[4].args, grants).Accepted);
  EXPECT_EQ(tx.Phase, P::UNVERIFIED);
  EXPECT_EQ(tx.Timeout, kDeadline + 3750ms);
  ASSERT_TRUE(SendMessage(tx, at(4s), tx.Buyer, messages[6].args, grants).Accepted);
  EXPECT_EQ(tx.Timeout, at(4s)) << "the end phases ignore the grants";
}

TEST(TxRulesTest, DeadlineAndState) {
  const auto messages = validMessages();
  // The deadline itself is already too late: one nanosecond earlier is accepted, equality is
  // refused. The retired case is sent well before the deadline, so only its state can cause the
  // refusal.
  const struct {
    const char* name;
    base::Time now;
    TxState state;
    bool accepted;
  } cases[] = {
      {"just before the deadline", kDeadline - 1ns, TxState::ACTIVE, true},
      {"at the deadline", kDeadline, TxState::ACTIVE, false},
      {"after the deadline", kDeadline + 1s, TxState::ACTIVE, false},
      {"retired", at(1s), TxState::RETIRED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = newTransaction();
    tx.State = c.state;
    const Transaction before = tx;
    Tmessage m = SendMessage(tx, c.now, tx.Seller, messages[1].args);
    EXPECT_EQ(m.Accepted, c.accepted) << m.RejectMessage;
    if (!c.accepted) {
      EXPECT_EQ(m.RejectMessage, "Transaction no longer active");
      // The sender is identified even when the transaction is no longer active.
      EXPECT_EQ(m.From, Origin::FROM_SELLER);
      EXPECT_EQ(m.PostPhase, P::ESTABLISHING);
      EXPECT_EQ(tx, before);
    }
  }
}

// A rule matches only on the exact set of argument names together with the sender's role. The
// transaction is in ESTABLISHING, where workhash from the buyer and workerurl from the seller
// would be accepted, so these refusals come from the lookup and not from the phase.
TEST(TxRulesTest, RuleLookup) {
  WorkSecrets s;
  const TxArguments workhash{{"workhash", s.work.String()}, {"worksecrethash", s.secretHash().String()}};
  const struct {
    const char* name;
    std::string sender;  // "buyer", "seller" or an address
    TxArguments args;
    Origin from;
  } cases[] = {
      {"workhash from the seller", "seller", workhash, Origin::FROM_SELLER},
      {"workhash from a stranger", "1Stranger", workhash, Origin::FROM_UNKNOWN},
      {"workerurl from the buyer", "buyer", {{"workerurl", "http://x/"}}, Origin::FROM_BUYER},
      {"an extra argument", "buyer", {{"acceptresult", "on"}, {"workerurl", "http://x/"}}, Origin::FROM_BUYER},
      {"a missing argument", "buyer", {{"workhash", s.work.String()}}, Origin::FROM_BUYER},
      {"a misspelt argument", "seller", {{"workerURL", "http://x/"}}, Origin::FROM_SELLER},
      {"no arguments", "buyer", {}, Origin::FROM_BUYER},
      {"the buyer's address in another case", "BUYER", {{"acceptresult", "on"}}, Origin::FROM_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = newTransaction();
    const Transaction before = tx;
    // The words "buyer" and "seller" stand for the addresses of the new transaction; other text is
    // used as the address itself, except "BUYER", which is handled next.
    std::string sender = c.sender == "buyer" ? tx.Buyer : c.sender == "seller" ? tx.Seller : c.sender;
    if (c.sender == "BUYER") {
      sender = tx.Buyer;
      // The cast to unsigned char is needed because toupper is undefined for negative char values.
      for (auto& ch : sender) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    Tmessage m = SendMessage(tx, at(1s), sender, c.args);
    EXPECT_FALSE(m.Accepted);
    EXPECT_EQ(m.RejectMessage, "Invalid message type");
    EXPECT_EQ(m.From, c.from);
    EXPECT_EQ(m.PostPhase, P::ESTABLISHING);
    EXPECT_EQ(tx, before);
  }
  EXPECT_EQ(Identify(newTransaction(), buyerKey()->GetAddress()), Origin::FROM_BUYER);
  EXPECT_EQ(Identify(newTransaction(), sellerKey()->GetAddress()), Origin::FROM_SELLER);
  EXPECT_EQ(Identify(newTransaction(), ""), Origin::FROM_UNKNOWN);
}

TEST(TxRulesTest, ArgumentChecks) {
  WorkSecrets s;
  // Only the last of the 64 characters is upper case, so the pattern has to check the whole string
  // to refuse it.
  const std::string upper = s.work.String().substr(0, 63) + "A";
  const std::string resultHash = hex64('c');
  const std::string goodSig = receiptSignature(resultHash);
  // 64 bytes in padded Base64: 88 characters ending in "=".
  const std::string sig64 = std::string(85, 'A') + "A==";
  // A well-formed signature over the right hash but with the seller's key, so it passes decoding
  // and the length check and fails only at verification.
  const std::string otherSig = *sellerKey()->SignMessage(resultHash);
  auto transmit = [&](std::string hash, std::string sig, std::string key) {
    return TxArguments{{"encresulthash", hash}, {"encresulthashsig", sig}, {"encresultkey", key}};
  };
  // Each case starts in a phase where its message is allowed, so the refusal comes from the
  // arguments. Failed argument checks carry the prefix "Aborted: "; the inconsistent buyer secret
  // does not, because that value is well formed and is refused by the handler when the hash is
  // compared.
  const struct {
    const char* name;
    P phase;
    bool fromBuyer;
    TxArguments args;
    std::string reject;
  } cases[] = {
      {"upper-case work hash", P::ESTABLISHING, true,
       {{"workhash", upper}, {"worksecrethash", s.secretHash().String()}},
       "Aborted: String \"" + upper + "\" doesn't match pattern ^[0-9a-f]{64}$"},
      {"short secret hash after a good work hash", P::ESTABLISHING, true,
       {{"workhash", s.work.String()}, {"worksecrethash", "abc"}},
       "Aborted: String \"abc\" doesn't match pattern ^[0-9a-f]{64}$"},
      {"work hash with a line feed", P::ESTABLISHING, true,
       {{"workhash", s.work.String() + "\n"}, {"worksecrethash", s.secretHash().String()}},
       "Aborted: String \"" + s.work.String() + "\\n\" doesn't match pattern ^[0-9a-f]{64}$"},
      {"https worker URL", P::ESTABLISHING, false, {{"workerurl", "https://127.0.0.1/x"}},
       "Aborted: String \"https://127.0.0.1/x\" doesn't match pattern ^http://.*$"},
      {"worker URL with a line feed", P::ESTABLISHING, false, {{"workerurl", "http://a/\nb"}},
       "Aborted: String \"http://a/\\nb\" doesn't match pattern ^http://.*$"},
      {"inconsistent buyer secret", P::TRANSMITTING, false, {{"buyersecret", hex64('6')}},
       "Published buyer's secret is inconsistent with WorkHash and WorkSecretHash"},
      {"buyer secret in upper case", P::TRANSMITTING, false, {{"buyersecret", hex64('F')}},
       "Aborted: String \"" + hex64('F') + "\" doesn't match pattern ^[0-9a-f]{64}$"},
      {"receipt hash not hex", P::WORKING, false, transmit("zz", goodSig, hex64('d')),
       "Aborted: String \"zz\" doesn't match pattern ^[0-9a-f]{64}$"},
      {"receipt signature not Base64", P::WORKING, false, transmit(resultHash, "!!!!", hex64('d')),
       "Aborted: Could not decode signature: illegal base64 data at input byte 0"},
      {"receipt signature of 64 bytes", P::WORKING, false, transmit(resultHash, sig64, hex64('d')),
       "Aborted: Signature must be 65 bytes long. Received: 64 bytes"},
      {"receipt signed by the seller", P::WORKING, false, transmit(resultHash, otherSig, hex64('d')),
       "Aborted: Could not verify receipt: Signature doesn't match document \"" + resultHash + "\""},
      {"receipt over another hash", P::WORKING, false, transmit(hex64('e'), goodSig, hex64('d')),
       "Aborted: Could not verify receipt: Signature doesn't match document \"" + hex64('e') + "\""},
      {"result key too long", P::WORKING, false, transmit(resultHash, goodSig, hex64('d') + "0"),
       "Aborted: String \"" + hex64('d') + "0\" doesn't match pattern ^[0-9a-f]{64}$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = newTransaction(c.phase);
    const Transaction before = tx;
    Tmessage m = SendMessage(tx, at(1s), c.fromBuyer ? tx.Buyer : tx.Seller, c.args);
    EXPECT_FALSE(m.Accepted);
    EXPECT_EQ(m.RejectMessage, c.reject);
    EXPECT_EQ(m.PrePhase, c.phase);
    // Unlike a message refused for its phase, one refused for its arguments had a matching
    // transition, and the result names that transition's target although the transaction stays
    // where it was.
    EXPECT_NE(m.PostPhase, c.phase) << "the post-phase of the transition is reported";
    EXPECT_EQ(tx, before) << "a rejected message changes nothing";
  }
}

TEST(TxRulesTest, WorkerUrlMustParse) {
  Transaction tx = newTransaction();
  Tmessage m = SendMessage(tx, at(1s), tx.Seller, {{"workerurl", "http://a b/"}});
  EXPECT_FALSE(m.Accepted);
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after it open.
  EXPECT_EQ(m.RejectMessage.rfind("Aborted: parse \"http://a b/\": ", 0), 0u) << m.RejectMessage;
  EXPECT_FALSE(tx.WorkerURL);
}

// A sender whose answer was lost reads the transaction: its message took
// effect when the transaction is in a phase the message leads to, or one
// that can follow, and holds the values the message carried.
TEST(TxRulesTest, MessageTookEffect) {
  const auto messages = validMessages();
  const auto& expected = expectedTransitions();
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& msg = messages[i];
    const Origin from = msg.fromBuyer ? Origin::FROM_BUYER : Origin::FROM_SELLER;
    const Origin other = msg.fromBuyer ? Origin::FROM_SELLER : Origin::FROM_BUYER;
    for (int phase = 0; phase <= 8; ++phase) {
      // A message refused in this phase has no effect to look for.
      if (!expected[i][phase]) continue;
      SCOPED_TRACE(std::string(msg.name) + " in " + String(static_cast<P>(phase)));
      Transaction tx = newTransaction(static_cast<P>(phase));
      // Guards against an answer that is true for the starting phase already, which would make the
      // check after SendMessage worthless.
      EXPECT_FALSE(MessageTookEffect(tx, from, msg.args)) << "not applied yet";
      ASSERT_TRUE(SendMessage(tx, at(1s), msg.fromBuyer ? tx.Buyer : tx.Seller, msg.args).Accepted);
      EXPECT_TRUE(MessageTookEffect(tx, from, msg.args));
      EXPECT_FALSE(MessageTookEffect(tx, other, msg.args)) << "no such message from the other side";
      // One more name makes the set match no rule, so the answer is false although the phase and
      // the values fit.
      TxArguments withId = msg.args;
      withId["txid"] = "t1";
      EXPECT_FALSE(MessageTookEffect(tx, from, withId)) << "the transaction id is no argument";
    }
  }

  // Later phases still show a message applied; other values do not.
  Transaction tx = newTransaction();
  // Messages 0, 1 and 2 lead through BUYER_ESTABLISHED and TRANSMITTING to WORKING, so the first
  // two are then checked in a phase later than the one they led to.
  for (size_t i : {0, 1, 2}) {
    ASSERT_TRUE(SendMessage(tx, at(1s), messages[i].fromBuyer ? tx.Buyer : tx.Seller, messages[i].args).Accepted);
  }
  ASSERT_EQ(tx.Phase, P::WORKING);
  EXPECT_TRUE(MessageTookEffect(tx, Origin::FROM_BUYER, messages[0].args));
  EXPECT_TRUE(MessageTookEffect(tx, Origin::FROM_SELLER, messages[1].args));
  // Differs from the recorded URL only in its last character: the phase fits, the value does not.
  EXPECT_FALSE(MessageTookEffect(tx, Origin::FROM_SELLER, {{"workerurl", "http://127.0.0.1:9000/endpoint/k2"}}));
  WorkSecrets s;
  EXPECT_FALSE(MessageTookEffect(tx, Origin::FROM_BUYER,
                                 {{"workhash", hex64('b')}, {"worksecrethash", s.secretHash().String()}}));
  EXPECT_FALSE(MessageTookEffect(tx, Origin::FROM_SELLER, messages[4].args)) << "no receipt recorded yet";
  ASSERT_TRUE(SendMessage(tx, at(2s), tx.Seller, messages[4].args).Accepted);
  TxArguments otherKey = messages[4].args;
  otherKey["encresultkey"] = hex64('e');
  EXPECT_FALSE(MessageTookEffect(tx, Origin::FROM_SELLER, otherKey));
  // A genuine signature of the buyer, but over another hash. It must equal the recorded one; being
  // a valid signature is not enough.
  TxArguments otherSignature = messages[4].args;
  otherSignature["encresulthashsig"] = receiptSignature(hex64('f'));
  EXPECT_FALSE(MessageTookEffect(tx, Origin::FROM_SELLER, otherSignature));
  // A phase the message does not lead to: the buyer's rejected result, not its acceptance.
  ASSERT_TRUE(SendMessage(tx, at(3s), tx.Buyer, messages[5].args).Accepted);
  EXPECT_EQ(tx.Phase, P::WORK_DISPUTED);
  // acceptresult leads only to FINISHED, and it records no value that could tell, so the phase
  // alone decides.
  EXPECT_FALSE(MessageTookEffect(tx, Origin::FROM_BUYER, messages[6].args));
  // WORK_DISPUTED can follow UNVERIFIED and the receipt and key are still recorded, so the
  // seller's earlier message still counts as applied.
  EXPECT_TRUE(MessageTookEffect(tx, Origin::FROM_SELLER, messages[4].args));
}

TEST(TxRulesTest, BuyerSecretWithoutAnnouncedHashes) {
  // A transaction whose hashes are missing cannot be proven; nothing crashes.
  Transaction tx = newTransaction(P::TRANSMITTING);
  // newTransaction fills both hashes for TRANSMITTING, so they are removed here. The secret sent
  // is the one that would otherwise be accepted, which leaves the missing hashes as the only
  // reason for the refusal.
  tx.WorkHash.reset();
  tx.WorkSecretHash.reset();
  WorkSecrets s;
  Tmessage m = SendMessage(tx, at(1s), tx.Seller, {{"buyersecret", s.secret.String()}});
  EXPECT_FALSE(m.Accepted);
  EXPECT_EQ(m.RejectMessage, "Published buyer's secret is inconsistent with WorkHash and WorkSecretHash");
}

}  // namespace
}  // namespace fenwox::common::fenwox
