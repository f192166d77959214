#include "market/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include "common/fenwox/account_documents.h"
#include "market/store_rows.h"

namespace fenwox::market {

namespace cf = common::fenwox;
using common::money::Currency;
using common::money::Money;

namespace {

// Tables keyed by text are WITHOUT ROWID: one b-tree each, so a booking
// touches fewer pages.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS bids (
  id INTEGER PRIMARY KEY,
  type INTEGER NOT NULL, state INTEGER NOT NULL, article TEXT NOT NULL, currency INTEGER NOT NULL,
  price INTEGER NOT NULL, participant TEXT NOT NULL, expires INTEGER NOT NULL,
  json TEXT NOT NULL, etag TEXT NOT NULL);
DROP INDEX IF EXISTS bids_open;
CREATE INDEX IF NOT EXISTS bids_matching ON bids(article, currency, type, state, id, price, expires, participant);
CREATE INDEX IF NOT EXISTS bids_expiry ON bids(state, expires);
CREATE TABLE IF NOT EXISTS transactions (
  id INTEGER PRIMARY KEY,
  state INTEGER NOT NULL, timeout INTEGER NOT NULL, json TEXT NOT NULL, etag TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS transactions_due ON transactions(state, timeout);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY, txid INTEGER NOT NULL, json TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS messages_tx ON messages(txid, id);
CREATE TABLE IF NOT EXISTS accounts (
  participant TEXT PRIMARY KEY, last_movement_key TEXT, currency INTEGER NOT NULL,
  available INTEGER NOT NULL, blocked INTEGER NOT NULL, deposit_info TEXT NOT NULL,
  last_deposit_info TEXT NOT NULL, deposit_address_request TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS movements (
  key TEXT PRIMARY KEY, timestamp TEXT NOT NULL, type INTEGER NOT NULL,
  available_amount INTEGER NOT NULL, available_currency INTEGER NOT NULL, available_account TEXT NOT NULL,
  available_predecessor TEXT,
  blocked_amount INTEGER NOT NULL, blocked_currency INTEGER NOT NULL, blocked_account TEXT NOT NULL,
  blocked_predecessor TEXT,
  fee_amount INTEGER NOT NULL, fee_currency INTEGER NOT NULL,
  world_amount INTEGER NOT NULL, world_currency INTEGER NOT NULL,
  bid_key TEXT, tx_key TEXT, deposit_key TEXT, withdrawal_key TEXT) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS deposits (
  uid TEXT PRIMARY KEY, type INTEGER NOT NULL, amount INTEGER NOT NULL, currency INTEGER NOT NULL,
  account TEXT NOT NULL, reference TEXT NOT NULL, document TEXT NOT NULL, signature TEXT NOT NULL,
  created TEXT NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS deposits_account ON deposits(account);
CREATE TABLE IF NOT EXISTS relations (
  source TEXT NOT NULL, target TEXT NOT NULL, type INTEGER NOT NULL, enabled INTEGER NOT NULL,
  document TEXT NOT NULL, signature TEXT NOT NULL, last_modified TEXT NOT NULL,
  PRIMARY KEY (source, target, type)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
INSERT OR IGNORE INTO counters(name, value) VALUES ('movement', 0);
CREATE TABLE IF NOT EXISTS receipts (hash TEXT PRIMARY KEY, txid INTEGER NOT NULL) WITHOUT ROWID;
)sql";

// The schema's version, kept in the file's user_version: 0 is a file made
// before receipts were recorded (or a new one), 1 one whose receipts table
// holds every receipt its transactions accepted.
constexpr int64_t kSchemaVersion = 1;

// Brings a file of an older version up to kSchemaVersion, in one database
// transaction (another process may open the file at the same time). Version
// 1 fills the receipts table from the receipts of the stored transactions;
// should two of them hold the same one, the older keeps it.
base::Result<void> upgradeSchema(Database& db) {
  auto tx = DbTransaction::begin(db);
  if (!tx) return base::fail(tx.error());
  auto st = db.prepare("PRAGMA user_version");
  if (!st) return base::fail(st.error());
  auto row = (*st)->step();
  if (!row) return base::fail(row.error());
  int64_t version = *row ? (*st)->int64(0) : 0;
  (*st)->reset();
  if (version >= kSchemaVersion) return base::ok();  // nothing written: rolled back
  if (auto r = db.exec(R"sql(
INSERT OR IGNORE INTO receipts(hash, txid)
  SELECT json_extract(json, '$.EncryptedResultReceipt.Hash'), id FROM transactions
  WHERE json_extract(json, '$.EncryptedResultReceipt.Hash') IS NOT NULL ORDER BY id;
PRAGMA user_version = 1;
)sql");
      !r) {
    return base::fail(base::wrap("upgrading the schema: {}", r.error()));
  }
  return tx->commit();
}

// The row that `sql` (whose one parameter is a store id) selects for `id`,
// read by `read(statement)` into a Result<T>; none when `id` names no row.
// The statement is reset once read, so that a lookup outside a transaction
// holds no read open.
template <typename T, typename Read>
base::Result<std::optional<T>> rowById(Database& db, const char* sql, std::string_view id, const Read& read) {
  auto n = parseId(id);
  if (!n) return std::optional<T>();
  auto st = db.prepare(sql);
  if (!st) return base::fail(st.error());
  (*st)->bind(1, *n);
  auto row = (*st)->step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::optional<T>();
  base::Result<T> value = read(**st);
  if (!value) return base::fail(value.error());
  (*st)->reset();
  return std::optional<T>(std::move(*value));
}

base::Result<base::Time> timeColumn(const Statement& st, int col) {
  std::string text = st.text(col);
  return base::parseRFC3339(text);
}

// A deposit from the columns type, amount, currency, account, reference,
// document, signature, created, starting at `first`.
base::Result<cf::Deposit> depositRow(const Statement& s, int first) {
  cf::Deposit d;
  d.Type = cf::DepositType(s.int64(first));
  d.Amount = Money{s.int64(first + 1), Currency(s.int64(first + 2))};
  d.Account = s.text(first + 3);
  d.Reference = s.text(first + 4);
  d.Document = s.text(first + 5);
  d.Signature = s.text(first + 6);
  auto t = timeColumn(s, first + 7);
  if (!t) return base::fail(t.error());
  d.Created = *t;
  return d;
}

// The SQL of a table of bids or of transactions, so that their code is
// written once. Both tables keep a record as its JSON and entity tag, beside
// the columns the queries select by: the state and a time (a bid's expiry, a
// transaction's timeout). The tag cache keys a record by `kind` and its id.
struct RecordTable {
  const char* get;     // the JSON of an id
  const char* update;  // state, time, JSON and tag of an id
  const char* served;  // the JSON and tag of an id
  const char* etag;    // the tag of an id
  const char* recent;  // ids and JSON, newest first, at most ? of them
  char kind;           // 'b' or 't'
  const char* noun;    // as in "No such bid: <id>"
};

constexpr RecordTable kBids{
    .get = "SELECT json FROM bids WHERE id = ?",
    .update = "UPDATE bids SET state = ?, expires = ?, json = ?, etag = ? WHERE id = ?",
    .served = "SELECT json, etag FROM bids WHERE id = ?",
    .etag = "SELECT etag FROM bids WHERE id = ?",
    .recent = "SELECT id, json FROM bids ORDER BY id DESC LIMIT ?",
    .kind = 'b',
    .noun = "bid",
};

constexpr RecordTable kTransactions{
    .get = "SELECT json FROM transactions WHERE id = ?",
    .update = "UPDATE transactions SET state = ?, timeout = ?, json = ?, etag = ? WHERE id = ?",
    .served = "SELECT json, etag FROM transactions WHERE id = ?",
    .etag = "SELECT etag FROM transactions WHERE id = ?",
    .recent = "SELECT id, json FROM transactions ORDER BY id DESC LIMIT ?",
    .kind = 't',
    .noun = "transaction",
};

// The refusal of an id that names no record of `table`.
base::Error noSuchRecord(const RecordTable& table, std::string_view id) {
  return fenwox::market::noSuchRecord(table.noun, id);
}

class SqliteSession final : public StoreSession, public cf::AccountingDao {
 public:
  explicit SqliteSession(Database& db) : db_(db) {}

  // The entity tags this transaction wrote ("b"/"t" + id, tag), for the cache.
  std::vector<std::pair<std::string, std::string>> changedTags;

  AccountingDao& accounting() override { return *this; }

  // --- bids
  using StoreSession::InsertBid;
  base::Result<std::string> InsertBid(const Bid& bid, const StoredJSON& served) override {
    auto st = db_.prepare(
        "INSERT INTO bids(type, state, article, currency, price, participant, expires, json, etag) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, int64_t(bid.Type)).bind(2, int64_t(bid.State)).bind(3, bid.Article.String());
    (*st)->bind(4, int64_t(bid.Price.Currency)).bind(5, bid.Price.Amount).bind(6, bid.Participant);
    (*st)->bind(7, unixNanos(bid.Expires)).bind(8, served.json).bind(9, served.etag);
    if (auto r = (*st)->run(); !r) return base::fail(r.error());
    return inserted(kBids, served.etag);
  }

  base::Result<std::optional<Bid>> GetBid(std::string_view id) override { return getRecord<Bid>(kBids, id); }

  base::Result<void> UpdateBid(std::string_view id, const Bid& bid) override {
    return updateRecord(kBids, id, bid, int64_t(bid.State), bid.Expires);
  }

  base::Result<std::optional<std::pair<std::string, Bid>>> OldestMatch(const Bid& bid, base::Time now) override {
    using Found = std::optional<std::pair<std::string, Bid>>;
    bool buy = bid.Type == cf::BidType::BUY;
    // Two fixed texts: the price condition's direction depends on the side.
    // The matching index holds every column of the condition, so the oldest
    // fitting bid is found in the index alone, skipping the bids that do not
    // fit without reading their rows; it is named, because ordering by id
    // alone would tempt the planner into scanning the table in id order.
    const char* sql = buy ? "SELECT id FROM bids INDEXED BY bids_matching WHERE article = ? AND currency = ? AND type = ? "
                            "AND state = ? AND participant <> ? AND expires > ? AND price <= ? ORDER BY id LIMIT 1"
                          : "SELECT id FROM bids INDEXED BY bids_matching WHERE article = ? AND currency = ? AND type = ? "
                            "AND state = ? AND participant <> ? AND expires > ? AND price >= ? ORDER BY id LIMIT 1";
    auto st = db_.prepare(sql);
    if (!st) return base::fail(st.error());
    auto other = buy ? cf::BidType::SELL : cf::BidType::BUY;
    (*st)->bind(1, bid.Article.String()).bind(2, int64_t(bid.Price.Currency)).bind(3, int64_t(other));
    (*st)->bind(4, int64_t(cf::BidState::PLACED)).bind(5, bid.Participant).bind(6, unixNanos(now));
    (*st)->bind(7, bid.Price.Amount);
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    if (!*row) return Found();
    std::string id = std::to_string((*st)->int64(0));
    (*st)->reset();
    auto stored = GetBid(id);
    if (!stored) return base::fail(stored.error());
    if (!*stored) return base::fail(noSuchRecord(kBids, id));
    auto found = std::move(*stored);
    return Found(std::pair{std::move(id), std::move(*found)});
  }

  base::Result<std::vector<std::string>> ExpiredBids(base::Time now, size_t limit) override {
    // A range of the expiry index per state (ordering by id would scan the table).
    auto st = db_.prepare(
        "SELECT id FROM bids INDEXED BY bids_expiry WHERE state = ? AND expires <= ? UNION ALL "
        "SELECT id FROM bids INDEXED BY bids_expiry WHERE state = ? AND expires <= ? LIMIT ?");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, int64_t(cf::BidState::INQUEUE)).bind(2, unixNanos(now));
    (*st)->bind(3, int64_t(cf::BidState::PLACED)).bind(4, unixNanos(now)).bind(5, int64_t(limit));
    return ids(**st);
  }

  // --- transactions
  base::Result<std::string> InsertTransaction(const Transaction& tx) override {
    std::string json = tx.MarshalJSON();
    auto st = db_.prepare("INSERT INTO transactions(state, timeout, json, etag) VALUES (?, ?, ?, ?)");
    if (!st) return base::fail(st.error());
    std::string tag = entityTag(json);
    (*st)->bind(1, int64_t(tx.State)).bind(2, unixNanos(tx.Timeout)).bind(3, json).bind(4, tag);
    if (auto r = (*st)->run(); !r) return base::fail(r.error());
    return inserted(kTransactions, std::move(tag));
  }

  base::Result<std::optional<Transaction>> GetTransaction(std::string_view id) override {
    return getRecord<Transaction>(kTransactions, id);
  }

  base::Result<void> UpdateTransaction(std::string_view id, const Transaction& tx) override {
    return updateRecord(kTransactions, id, tx, int64_t(tx.State), tx.Timeout);
  }

  base::Result<std::vector<std::string>> DueTransactions(base::Time now, size_t limit) override {
    auto st = db_.prepare("SELECT id FROM transactions INDEXED BY transactions_due WHERE state = ? AND timeout <= ? ORDER BY timeout "
        "LIMIT ?");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, int64_t(cf::TxState::ACTIVE)).bind(2, unixNanos(now)).bind(3, int64_t(limit));
    return ids(**st);
  }

  base::Result<int64_t> CountActiveTransactions() override {
    auto st = db_.prepare("SELECT COUNT(*) FROM transactions INDEXED BY transactions_due WHERE state = ?");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, int64_t(cf::TxState::ACTIVE));
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    return *row ? (*st)->int64(0) : 0;
  }

  base::Result<void> AddMessage(std::string_view txId, const Tmessage& message) override {
    auto n = parseId(txId);
    if (!n) return base::fail(noSuchRecord(kTransactions, txId));
    auto st = db_.prepare("INSERT INTO messages(txid, json) VALUES (?, ?)");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, *n).bind(2, message.MarshalJSON());
    return (*st)->run();
  }

  // --- receipts
  base::Result<bool> ClaimReceipt(const cf::Thash& hash, std::string_view txId) override {
    auto n = parseId(txId);
    if (!n) return base::fail(noSuchRecord(kTransactions, txId));
    // Requests run one at a time on this connection, so nothing comes
    // between the lookup and the insert; the key would refuse a second
    // holder all the same.
    auto st = db_.prepare("SELECT txid FROM receipts WHERE hash = ?");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, hash.String());
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    if (*row) return (*st)->int64(0) == *n;
    auto ins = db_.prepare("INSERT INTO receipts(hash, txid) VALUES (?, ?)");
    if (!ins) return base::fail(ins.error());
    (*ins)->bind(1, hash.String()).bind(2, *n);
    if (auto r = (*ins)->run(); !r) return base::fail(r.error());
    return true;
  }

