/*
 * Renders the market's records as complete HTML pages, returned as strings. A page function
 * appends table rows to a local buffer and hands it to `page`, which adds the title, the heading
 * and a link home. Text taken from records is HTML-escaped where it enters the markup, by `row`,
 * `linkRow` or the `fmt::format` call that builds a wider row, because `page` inserts the body as
 * it is. The functions keep no state and query no store: what a page shows comes from its
 * arguments.
 */
#include "market/pages.h"

#include <fmt/format.h>

#include "base/form_values.h"
#include "base/html.h"
#include "base/time.h"
#include "base/url_escape.h"

namespace fenwox::market {

namespace cf = common::fenwox;
using base::htmlEscape;

namespace {

// Escapes `title` but not `body`, so the caller must pass finished markup with its record text
// already escaped. `{0}` puts the same title in both the head and the heading. The body goes in as
// an argument, not as part of the format string, so braces in a document stay literal.
std::string page(std::string_view title, std::string_view body) {
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title></head>\n"
      "<body><h1>{0}</h1>\n{1}<p><a href=\"/\">Fenwox market</a></p></body></html>\n",
      htmlEscape(title), body);
}

// Takes plain text for both cells and escapes it here. Markup or text escaped beforehand would be
// escaped twice: `&rarr;` would appear literally instead of as an arrow.
void row(std::string& out, std::string_view name, std::string_view value) {
  out += fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", htmlEscape(name), htmlEscape(value));
}

// `href` needs two layers of escaping: the caller URL-escapes the id it appends to the path, and
// this function HTML-escapes the whole for the attribute.
void linkRow(std::string& out, std::string_view name, std::string_view href, std::string_view text) {
  out += fmt::format("<tr><th>{}</th><td><a href=\"{}\">{}</a></td></tr>\n", htmlEscape(name), htmlEscape(href),
                     htmlEscape(text));
}

std::string timeText(const base::Time& t) { return base::formatRFC3339(t); }

// Gives "-" for an empty optional, so a value not yet set still has its row. A T other than
// `std::string` must offer `String()`.
template <typename T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "-";
  // Must be `if constexpr`: `std::string` has no `String()`, so with a plain `if` the other branch
  // would not compile for it.
  if constexpr (std::is_same_v<T, std::string>) {
    return *v;
  } else {
    return v->String();
  }
}

}  // namespace

std::string BidPage(std::string_view id, const cf::Bid& bid) {
  std::string t = "<table>\n";
  row(t, "Type", cf::String(bid.Type));
  row(t, "State", cf::String(bid.State));
  row(t, "Article", bid.Article.String());
  row(t, "Price", bid.Price.String());
  row(t, "Fee", bid.Fee.String());
  linkRow(t, "Participant", "/account/" + base::queryEscape(bid.Participant), bid.Participant);
  row(t, "Created", timeText(bid.Created));
  row(t, "Expires", timeText(bid.Expires));
  row(t, "Matched", bid.Matched ? timeText(*bid.Matched) : "-");
  // The link dereferences the optional twice, so an unmatched bid takes the other branch and gets
  // a plain "-" without a link.
  if (bid.Transaction) {
    linkRow(t, "Transaction", "/tx/" + base::queryEscape(*bid.Transaction), *bid.Transaction);
  } else {
    row(t, "Transaction", "-");
  }
  row(t, "Document", bid.Document);
  t += "</table>\n";
  return page(fmt::format("Bid {}", id), t);
}

// `messages` are listed in the order given; nothing is sorted or dropped here, and rejected ones
// appear beside accepted ones.
std::string TransactionPage(std::string_view id, const cf::Transaction& tx, const std::vector<cf::Tmessage>& messages) {
  std::string t = "<table>\n";
  row(t, "Revision", std::to_string(tx.Revision));
  // A state other than ACTIVE is shown as retired, so a new `TxState` value would need its own
  // case here.
  row(t, "State", tx.State == cf::TxState::ACTIVE ? "active" : "retired");
  row(t, "Phase", cf::String(tx.Phase));
  row(t, "Article", tx.Article.String());
  row(t, "Price", tx.Price.String());
  row(t, "Fee", tx.Fee.String());
  linkRow(t, "Buyer", "/account/" + base::queryEscape(tx.Buyer), tx.Buyer);
  linkRow(t, "Seller", "/account/" + base::queryEscape(tx.Seller), tx.Seller);
  linkRow(t, "Buyer's bid", "/bid/" + base::queryEscape(tx.BuyerBid), tx.BuyerBid);
  linkRow(t, "Seller's bid", "/bid/" + base::queryEscape(tx.SellerBid), tx.SellerBid);
  row(t, "Matched", timeText(tx.Matched));
  row(t, "Timeout", timeText(tx.Timeout));
  row(t, "Worker URL", opt(tx.WorkerURL));
  row(t, "Work hash", opt(tx.WorkHash));
  row(t, "Work secret hash", opt(tx.WorkSecretHash));
  row(t, "Buyer's secret", opt(tx.BuyerSecret));
  // Written out instead of using `opt`, since the row shows the receipt's `Hash` and not the
  // receipt itself.
  row(t, "Encrypted result", tx.EncryptedResultReceipt ? tx.EncryptedResultReceipt->Hash.String() : "-");
  row(t, "Result key", opt(tx.ResultDecryptionKey));
  t += "</table>\n<h2>Messages</h2>\n<table>\n<tr><th>Received</th><th>From</th><th>Document</th><th>Outcome</th></tr>\n";
  for (const auto& m : messages) {
    // `outcome` is markup, not text: its parts are escaped here because it carries the `&rarr;`
    // entity, and the row below inserts it unescaped. A new part added here must be escaped too.
    std::string outcome = m.Accepted ? fmt::format("{} &rarr; {}", htmlEscape(cf::String(m.PrePhase)),
                                                   htmlEscape(cf::String(m.PostPhase)))
                                     : "rejected: " + htmlEscape(m.RejectMessage);
    t += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", htmlEscape(timeText(m.Received)),
                     htmlEscape(cf::String(m.From)), htmlEscape(m.Document), outcome);
  }
  t += "</table>\n";
  return page(fmt::format("Transaction {}", id), t);
}

