// The small HTML pages of the market service: bids, transactions with their
// messages, accounts, deposit addresses, index pages. Every text from a
// record is HTML-escaped. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fenwox/account.h"
#include "common/fenwox/account_documents.h"
#include "common/fenwox/records.h"

namespace fenwox::market {

std::string BidPage(std::string_view id, const common::fenwox::Bid& bid);
std::string TransactionPage(std::string_view id, const common::fenwox::Transaction& tx,
                            const std::vector<common::fenwox::Tmessage>& messages);
std::string AccountPage(const common::fenwox::ParticipantAccount& account);
// The deposit page of an account: where to pay, as the trusted account
// signed it, and the deposits booked (uid and deposit).
std::string DepositPage(const common::fenwox::ParticipantAccount& account, std::string_view trustedAccount,
                        const std::vector<std::pair<std::string, common::fenwox::Deposit>>& deposits);
std::string DepositIndexPage(std::string_view trustedAccount);
std::string BidIndexPage(const std::vector<std::pair<std::string, common::fenwox::Bid>>& bids);
std::string TransactionIndexPage(const std::vector<std::pair<std::string, common::fenwox::Transaction>>& txs);
std::string AccountIndexPage();
std::string HomePage(std::string_view trustedAccount);

}  // namespace fenwox::market
