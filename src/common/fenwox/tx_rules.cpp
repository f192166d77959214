/*
 * Decides which messages a buyer or seller may send to a transaction, and applies them.
 * `SendMessage` finds a rule by sender and exact argument names, picks the transition for the
 * present phase, runs the rule's handler, and only then moves phase, revision and deadline.
 * Argument checks reject by throwing; `safeCall` turns that into text, which ends up in the
 * returned message. `MessageTookEffect` reads the same rule table to tell whether a message is
 * already reflected in a transaction, so a change to the table affects both.
 */
#include "common/fenwox/tx_rules.h"

#include <array>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/fault.h"
#include "base/format.h"
#include "base/sha256.h"
#include "common/bitcoin/signature.h"
#include "common/fenwox/values.h"

namespace fenwox::common::fenwox {

namespace {

// A failed argument check: it rejects the message with "Aborted: " and its text.
struct messageAbort : std::exception {
  explicit messageAbort(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

// Leaves nested parse helpers in one step. `safeCall` is what catches this, so the helpers that
// use it belong inside handlers run through `safeCall`.
[[noreturn]] void abortWith(std::string text) { throw messageAbort(std::move(text)); }

using handlerFunc = base::Result<void> (*)(Transaction&, const TxArguments&);

// A message has no type name of its own: its sender and its set of argument names identify it. The
// names are views, so they must refer to text that outlives the table, as string literals do.
struct messageType {
  Origin from = Origin::FROM_UNKNOWN;
  handlerFunc handler = nullptr;
  std::vector<std::string_view> arguments;

  // Returns a changed copy, which lets a table entry start with the default handler and replace it
  // within one expression.
  messageType with(handlerFunc h) const {
    messageType copy = *this;
    copy.handler = h;
    return copy;
  }
};

struct phaseTransition {
  TxPhase prePhase;
  TxPhase postPhase;
};

struct phaseTransitionRule {
  messageType type;
  // The lookup takes the first entry whose prePhase fits, so a second entry with the same prePhase
  // would have no effect.
  std::vector<phaseTransition> phaseTransitions;
};

// --- argument checks ---------------------------------------------------

const RE2& workerUrlPattern() {
  // Compiled once on first use and shared by later calls. An https address does not match.
  static const RE2 p("^http://.*$");
  return p;
}

const RE2& hexPattern() {
  // Exactly 64 lower-case digits, that is 32 bytes; upper-case hex is refused.
  static const RE2 p("^[0-9a-f]{64}$");
  return p;
}

const std::string& argument(const TxArguments& args, std::string_view name) {
  // The rule lookup has made sure that every listed argument is present.
  return args.find(name)->second;
}

void mustMatch(const RE2& pattern, std::string_view text) {
  // PartialMatch would accept a match anywhere in the text; the ^ and $ in both patterns are what
  // make the check cover all of it.
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern)) {
    abortWith(fmt::format("String {} doesn't match pattern {}", base::quote(text), pattern.pattern()));
  }
}

std::string mustParseWorkerUrl(std::string_view text) {
  mustMatch(workerUrlPattern(), text);
  // The pattern has settled only the scheme and that there is no line break; this checks the URI
  // syntax of the whole text.
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) abortWith(fmt::format("parse {}: {}", base::quote(text), u.error().message()));
  return std::string(text);
}

Thash mustParseHash(std::string_view text) {
  mustMatch(hexPattern(), text);
  auto h = Thash::FromHex(text);
  if (!h) abortWith(h.error().message());
  return *h;
}

Tkey mustParseKey(std::string_view text) {
  mustMatch(hexPattern(), text);
  auto k = Tkey::FromHex(text);
  if (!k) abortWith(k.error().message());
  return *k;
}

Tsignature mustParseSignature(std::string_view text) {
  auto raw = base::base64Decode(text);
  if (!raw) abortWith(fmt::format("Could not decode signature: {}", raw.error()));
  // The result of FromBytes is dereferenced below without a test, so the length must be settled
  // first.
  if (raw->size() != Tsignature::size()) {
    abortWith(fmt::format("Signature must be 65 bytes long. Received: {} bytes", raw->size()));
  }
  return *Tsignature::FromBytes(*raw);
}

void mustVerifyReceipt(const Treceipt& receipt, std::string_view buyer) {
  // The signed message is the hash's text form, not its raw bytes.
  auto r = bitcoin::VerifySignature(receipt.Hash.String(), buyer, receipt.HashSignature.view());
  if (!r) abortWith(fmt::format("Could not verify receipt: {}", r.error()));
}

// --- handlers ----------------------------------------------------------
// Each checks every argument before it changes the transaction, so that a
// rejected message leaves the transaction as it was.

base::Result<void> handleMessageDefault(Transaction&, const TxArguments&) { return base::ok(); }

base::Result<void> handleWorkHashes(Transaction& tx, const TxArguments& args) {
  Thash work = mustParseHash(argument(args, "workhash"));
  Thash secret = mustParseHash(argument(args, "worksecrethash"));
  tx.WorkHash = work;
  tx.WorkSecretHash = secret;
  return base::ok();
}

base::Result<void> handleWorkerUrl(Transaction& tx, const TxArguments& args) {
  tx.WorkerURL = mustParseWorkerUrl(argument(args, "workerurl"));
  return base::ok();
}

base::Result<void> handleBuyerSecret(Transaction& tx, const TxArguments& args) {
  Thash s = mustParseHash(argument(args, "buyersecret"));
  // The secret fits when SHA-256 over the WorkHash bytes followed by the secret's bytes equals
  // WorkSecretHash. If either hash is not recorded yet, this stays false and the message is
  // rejected.
  bool consistent = false;
  if (tx.WorkHash && tx.WorkSecretHash) {
    base::Sha256 h;
    h.update(tx.WorkHash->view()).update(s.view());
    consistent = h.finish() == tx.WorkSecretHash->bytes;
  }
  if (!consistent) {
    // Returned rather than thrown, so the reject text carries no "Aborted: " prefix.
    return base::fail(base::errorf("Published buyer's secret is inconsistent with WorkHash and WorkSecretHash"));
  }
  tx.BuyerSecret = s;
  return base::ok();
}

base::Result<void> handleTransmitFinished(Transaction& tx, const TxArguments& args) {
  Treceipt receipt;
  receipt.Hash = mustParseHash(argument(args, "encresulthash"));
  receipt.HashSignature = mustParseSignature(argument(args, "encresulthashsig"));
  // The seller sends this message, but the signature in it must be the buyer's. The receipt is
  // built in a local value, so a bad signature or key leaves the transaction unchanged.
  mustVerifyReceipt(receipt, tx.Buyer);
  Tkey key = mustParseKey(argument(args, "encresultkey"));
  tx.EncryptedResultReceipt = receipt;
  tx.ResultDecryptionKey = key;
  return base::ok();
}

// --- tables ------------------------------------------------------------

messageType makeMessageType(Origin from, std::initializer_list<std::string_view> arguments) {
  // The default handler suits messages that only move the phase, such as "acceptresult".
  return messageType{from, handleMessageDefault, std::vector<std::string_view>(arguments)};
}

const std::vector<phaseTransitionRule>& ruleTable() {
  using P = TxPhase;
  constexpr Origin buyer = Origin::FROM_BUYER;
  constexpr Origin seller = Origin::FROM_SELLER;
  // No two rules share the same set of names, so their order does not affect which one is found.
  // Keep it so when adding a rule, since both lookups stop at the first fit.
  static const std::vector<phaseTransitionRule> rules{
      {makeMessageType(buyer, {"workhash", "worksecrethash"}).with(handleWorkHashes),
       {{P::ESTABLISHING, P::BUYER_ESTABLISHED}, {P::SELLER_ESTABLISHED, P::TRANSMITTING}}},
      {makeMessageType(seller, {"workerurl"}).with(handleWorkerUrl),
       {{P::ESTABLISHING, P::SELLER_ESTABLISHED}, {P::BUYER_ESTABLISHED, P::TRANSMITTING}}},
      {makeMessageType(seller, {"buyersecret"}).with(handleBuyerSecret),
       {{P::BUYER_ESTABLISHED, P::WORKING}, {P::TRANSMITTING, P::WORKING}}},
      {makeMessageType(seller, {"rejectwork"}),
       {{P::SELLER_ESTABLISHED, P::WORK_DISPUTED}, {P::TRANSMITTING, P::WORK_DISPUTED}, {P::WORKING, P::WORK_DISPUTED}}},
      {makeMessageType(seller, {"encresulthash", "encresulthashsig", "encresultkey"}).with(handleTransmitFinished),
       {{P::WORKING, P::UNVERIFIED}}},
      {makeMessageType(buyer, {"rejectresult"}), {{P::UNVERIFIED, P::WORK_DISPUTED}}},
      {makeMessageType(buyer, {"acceptresult"}),
       {{P::ESTABLISHING, P::FINISHED},
        {P::BUYER_ESTABLISHED, P::FINISHED},
        {P::SELLER_ESTABLISHED, P::FINISHED},
        {P::TRANSMITTING, P::FINISHED},
        {P::WORKING, P::FINISHED},
        {P::UNVERIFIED, P::FINISHED}}},
  };
  return rules;
}

// The arrival action of the phase just entered: TRANSMITTING, WORKING and
// UNVERIFIED extend the deadline by their grant, the end phases retire the
// transaction now, the others do nothing.
void arrive(Transaction& tx, base::Time now, const PhaseGrants& grants) {
  // Grants are added to the old deadline, not to `now`: with a deadline of 12:00, entering WORKING
  // at 11:00 with a grant of one hour gives 13:00. End phases set the deadline to `now`, which
  // makes `SendMessage` refuse further messages although State is still ACTIVE.
  switch (tx.Phase) {
    case TxPhase::TRANSMITTING: tx.Timeout.instant += grants.transmitting; break;
    case TxPhase::WORKING: tx.Timeout.instant += grants.working; break;
    case TxPhase::UNVERIFIED: tx.Timeout.instant += grants.unverified; break;
    case TxPhase::FINISHED:
    case TxPhase::WORK_DISPUTED:
    case TxPhase::RESULT_DISPUTED: tx.Timeout = now; break;
    default: break;
  }
}

const phaseTransitionRule* findMatchingRule(const Transaction& tx, std::string_view participant,
                                            const TxArguments& args) {
  for (const auto& rule : ruleTable()) {
    const messageType& t = rule.type;
    // If one address is both buyer and seller, neither test excludes a rule and the argument names
    // alone decide.
    if (t.from == Origin::FROM_BUYER && participant != tx.Buyer) continue;
    if (t.from == Origin::FROM_SELLER && participant != tx.Seller) continue;
    // Equal counts plus every listed name present means the sets are equal. An extra name, such as
    // "txid", therefore matches no rule.
    if (args.size() != t.arguments.size()) continue;
    bool all = true;
    for (auto name : t.arguments) all = all && args.contains(name);
    if (all) return &rule;
  }
  return nullptr;
}

const phaseTransition* findMatchingPhaseTransition(const phaseTransitionRule& rule, TxPhase phase) {
  for (const auto& t : rule.phaseTransitions) {
    if (t.prePhase == phase) return &t;
  }
  return nullptr;
}

// Runs a handler; an argument check that failed, or a fault raised inside,
// becomes "Aborted: <text>".
base::Error safeCall(handlerFunc handler, Transaction& tx, const TxArguments& args) {
  // An empty Error means success. Exceptions other than these two pass through to the caller.
  try {
    auto r = handler(tx, args);
    if (!r) return r.error();
    return {};
  } catch (const messageAbort& a) {
    return base::errorf("Aborted: {}", a.text);
  } catch (const base::Fault& f) {
    return base::errorf("Aborted: {}", f.what());
  }
}

// The rule of a message from `from` with these argument names, or null.
const phaseTransitionRule* findRuleOf(Origin from, const TxArguments& args) {
  for (const auto& rule : ruleTable()) {
    const messageType& t = rule.type;
    // Compares roles instead of addresses, as no transaction is at hand. No rule has FROM_UNKNOWN,
    // so that role finds nothing.
    if (t.from != from || args.size() != t.arguments.size()) continue;
    bool all = true;
    for (auto name : t.arguments) all = all && args.contains(name);
    if (all) return &rule;
  }
  return nullptr;
}

template <typename V>
bool sameValue(const std::optional<V>& recorded, const base::Result<V>& sent) {
  // A value not yet recorded, or a text that does not parse, counts as different.
  return recorded && sent && *recorded == *sent;
}

// Whether `tx` holds the value that argument `name` records, as `text` sent
// it; true for an argument that records nothing ("rejectwork" and the like).
bool recordsArgument(const Transaction& tx, std::string_view name, std::string_view text) {
  const auto& receipt = tx.EncryptedResultReceipt;
  if (name == "workhash") return sameValue(tx.WorkHash, Thash::FromHex(text));
  if (name == "worksecrethash") return sameValue(tx.WorkSecretHash, Thash::FromHex(text));
  // An absent URL is unequal to every text, even an empty one.
  if (name == "workerurl") return tx.WorkerURL == text;
  if (name == "buyersecret") return sameValue(tx.BuyerSecret, Thash::FromHex(text));
  if (name == "encresulthash") {
    return sameValue(receipt ? std::optional(receipt->Hash) : std::nullopt, Thash::FromHex(text));
  }
  if (name == "encresulthashsig") {
    return sameValue(receipt ? std::optional(receipt->HashSignature) : std::nullopt, Tsignature::FromBase64(text));
  }
  if (name == "encresultkey") return sameValue(tx.ResultDecryptionKey, Tkey::FromHex(text));
  return true;
}

Tmessage rejected(Tmessage m, std::string message) {
  m.RejectMessage = std::move(message);
  return m;
}

}  // namespace

