/*
 * Turns signed web forms into changes of the market's books: bids, transaction messages, deposit
 * address requests, deposits and the periodic retirement of what is overdue. A form is checked for
 * its fields, then for its signature, and then handed to the store as a function that runs in one
 * store transaction. Bids and messages go through submitTransaction, with their state in a shared
 * object and the outcome delivered to a callback; PlaceBidTagged and SendTxMessage wrap these in a
 * blocking wait. The other operations run inTransaction and return its result. A bid is matched in
 * the same store transaction that inserts it, so both commit together or not at all.
 */
#include "market/market.h"

#include <array>
#include <future>

#include "base/crypto_rand.h"
#include "base/format.h"
#include "base/hex.h"
#include "common/bitcoin/address.h"
#include "common/bitcoin/signature.h"
#include "common/fenwox/account_documents.h"
#include "common/fenwox/documents.h"
#include "common/fenwox/ledger.h"
#include "common/fenwox/tx_rules.h"

namespace fenwox::market {

namespace cf = common::fenwox;
using common::money::Money;
using base::Values;

namespace {

// The kind is wrapped beneath the message, so a caller can test for the kind while the client
// reads the specific reason.
base::Error refuse(const base::Error& kind, std::string message) {
  return base::Error::wrapping(std::move(message), kind);
}

// The value of a required form field, or a refusal naming it.
base::Result<std::string> required(const Values& form, std::string_view name) {
  // A field that is present but empty is refused like an absent one.
  if (!form.Has(name) || form.Get(name).empty()) {
    return base::fail(refuse(ErrBadRequest, fmt::format("Missing field: {}", name)));
  }
  return form.Get(name);
}

// Names of transaction arguments go into the signed document unescaped, so
// only plain lower-case words are taken.
bool plainName(std::string_view name) {
  // At most 64 letters a to z: "workhash" passes, while "work_hash", "Hash" and "key2" do not, nor
  // does an empty name.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

base::Time systemNow() { return base::Time::utc(base::Instant(std::chrono::system_clock::now())); }

// Measured on the steady clock, so that setting the system time cannot distort a duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `fn` in one store transaction and records how long it took until
// committed (a refused or failed one commits nothing: not recorded).
base::Result<void> timedTransaction(MarketStore& store, metrics::Histogram& commits,
                                    const MarketStore::TransactionFn& fn) {
  auto start = std::chrono::steady_clock::now();
  auto r = store.inTransaction(fn);
  if (r) commits.observe(secondsSince(start));
  return r;
}

// A bid on its way through the books: what its transaction and its
// completion need, shared by them alone (SubmitBid may have returned).
struct Booking {
  // Kept unchanged by the runs, since matching alters the state, match time and transaction id of
  // the bid it works on.
  Bid original;  // as submitted; each run of the transaction starts from it
  Bid bid;     // as the last run left it (MATCHED when it found a counter bid)
  StoredJSON served;  // made before the transaction, so that the store's lock is not held for it
  base::Time now;
  std::chrono::nanoseconds txDeadline;
  std::string id;  // set by the transaction
  // Receives the outcome once the store is done; it is not called when SubmitBid itself returns an
  // error.
  std::function<void(base::Result<PlacedBid>)> placed;
  std::shared_ptr<MarketMetrics> metrics;  // shared: the completion may run after the Market is gone
  std::chrono::steady_clock::time_point submitted;
};

// Matches the freshly stored bid `id`, if any counter bid fits.
base::Result<void> match(StoreSession& s, const std::string& id, Bid& bid, base::Time now,
                         std::chrono::nanoseconds txDeadline) {
  // Finding no counter bid is a success: the bid simply stays PLACED in the book.
  auto found = s.OldestMatch(bid, now);
  if (!found) return base::fail(found.error());
  if (!*found) return base::ok();
  // References into `found`, so the changes made to `other` below are the ones stored by
  // UpdateBid.
  auto& [otherId, other] = **found;
  bool buy = bid.Type == cf::BidType::BUY;
  Bid& buyBid = buy ? bid : other;
  Bid& sellBid = buy ? other : bid;
  Transaction tx;
  tx.BuyerBid = buy ? id : otherId;
  tx.SellerBid = buy ? otherId : id;
  tx.Buyer = buyBid.Participant;
  tx.Seller = sellBid.Participant;
  tx.Article = bid.Article;
  // The trade is made at the seller's price, whichever bid came first: a sell at mBTC 1 met by a
  // buy at mBTC 2 costs mBTC 1. The fee comes from the buyer's bid.
  tx.Price = sellBid.Price;
  tx.Fee = buyBid.Fee;
  tx.Matched = now;
  tx.State = cf::TxState::ACTIVE;
  tx.Phase = cf::TxPhase::ESTABLISHING;
  tx.Timeout = base::Time::utc(now.instant + txDeadline);
  // Inserted before the booking, because the id given here is needed both by the booking and by
  // the two bids that refer to the transaction.
  auto txId = s.InsertTransaction(tx);
  if (!txId) return base::fail(txId.error());
  if (auto b = cf::Book(tx, s.accounting(), *txId, buyBid); !b) return b;
  // Both bids are marked and stored, the new one for a second time since its insertion. An error
  // at either makes the whole store transaction fail, so a half-made match is not committed.
  for (auto [bidId, b] : {std::pair<const std::string*, Bid*>{&id, &bid}, std::pair<const std::string*, Bid*>{&otherId, &other}}) {
    b->State = cf::BidState::MATCHED;
    b->Matched = now;
    b->Transaction = *txId;
    if (auto u = s.UpdateBid(*bidId, *b); !u) return u;
  }
  return base::ok();
}

// A submitted bid's transaction: balance check, insert, booking, match.
base::Result<void> book(StoreSession& s, Booking& b) {
  b.bid = b.original;  // a run again after a lost race starts afresh
  b.id.clear();
  // Taken before the balance check, the insertion and the search for a counter bid, so that all of
  // them run after the lock is held.
  if (auto l = s.LockBook(b.bid); !l) return l;
  if (auto c = cf::CheckBalance(b.bid, s.accounting()); !c) {
    // Insufficient funds and a wrong currency are both reported as ErrNoFunds; the message of the
    // check is kept, so the client still sees which it was.
    bool funds = c.error().is(cf::ErrInsufficientFunds) || c.error().is(cf::ErrWrongCurrency);
    return base::fail(refuse(funds ? ErrNoFunds : ErrBadRequest, c.error().message()));
  }
  // The bid is stored with the JSON made beforehand, which shows it as PLACED. That holds until a
  // match below updates it.
  auto inserted = s.InsertBid(b.bid, b.served);
  if (!inserted) return base::fail(inserted.error());
  b.id = std::move(*inserted);
  if (auto r = cf::Book(b.bid, s.accounting(), b.id); !r) return r;
  // Comes last, as matching needs the new bid's id and its booking already in place.
  return match(s, b.id, b.bid, b.now, b.txDeadline);
}

}  // namespace

// Bids and deposit address requests consume their nonces from one set: the store's shared one if
// it has one, otherwise the set owned by this object.
Market::Market(MarketStore& store, KeyPairPtr trusted, MarketOptions options)
    : store_(store),
      trusted_(trusted),
      depositAddresses_(trusted),
      options_(std::move(options)),
      nonces_(store.sharedNonces() ? *store.sharedNonces() : ownNonces_) {
  // The methods call the clock without checking it, so it must be set from here on.
  if (!options_.clock) options_.clock = systemNow;
}

// An error returned here means that the form was refused and `placed` will not be called. Success
// means only that the bid was handed to the store; whether it was placed, and under which id, is
// told to `placed`.
base::Result<void> Market::SubmitBid(const Values& form, std::function<void(base::Result<PlacedBid>)> placed) {
  std::array<std::string, 6> f;
  constexpr std::array<std::string_view, 6> names{"article", "type", "price", "address", "nonce", "signature"};
  for (size_t i = 0; i < names.size(); ++i) {
    auto v = required(form, names[i]);
    if (!v) return base::fail(v.error());
    f[i] = std::move(*v);
  }
  // The names bind by position, so their order must stay that of `names` above.
  const auto& [article, type, priceText, address, nonce, signature] = f;
  cf::RawBid raw;
  if (type == "BUY") {
    raw.Type = cf::BidType::BUY;
  } else if (type == "SELL") {
    raw.Type = cf::BidType::SELL;
  } else {
    return base::fail(refuse(ErrBadRequest, fmt::format("Invalid bid type: {}", base::quote(type))));
  }
  raw.Article = cf::ArticleId(article);
  auto price = common::money::ParseMoney(priceText);
  if (!price) return base::fail(refuse(ErrBadRequest, fmt::format("Invalid price: {}", price.error().message())));
  // Zero is accepted; only amounts below it are refused.
  if (price->Amount < 0) return base::fail(refuse(ErrBadRequest, fmt::format("Invalid price: {}", price->String())));
  raw.Price = *price;
  if (!isAddress(address)) return base::fail(refuse(ErrBadRequest, "Invalid address"));

  // The document as the node signs it, rebuilt from the parsed values.
  std::string document = cf::BidDocument(raw, address, nonce);
  if (auto r = common::bitcoin::VerifySignatureBase64(document, address, signature); !r) {
    return base::fail(refuse(ErrUnauthorized, fmt::format("Could not validate signature: {}", r.error().message())));
  }
  // Consumed only once the signature holds, so a badly signed form does not use up its nonce. It
  // is not given back here if the store later refuses the bid, for example for lack of funds.
  if (auto r = nonces_.consume(nonce); !r) return base::fail(refuse(ErrUnauthorized, r.error().message()));

  base::Time now = options_.clock();
  // The values are positional and must follow the order of Booking's fields. Both store callbacks
  // hold the object by shared pointer, which keeps it alive after this method returns.
  auto booking = std::make_shared<Booking>(Booking{Bid{}, Bid{}, {}, now, options_.txDeadline, {}, std::move(placed),
                                                   metrics_, std::chrono::steady_clock::now()});
  Bid& bid = booking->original;
  bid.Type = raw.Type;
  bid.State = cf::BidState::PLACED;
  bid.Article = raw.Article;
  bid.Price = raw.Price;
  // The fee is zero in the price's currency unless this is a BUY bid and the configured fee is in
  // that same currency.
  bid.Fee = Money{0, raw.Price.Currency};
  if (options_.fee && raw.Type == cf::BidType::BUY && options_.fee->Currency == raw.Price.Currency) {
    bid.Fee = *options_.fee;
  }
  bid.Participant = address;
  bid.Document = std::move(document);
  bid.Signature = signature;
  bid.Created = now;
  bid.Expires = base::Time::utc(now.instant + options_.bidLifetime);
  // Made after the last field is set: a field changed below this line would be missing from the
  // stored JSON and its tag.
  booking->served = ServedBid(bid);
  booking->bid = bid;

  store_.submitTransaction(
      [booking](StoreSession& s) { return book(s, *booking); },
      [booking](base::Result<void> r) {
        if (!r) return booking->placed(base::fail(r.error()));
        MarketMetrics& m = *booking->metrics;
        // Counts from submission, so time spent waiting in the store is included. Failed bids have
        // returned above and leave the metrics untouched.
        m.commitSeconds().observe(secondsSince(booking->submitted));
        m.bidsPlaced(booking->bid.Type).inc();
        if (booking->bid.State == cf::BidState::MATCHED) m.matches().inc();
        // An unmatched bid is stored as served (a match stores it anew).
        bool unmatched = booking->bid.State == cf::BidState::PLACED;
        // A match has outdated the tag made beforehand, so the caller gets an empty one instead.
        booking->placed(PlacedBid{std::move(booking->id), unmatched ? booking->served.etag : std::string()});
      });
  return base::ok();
}

base::Result<PlacedBid> Market::PlaceBidTagged(const Values& form) {
  std::promise<base::Result<PlacedBid>> placed;
  auto outcome = placed.get_future();
  // The callback refers to the local promise. That works because this method either returns on a
  // refusal, when the callback is never called, or waits below until it has been.
  if (auto r = SubmitBid(form, [&placed](base::Result<PlacedBid> bid) { placed.set_value(std::move(bid)); }); !r) {
    return base::fail(r.error());
  }
  return outcome.get();
}

base::Result<std::string> Market::PlaceBid(const Values& form) {
  auto placed = PlaceBidTagged(form);
  if (!placed) return base::fail(placed.error());
  return std::move(placed->id);
}

// A transaction message on its way through the books: what its
// transaction and its completion need, shared by them alone
// (SubmitTxMessage may have returned).
struct Delivery {
  // The fields are filled by position in SubmitTxMessage, so a change of their order must be made
  // there too.
  std::string txId;
  std::string address;
  std::string signature;
  std::string document;
  cf::TxArguments arguments;
  base::Time now;
  cf::PhaseGrants grants;
  std::string rejected;  // the rules' reason, set by the last run
  // Called with success, with the store's error, or with ErrRejected when the message was stored
  // but the rules turned it down.
  std::function<void(base::Result<void>)> applied;
  std::shared_ptr<MarketMetrics> metrics;  // shared: the completion may run after the Market is gone
  std::chrono::steady_clock::time_point submitted;
};

// Applies the message to its transaction (one run of the store transaction).
base::Result<void> deliver(StoreSession& s, Delivery& d) {
  d.rejected.clear();  // what this run found, not an earlier one
  auto tx = s.GetTransaction(d.txId);
  if (!tx) return base::fail(tx.error());
  if (!*tx) return base::fail(refuse(ErrNoSuchRecord, fmt::format("No such transaction: {}", d.txId)));
  if ((*tx)->Buyer != d.address && (*tx)->Seller != d.address) {
    return base::fail(refuse(ErrUnauthorized, "Not a party to this transaction"));
  }
  // Read before SendMessage, which changes the transaction in place. Comparing with the state
  // afterwards shows whether this very message brought the receipt, so that a receipt is claimed
  // once and not again by later messages.
  const bool hadReceipt = (*tx)->EncryptedResultReceipt.has_value();
  cf::Tmessage m = cf::SendMessage(**tx, d.now, d.address, d.arguments, d.grants);
  m.Received = d.now;
  m.Document = d.document;
  m.Signature = d.signature;
  if (m.Accepted && !hadReceipt && (*tx)->EncryptedResultReceipt) {
    // The receipt signs only the result's hash, so the rules alone would
    // take a receipt of an earlier trade with the same buyer and have the
    // buyer pay twice for one result.
    auto claimed = s.ClaimReceipt((*tx)->EncryptedResultReceipt->Hash, d.txId);
    if (!claimed) return base::fail(claimed.error());
    if (!*claimed) {
      // Turning the acceptance back is enough to undo the message's effect: the altered
      // transaction exists only in memory and is written below only for an accepted message.
      m.Accepted = false;
      m.RejectMessage = "Receipt already used by another transaction";
    }
  }
  // Rejected messages are recorded as well. That is why a rejection returns success from this
  // function: an error would roll the record back.
  if (auto a = s.AddMessage(d.txId, m); !a) return a;
  if (m.Accepted) {
    if (auto u = s.UpdateTransaction(d.txId, **tx); !u) return u;
  } else {
    d.rejected = m.RejectMessage;
  }
  return base::ok();
}

base::Result<void> Market::SubmitTxMessage(std::string_view txId, const Values& form,
                                           std::function<void(base::Result<void>)> applied) {
  auto address = required(form, "address");
  if (!address) return base::fail(address.error());
  auto signature = required(form, "signature");
  if (!signature) return base::fail(signature.error());
  auto formTxId = required(form, "txid");
  if (!formTxId) return base::fail(formTxId.error());
  // The signed document contains the form's txid, so this comparison ties the signature to the
  // transaction addressed and keeps a message for one from being applied to another.
  if (*formTxId != txId) return base::fail(refuse(ErrBadRequest, "txid does not match the transaction"));

  cf::TxArguments arguments;
  for (const auto& [name, values] : form.map()) {
    // The signature cannot cover itself, and the address serves to verify it, so neither enters
    // the document. A form with txid, workhash, address and signature is signed over txid and
    // workhash, and leaves workhash alone as the message's argument.
    if (name == "signature" || name == "address") continue;
    if (!plainName(name)) return base::fail(refuse(ErrBadRequest, fmt::format("Invalid argument name: {}", base::quote(name))));
    if (values.size() != 1) return base::fail(refuse(ErrBadRequest, fmt::format("Argument given twice: {}", name)));
    arguments.emplace(name, values.front());
  }
  std::string document = cf::TxMessageDocument(arguments);
  if (auto r = common::bitcoin::VerifySignatureBase64(document, *address, *signature); !r) {
    return base::fail(refuse(ErrUnauthorized, fmt::format("Could not validate signature: {}", r.error().message())));
  }
  arguments.erase("txid");  // the id is not an argument of the message

  // The address, signature and document are moved from here, which is possible only after the
  // verification above has read them.
  auto delivery = std::make_shared<Delivery>(Delivery{std::string(txId), std::move(*address), std::move(*signature),
                                                      std::move(document), std::move(arguments), options_.clock(),
                                                      options_.phaseGrants, {}, std::move(applied), metrics_,
                                                      std::chrono::steady_clock::now()});
  store_.submitTransaction([delivery](StoreSession& s) { return deliver(s, *delivery); },
                           [delivery](base::Result<void> r) {
                             if (!r) return delivery->applied(std::move(r));
                             delivery->metrics->commitSeconds().observe(secondsSince(delivery->submitted));
                             // The rejection is reported only now, after the commit, so the sender
                             // hears of it when the message is already on record.
                             if (!delivery->rejected.empty()) {
                               return delivery->applied(base::fail(refuse(ErrRejected, delivery->rejected)));
                             }
                             delivery->applied(base::ok());
                           });
  return base::ok();
}

base::Result<void> Market::SendTxMessage(std::string_view txId, const Values& form) {
  std::promise<base::Result<void>> applied;
  auto outcome = applied.get_future();
  // As in PlaceBidTagged, the promise outlives its callback because the method waits for the
  // outcome unless the form was refused at once.
  if (auto r = SubmitTxMessage(txId, form, [&applied](base::Result<void> r) { applied.set_value(std::move(r)); }); !r) {
    return r;
  }
  return outcome.get();
}

base::Result<void> Market::RequestDepositAddress(std::string_view participant, const Values& form) {
  if (form.Get("action") != "requestdepositaddress") {
    return base::fail(refuse(ErrBadRequest, fmt::format("Unknown action: {}", base::quote(form.Get("action")))));
  }
  for (std::string_view name : {"nonce", "participant", "signer", "signature"}) {
    if (auto v = required(form, name); !v) return base::fail(v.error());
  }
  cf::DepositAddressRequest request;
  request.FromValues(form);
  if (request.Participant != participant) {
    return base::fail(refuse(ErrBadRequest, "participant does not match the account"));
  }
  if (!isAddress(participant)) return base::fail(refuse(ErrBadRequest, "Invalid address"));
  // Only the participant itself asks for its deposit address.
  if (request.Signer != request.Participant) return base::fail(refuse(ErrUnauthorized, "Wrong signer"));
  if (auto v = request.VerifyWith(request.Signer); !v) {
    return base::fail(refuse(ErrUnauthorized, fmt::format("Could not validate signature: {}", v.error().message())));
  }
  // Left until the request has passed its other checks, so a request refused above does not use up
  // its nonce.
  if (auto c = nonces_.consume(request.Nonce); !c) return base::fail(refuse(ErrUnauthorized, c.error().message()));

  auto depositAddress = depositAddresses_.AddressFor(participant);
  if (!depositAddress) return base::fail(depositAddress.error());
  cf::DepositAddressMessage message;
  // The request's own nonce is repeated in the signed answer, which ties the answer to that
  // request.
  message.Nonce = request.Nonce;
  message.DepositAddress = *depositAddress;
  message.Participant = std::string(participant);
  message.Reference = std::string(participant);
  if (auto sg = message.SignWith(*trusted_, base::cryptoRand()); !sg) return sg;
  Values info;
  message.ToValues(info);
  Values requestValues;
  request.ToValues(requestValues);

  base::Time now = options_.clock();
  // The signed answer, its time and the request it answers are saved together, so the account does
  // not show an answer beside another request. Signing is finished before the store transaction
  // starts.
  return timedTransaction(store_, metrics_->commitSeconds(), [&](StoreSession& s) -> base::Result<void> {
    auto account = s.accounting().GetAccount(participant);
    if (!account) return base::fail(account.error());
    account->DepositInfo = info.Encode();
    account->LastDepositInfo = now;
    account->DepositAddressRequest = requestValues.Encode();
    return s.accounting().SaveAccount(*account);
  });
}

base::Result<void> Market::BookDeposit(std::string_view account, const Money& amount, std::string_view uid) {
  if (!isAddress(account)) return base::fail(refuse(ErrBadRequest, "Invalid address"));
  if (uid.empty()) return base::fail(refuse(ErrBadRequest, "Missing deposit id"));
  // Money only comes in here; a negative amount would book a withdrawal.
  if (amount.Amount <= 0) return base::fail(refuse(ErrBadRequest, "A deposit must be positive"));
  cf::Deposit deposit;
  deposit.Type = cf::DepositType{0};
  deposit.Amount = amount;
  deposit.Account = std::string(account);
  deposit.Reference = std::string(uid);
  deposit.Created = options_.clock();
  // Sixteen random bytes become a nonce of 32 hexadecimal digits. A failed read ends the call
  // before anything is signed or booked.
  std::array<char, 16> raw{};
  if (auto r = base::cryptoRand().read(raw); !r) return base::fail(r.error());
  std::string nonce = base::hexEncode(std::string_view(raw.data(), raw.size()));
  if (auto s = deposit.SignWith(*trusted_, base::cryptoRand(), uid, nonce); !s) return s;
  return timedTransaction(store_, metrics_->commitSeconds(),
                          [&](StoreSession& s) -> base::Result<void> { return cf::Place(deposit, uid, s.accounting()); });
}

base::Result<int64_t> Market::OpenTransactions() {
  int64_t n = 0;
  auto r = store_.inTransaction([&](StoreSession& s) -> base::Result<void> {
    auto c = s.CountActiveTransactions();
    if (!c) return base::fail(c.error());
    // Assigned, not added, so a repeated run of the function would still give the right number.
    n = *c;
    return base::ok();
  });
  if (!r) return base::fail(r.error());
  return n;
}

base::Result<cf::ParticipantAccount> Market::Account(std::string_view participant) {
  cf::ParticipantAccount out;
  auto r = store_.inTransaction([&](StoreSession& s) -> base::Result<void> {
    auto a = s.accounting().GetAccount(participant);
    if (!a) return base::fail(a.error());
    out = std::move(*a);
    return base::ok();
  });
  if (!r) return base::fail(r.error());
  return out;
}

// Lists what is due in one store transaction and settles each record in another. The first error
// ends the sweep, but records settled before it stay settled, and a later sweep can carry on from
// there.
base::Result<size_t> Market::Sweep() {
  constexpr size_t kBatch = 256;
  // One time for the whole sweep: records falling due while it runs are left for the next.
  base::Time now = options_.clock();
  size_t done = 0;
  nonces_.dropExpired();
  for (;;) {
    std::vector<std::string> txIds, bidIds;
    auto listed = store_.inTransaction([&](StoreSession& s) -> base::Result<void> {
      auto t = s.DueTransactions(now, kBatch);
      if (!t) return base::fail(t.error());
      auto b = s.ExpiredBids(now, kBatch);
      if (!b) return base::fail(b.error());
      txIds = std::move(*t);
      bidIds = std::move(*b);
      return base::ok();
    });
    if (!listed) return base::fail(listed.error());
    // Each retirement in a database transaction of its own.
    for (const auto& id : txIds) {
      auto r = store_.inTransaction([&](StoreSession& s) -> base::Result<void> {
        auto tx = s.GetTransaction(id);
        if (!tx) return base::fail(tx.error());
        // The transaction may have moved on since it was listed, so its state is checked again
        // here. A timeout equal to `now` counts as passed.
        if (!*tx || (*tx)->State != cf::TxState::ACTIVE || (*tx)->Timeout > now) return base::ok();
        if (auto rt = cf::Retire(**tx, s.accounting(), id, now); !rt) return rt;
        return s.UpdateTransaction(id, **tx);
      });
      if (!r) return base::fail(base::wrapf(r.error(), "Retiring transaction {} failed: {}", id, r.error().message()));
      ++done;
    }
    for (const auto& id : bidIds) {
      auto r = store_.inTransaction([&](StoreSession& s) -> base::Result<void> {
        auto bid = s.GetBid(id);
        if (!bid) return base::fail(bid.error());
        if (!*bid) return base::ok();
        // Retire decides whether the bid ends. Comparing the state before and after tells whether
        // it did, and a bid left as it was is not written again.
        auto state = (*bid)->State;
        if (auto rt = cf::Retire(**bid, s.accounting(), id, now); !rt) return rt;
        if ((*bid)->State == state) return base::ok();
        return s.UpdateBid(id, **bid);
      });
      if (!r) return base::fail(base::wrapf(r.error(), "Expiring bid {} failed: {}", id, r.error().message()));
      ++done;
    }
    // A full batch may mean that more is waiting, so the lists are read again. With 300
    // transactions due and no bids, the first round takes 256 and the second the other 44, which
    // ends the loop. The checkpoint runs once, after the last round.
    if (txIds.size() < kBatch && bidIds.size() < kBatch) {
      if (auto c = store_.Checkpoint(); !c) return base::fail(c.error());
      return done;
    }
  }
}

}  // namespace fenwox::market