  // --- accounting
  base::Result<cf::ParticipantAccount> GetAccount(std::string_view participant) override {
    // A booking reads the account twice (the balance check, then the
    // movement): the row last read is kept until this session writes an
    // account (no one else writes inside this transaction).
    if (account_ && account_->Participant == participant) return *account_;
    auto st = db_.prepare(
        "SELECT last_movement_key, currency, available, blocked, deposit_info, last_deposit_info, "
        "deposit_address_request FROM accounts WHERE participant = ?");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, participant);
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    cf::ParticipantAccount a;
    a.Participant = std::string(participant);
    if (!*row) {
      account_ = a;
      return a;
    }
    Statement& s = **st;
    a.LastMovementKey = s.optText(0);
    a.Currency = Currency(s.int64(1));
    a.AvailableAmount = s.int64(2);
    a.BlockedAmount = s.int64(3);
    a.DepositInfo = s.text(4);
    auto t = timeColumn(s, 5);
    if (!t) return base::fail(t.error());
    a.LastDepositInfo = *t;
    a.DepositAddressRequest = s.text(6);
    account_ = a;
    return a;
  }

  base::Result<void> SaveAccount(const cf::ParticipantAccount& a) override {
    auto st = db_.prepare(
        "INSERT OR REPLACE INTO accounts(participant, last_movement_key, currency, available, blocked, "
        "deposit_info, last_deposit_info, deposit_address_request) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, a.Participant).bindOpt(2, a.LastMovementKey).bind(3, int64_t(a.Currency));
    (*st)->bind(4, a.AvailableAmount).bind(5, a.BlockedAmount).bind(6, a.DepositInfo);
    (*st)->bind(7, base::formatRFC3339(a.LastDepositInfo)).bind(8, a.DepositAddressRequest);
    account_.reset();  // read again from the row as stored
    return (*st)->run();
  }

  base::Result<cf::Deposit> GetDeposit(std::string_view uid) override {
    auto st = db_.prepare(
        "SELECT type, amount, currency, account, reference, document, signature, created FROM deposits "
        "WHERE uid = ?");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, uid);
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    if (!*row) return base::fail(cf::ErrNoSuchObject);
    return depositRow(**st, 0);
  }

  base::Result<void> SaveDeposit(std::string_view uid, const cf::Deposit& d) override {
    auto st = db_.prepare(
        "INSERT OR REPLACE INTO deposits(uid, type, amount, currency, account, reference, document, signature, "
        "created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, uid).bind(2, int64_t(d.Type)).bind(3, d.Amount.Amount).bind(4, int64_t(d.Amount.Currency));
    (*st)->bind(5, d.Account).bind(6, d.Reference).bind(7, d.Document).bind(8, d.Signature);
    (*st)->bind(9, base::formatRFC3339(d.Created));
    return (*st)->run();
  }

  base::Result<cf::AccountMovement> GetMovement(std::string_view key) override {
    auto st = db_.prepare(
        "SELECT timestamp, type, available_amount, available_currency, available_account, available_predecessor, "
        "blocked_amount, blocked_currency, blocked_account, blocked_predecessor, fee_amount, fee_currency, "
        "world_amount, world_currency, bid_key, tx_key, deposit_key, withdrawal_key FROM movements WHERE key = ?");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, key);
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    if (!*row) return base::fail(cf::ErrNoSuchObject);
    Statement& s = **st;
    cf::AccountMovement m;
    m.Key = std::string(key);
    auto t = timeColumn(s, 0);
    if (!t) return base::fail(t.error());
    m.Timestamp = *t;
    m.Type = cf::AccountMovementType(s.int64(1));
    m.AvailableDelta = Money{s.int64(2), Currency(s.int64(3))};
    m.AvailableAccount = s.text(4);
    m.AvailablePredecessorKey = s.optText(5);
    m.BlockedDelta = Money{s.int64(6), Currency(s.int64(7))};
    m.BlockedAccount = s.text(8);
    m.BlockedPredecessorKey = s.optText(9);
    m.Fee = Money{s.int64(10), Currency(s.int64(11))};
    m.World = Money{s.int64(12), Currency(s.int64(13))};
    m.BidKey = s.optText(14);
    m.TxKey = s.optText(15);
    m.DepositKey = s.optText(16);
    m.WithdrawalKey = s.optText(17);
    return m;
  }

  base::Result<void> SaveMovement(const cf::AccountMovement& m) override {
    if (!m.Key) return base::fail(base::errorf("Movement without key: {}", m.String()));
    auto st = db_.prepare(
        "INSERT INTO movements(key, timestamp, type, available_amount, available_currency, available_account, "
        "available_predecessor, blocked_amount, blocked_currency, blocked_account, blocked_predecessor, "
        "fee_amount, fee_currency, world_amount, world_currency, bid_key, tx_key, deposit_key, withdrawal_key) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return base::fail(st.error());
    Statement& s = **st;
    s.bind(1, *m.Key).bind(2, base::formatRFC3339(m.Timestamp)).bind(3, int64_t(m.Type));
    s.bind(4, m.AvailableDelta.Amount).bind(5, int64_t(m.AvailableDelta.Currency)).bind(6, m.AvailableAccount);
    s.bindOpt(7, m.AvailablePredecessorKey);
    s.bind(8, m.BlockedDelta.Amount).bind(9, int64_t(m.BlockedDelta.Currency)).bind(10, m.BlockedAccount);
    s.bindOpt(11, m.BlockedPredecessorKey);
    s.bind(12, m.Fee.Amount).bind(13, int64_t(m.Fee.Currency)).bind(14, m.World.Amount);
    s.bind(15, int64_t(m.World.Currency)).bindOpt(16, m.BidKey).bindOpt(17, m.TxKey).bindOpt(18, m.DepositKey);
    s.bindOpt(19, m.WithdrawalKey);
    return s.run();
  }

  base::Result<cf::Relation> GetRelation(std::string_view source, std::string_view target,
                                         cf::RelationType type) override {
    auto st = db_.prepare(
        "SELECT enabled, document, signature, last_modified FROM relations WHERE source = ? AND target = ? "
        "AND type = ?");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, source).bind(2, target).bind(3, int64_t(type));
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    if (!*row) return base::fail(cf::ErrNoSuchObject);
    Statement& s = **st;
    cf::Relation rel;
    rel.Source = std::string(source);
    rel.Target = std::string(target);
    rel.Type = type;
    rel.Enabled = s.int64(0) != 0;
    rel.Document = s.text(1);
    rel.Signature = s.text(2);
    auto t = timeColumn(s, 3);
    if (!t) return base::fail(t.error());
    rel.LastModified = *t;
    return rel;
  }

  base::Result<void> SaveRelation(const cf::Relation& rel) override {
    auto st = db_.prepare(
        "INSERT OR REPLACE INTO relations(source, target, type, enabled, document, signature, last_modified) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!st) return base::fail(st.error());
    (*st)->bind(1, rel.Source).bind(2, rel.Target).bind(3, int64_t(rel.Type)).bind(4, int64_t(rel.Enabled));
    (*st)->bind(5, rel.Document).bind(6, rel.Signature).bind(7, base::formatRFC3339(rel.LastModified));
    return (*st)->run();
  }

  base::Result<std::string> NewAccountMovementKey(std::string_view participant) override {
    (void)participant;  // one sequence for all accounts keeps keys unique
    // Not UPDATE ... RETURNING: SQLite runs that as a trigger, with a
    // temporary table and a statement journal on every call.
    auto up = db_.prepare("UPDATE counters SET value = value + 1 WHERE name = 'movement'");
    if (!up) return base::fail(up.error());
    if (auto r = (*up)->run(); !r) return base::fail(r.error());
    auto st = db_.prepare("SELECT value FROM counters WHERE name = 'movement'");
    if (!st) return base::fail(st.error());
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    if (!*row) return base::fail(base::errorf("movement counter missing"));
    return "M" + std::to_string((*st)->int64(0));
  }

 private:
  // The id of the record just inserted into `table`, whose tag goes to the cache.
  std::string inserted(const RecordTable& table, std::string tag) {
    std::string id = std::to_string(db_.lastInsertRowid());
    changedTags.emplace_back(table.kind + id, std::move(tag));
    return id;
  }

  // The record of `id` in `table`, or none.
  template <typename T>
  base::Result<std::optional<T>> getRecord(const RecordTable& table, std::string_view id) {
    return rowById<T>(db_, table.get, id, [](const Statement& st) { return decodeRecord<T>(st.text(0)); });
  }

  // Rewrites the record of `id` in `table` as `rec` with its state and time
  // columns; "No such <noun>: <id>" when there is none.
  template <typename T>
  base::Result<void> updateRecord(const RecordTable& table, std::string_view id, const T& rec, int64_t state,
                                  const base::Time& time) {
    auto n = parseId(id);
    if (!n) return base::fail(noSuchRecord(table, id));
    std::string json = rec.MarshalJSON();
    auto st = db_.prepare(table.update);
    if (!st) return base::fail(st.error());
    std::string tag = entityTag(json);
    (*st)->bind(1, state).bind(2, unixNanos(time)).bind(3, json).bind(4, tag);
    (*st)->bind(5, *n);
    if (auto r = (*st)->run(); !r) return base::fail(r.error());
    if (db_.changes() != 1) return base::fail(noSuchRecord(table, id));
    changedTags.emplace_back(table.kind + std::string(id), std::move(tag));
    return base::ok();
  }

  static base::Result<std::vector<std::string>> ids(Statement& st) {
    std::vector<std::string> out;
    for (;;) {
      auto row = st.step();
      if (!row) return base::fail(row.error());
      if (!*row) return out;
      out.push_back(std::to_string(st.int64(0)));
    }
  }

  Database& db_;
  // The account last read in this session, unless an account was saved since.
  std::optional<cf::ParticipantAccount> account_;
};

}  // namespace