Origin Identify(const Transaction& tx, std::string_view participant) {
  // The buyer is tested first, so an address that holds both roles is reported as the buyer.
  if (participant == tx.Buyer) return Origin::FROM_BUYER;
  if (participant == tx.Seller) return Origin::FROM_SELLER;
  return Origin::FROM_UNKNOWN;
}

Tmessage SendMessage(Transaction& tx, base::Time now, std::string_view participant, const TxArguments& arguments,
                     const PhaseGrants& grants) {
  // Received, Document and Signature are not set here. Until a transition is found, PostPhase
  // equals PrePhase.
  Tmessage m;
  m.PrePhase = tx.Phase;
  m.PostPhase = tx.Phase;
  m.Accepted = false;
  // A deadline equal to `now` has already passed; `arrive` relies on this when it ends a
  // transaction.
  if (tx.State != TxState::ACTIVE || !(tx.Timeout > now)) {
    // Recorded with the sender's real role, not as the buyer's.
    m.From = Identify(tx, participant);
    return rejected(std::move(m), "Transaction no longer active");
  }
  const phaseTransitionRule* rule = findMatchingRule(tx, participant, arguments);
  if (rule == nullptr) {
    m.From = Identify(tx, participant);
    return rejected(std::move(m), "Invalid message type");
  }
  m.From = rule->type.from;
  const phaseTransition* transition = findMatchingPhaseTransition(*rule, tx.Phase);
  if (transition == nullptr) return rejected(std::move(m), "Invalid transaction phase");
  // Set before the handler runs, so a message the handler rejects still names the phase it aimed
  // for, with Accepted false and tx.Phase unmoved.
  m.PostPhase = transition->postPhase;
  // Must come before the changes below: on failure the phase, revision and deadline are still the
  // old ones.
  if (base::Error err = safeCall(rule->type.handler, tx, arguments)) return rejected(std::move(m), err.message());

  // Every transition now in the table changes the phase. The test keeps a rule that stays in its
  // phase from extending the deadline with each message.
  bool changed = tx.Phase != transition->postPhase;
  tx.Phase = transition->postPhase;
  tx.Revision += 1;
  m.Accepted = true;
  if (changed) arrive(tx, now, grants);
  return m;
}

