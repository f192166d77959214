#include "market/pg_store.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/fenwox/account_documents.h"
#include "market/store_rows.h"

namespace fenwox::market {

namespace cf = common::fenwox;
using common::money::Currency;
using common::money::Money;

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS bids (
  id BIGSERIAL PRIMARY KEY,
  type INTEGER NOT NULL, state INTEGER NOT NULL, article TEXT NOT NULL, currency INTEGER NOT NULL,
  price BIGINT NOT NULL, participant TEXT NOT NULL, expires BIGINT NOT NULL,
  json TEXT NOT NULL, etag TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS bids_matching ON bids(article, currency, type, state, id) INCLUDE (price, expires, participant);
CREATE INDEX IF NOT EXISTS bids_expiry ON bids(state, expires);
CREATE TABLE IF NOT EXISTS transactions (
  id BIGSERIAL PRIMARY KEY,
  state INTEGER NOT NULL, timeout BIGINT NOT NULL, json TEXT NOT NULL, etag TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS transactions_due ON transactions(state, timeout);
CREATE TABLE IF NOT EXISTS messages (
  id BIGSERIAL PRIMARY KEY, txid BIGINT NOT NULL, json TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS messages_tx ON messages(txid, id);
CREATE TABLE IF NOT EXISTS accounts (
  participant TEXT PRIMARY KEY, last_movement_key TEXT, currency INTEGER NOT NULL,
  available BIGINT NOT NULL, blocked BIGINT NOT NULL, deposit_info TEXT NOT NULL,
  last_deposit_info TEXT NOT NULL, deposit_address_request TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS movements (
  key TEXT PRIMARY KEY, timestamp TEXT NOT NULL, type INTEGER NOT NULL,
  available_amount BIGINT NOT NULL, available_currency INTEGER NOT NULL, available_account TEXT NOT NULL,
  available_predecessor TEXT,
  blocked_amount BIGINT NOT NULL, blocked_currency INTEGER NOT NULL, blocked_account TEXT NOT NULL,
  blocked_predecessor TEXT,
  fee_amount BIGINT NOT NULL, fee_currency INTEGER NOT NULL,
  world_amount BIGINT NOT NULL, world_currency INTEGER NOT NULL,
  bid_key TEXT, tx_key TEXT, deposit_key TEXT, withdrawal_key TEXT);
CREATE TABLE IF NOT EXISTS deposits (
  uid TEXT PRIMARY KEY, type INTEGER NOT NULL, amount BIGINT NOT NULL, currency INTEGER NOT NULL,
  account TEXT NOT NULL, reference TEXT NOT NULL, document TEXT NOT NULL, signature TEXT NOT NULL,
  created TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS deposits_account ON deposits(account);
CREATE TABLE IF NOT EXISTS relations (
  source TEXT NOT NULL, target TEXT NOT NULL, type INTEGER NOT NULL, enabled INTEGER NOT NULL,
  document TEXT NOT NULL, signature TEXT NOT NULL, last_modified TEXT NOT NULL,
  PRIMARY KEY (source, target, type));
CREATE SEQUENCE IF NOT EXISTS movement_keys;
CREATE TABLE IF NOT EXISTS receipts (hash TEXT PRIMARY KEY, txid BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS nonces (nonce TEXT PRIMARY KEY, expires TIMESTAMPTZ NOT NULL);
)sql";

// The schema's version, as the SQLite store's: 0 is a database made before
// receipts were recorded (or a new one), 1 one whose receipts table holds
// every receipt its transactions accepted.
constexpr int64_t kSchemaVersion = 1;
// The advisory lock that one process holds while it creates or upgrades the
// schema (any fixed number; "fenwox" in letters).
constexpr int64_t kSchemaLock = 0x66656e776f78;

// Creates the tables and brings them up to kSchemaVersion, in one
// transaction under the schema lock (other processes wait, then find the
// work done). Version 1 fills the receipts table from the receipts of the
// stored transactions; should two of them hold the same one, the older
// keeps it.
base::Result<void> createOrUpgrade(PgConnection& c) {
  if (auto r = c.run("BEGIN"); !r) return base::fail(r.error());
  auto step = [&]() -> base::Result<void> {
    if (auto r = c.exec("SELECT pg_advisory_xact_lock($1)", PgParams().add(kSchemaLock)); !r) return base::fail(r.error());
    if (auto r = c.run(kSchema); !r) return base::fail(r.error());
    auto v = c.exec("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!v) return base::fail(v.error());
    if (v->int64(0, 0) >= kSchemaVersion) return base::ok();
    if (auto r = c.run(R"sql(
INSERT INTO receipts(hash, txid)
  SELECT DISTINCT ON (hash) hash, id FROM
    (SELECT json::jsonb -> 'EncryptedResultReceipt' ->> 'Hash' AS hash, id FROM transactions) held
  WHERE hash IS NOT NULL ORDER BY hash, id
  ON CONFLICT (hash) DO NOTHING;
DELETE FROM schema_version;
INSERT INTO schema_version(version) VALUES (1);
)sql");
        !r) {
      return base::fail(base::wrap("upgrading the schema: {}", r.error()));
    }
    return base::ok();
  };
  auto r = step();
  if (!r) {
    (void)c.run("ROLLBACK");
    return r;
  }
  auto done = c.run("COMMIT");
  if (!done) return base::fail(done.error());
  return base::ok();
}

base::Result<base::Time> timeText(const std::string& text) { return base::parseRFC3339(text); }

// A deposit from the columns type, amount, currency, account, reference,
// document, signature, created of `row`, starting at `first`.
base::Result<cf::Deposit> depositRow(const PgResult& r, int row, int first) {
  cf::Deposit d;
  d.Type = cf::DepositType(r.int64(row, first));
  d.Amount = Money{r.int64(row, first + 1), Currency(r.int64(row, first + 2))};
  d.Account = r.text(row, first + 3);
  d.Reference = r.text(row, first + 4);
  d.Document = r.text(row, first + 5);
  d.Signature = r.text(row, first + 6);
  auto t = timeText(r.text(row, first + 7));
  if (!t) return base::fail(t.error());
  d.Created = *t;
  return d;
}

// The SQL of a table of bids or of transactions, written once for both (as
// in the SQLite store). The statement that writes a record also notifies its
// change, "b:<id>" or "t:<id>" (the server delivers it once the transaction
// commits, never if it does not, and identical ones of a transaction once),
// so that notifying costs no round trip of its own.
struct RecordTable {
  const char* get;     // the JSON of an id, its row locked until the transaction ends
  const char* update;  // state, time, JSON and tag of an id ($5), notifying channel $6
  const char* served;  // the JSON and tag of an id
  const char* etag;    // the tag of an id
  const char* recent;  // ids and JSON, newest first, at most $1 of them
  const char* noun;    // as in "No such bid: <id>"
};

constexpr RecordTable kBids{
    .get = "SELECT json FROM bids WHERE id = $1 FOR UPDATE",
    .update = "WITH u AS (UPDATE bids SET state = $1, expires = $2, json = $3, etag = $4 WHERE id = $5 RETURNING id) "
              "SELECT pg_notify($6, 'b:' || id) FROM u",
    .served = "SELECT json, etag FROM bids WHERE id = $1",
    .etag = "SELECT etag FROM bids WHERE id = $1",
    .recent = "SELECT id, json FROM bids ORDER BY id DESC LIMIT $1",
    .noun = "bid",
};

constexpr RecordTable kTransactions{
    .get = "SELECT json FROM transactions WHERE id = $1 FOR UPDATE",
    .update = "WITH u AS (UPDATE transactions SET state = $1, timeout = $2, json = $3, etag = $4 WHERE id = $5 "
              "RETURNING id) SELECT pg_notify($6, 't:' || id) FROM u",
    .served = "SELECT json, etag FROM transactions WHERE id = $1",
    .etag = "SELECT etag FROM transactions WHERE id = $1",
    .recent = "SELECT id, json FROM transactions ORDER BY id DESC LIMIT $1",
    .noun = "transaction",
};

class PgSession final : public StoreSession, public cf::AccountingDao {
 public:
  PgSession(PgConnection& c, PgMovementKeys& movementKeys) : c_(c), movementKeys_(movementKeys) {}

  // The first failed statement of this run: once one failed, the server
  // refuses the rest of the transaction, so nothing of it may be committed
  // (whatever fn made of the error).
  const std::optional<base::Error>& failure() const { return failure_; }

  AccountingDao& accounting() override { return *this; }

  base::Result<void> LockBook(const Bid& bid) override {
    // One lock per article and currency, named by a hash the server makes
    // (the same in every process); two books that share a hash only queue
    // behind each other.
    return done(q("SELECT pg_advisory_xact_lock(hashtextextended($1, $2))",
                  PgParams().add(bid.Article.String()).add(int64_t(bid.Price.Currency))));
  }

  // --- bids
  using StoreSession::InsertBid;
  base::Result<std::string> InsertBid(const Bid& bid, const StoredJSON& served) override {
    auto r = q("WITH b AS (INSERT INTO bids(type, state, article, currency, price, participant, expires, json, etag) "
               "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id) SELECT id, pg_notify($10, 'b:' || id) FROM b",
               PgParams()
                   .add(int64_t(bid.Type))
                   .add(int64_t(bid.State))
                   .add(bid.Article.String())
                   .add(int64_t(bid.Price.Currency))
                   .add(bid.Price.Amount)
                   .add(bid.Participant)
                   .add(unixNanos(bid.Expires))
                   .add(served.json)
                   .add(served.etag)
                   .add(kChangeChannel));
    if (!r) return base::fail(r.error());
    return r->text(0, 0);
  }

  base::Result<std::optional<Bid>> GetBid(std::string_view id) override { return getRecord<Bid>(kBids, id); }

  base::Result<void> UpdateBid(std::string_view id, const Bid& bid) override {
    return updateRecord(kBids, id, bid, int64_t(bid.State), bid.Expires);
  }

  base::Result<std::optional<std::pair<std::string, Bid>>> OldestMatch(const Bid& bid, base::Time now) override {
    using Found = std::optional<std::pair<std::string, Bid>>;
    bool buy = bid.Type == cf::BidType::BUY;
    // Two fixed texts: the price condition's direction depends on the side.
    const char* sql = buy ? "SELECT id FROM bids WHERE article = $1 AND currency = $2 AND type = $3 AND state = $4 "
                            "AND participant <> $5 AND expires > $6 AND price <= $7 ORDER BY id LIMIT 1"
                          : "SELECT id FROM bids WHERE article = $1 AND currency = $2 AND type = $3 AND state = $4 "
                            "AND participant <> $5 AND expires > $6 AND price >= $7 ORDER BY id LIMIT 1";
    auto other = buy ? cf::BidType::SELL : cf::BidType::BUY;
    for (;;) {
      auto r = q(sql, PgParams()
                          .add(bid.Article.String())
                          .add(int64_t(bid.Price.Currency))
                          .add(int64_t(other))
                          .add(int64_t(cf::BidState::PLACED))
                          .add(bid.Participant)
                          .add(unixNanos(now))
                          .add(bid.Price.Amount));
      if (!r) return base::fail(r.error());
      if (r->rows() == 0) return Found();
      std::string id = r->text(0, 0);
      // The book's lock keeps other bookings away, but a sweep may be
      // expiring this bid: once locked, it is taken only if still PLACED (as
      // the sweep committed it); else the next one is looked for (the next
      // statement sees the sweep's commit).
      auto locked = q("SELECT json FROM bids WHERE id = $1 AND state = $2 FOR UPDATE",
                      PgParams().add(id).add(int64_t(cf::BidState::PLACED)));
      if (!locked) return base::fail(locked.error());
      if (locked->rows() == 0) continue;
      auto found = decodeRecord<Bid>(locked->text(0, 0));
      if (!found) return base::fail(found.error());
      return Found(std::pair{std::move(id), std::move(*found)});
    }
  }

  base::Result<std::vector<std::string>> ExpiredBids(base::Time now, size_t limit) override {
    auto r = q("(SELECT id FROM bids WHERE state = $1 AND expires <= $3) UNION ALL "
               "(SELECT id FROM bids WHERE state = $2 AND expires <= $3) LIMIT $4",
               PgParams()
                   .add(int64_t(cf::BidState::INQUEUE))
                   .add(int64_t(cf::BidState::PLACED))
                   .add(unixNanos(now))
                   .add(int64_t(limit)));
    return ids(r);
  }

  // --- transactions
  base::Result<std::string> InsertTransaction(const Transaction& tx) override {
    std::string json = tx.MarshalJSON();
    std::string tag = entityTag(json);
    auto r = q("WITH t AS (INSERT INTO transactions(state, timeout, json, etag) VALUES ($1, $2, $3, $4) RETURNING id) "
               "SELECT id, pg_notify($5, 't:' || id) FROM t",
               PgParams().add(int64_t(tx.State)).add(unixNanos(tx.Timeout)).add(json).add(tag).add(kChangeChannel));
    if (!r) return base::fail(r.error());
    return r->text(0, 0);
  }

  base::Result<std::optional<Transaction>> GetTransaction(std::string_view id) override {
    return getRecord<Transaction>(kTransactions, id);
  }

  base::Result<void> UpdateTransaction(std::string_view id, const Transaction& tx) override {
    return updateRecord(kTransactions, id, tx, int64_t(tx.State), tx.Timeout);
  }

  base::Result<std::vector<std::string>> DueTransactions(base::Time now, size_t limit) override {
    auto r = q("SELECT id FROM transactions WHERE state = $1 AND timeout <= $2 ORDER BY timeout LIMIT $3",
               PgParams().add(int64_t(cf::TxState::ACTIVE)).add(unixNanos(now)).add(int64_t(limit)));
    return ids(r);
  }

  base::Result<int64_t> CountActiveTransactions() override {
    auto r = q("SELECT COUNT(*) FROM transactions WHERE state = $1", PgParams().add(int64_t(cf::TxState::ACTIVE)));
    if (!r) return base::fail(r.error());
    return r->int64(0, 0);
  }

  base::Result<void> AddMessage(std::string_view txId, const Tmessage& message) override {
    auto n = parseId(txId);
    if (!n) return base::fail(noSuchRecord(kTransactions.noun, txId));
    return done(q("INSERT INTO messages(txid, json) VALUES ($1, $2)", PgParams().add(*n).add(message.MarshalJSON())));
  }

  // --- receipts
  base::Result<bool> ClaimReceipt(const cf::Thash& hash, std::string_view txId) override {
    auto n = parseId(txId);
    if (!n) return base::fail(noSuchRecord(kTransactions.noun, txId));
    // The key decides between two claims at once: the second waits for the
    // first's commit, then inserts nothing and reads the row (a statement of
    // its own, which sees that commit).
    auto ins = q("INSERT INTO receipts(hash, txid) VALUES ($1, $2) ON CONFLICT (hash) DO NOTHING",
                 PgParams().add(hash.String()).add(*n));
    if (!ins) return base::fail(ins.error());
    if (ins->affected() == 1) return true;
    auto held = q("SELECT txid FROM receipts WHERE hash = $1", PgParams().add(hash.String()));
    if (!held) return base::fail(held.error());
    return held->rows() == 1 && held->int64(0, 0) == *n;
  }

  // --- accounting
  base::Result<cf::ParticipantAccount> GetAccount(std::string_view participant) override {
    // A booking reads the account twice (the balance check, then the
    // movement): the row last read is kept until this session writes one.
    if (account_ && account_->Participant == participant) return *account_;
    // Locked until the transaction ends: the ledger writes back what it
    // read, and another transaction must not change the row in between.
    auto r = q("SELECT last_movement_key, currency, available, blocked, deposit_info, last_deposit_info, "
               "deposit_address_request FROM accounts WHERE participant = $1 FOR UPDATE",
               PgParams().add(participant));
    if (!r) return base::fail(r.error());
    cf::ParticipantAccount a;
    a.Participant = std::string(participant);
    if (r->rows() == 0) {
      absent_.insert("a:" + a.Participant);
      account_ = a;
      return a;
    }
    a.LastMovementKey = r->optText(0, 0);
    a.Currency = Currency(r->int64(0, 1));
    a.AvailableAmount = r->int64(0, 2);
    a.BlockedAmount = r->int64(0, 3);
    a.DepositInfo = r->text(0, 4);
    auto t = timeText(r->text(0, 5));
    if (!t) return base::fail(t.error());
    a.LastDepositInfo = *t;
    a.DepositAddressRequest = r->text(0, 6);
    account_ = a;
    return a;
  }

  base::Result<void> SaveAccount(const cf::ParticipantAccount& a) override {
    account_.reset();  // read again from the row as stored
    if (absent_.contains("a:" + a.Participant)) return firstSave(kFirstAccount, accountRow(a), "a:" + a.Participant);
    if (auto f = flushAccount(); !f) return f;
    pendingAccount_ = accountRow(a);  // written with the movement that follows (see pendingAccount_)
    return base::ok();
  }

  base::Result<cf::Deposit> GetDeposit(std::string_view uid) override {
    auto r = q("SELECT type, amount, currency, account, reference, document, signature, created FROM deposits "
               "WHERE uid = $1",
               PgParams().add(uid));
    if (!r) return base::fail(r.error());
    if (r->rows() == 0) {
      absent_.insert("d:" + std::string(uid));
      return base::fail(cf::ErrNoSuchObject);
    }
    return depositRow(*r, 0, 0);
  }

  base::Result<void> SaveDeposit(std::string_view uid, const cf::Deposit& d) override {
    if (absent_.contains("d:" + std::string(uid))) return firstSave(kFirstDeposit, depositParams(uid, d), "d:" + std::string(uid));
    return done(q("INSERT INTO deposits(uid, type, amount, currency, account, reference, document, signature, created) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (uid) DO UPDATE SET type = EXCLUDED.type, "
                  "amount = EXCLUDED.amount, currency = EXCLUDED.currency, account = EXCLUDED.account, "
                  "reference = EXCLUDED.reference, document = EXCLUDED.document, signature = EXCLUDED.signature, "
                  "created = EXCLUDED.created",
                  depositParams(uid, d)));
  }

  base::Result<cf::AccountMovement> GetMovement(std::string_view key) override {
    auto r = q("SELECT timestamp, type, available_amount, available_currency, available_account, "
               "available_predecessor, blocked_amount, blocked_currency, blocked_account, blocked_predecessor, "
               "fee_amount, fee_currency, world_amount, world_currency, bid_key, tx_key, deposit_key, "
               "withdrawal_key FROM movements WHERE key = $1",
               PgParams().add(key));
    if (!r) return base::fail(r.error());
    if (r->rows() == 0) return base::fail(cf::ErrNoSuchObject);
    cf::AccountMovement m;
    m.Key = std::string(key);
    auto t = timeText(r->text(0, 0));
    if (!t) return base::fail(t.error());
    m.Timestamp = *t;
    m.Type = cf::AccountMovementType(r->int64(0, 1));
    m.AvailableDelta = Money{r->int64(0, 2), Currency(r->int64(0, 3))};
    m.AvailableAccount = r->text(0, 4);
    m.AvailablePredecessorKey = r->optText(0, 5);
    m.BlockedDelta = Money{r->int64(0, 6), Currency(r->int64(0, 7))};
    m.BlockedAccount = r->text(0, 8);
    m.BlockedPredecessorKey = r->optText(0, 9);
    m.Fee = Money{r->int64(0, 10), Currency(r->int64(0, 11))};
    m.World = Money{r->int64(0, 12), Currency(r->int64(0, 13))};
    m.BidKey = r->optText(0, 14);
    m.TxKey = r->optText(0, 15);
    m.DepositKey = r->optText(0, 16);
    m.WithdrawalKey = r->optText(0, 17);
    return m;
  }

  base::Result<void> SaveMovement(const cf::AccountMovement& m) override {
    if (!m.Key) return base::fail(base::errorf("Movement without key: {}", m.String()));
    PgParams p;
    const char* sql = kSaveMovement;
    if (pendingAccount_) {
      p = std::move(*pendingAccount_);
      pendingAccount_.reset();
      sql = kSaveAccountAndMovement;
    }
    p.add(*m.Key)
        .add(base::formatRFC3339(m.Timestamp))
        .add(int64_t(m.Type))
        .add(m.AvailableDelta.Amount)
        .add(int64_t(m.AvailableDelta.Currency))
        .add(m.AvailableAccount)
        .addOpt(m.AvailablePredecessorKey)
        .add(m.BlockedDelta.Amount)
        .add(int64_t(m.BlockedDelta.Currency))
        .add(m.BlockedAccount)
        .addOpt(m.BlockedPredecessorKey)
        .add(m.Fee.Amount)
        .add(int64_t(m.Fee.Currency))
        .add(m.World.Amount)
        .add(int64_t(m.World.Currency))
        .addOpt(m.BidKey)
        .addOpt(m.TxKey)
        .addOpt(m.DepositKey)
        .addOpt(m.WithdrawalKey);
    return done(send(sql, p));
  }

  // Writes what this run has not written yet (before its commit).
  base::Result<void> flushWrites() { return flushAccount(); }

  base::Result<cf::Relation> GetRelation(std::string_view source, std::string_view target,
                                         cf::RelationType type) override {
    auto r = q("SELECT enabled, document, signature, last_modified FROM relations WHERE source = $1 AND target = $2 "
               "AND type = $3",
               PgParams().add(source).add(target).add(int64_t(type)));
    if (!r) return base::fail(r.error());
    if (r->rows() == 0) return base::fail(cf::ErrNoSuchObject);
    cf::Relation rel;
    rel.Source = std::string(source);
    rel.Target = std::string(target);
    rel.Type = type;
    rel.Enabled = r->int64(0, 0) != 0;
    rel.Document = r->text(0, 1);
    rel.Signature = r->text(0, 2);
    auto t = timeText(r->text(0, 3));
    if (!t) return base::fail(t.error());
    rel.LastModified = *t;
    return rel;
  }

  base::Result<void> SaveRelation(const cf::Relation& rel) override {
    return done(q("INSERT INTO relations(source, target, type, enabled, document, signature, last_modified) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (source, target, type) DO UPDATE SET "
                  "enabled = EXCLUDED.enabled, document = EXCLUDED.document, signature = EXCLUDED.signature, "
                  "last_modified = EXCLUDED.last_modified",
                  PgParams()
                      .add(rel.Source)
                      .add(rel.Target)
                      .add(int64_t(rel.Type))
                      .add(int64_t(rel.Enabled))
                      .add(rel.Document)
                      .add(rel.Signature)
                      .add(base::formatRFC3339(rel.LastModified))));
  }

  base::Result<std::string> NewAccountMovementKey(std::string_view participant) override {
    (void)participant;  // one sequence for all accounts keeps keys unique
    // A sequence, not a counter row: every booking takes a key, and a row
    // would make all of them, in every process, conflict on it.
    if (auto spare = movementKeys_.take()) return fmt::format("M{}", *spare);
    auto r = q("SELECT nextval('movement_keys') FROM generate_series(1, $1)", PgParams().add(PgMovementKeys::kBlock));
    if (!r) return base::fail(r.error());
    if (r->rows() < 1) return base::fail(base::errorf("postgres: no movement key"));
    std::vector<int64_t> block;
    for (int i = 1; i < r->rows(); ++i) block.push_back(r->int64(i, 0));
    movementKeys_.keep(std::move(block));
    return "M" + r->text(0, 0);
  }

 private:
  // Saving an account (columns $1 to $8) and a movement (columns $1 to $19,
  // or $9 to $27 after an account's, in one statement).
#define FENWOX_ACCOUNT_UPSERT                                                                                  \
  "INSERT INTO accounts(participant, last_movement_key, currency, available, blocked, deposit_info, "          \
  "last_deposit_info, deposit_address_request) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "                       \
  "ON CONFLICT (participant) DO UPDATE SET last_movement_key = EXCLUDED.last_movement_key, "                   \
  "currency = EXCLUDED.currency, available = EXCLUDED.available, blocked = EXCLUDED.blocked, "                  \
  "deposit_info = EXCLUDED.deposit_info, last_deposit_info = EXCLUDED.last_deposit_info, "                     \
  "deposit_address_request = EXCLUDED.deposit_address_request"
#define FENWOX_MOVEMENT_INSERT                                                                                 \
  "INSERT INTO movements(key, timestamp, type, available_amount, available_currency, available_account, "      \
  "available_predecessor, blocked_amount, blocked_currency, blocked_account, blocked_predecessor, fee_amount, " \
  "fee_currency, world_amount, world_currency, bid_key, tx_key, deposit_key, withdrawal_key) "
  static constexpr const char* kSaveAccount = FENWOX_ACCOUNT_UPSERT;
  static constexpr const char* kSaveMovement = FENWOX_MOVEMENT_INSERT
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19)";
  static constexpr const char* kSaveAccountAndMovement = "WITH a AS (" FENWOX_ACCOUNT_UPSERT ") " FENWOX_MOVEMENT_INSERT
      "VALUES ($9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25, $26, $27)";
#undef FENWOX_MOVEMENT_INSERT
#undef FENWOX_ACCOUNT_UPSERT

  // The INSERTs of a row that this run read as absent: a row that another
  // transaction committed meanwhile is left alone (see firstSave).
  static constexpr const char* kFirstAccount =
      "INSERT INTO accounts(participant, last_movement_key, currency, available, blocked, deposit_info, "
      "last_deposit_info, deposit_address_request) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
      "ON CONFLICT (participant) DO NOTHING";
  static constexpr const char* kFirstDeposit =
      "INSERT INTO deposits(uid, type, amount, currency, account, reference, document, signature, created) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (uid) DO NOTHING";

  static PgParams accountRow(const cf::ParticipantAccount& a) {
    return PgParams()
        .add(a.Participant)
        .addOpt(a.LastMovementKey)
        .add(int64_t(a.Currency))
        .add(a.AvailableAmount)
        .add(a.BlockedAmount)
        .add(a.DepositInfo)
        .add(base::formatRFC3339(a.LastDepositInfo))
        .add(a.DepositAddressRequest);
  }

  static PgParams depositParams(std::string_view uid, const cf::Deposit& d) {
    return PgParams()
        .add(uid)
        .add(int64_t(d.Type))
        .add(d.Amount.Amount)
        .add(int64_t(d.Amount.Currency))
        .add(d.Account)
        .add(d.Reference)
        .add(d.Document)
        .add(d.Signature)
        .add(base::formatRFC3339(d.Created));
  }

  // Saves a row that this run found absent. A row that is not there yet
  // cannot be locked, so two transactions may both have found it absent;
  // the key lets one insert it, and the other, having decided on what it
  // did not see, runs again from the start (it then reads and locks the row).
  // `absent` is the row's entry in absent_.
  base::Result<void> firstSave(const char* sql, const PgParams& params, const std::string& absent) {
    auto r = q(sql, params);
    if (!r) return base::fail(r.error());
    if (r->affected() == 1) {
      absent_.erase(absent);  // there now: saved again, it is updated
      return base::ok();
    }
    failure_ = base::Error::wrapping(fmt::format("postgres: row {} was saved meanwhile", absent), ErrPgRetry);
    return base::fail(*failure_);
  }

  // Runs a statement of this transaction after the writes held back,
  // remembering the first failure.
  base::Result<PgResult> q(const char* sql, const PgParams& params = {}) {
    if (auto f = flushAccount(); !f) return base::fail(f.error());
    return send(sql, params);
  }

  // Runs a statement now, remembering the first failure.
  base::Result<PgResult> send(const char* sql, const PgParams& params) {
    auto r = c_.exec(sql, params);
    if (!r && !failure_) failure_ = r.error();
    return r;
  }

  base::Result<void> flushAccount() {
    if (!pendingAccount_) return base::ok();
    PgParams p = std::move(*pendingAccount_);
    pendingAccount_.reset();
    return done(send(kSaveAccount, p));
  }

  static base::Result<void> done(const base::Result<PgResult>& r) {
    if (!r) return base::fail(r.error());
    return base::ok();
  }


  template <typename T>
  base::Result<std::optional<T>> getRecord(const RecordTable& table, std::string_view id) {
    auto n = parseId(id);
    if (!n) return std::optional<T>();
    auto r = q(table.get, PgParams().add(*n));
    if (!r) return base::fail(r.error());
    if (r->rows() == 0) return std::optional<T>();
    auto rec = decodeRecord<T>(r->text(0, 0));
    if (!rec) return base::fail(rec.error());
    return std::optional<T>(std::move(*rec));
  }

  template <typename T>
  base::Result<void> updateRecord(const RecordTable& table, std::string_view id, const T& rec, int64_t state,
                                  const base::Time& time) {
    auto n = parseId(id);
    if (!n) return base::fail(noSuchRecord(table.noun, id));
    std::string json = rec.MarshalJSON();
    std::string tag = entityTag(json);
    auto r = q(table.update,
               PgParams().add(state).add(unixNanos(time)).add(json).add(tag).add(*n).add(kChangeChannel));
    if (!r) return base::fail(r.error());
    if (r->rows() != 1) return base::fail(noSuchRecord(table.noun, id));
    return base::ok();
  }

  static base::Result<std::vector<std::string>> ids(const base::Result<PgResult>& r) {
    if (!r) return base::fail(r.error());
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(r->rows()));
    for (int i = 0; i < r->rows(); ++i) out.push_back(r->text(i, 0));
    return out;
  }

  PgConnection& c_;
  PgMovementKeys& movementKeys_;
  std::optional<base::Error> failure_;
  // The account last read in this session, unless an account was saved since.
  std::optional<cf::ParticipantAccount> account_;
  // The row of the account saved last, not written yet: the ledger saves a
  // movement right after the accounts it changed, and the two go in one
  // statement (a round trip less per movement); anything else this run sends
  // writes it first.
  std::optional<PgParams> pendingAccount_;
  // The accounts ("a:<participant>") and deposits ("d:<uid>") this run read
  // as absent and has not saved yet.
  std::set<std::string> absent_;
};

}  // namespace

std::optional<int64_t> PgMovementKeys::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return std::nullopt;
  int64_t key = spare_.back();
  spare_.pop_back();
  return key;
}

void PgMovementKeys::keep(std::vector<int64_t> keys) {
  std::lock_guard lock(mutex_);
  spare_.insert(spare_.end(), keys.rbegin(), keys.rend());  // the smallest taken first
}

base::Result<std::unique_ptr<PgMarketStore>> PgMarketStore::open(const std::string& uri, PgStoreOptions options) {
  auto pool = PgPool::open(uri, options.connections);
  if (!pool) return base::fail(pool.error());
  {
    auto c = (*pool)->acquire();
    if (auto r = createOrUpgrade(*c); !r) return base::fail(r.error());
  }
  return std::unique_ptr<PgMarketStore>(new PgMarketStore(std::move(*pool)));
}

PgMarketStore::~PgMarketStore() {
  std::lock_guard lock(feedMutex_);
  feed_.reset();  // its task ends before the pool goes
}

base::Result<void> PgMarketStore::runOnce(PgConnection& c, const TransactionFn& fn) {
  if (auto b = c.run("BEGIN ISOLATION LEVEL READ COMMITTED"); !b) return base::fail(b.error());
  struct Rollback {
    PgConnection& c;
    bool armed = true;
    ~Rollback() {
      if (armed) (void)c.run("ROLLBACK");
    }
  } rollback{c};
  PgSession s(c, movementKeys_);
  auto r = fn(s);
  if (r) (void)s.flushWrites();  // a failure is in s.failure()
  // A statement that failed aborted the server's transaction: a race lost
  // is run again whatever fn made of it; another failure is the outcome.
  if (s.failure() && (r || s.failure()->is(ErrPgRetry))) return base::fail(*s.failure());
  if (!r) return r;
  rollback.armed = false;  // COMMIT ends the transaction either way
  auto committed = c.run("COMMIT");
  if (!committed) return base::fail(committed.error());
  if (committed->command() != "COMMIT") return base::fail(base::errorf("postgres: the transaction was rolled back"));
  return base::ok();
}

base::Result<void> PgMarketStore::inTransaction(const TransactionFn& fn) {
  base::Result<void> r = base::ok();
  for (int run = 0; run < kMaxRuns; ++run) {
    {
      auto c = pool_->acquire();
      r = runOnce(*c, fn);
    }
    if (r || !r.error().is(ErrPgRetry)) return r;
    reruns_.fetch_add(1, std::memory_order_relaxed);
    // Transactions that lost to each other would meet again at once if all
    // ran again at once: each waits a random while first, up to a bound
    // that doubles with every run lost (from 1 ms to 64 ms), without its
    // connection (others commit meanwhile).
    thread_local std::minstd_rand random(std::random_device{}());
    const int64_t bound = int64_t(1000) << std::min(run, 6);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, bound)(random)));
  }
  return r;
}