base::Result<std::unique_ptr<SqliteMarketStore>> SqliteMarketStore::open(const std::string& path) {
  auto db = Database::open(path);
  if (!db) return base::fail(db.error());
  if (auto r = (*db)->exec(kSchema); !r) return base::fail(r.error());
  if (auto r = upgradeSchema(**db); !r) return base::fail(r.error());
  std::unique_ptr<Database> checkpointer;
  if (path != ":memory:") {
    // Commits never copy the log back into the database themselves (that
    // costs syncs while the writer waits); a connection of its own does it.
    if (auto r = (*db)->exec("PRAGMA wal_autocheckpoint=0;"); !r) return base::fail(r.error());
    auto c = Database::open(path);
    if (!c) return base::fail(c.error());
    checkpointer = std::move(*c);
  }
  std::unique_ptr<SqliteMarketStore> store(new SqliteMarketStore(std::move(*db), std::move(checkpointer)));
  if (store->checkpointer_) store->db_->setCommitHook(&SqliteMarketStore::afterCommit, store.get());
  return store;
}

base::Result<std::vector<std::pair<std::string, cf::Deposit>>> SqliteMarketStore::Deposits(std::string_view account,
                                                                                           size_t limit) {
  std::lock_guard lock(mutex_);
  auto st = db_->prepare(
      "SELECT uid, type, amount, currency, account, reference, document, signature, created FROM deposits "
      "WHERE account = ? ORDER BY created DESC LIMIT ?");
  if (!st) return base::fail(st.error());
  (*st)->bind(1, account).bind(2, int64_t(limit));
  std::vector<std::pair<std::string, cf::Deposit>> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    auto d = depositRow(**st, 1);
    if (!d) return base::fail(d.error());
    out.emplace_back((*st)->text(0), std::move(*d));
  }
  return out;
}