bool MessageTookEffect(const Transaction& tx, Origin from, const TxArguments& arguments) {
  const phaseTransitionRule* rule = findRuleOf(from, arguments);
  if (rule == nullptr) return false;
  // The phases the message leads to and all that any message leads to from
  // those, by the rule table.
  std::array<bool, static_cast<size_t>(TxPhase::RESULT_DISPUTED) + 1> reached{};
  std::vector<TxPhase> todo;
  // The message's own starting phase is unknown, so all its target phases are starting points. For
  // "workhash" these are BUYER_ESTABLISHED and TRANSMITTING, from which WORKING, UNVERIFIED,
  // FINISHED and WORK_DISPUTED follow; a transaction in SELLER_ESTABLISHED thus yields false.
  for (const auto& t : rule->phaseTransitions) todo.push_back(t.postPhase);
  while (!todo.empty()) {
    TxPhase p = todo.back();
    todo.pop_back();
    auto& seen = reached[static_cast<size_t>(p)];
    // A phase can be queued by several rules; skipping those already seen bounds the walk, even if
    // the table gained a cycle.
    if (seen) continue;
    seen = true;
    for (const auto& r : ruleTable()) {
      for (const auto& t : r.phaseTransitions) {
        if (t.prePhase == p) todo.push_back(t.postPhase);
      }
    }
  }
  auto phase = static_cast<size_t>(tx.Phase);
  // Phases can hold values outside the named ones. A negative one becomes a huge size_t, so the
  // bound check catches it as well.
  if (phase >= reached.size() || !reached[phase]) return false;
  // The phase alone can't show which values were sent, so each must equal the recorded one. For
  // arguments that record nothing, the phase decides.
  for (const auto& [name, text] : arguments) {
    if (!recordsArgument(tx, name, text)) return false;
  }
  return true;
}

}  // namespace fenwox::common::fenwox