void PgMarketStore::submitTransaction(TransactionFn fn, TransactionDone done) {
  base::Result<void> r = base::ok();
  try {
    r = inTransaction(fn);
  } catch (const std::exception& e) {
    r = base::fail(base::errorf("internal error: {}", e.what()));
  } catch (...) {
    r = base::fail(base::errorf("internal error: unknown exception"));
  }
  fn = nullptr;  // what the request held goes before its answer
  try {
    done(std::move(r));
  } catch (...) {  // a completion must not throw
  }
}

void PgMarketStore::setChangeListener(ChangeListener listener) {
  std::lock_guard lock(feedMutex_);
  feed_.reset();  // the old listener hears nothing more once this returns
  if (listener) feed_ = std::make_unique<PgChangeFeed>(pool_->uri(), std::move(listener));
}

namespace {

base::Result<std::optional<PgResult>> rowById(PgPool& pool, const char* sql, std::string_view id) {
  auto n = parseId(id);
  if (!n) return std::optional<PgResult>();
  auto c = pool.acquire();
  auto r = c->exec(sql, PgParams().add(*n));
  if (!r) return base::fail(r.error());
  if (r->rows() == 0) return std::optional<PgResult>();
  return std::optional<PgResult>(std::move(*r));
}

base::Result<std::optional<StoredJSON>> servedJSON(PgPool& pool, const RecordTable& table, std::string_view id) {
  auto r = rowById(pool, table.served, id);
  if (!r) return base::fail(r.error());
  if (!*r) return std::optional<StoredJSON>();
  return std::optional<StoredJSON>(StoredJSON{(*r)->text(0, 0), (*r)->text(0, 1)});
}

base::Result<std::optional<std::string>> servedETag(PgPool& pool, const RecordTable& table, std::string_view id) {
  auto r = rowById(pool, table.etag, id);
  if (!r) return base::fail(r.error());
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>((*r)->text(0, 0));
}

template <typename T>
base::Result<std::vector<std::pair<std::string, T>>> recent(PgPool& pool, const RecordTable& table, size_t limit) {
  auto c = pool.acquire();
  auto r = c->exec(table.recent, PgParams().add(int64_t(limit)));
  if (!r) return base::fail(r.error());
  std::vector<std::pair<std::string, T>> out;
  for (int i = 0; i < r->rows(); ++i) {
    auto rec = decodeRecord<T>(r->text(i, 1));
    if (!rec) return base::fail(rec.error());
    out.emplace_back(r->text(i, 0), std::move(*rec));
  }
  return out;
}

}  // namespace