base::Result<void> SqliteMarketStore::Checkpoint() {
  std::lock_guard lock(checkpointMutex_);
  if (!checkpointer_) return base::ok();
  // Copies what it can without waiting for, or blocking, the writer.
  if (auto r = checkpointer_->exec("PRAGMA wal_checkpoint(PASSIVE);"); !r) return r;
  copyTail_.store(true, std::memory_order_relaxed);
  return base::ok();
}

// Under continuous commits the checkpointer's copy never catches up with the
// end of the log, and a log is written from its start again only once it
// has been copied whole: it would grow without bound. So after a
// checkpointer's round the next commit copies the few frames committed
// meanwhile, in the committing thread (no writer of this process is active
// then, so it gets them all), and the commit after it starts the log afresh;
// rewriting the file also costs the kernel less than extending it. A writer
// of another process may keep it from finishing: the next round tries again.
int SqliteMarketStore::afterCommit(void* self, sqlite3* db, const char*, int) {
  auto* store = static_cast<SqliteMarketStore*>(self);
  if (store->copyTail_.exchange(false, std::memory_order_relaxed)) {
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

namespace {
base::Result<std::optional<std::string>> storedETag(Database& db, const char* sql, std::string_view id);
}  // namespace

SqliteMarketStore::SqliteMarketStore(std::unique_ptr<Database> db, std::unique_ptr<Database> checkpointer)
    : db_(std::move(db)), checkpointer_(std::move(checkpointer)) {
  committer_ = base::spawn("market store committer", [this] { runCommitter(); });
}

SqliteMarketStore::~SqliteMarketStore() {
  {
    std::lock_guard q(queueMutex_);
    stopping_ = true;
  }
  committerWake_.notify_one();
  // It commits what it was handed before it ends; nothing else can be
  // queued then (a request that did not hand over committed itself before
  // its call returned).
  committer_.join();
}

// Group commit: requests that arrive while a commit is under way queue, and
// are committed together next: each runs inside a savepoint of its own (so
// it is applied whole or not at all, alone), and every one is completed only
// after the shared commit. Syncing and writing the log happen once per group
// instead of once per request.
//
// Whoever commits holds the lead (`committing_`). A request that finds no
// commit under way takes the lead and commits itself at once, in its own
// thread (the queue then holds only it): a lone client's request involves no
// other thread. If requests queued meanwhile, it hands the lead to the
// committer thread and returns; the committer commits rounds (up to
// kMaxGroup each) while the queue is not empty, then lets the lead go, and
// the next request commits itself again. So no request thread commits other
// requests' groups: its own connection never waits behind them.
//
// A submitted request's completion runs in the committing thread right after
// the commit, outside the queue's lock, so that its answer needs no wake-up
// of another thread. A waiting request sleeps on a condition of its own,
// woken when its group is done, after the committing thread let go of the
// queue's lock (neither it nor the requests arriving meanwhile block on that
// lock behind the committer).
base::Result<void> SqliteMarketStore::inTransaction(const TransactionFn& fn) {
  // Shared with the committing thread: it notifies after letting go of the
  // lock, when this request may have seen `finished` and returned already.
  auto mine = std::make_shared<Pending>();
  mine->fn = [&fn](StoreSession& s) { return fn(s); };  // this call outlives it: it waits
  mine->waits = true;
  enqueue(mine);
  {
    std::unique_lock q(queueMutex_);
    mine->wake.wait(q, [&] { return mine->finished; });
  }
  if (mine->exception) std::rethrow_exception(mine->exception);
  return std::move(mine->result);
}

void SqliteMarketStore::submitTransaction(TransactionFn fn, TransactionDone done) {
  auto p = std::make_shared<Pending>();
  p->fn = std::move(fn);
  p->done = std::move(done);
  enqueue(std::move(p));
}

void SqliteMarketStore::enqueue(std::shared_ptr<Pending> p) {
  std::unique_lock q(queueMutex_);
  queue_.push_back(std::move(p));
  if (committing_) return;  // the lead takes it with its next round
  committing_ = true;
  Group group = takeGroup();  // only this request: an empty queue has no lead
  q.unlock();
  commitAndComplete(group);
  q.lock();
  markFinished(group);
  if (queue_.empty()) {
    committing_ = false;
  } else {
    committerLeads_ = true;
  }
  const bool handOver = committerLeads_;
  q.unlock();
  if (handOver) committerWake_.notify_one();
}

void SqliteMarketStore::runCommitter() {
  std::unique_lock q(queueMutex_);
  for (;;) {
    committerWake_.wait(q, [&] { return committerLeads_ || stopping_; });
    if (!committerLeads_) return;  // stopping, with nothing handed over
    while (!queue_.empty()) {
      Group group = takeGroup();
      q.unlock();
      commitAndComplete(group);
      q.lock();
      markFinished(group);
      q.unlock();
      wakeWaiters(group);
      q.lock();
    }
    committerLeads_ = false;
    committing_ = false;
  }
}

SqliteMarketStore::Group SqliteMarketStore::takeGroup() {
  Group group;
  if (queue_.size() <= kMaxGroup) {
    group.swap(queue_);
    return group;
  }
  const auto n = static_cast<std::ptrdiff_t>(kMaxGroup);
  group.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
  queue_.erase(queue_.begin(), queue_.begin() + n);
  return group;
}

namespace {

// A submitted request's outcome: an exception becomes an error.
base::Result<void> outcome(base::Result<void> result, const std::exception_ptr& exception) {
  if (!exception) return result;
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return base::fail(base::errorf("internal error: {}", e.what()));
  } catch (...) {
    return base::fail(base::errorf("internal error: unknown exception"));
  }
}

}  // namespace

void SqliteMarketStore::setChangeListener(ChangeListener listener) {
  std::lock_guard lock(listenerMutex_);
  listener_ = std::move(listener);
}

void SqliteMarketStore::reportChanges(std::vector<std::string> keys) {
  if (keys.empty()) return;
  // A booking inserts a bid and updates it when it matches: one report.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::lock_guard lock(listenerMutex_);
  if (!listener_) return;
  for (const auto& key : keys) {
    auto kind = key[0] == kBids.kind ? EntityKind::Bid : EntityKind::Transaction;
    try {
      listener_(kind, key.substr(1));
    } catch (...) {  // a listener must not throw; the commit stands and the others still hear of it
    }
  }
}

void SqliteMarketStore::commitAndComplete(const Group& group) {
  std::vector<std::string> changed;
  try {
    changed = commitGroup(group);
  } catch (...) {  // thrown outside the requests (out of memory): the group's commit did not happen
    for (const auto& p : group) {
      if (!p->exception) p->exception = std::current_exception();
    }
  }
  try {
    reportChanges(std::move(changed));
  } catch (...) {  // out of memory: the commit stands, its completions still run
  }
  for (const auto& p : group) {
    if (p->waits) continue;
    try {
      p->done(outcome(std::move(p->result), p->exception));
    } catch (...) {  // a completion must not throw; the others still run
    }
    // What the request held goes now, not when the whole group does.
    p->fn = nullptr;
    p->done = nullptr;
  }
}

void SqliteMarketStore::markFinished(const Group& group) {
  for (const auto& p : group) p->finished = true;
}

void SqliteMarketStore::wakeWaiters(const Group& group) {
  for (const auto& p : group) {
    if (p->waits) p->wake.notify_one();
  }
}

std::vector<std::string> SqliteMarketStore::commitGroup(const Group& group) {
  std::lock_guard lock(mutex_);
  auto failAll = [&](const base::Error& e) {
    for (const auto& p : group) {
      if (p->result) p->result = base::fail(e);
    }
    return std::vector<std::string>();
  };
  auto run = [&](const char* sql) -> base::Result<void> {
    auto st = db_->prepare(sql);
    if (!st) return base::fail(st.error());
    return (*st)->run();
  };
  auto tx = DbTransaction::begin(*db_);
  if (!tx) return failAll(tx.error());
  // A request alone needs no savepoint: when it fails, the whole database
  // transaction is rolled back (by `tx` going out of scope).
  const bool alone = group.size() == 1;
  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& p : group) {
    if (!alone) {
      if (auto r = run("SAVEPOINT request"); !r) return failAll(base::wrap("savepoint: {}", r.error()));
    }
    SqliteSession session(*db_);
    try {
      p->result = p->fn(session);
    } catch (...) {
      p->exception = std::current_exception();
      p->result = base::fail(base::errorf("request aborted"));
    }
    db_->resetAll();
    if (!p->result) {
      if (alone) return {};
      // Left in place, its changes would be committed with the others'.
      if (auto r = run("ROLLBACK TO request"); !r) return failAll(base::wrap("rollback to savepoint: {}", r.error()));
    } else {
      tags.insert(tags.end(), session.changedTags.begin(), session.changedTags.end());
    }
    if (!alone) {
      if (auto r = run("RELEASE request"); !r) return failAll(base::wrap("release savepoint: {}", r.error()));
    }
  }
  if (auto c = tx->commit(); !c) return failAll(c.error());
  rememberETags(tags);
  std::vector<std::string> changed;
  changed.reserve(tags.size());
  for (auto& [key, tag] : tags) changed.push_back(std::move(key));
  return changed;
}

