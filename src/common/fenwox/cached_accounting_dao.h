// `NewCachedAccountingDao`: a CachedAccountingDao in front of another
// AccountingDao that keeps the accounts it reads and saves in memory, so that
// a request booking several movements on the same accounts reads each
// account once and writes it once, at `Flush`.
//
// Accounts saved through the cache reach the backing storage only at Flush
// (in the order they were first changed); a cache dropped without Flush
// loses them, which is what the caller wants when it discards its storage
// transaction anyway. Movements, deposits and relations pass straight
// through. The cache belongs to one storage transaction: create it after the
// transaction begins, flush it before the commit, and drop it afterwards.
// The backing storage must outlive it. Not thread-safe.
#pragma once

#include <memory>

#include "common/fenwox/accounting_dao.h"

namespace fenwox::common::fenwox {

std::unique_ptr<CachedAccountingDao> NewCachedAccountingDao(AccountingDao& backing);

}  // namespace fenwox::common::fenwox