base::Result<std::optional<StoredJSON>> PgMarketStore::BidJSON(std::string_view id) {
  return servedJSON(*pool_, kBids, id);
}

base::Result<std::optional<StoredJSON>> PgMarketStore::TransactionJSON(std::string_view id) {
  return servedJSON(*pool_, kTransactions, id);
}

base::Result<std::optional<std::string>> PgMarketStore::BidETag(std::string_view id) {
  return servedETag(*pool_, kBids, id);
}

base::Result<std::optional<std::string>> PgMarketStore::TransactionETag(std::string_view id) {
  return servedETag(*pool_, kTransactions, id);
}

base::Result<std::vector<Tmessage>> PgMarketStore::Messages(std::string_view txId) {
  std::vector<Tmessage> out;
  auto n = parseId(txId);
  if (!n) return out;
  auto c = pool_->acquire();
  auto r = c->exec("SELECT json FROM messages WHERE txid = $1 ORDER BY id", PgParams().add(*n));
  if (!r) return base::fail(r.error());
  for (int i = 0; i < r->rows(); ++i) {
    auto m = decodeRecord<Tmessage>(r->text(i, 0));
    if (!m) return base::fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

base::Result<std::vector<std::pair<std::string, Bid>>> PgMarketStore::RecentBids(size_t limit) {
  return recent<Bid>(*pool_, kBids, limit);
}

base::Result<std::vector<std::pair<std::string, Transaction>>> PgMarketStore::RecentTransactions(size_t limit) {
  return recent<Transaction>(*pool_, kTransactions, limit);
}

base::Result<std::vector<std::pair<std::string, cf::Deposit>>> PgMarketStore::Deposits(std::string_view account,
                                                                                       size_t limit) {
  auto c = pool_->acquire();
  auto r = c->exec(
      "SELECT uid, type, amount, currency, account, reference, document, signature, created FROM deposits "
      "WHERE account = $1 ORDER BY created DESC LIMIT $2",
      PgParams().add(account).add(int64_t(limit)));
  if (!r) return base::fail(r.error());
  std::vector<std::pair<std::string, cf::Deposit>> out;
  for (int i = 0; i < r->rows(); ++i) {
    auto d = depositRow(*r, i, 1);
    if (!d) return base::fail(d.error());
    out.emplace_back(r->text(i, 0), std::move(*d));
  }
  return out;
}

}  // namespace fenwox::market