void SqliteMarketStore::rememberETags(const std::vector<std::pair<std::string, std::string>>& tags) {
  if (tags.empty()) return;
  std::unique_lock cache(cacheMutex_);
  constexpr size_t kMaxCachedTags = 1 << 20;
  if (etags_.size() + tags.size() > kMaxCachedTags) etags_.clear();
  for (const auto& [key, tag] : tags) etags_[key] = tag;
}

base::Result<std::optional<std::string>> SqliteMarketStore::cachedETag(const char* sql, char kind, std::string_view id) {
  std::string key(1, kind);
  key.append(id);
  {
    std::shared_lock cache(cacheMutex_);
    if (auto it = etags_.find(key); it != etags_.end()) return std::optional<std::string>(it->second);
  }
  std::lock_guard lock(mutex_);
  auto tag = storedETag(*db_, sql, id);
  if (tag && *tag) rememberETags({{key, **tag}});
  return tag;
}

namespace {

base::Result<std::optional<StoredJSON>> storedJSON(Database& db, const char* sql, std::string_view id) {
  return rowById<StoredJSON>(db, sql, id, [](const Statement& st) -> base::Result<StoredJSON> {
    return StoredJSON{st.text(0), st.text(1)};
  });
}

base::Result<std::optional<std::string>> storedETag(Database& db, const char* sql, std::string_view id) {
  return rowById<std::string>(db, sql, id, [](const Statement& st) -> base::Result<std::string> { return st.text(0); });
}

template <typename T>
base::Result<std::vector<std::pair<std::string, T>>> recent(Database& db, const char* sql, size_t limit) {
  auto st = db.prepare(sql);
  if (!st) return base::fail(st.error());
  (*st)->bind(1, int64_t(limit));
  std::vector<std::pair<std::string, T>> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    if (!*row) return out;
    auto rec = decodeRecord<T>((*st)->text(1));
    if (!rec) return base::fail(rec.error());
    out.emplace_back(std::to_string((*st)->int64(0)), std::move(*rec));
  }
}

}  // namespace