std::string AccountPage(const cf::ParticipantAccount& a) {
  std::string t = "<table>\n";
  row(t, "Participant", a.Participant);
  // The account holds bare amounts with one shared currency, so a `Money` is put together for each
  // balance to print it with `String()`.
  row(t, "Available", common::money::Money{a.AvailableAmount, a.Currency}.String());
  row(t, "Blocked", common::money::Money{a.BlockedAmount, a.Currency}.String());
  row(t, "Last movement", opt(a.LastMovementKey));
  linkRow(t, "Deposit", "/deposit/" + base::queryEscape(a.Participant), "deposit address");
  t += "</table>\n";
  return page("Account", t);
}

std::string DepositPage(const cf::ParticipantAccount& a, std::string_view trustedAccount,
                        const std::vector<std::pair<std::string, cf::Deposit>>& deposits) {
  std::string t;
  auto values = base::ParseQuery(a.DepositInfo);
  // `DepositInfo` is a query-encoded form. An empty one is tested separately, so it gives the
  // notice whatever the parser makes of it, as does one that fails to parse; `values` is
  // dereferenced only after a successful parse.
  if (a.DepositInfo.empty() || !values) {
    t = "<p>No deposit address has been requested for this account yet.</p>\n";
  } else {
    t = "<table>\n";
    row(t, "Participant", a.Participant);
    row(t, "Deposit address", values->Get("depositaddress"));
    row(t, "Reference", values->Get("reference"));
    row(t, "Signed by", values->Get("signer"));
    row(t, "Announced", timeText(a.LastDepositInfo));
    t += "</table>\n";
  }
  t += fmt::format("<p>Deposit addresses are signed by the trusted account {}.</p>\n", htmlEscape(trustedAccount));
  t += "<h2>Booked deposits</h2>\n<table>\n<tr><th>Id</th><th>Amount</th><th>Booked</th></tr>\n";
  // Runs whether or not an address was announced, so booked deposits are listed even under the "no
  // deposit address" notice. With none booked, just the header row remains.
  for (const auto& [uid, d] : deposits) {
    t += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>\n", htmlEscape(uid), htmlEscape(d.Amount.String()),
                     htmlEscape(timeText(d.Created)));
  }
  t += "</table>\n";
  return page("Deposit", t);
}

std::string DepositIndexPage(std::string_view trustedAccount) {
  return page("Deposits", fmt::format("<p>A participant asks for its deposit address through its node; the page "
                                      "/deposit/ADDRESS shows it. Deposit addresses are signed by the trusted "
                                      "account {}.</p>\n",
                                      htmlEscape(trustedAccount)));
}

// Neither sorts nor limits: the caller chooses which bids count as recent and in what order.
std::string BidIndexPage(const std::vector<std::pair<std::string, cf::Bid>>& bids) {
  std::string t = "<table>\n<tr><th>Bid</th><th>Type</th><th>State</th><th>Article</th><th>Price</th></tr>\n";
  for (const auto& [id, b] : bids) {
    // The numbered placeholders let one escaped id serve as both link target and link text; the
    // remaining columns must then be numbered as well, since fmt refuses to mix `{}` with `{0}`.
    t += fmt::format("<tr><td><a href=\"/bid/{0}\">{0}</a></td><td>{1}</td><td>{2}</td><td>{3}</td><td>{4}</td></tr>\n",
                     htmlEscape(id), htmlEscape(cf::String(b.Type)), htmlEscape(cf::String(b.State)),
                     htmlEscape(b.Article.String()), htmlEscape(b.Price.String()));
  }
  t += "</table>\n";
  return page("Recent bids", t);
}

// As with the bid index, selection and order are the caller's.
std::string TransactionIndexPage(const std::vector<std::pair<std::string, cf::Transaction>>& txs) {
  std::string t = "<table>\n<tr><th>Transaction</th><th>Phase</th><th>Article</th><th>Price</th></tr>\n";
  for (const auto& [id, x] : txs) {
    t += fmt::format("<tr><td><a href=\"/tx/{0}\">{0}</a></td><td>{1}</td><td>{2}</td><td>{3}</td></tr>\n",
                     htmlEscape(id), htmlEscape(cf::String(x.Phase)), htmlEscape(x.Article.String()),
                     htmlEscape(x.Price.String()));
  }
  t += "</table>\n";
  return page("Recent transactions", t);
}

std::string AccountIndexPage() {
  return page("Accounts", "<p>The page /account/ADDRESS shows a participant's balances.</p>\n");
}

std::string HomePage(std::string_view trustedAccount) {
  return page("Fenwox market",
              fmt::format("<ul><li><a href=\"/bid/\">Recent bids</a></li><li><a href=\"/tx/\">Recent "
                          "transactions</a></li><li><a href=\"/deposit/\">Deposits</a></li>"
                          "<li><a href=\"/motd\">Message of the day</a></li></ul>\n<p>Trusted account: {}</p>\n",
                          htmlEscape(trustedAccount)));
}

}  // namespace fenwox::market