base::Result<std::optional<StoredJSON>> SqliteMarketStore::BidJSON(std::string_view id) {
  std::lock_guard lock(mutex_);
  return storedJSON(*db_, kBids.served, id);
}

base::Result<std::optional<StoredJSON>> SqliteMarketStore::TransactionJSON(std::string_view id) {
  std::lock_guard lock(mutex_);
  return storedJSON(*db_, kTransactions.served, id);
}

base::Result<std::optional<std::string>> SqliteMarketStore::BidETag(std::string_view id) {
  return cachedETag(kBids.etag, kBids.kind, id);
}

base::Result<std::optional<std::string>> SqliteMarketStore::TransactionETag(std::string_view id) {
  return cachedETag(kTransactions.etag, kTransactions.kind, id);
}

base::Result<std::vector<Tmessage>> SqliteMarketStore::Messages(std::string_view txId) {
  std::lock_guard lock(mutex_);
  std::vector<Tmessage> out;
  auto n = parseId(txId);
  if (!n) return out;
  auto st = db_->prepare("SELECT json FROM messages WHERE txid = ? ORDER BY id");
  if (!st) return base::fail(st.error());
  (*st)->bind(1, *n);
  for (;;) {
    auto row = (*st)->step();
    if (!row) return base::fail(row.error());
    if (!*row) return out;
    auto m = decodeRecord<Tmessage>((*st)->text(0));
    if (!m) return base::fail(m.error());
    out.push_back(std::move(*m));
  }
}

base::Result<std::vector<std::pair<std::string, Bid>>> SqliteMarketStore::RecentBids(size_t limit) {
  std::lock_guard lock(mutex_);
  return recent<Bid>(*db_, kBids.recent, limit);
}

base::Result<std::vector<std::pair<std::string, Transaction>>> SqliteMarketStore::RecentTransactions(size_t limit) {
  std::lock_guard lock(mutex_);
  return recent<Transaction>(*db_, kTransactions.recent, limit);
}

}  // namespace fenwox::market
